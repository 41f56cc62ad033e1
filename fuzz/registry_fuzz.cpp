// Fuzzes the registry file store's loader with arbitrary file contents.
//
// Oracles: a store that loads is written back as text that loads again to
// the same store (writing it once more gives the same text), so nothing the
// loader accepts is lost or changed by the next save.
#include <cstdlib>
#include <string>

#include "zvp_status.h"
#include "zvp_testing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string canonical;
    if (zvp_reg_parse_store_for_testing(text, &canonical) != ERROR_SUCCESS) return 0;
    std::string again;
    if (zvp_reg_parse_store_for_testing(canonical, &again) != ERROR_SUCCESS || again != canonical) std::abort();
    return 0;
}
