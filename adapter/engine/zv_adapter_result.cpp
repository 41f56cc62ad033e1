/*
 * Turns an adapter result code into a fixed text for the log. It searches a constant table of 32
 * code/text pairs in order. A code not in the table is printed as hexadecimal into the caller's
 * buffer, and that buffer is returned.
 */
#include "zv_adapter_result.h"

#include <array>
#include <cstdio>

namespace {

struct entry {
    int32_t code;
    const char* text;
};

// Brings platform result values written as unsigned hex into the signed code space, so 0x80004003
// is stored as the same negative int32 the caller passes in.
constexpr int32_t hr(uint32_t v) { return static_cast<int32_t>(v); }

constexpr std::array<entry, 32> kTexts = {{
    {0, "Success"},
    {-1, "Internal error"},
    {-2, "Audit failed"},
    {-3, "Communication error"},
    {-5, "Invalid buffer size"},
    {-6, "Can't open file"},
    {-7, "End of file"},
    {-8, "Invalid parameters"},
    {-9, "Check failed"},
    {-10, "Device busy"},
    {-11, "Out of memory"},
    {-12, "Directory create failed"},
    {-13, "Empty image"},
    {-14, "Mkey BCC check"},
    {-15, "Mkey not load"},
    {-16, "Work key recover failed"},
    {-17, "Main key recover failed"},
    {-18, "Algorithm parameters recover failed"},
    {-19, "Rescan image failed"},
    {-80, "Sgx error"},
    {-81, "Lost enclave"},
    {-82, "Recreated enclave"},
    {hr(0x80000008), "Unspecified error"},
    {hr(0x80004003), "Null pointer"},
    {hr(0x80004004), "Operation aborted"},
    {hr(0x8000FFFF), "Catastrophic failure"},
    {hr(0x80070057), "One or more arguments are invalid"},
    {hr(0x80098001), "More data"},
    {hr(0x80098008), "Bad capture"},
    {hr(0x8009800C), "Unsupported data format"},
    {hr(0x8009800F), "Invalid device state"},
    {hr(0x80098026), "No capture data"},
}};

}  // namespace

const char* zv_result_text(int32_t code, char* buf) {
    // A plain linear scan, and the first entry whose code matches wins.
    for (const auto& e : kTexts)
        if (e.code == code) return e.text;
    // The cast prints the two's-complement pattern, so -4 becomes "fffffffc". That is at most 8
    // digits plus the terminator, which fits in the 32 bytes buf must hold.
    std::snprintf(buf, ZV_RESULT_TEXT_BUFFER, "%x", static_cast<uint32_t>(code));
    return buf;
}
