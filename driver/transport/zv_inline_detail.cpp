/*
 * Finds an inline error trailer at the end of a command payload, whose last byte gives the
 * trailer's length, and builds a result from the status, the payload length and optionally that
 * detail.
 */
#include "zv_inline_detail.h"

zv_cmd_error_detail_t zv_ParseCmdErrorDetail(const uint8_t* payload, size_t len) {
    zv_cmd_error_detail_t d{};
    if (!payload || len == 0) return d;
    const size_t t = payload[len - 1];
    // Too short to hold marker, version and length, or longer than the payload.
    if (t <= 2 || t > len) return d;
    const uint8_t* tr = payload + (len - t);
    if (tr[0] != ZV_INLINE_TRAILER_MARKER) return d;
    d.present = 1;
    d.version = tr[1];
    d.length = static_cast<uint8_t>(t);
    d.legacy_length = len - t;
    // Only the known version at its exact length is decoded field by field. Other trailers stay
    // present but not known, and legacy_length marks where the ordinary payload ends.
    if (d.version == ZV_INLINE_TRAILER_VERSION && t == ZV_INLINE_TRAILER_V1_LENGTH) {
        d.known = 1;
        d.cmd = tr[2];
        d.stage = tr[3];
        d.status = tr[4];
        d.reason = static_cast<uint16_t>(tr[5] << 8 | tr[6]);
        d.flags = tr[7];
    }
    return d;
}

zv_cmd_result_t zv_BuildCmdResult(uint8_t status, const uint8_t* payload, size_t len, bool parse_detail) {
    zv_cmd_result_t r{};
    r.envelope_status = status;
    r.payload_length = len;
    if (parse_detail) r.detail = zv_ParseCmdErrorDetail(payload, len);
    return r;
}
