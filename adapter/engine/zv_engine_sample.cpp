// Sample acceptance: the MCU has already judged the touch; the sample carries
// its verdict (state and remaining count), which becomes the framework's
// accept or reject answer.
#include <cstring>

#include "zv_engine.h"
#include "zv_engine_context.h"
#include "zv_log.h"
#include "zvp_clock.h"

namespace {

// Where the MCU's two state bytes sit in the vendor data block.
constexpr size_t kStateOffsetInVendorBlock = 16;

// A block of `need` bytes at `offset` lies inside a sample of `size` bytes.
bool inside(size_t size, uint32_t offset, size_t need) { return offset <= size && need <= size - offset; }

// A reject detail from the low two bits of the tick: too left, too right,
// too high or too low, so the user is asked to move the finger somewhere.
WINBIO_REJECT_DETAIL position_hint() {
    static constexpr WINBIO_REJECT_DETAIL kHints[4] = {WINBIO_FP_TOO_LEFT, WINBIO_FP_TOO_RIGHT, WINBIO_FP_TOO_HIGH,
                                                       WINBIO_FP_TOO_LOW};
    return kHints[zvp_tick_ms() & 3];
}

}  // namespace

HRESULT EngineAdapterAcceptSampleData(PWINBIO_PIPELINE pipeline, WINBIO_BIR* sample, size_t sample_size,
                                      WINBIO_BIR_PURPOSE purpose, WINBIO_REJECT_DETAIL* reject_detail) {
    zv_entry_trace trace(__func__);
    if (!pipeline || !sample || !reject_detail) {
        ZV_LOG_E("Null pointer.");
        return trace(E_POINTER);
    }
    if (sample_size == 0 || purpose == 0) {
        ZV_LOG_E("Invalid args.");
        return trace(E_INVALIDARG);
    }
    WINIBIO_ENGINE_CONTEXT* ctx = pipeline->EngineContext;
    if (!ctx) {
        ZV_LOG_E("Invalid device state.");
        return trace(WINBIO_E_INVALID_DEVICE_STATE);
    }
    ZV_LOG_I("Get image data from driver");

    // The block offsets come from the sensor: check each block lies inside
    // the sample before reading it.
    const auto* bytes = reinterpret_cast<const uint8_t*>(sample);
    if (sample_size < sizeof(WINBIO_BIR) ||
        !inside(sample_size, sample->HeaderBlock.Offset, WINBIO_BIR_HEADER_FORMAT_OFFSET + 4) ||
        !inside(sample_size, sample->VendorDataBlock.Offset, kStateOffsetInVendorBlock + 2)) {
        ZV_LOG_E("Invalid args.");
        return trace(E_INVALIDARG);
    }
    WINBIO_REGISTERED_FORMAT format;
    std::memcpy(&format, bytes + sample->HeaderBlock.Offset + WINBIO_BIR_HEADER_FORMAT_OFFSET, sizeof(format));
    if (format.Owner != ZV_FORMAT_OWNER || format.Type != ZV_FORMAT_TYPE) {
        ZV_LOG_E("Unsupported biometric data format %d %d", format.Owner, format.Type);
        return trace(E_INVALIDARG);
    }
    const uint8_t* state = bytes + sample->VendorDataBlock.Offset + kStateOffsetInVendorBlock;
    ctx->image_state = state[0];
    ctx->remaining = state[1];
    ZV_LOG_D("SampleData state:%d, remain:%d", ctx->image_state, ctx->remaining);
    ZV_LOG_M("AcceptSampleData purpose is %s...", zv_purpose_name(purpose));

    switch (ctx->image_state) {
        case ZV_IMAGE_STATE_OK:
            ZV_LOG_M("Image state is ok.");
            *reject_detail = 0;
            return trace(S_OK);
        case 1:
            ZV_LOG_M("rejecting image duo to poor quality.");
            *reject_detail = WINBIO_FP_POOR_QUALITY;
            return trace(WINBIO_E_BAD_CAPTURE);
        case 2:
            ZV_LOG_M("rejecting image duo too small erea.");
            *reject_detail = WINBIO_FP_TOO_SHORT;
            return trace(WINBIO_E_BAD_CAPTURE);
        case 6:
            ZV_LOG_M("rejecting image duo too repeat area.");
            *reject_detail = position_hint();
            return trace(WINBIO_E_BAD_CAPTURE);
        case ZV_IMAGE_STATE_DUPLICATE:
            ZV_LOG_M("Image state is DUPLCATE");
            *reject_detail = 0;
            return trace(S_OK);
        case 9:
            ZV_LOG_M("rejecting image duo too low area.");
            *reject_detail = WINBIO_FP_POOR_QUALITY;
            return trace(WINBIO_E_BAD_CAPTURE);
        default:
            ZV_LOG_M("rejecting image duo to other failed.");
            *reject_detail = position_hint();
            return trace(WINBIO_E_BAD_CAPTURE);
    }
}
