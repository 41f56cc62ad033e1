/*
 * Parses a command line of the form "zvfp <command> [options] [operands]" against a
 * caller-supplied command table and builds usage text from that same table. zvfp_parse handles the
 * top-level help and "--version" forms itself and hands every other command to parse_command. The
 * result says whether to run, show help, show the version or report an error. Callers then read
 * options through has() and value().
 */
#include "zvfp_args.h"

#include <algorithm>
#include <cstdio>

namespace {

bool is_help(const std::string& a) { return a == "--help" || a == "-h"; }

const zvfp_command* find_command(const std::vector<zvfp_command>& commands, const std::string& name) {
    for (const auto& c : commands)
        if (name == c.name) return &c;
    return nullptr;
}

// The error result carries only the message; no arguments after the failing one are examined.
zvfp_parsed fail(std::string what) {
    zvfp_parsed p;
    p.action = zvfp_action::error;
    p.error = std::move(what);
    return p;
}

// The arguments after the command name.
zvfp_parsed parse_command(const zvfp_command& cmd, int argc, const char* const* argv, int first) {
    zvfp_parsed p;
    p.command = &cmd;
    p.action = zvfp_action::run;
    bool options_done = false;  // after "--" everything is an operand
    for (int i = first; i < argc; ++i) {
        const std::string a = argv[i];
        // The first "--" is consumed rather than kept as an operand; a second "--" is an operand.
        if (!options_done && a == "--") {
            options_done = true;
        } else if (!options_done && is_help(a)) {
            p.action = zvfp_action::help;
            return p;
        } else if (!options_done && a.size() > 1 && a[0] == '-') {
            // "--name value" or "--name=value" for an option that takes one.
            const size_t eq = a.find('=');
            // Without '=', eq is npos and the whole argument is the name, so "--name=" yields an
            // empty value rather than taking the next argument.
            const std::string name = a.substr(0, eq);
            const auto known = std::find_if(cmd.options.begin(), cmd.options.end(),
                                            [&](const zvfp_option& o) { return name == o.name; });
            if (known == cmd.options.end()) return fail("unknown option '" + name + "' for '" + cmd.name + "'");
            if (known->value) {
                std::string v;
                if (eq != std::string::npos) {
                    v = a.substr(eq + 1);
                } else if (i + 1 < argc) {
                    // The next argument is taken as the value even if it starts with "-": "--name
                    // --other" gives the value "--other".
                    v = argv[++i];
                } else {
                    return fail("option '" + name + "' needs a value (" + known->value + ")");
                }
                p.values.emplace_back(name, v);
            } else if (eq != std::string::npos) {
                return fail("option '" + name + "' takes no value");
            }
            // Every option, with or without a value, is recorded once in flags, so has() also sees
            // value options; values keeps each occurrence.
            if (std::find(p.flags.begin(), p.flags.end(), name) == p.flags.end()) p.flags.push_back(name);
        } else if (p.operands.size() < cmd.max_operands) {
            p.operands.push_back(a);
        } else {
            return fail("unexpected argument '" + a + "' for '" + cmd.name + "'");
        }
    }
    return p;
}

}  // namespace

bool zvfp_parsed::has(const char* flag) const { return std::find(flags.begin(), flags.end(), flag) != flags.end(); }

std::string zvfp_parsed::value(const char* option) const {
    std::string v;
    // The last occurrence wins ("--x=1 --x=2" gives "2"); an option never given returns an empty
    // string, the same as one given empty.
    for (const auto& [name, given] : values)
        if (name == option) v = given;
    return v;
}

zvfp_parsed zvfp_parse(int argc, const char* const* argv, const std::vector<zvfp_command>& commands) {
    if (argc < 2) return fail("no command given");
    const std::string first = argv[1];
    // Only the "help" form accepts a command name; "--help enroll" and "-h enroll" are rejected.
    if (is_help(first) || first == "help") {
        zvfp_parsed p;
        p.action = zvfp_action::help;
        if (first == "help" && argc > 2) {
            p.command = find_command(commands, argv[2]);
            if (!p.command) return fail(std::string("unknown command '") + argv[2] + "'");
            if (argc > 3) return fail(std::string("unexpected argument '") + argv[3] + "' for 'help'");
        } else if (argc > 2) {
            return fail(std::string("unexpected argument '") + argv[2] + "' after '" + first + "'");
        }
        return p;
    }
    if (first == "--version") {
        if (argc > 2) return fail(std::string("unexpected argument '") + argv[2] + "' after '--version'");
        zvfp_parsed p;
        p.action = zvfp_action::version;
        return p;
    }
    // Any dash argument in command position is rejected as an option, so options may only follow
    // the command name.
    if (first.size() > 1 && first[0] == '-') return fail("unknown option '" + first + "'");
    const zvfp_command* cmd = find_command(commands, first);
    if (!cmd) return fail("unknown command '" + first + "'");
    return parse_command(*cmd, argc, argv, 2);
}

std::string zvfp_usage(const std::vector<zvfp_command>& commands, const zvfp_command* one) {
    std::string out;
    auto line = [&](const zvfp_command& c) {
        out += "  zvfp ";
        out += c.name;
        for (const auto& o : c.options)
            out += std::string(" [") + o.name + (o.value ? std::string(" ") + o.value : "") + "]";
        if (*c.operands) out += std::string(" ") + c.operands;
        out += "\n";
    };
    if (one) {
        out += "usage:\n";
        line(*one);
        out += std::string("\n") + one->summary + "\n";
        if (!one->options.empty()) out += "\noptions:\n";
        for (const auto& o : one->options) {
            char buf[256];
            const std::string shown = std::string(o.name) + (o.value ? std::string(" ") + o.value : "");
            // The name column is padded to 16 characters; snprintf cuts a line at 255 characters
            // rather than overflowing buf.
            std::snprintf(buf, sizeof buf, "  %-16s %s\n", shown.c_str(), o.help);
            out += buf;
        }
        out += "  -h, --help     show this help\n";
        return out;
    }
    out += "usage:\n";
    for (const auto& c : commands) line(c);
    out += "  zvfp help [command] | --help | -h\n  zvfp --version\n\ncommands:\n";
    for (const auto& c : commands) {
        char buf[256];
        std::snprintf(buf, sizeof buf, "  %-8s %s\n", c.name, c.summary);
        out += buf;
    }
    return out;
}
