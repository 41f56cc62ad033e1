// The dynamic symbols a shipped library defines, as `nm -D --defined-only`
// lists them: what any process that loads it can reach.
#pragma once
#include <cstdio>
#include <set>
#include <string>

inline std::set<std::string> defined_dynamic_symbols(const std::string& path) {
    std::set<std::string> names;
    FILE* p = popen(("nm -D --defined-only '" + path + "' 2>/dev/null").c_str(), "r");
    if (!p) return names;
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        char addr[64], type[8], name[400];
        if (std::sscanf(line, "%63s %7s %399s", addr, type, name) == 3) names.insert(name);
    }
    pclose(p);
    return names;
}
