// Command-line parsing of zvfp: a table of commands, each with its options,
// and one parser over it. A new command is one more row in the table of
// zvfp_main.cpp; nothing here knows what a command does.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

struct zvfp_option {
    const char* name;  // "--bootloader"
    const char* help;
    const char* value = nullptr;  // name of its value ("NAME"), or none for a flag
};

struct zvfp_parsed;

struct zvfp_command {
    const char* name;      // "demo"
    const char* summary;   // one line for the command list
    const char* operands;  // usage text of the positional arguments, "" when none
    size_t max_operands;
    std::vector<zvfp_option> options;
    int (*run)(const zvfp_parsed&);  // the exit code of the command
    bool changes = false;            // it may change the state kept in the system root
};

enum class zvfp_action {
    run,      // run `command` with `flags` and `operands`
    help,     // print the help (of `command` when set) on stdout, exit 0
    version,  // print the version on stdout, exit 0
    error,    // print `error` and a hint on stderr, exit 2
};

struct zvfp_parsed {
    zvfp_action action = zvfp_action::error;
    const zvfp_command* command = nullptr;
    std::vector<std::string> flags;                           // options given, as named in the table
    std::vector<std::pair<std::string, std::string>> values;  // options with a value: the last one given
    std::vector<std::string> operands;                        // positional arguments
    std::string error;                                        // what was wrong, naming the argument

    bool has(const char* flag) const;
    // The value given to an option, or "" when it was not given.
    std::string value(const char* option) const;
};

// argv as main receives it (argv[0] is the program).
zvfp_parsed zvfp_parse(int argc, const char* const* argv, const std::vector<zvfp_command>& commands);

// Usage of every command (one == nullptr) or of one.
std::string zvfp_usage(const std::vector<zvfp_command>& commands, const zvfp_command* one);
