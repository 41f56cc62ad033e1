// The one array format the build-time generators (zv_fwgen, zv_certgen)
// write their bytes in. Header-only and free of either tool's domain, so
// sharing it ties the two tools together by nothing but this format.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// An array as adjacent string literals of hex escapes (much cheaper to
// compile than a list of integers), 40 bytes a line; the array holds one
// byte more for the literal's terminator.
inline void zv_write_hex_array(FILE* f, const char* name, const std::vector<uint8_t>& bytes) {
    constexpr size_t kBytesPerLine = 40;
    static const char kHex[] = "0123456789ABCDEF";
    std::fprintf(f, "alignas(16) const unsigned char %s[%zu + 1] =\n", name, bytes.size());
    std::string line;
    for (size_t i = 0; i < bytes.size(); i += kBytesPerLine) {
        line = "    \"";
        for (size_t k = i; k < bytes.size() && k < i + kBytesPerLine; ++k) {
            line += "\\x";
            line += kHex[bytes[k] >> 4];
            line += kHex[bytes[k] & 15];
        }
        line += "\"\n";
        std::fputs(line.c_str(), f);
    }
    std::fputs("    ;\n", f);
}
