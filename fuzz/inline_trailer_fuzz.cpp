// Fuzzes the inline error detail trailer parser and the result builder with
// arbitrary response payloads. Checks the parser's invariants: a detail is
// only present when its length fits the payload and the marker is there,
// known only for version 1 with length 9, and legacy length + length equals
// the payload length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "zv_inline_detail.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const zv_cmd_error_detail_t d = zv_ParseCmdErrorDetail(data, size);
    if (d.present) {
        if (d.length < 3 || d.length > size) std::abort();
        if (d.legacy_length + d.length != size) std::abort();
        if (data[d.legacy_length] != ZV_INLINE_TRAILER_MARKER) std::abort();
        if (data[size - 1] != d.length) std::abort();
        if (d.known != (d.version == ZV_INLINE_TRAILER_VERSION && d.length == ZV_INLINE_TRAILER_V1_LENGTH))
            std::abort();
    } else if (d.known || d.length || d.legacy_length) {
        std::abort();
    }
    const zv_cmd_result_t with = zv_BuildCmdResult(size ? data[0] : 0, data, size, true);
    const zv_cmd_result_t without = zv_BuildCmdResult(size ? data[0] : 0, data, size, false);
    if (with.payload_length != size || with.detail.present != d.present || without.detail.present) std::abort();
    return 0;
}
