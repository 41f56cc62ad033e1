// The engine adapter's lifecycle: attach and detach, pipeline initialisation
// with the database-MCU synchronisation, activation and deactivation, format
// and capability queries, power notifications.
#include <cstdlib>
#include <cstring>

#include "zv_adapter_result.h"
#include "zv_engine.h"
#include "zv_engine_context.h"
#include "zv_engine_ess.h"
#include "zv_engine_open_template.h"
#include "zv_engine_pending.h"
#include "zv_engine_storage.h"
#include "zv_enhanced.h"
#include "zv_log.h"
#include "zv_sc_cmd.h"
#include "zv_settings.h"
#include "zv_startup_forecast.h"

namespace {

// The vendor format that QueryPreferredFormat returns alongside the registered owner and type.
constexpr WINBIO_UUID kVendorFormat = {0x7A23C065, 0x7884, 0x45A4, {0x9F, 0x01, 0xCB, 0xA7, 0xFB, 0xCB, 0x01, 0x79}};
// Host count sent when the database could not be asked: any value the driver
// does not take for "empty" (which would erase the MCU's templates).
constexpr uint32_t kHostCountUnknown = 204;

}  // namespace

HRESULT EngineAdapterAttach(PWINBIO_PIPELINE pipeline) {
    zv_entry_trace trace(__func__);
    if (!pipeline) {
        ZV_LOG_E("Null pointer.");
        return trace(E_POINTER);
    }
    // Attach refuses a pipeline that already has a context or a valid engine handle, so a second
    // attach cannot replace a live context.
    if (pipeline->EngineContext || pipeline->EngineHandle != INVALID_HANDLE_VALUE) {
        ZV_LOG_E("Invalid device state.");
        return trace(WINBIO_E_INVALID_DEVICE_STATE);
    }
    // calloc zeroes the context, so enrolling is 0 and sample_hint is 0 until Activate reads the
    // template limit from the device.
    auto* ctx = static_cast<WINIBIO_ENGINE_CONTEXT*>(std::calloc(1, sizeof(WINIBIO_ENGINE_CONTEXT)));
    if (!ctx) {
        ZV_LOG_E("Out of memory");
        return trace(ZV_RESULT_OUT_OF_MEMORY);
    }
    pipeline->EngineContext = ctx;
    return trace(S_OK);
}

HRESULT EngineAdapterDetach(PWINBIO_PIPELINE pipeline) {
    zv_entry_trace trace(__func__);
    if (!pipeline) {
        ZV_LOG_E("Null pointer.");
        return trace(E_POINTER);
    }
    WINIBIO_ENGINE_CONTEXT* ctx = pipeline->EngineContext;
    // A second detach finds no context and returns E_POINTER.
    if (!ctx) return trace(E_POINTER);
    // The pipeline's pointer is cleared before anything is freed, so the pipeline never holds a
    // freed context.
    pipeline->EngineContext = nullptr;
    zv_open_template_drop(ctx);  // before the address can name a new context
    zv_engine_drop_key(ctx);
    std::free(ctx);
    zv_event_unregister();
    return trace(S_OK);
}

HRESULT EngineAdapterClearContext(PWINBIO_PIPELINE pipeline) {
    zv_entry_trace trace(__func__);
    if (!pipeline || !pipeline->EngineContext) {
        ZV_LOG_E("Null pointer.");
        return trace(E_POINTER);
    }
    // Closes any enrollment and drops its open template. The context itself, with its key and
    // sample hint, stays attached.
    pipeline->EngineContext->enrolling = 0;
    zv_open_template_drop(pipeline->EngineContext);
    return trace(S_OK);
}

HRESULT EngineAdapterQueryPreferredFormat(PWINBIO_PIPELINE pipeline, WINBIO_REGISTERED_FORMAT* format,
                                          WINBIO_UUID* vendor_format) {
    zv_entry_trace trace(__func__);
    if (!pipeline || !format || !vendor_format) {
        ZV_LOG_E("Null pointer.");
        return trace(E_POINTER);
    }
    format->Owner = ZV_FORMAT_OWNER;
    format->Type = ZV_FORMAT_TYPE;
    *vendor_format = kVendorFormat;
    return trace(S_OK);
}

HRESULT EngineAdapterQueryIndexVectorSize(PWINBIO_PIPELINE pipeline, size_t* size) {
    zv_entry_trace trace(__func__);
    if (!pipeline || !size) {
        ZV_LOG_E("Null pointer.");
        return trace(E_POINTER);
    }
    *size = 0;
    return trace(S_OK);
}

HRESULT EngineAdapterQuerySampleHint(PWINBIO_PIPELINE pipeline, size_t* hint) {
    zv_entry_trace trace(__func__);
    if (!pipeline || !hint) {
        ZV_LOG_E("Null pointer.");
        return trace(E_POINTER);
    }
    if (!pipeline->EngineContext) {
        ZV_LOG_E("Invalid device state.");
        return trace(WINBIO_E_INVALID_DEVICE_STATE);
    }
    *hint = pipeline->EngineContext->sample_hint;
    return trace(S_OK);
}

HRESULT EngineAdapterPipelineInit(PWINBIO_PIPELINE pipeline) {
    if constexpr (kZvEss) return zv_ess_pipeline_init(pipeline);
    zv_entry_trace trace(__func__);
    if (!pipeline) {
        ZV_LOG_E("Null pointer.");
        return trace(E_POINTER);
    }
    // Changes a crash or a failure left half done are settled first, so the
    // count below is the reader's count after them.
    zv_engine_settle_pending(pipeline);
    // 255 is the starting value, so unless the read fills count, it is not 0 when
    // zv_startup_count_clears_host weighs it.
    uint8_t count = 255;
    int32_t rc = zv_io_ctrl_WriteReadData(zv_engine_sensor(pipeline), 1, ZV_SC_CMD_MCU_ENROLL_COUNT, nullptr, 0, &count,
                                          sizeof(count));
    if (rc == 0x52) {
        ZV_LOG_I("Realm empty on MCU, sync database!");
    } else if (rc == 0) {
        ZV_LOG_I("Mcu templates number: %d", count);
        if (count == 0) ZV_LOG_I("Mcu enroll templates empty, sync database!");
    } else if (rc == 0x51) {
        ZV_LOG_W("(realm has templates) is a normal state, not an error.");
    }
    // The rule a start-up forecast applies too (zv_startup_forecast.h).
    if (zv_startup_count_clears_host(rc, count)) ClearOrphanHostRecords(pipeline);
    return trace(S_OK);
}

HRESULT EngineAdapterActivate(PWINBIO_PIPELINE pipeline) {
    zv_entry_trace trace(__func__);
    if (!pipeline || !pipeline->EngineContext) {
        ZV_LOG_E("Null pointer.");
        return trace(E_POINTER);
    }
    WINIBIO_ENGINE_CONTEXT* ctx = pipeline->EngineContext;
    // Activation starts every session with a zero failure count.
    zv_match_fail_count() = 0;

    uint32_t host_count = 0;
    // The storage result set is cleared both before and after the count, so no query is left open
    // for later calls.
    zv_storage_clear(pipeline);
    HRESULT hr = zv_storage_query_all(pipeline);
    // An empty database gives 0. Any other query failure gives kHostCountUnknown, so the driver is
    // not told the host is empty.
    if (hr == WINBIO_E_DATABASE_NO_RESULTS) {
        host_count = 0;
    } else if (FAILED(hr)) {
        host_count = kHostCountUnknown;
    } else {
        size_t n = 0;
        hr = zv_storage_count(pipeline, &n);
        host_count = SUCCEEDED(hr) ? static_cast<uint32_t>(n) : 0;
        ZV_LOG_I("Get record count: %d", static_cast<int>(host_count));
    }
    zv_storage_clear(pipeline);

    uint8_t max_templates = 0;
    int32_t rc = zv_io_ctrl_WriteReadData(zv_engine_sensor(pipeline), 1, ZV_SC_CMD_ENROLL_MAX_TEMPLATES, nullptr, 0,
                                          &max_templates, sizeof(max_templates));
    if (rc != 0) {
        ZV_LOG_E("zv_io_ctrl_WriteReadData(..ZV_SC_CMD_ENROLL_MAX_TEMPLATES..) = '%x' failed", rc);
    } else if (max_templates >= 2 && max_templates <= 99) {
        ctx->sample_hint = max_templates + 1u;
        ZV_LOG_I("Get enroll max templates from device: %d.", max_templates + 1);
    }

    // The driver takes a count of 0 for "the host has no records" and clears
    // the MCU's templates, so a count above 255 must never wrap to 0.
    uint8_t count_byte = host_count > 255 ? 255 : static_cast<uint8_t>(host_count);
    // The clamped host count goes to the sensor. A failure is only logged, and activation still
    // reports S_OK.
    rc = zv_io_ctrl_SensorActive(zv_engine_sensor(pipeline), &count_byte, sizeof(count_byte));
    if (rc != 0) ZV_LOG_E("Active Protocol error: 0x%x", static_cast<unsigned>(rc));
    return trace(S_OK);
}

HRESULT EngineAdapterDeactivate(PWINBIO_PIPELINE pipeline) {
    zv_entry_trace trace(__func__);
    if (!pipeline) {
        ZV_LOG_E("Null pointer.");
        return trace(E_POINTER);
    }
    // A deactivation failure is logged, and S_OK is still returned.
    int32_t rc = zv_io_ctrl_SensorDeactive(zv_engine_sensor(pipeline));
    if (rc != 0) ZV_LOG_E("Active Protocol error: 0x%x", static_cast<unsigned>(rc));
    return trace(S_OK);
}

HRESULT EngineAdapterQueryExtendedInfo(PWINBIO_PIPELINE pipeline, WINBIO_EXTENDED_ENGINE_INFO* info, size_t size) {
    zv_entry_trace trace(__func__);
    if (!pipeline || !info) {
        ZV_LOG_E("Null pointer.");
        return trace(E_POINTER);
    }
    if (!pipeline->EngineContext) {
        ZV_LOG_E("Invalid device state.");
        return trace(WINBIO_E_INVALID_DEVICE_STATE);
    }
    if (size < sizeof(WINBIO_EXTENDED_ENGINE_INFO)) {
        ZV_LOG_E("Invalid args.");
        return trace(E_INVALIDARG);
    }
    // Example: a hint of 8 asks for 8 centre samples and no edge samples. A hint of 12 asks for 8
    // centre samples and 10 on each edge. A hint of 0 asks for none.
    uint32_t hint = pipeline->EngineContext->sample_hint;
    bool small = hint <= 10;
    std::memset(info, 0, sizeof(*info));
    info->Factor = WINBIO_TYPE_FINGERPRINT;
    auto& req = info->Fingerprint.EnrollmentRequirements;
    req.GeneralSamples = hint;
    req.Center = small ? hint : 8;
    uint32_t edge = small ? 0 : 10;
    req.TopEdge = req.BottomEdge = req.LeftEdge = req.RightEdge = edge;
    return trace(S_OK);
}

HRESULT EngineAdapterNotifyPowerChange(PWINBIO_PIPELINE pipeline, uint32_t event) {
    zv_entry_trace trace(__func__);
    if (!pipeline) {
        ZV_LOG_E("Null pointer.");
        return trace(E_POINTER);
    }
    switch (event) {
        case PBT_APMSUSPEND:
            ZV_LOG_D("PBT_APMSUSPEND");
            // A suspend discards an open enrollment through the interface table, so the engine's
            // own discard entry runs before sleep.
            if (pipeline->EngineContext && pipeline->EngineContext->enrolling) {
                ZV_LOG_D("Discard current enrollment");
                pipeline->EngineInterface->DiscardEnrollment(pipeline);
            }
            return trace(S_OK);
        case PBT_APMPOWERSTATUSCHANGE:
            ZV_LOG_D("PBT_APMPOWERSTATUSCHANGE");
            return trace(S_OK);
        case PBT_APMRESUMEAUTOMATIC:
            ZV_LOG_D("PBT_APMRESUMEAUTOMATIC");
            return trace(S_OK);
        // Any power event other than the three handled above is refused with E_INVALIDARG.
        default:
            ZV_LOG_D("Invalid args.");
            return trace(E_INVALIDARG);
    }
}

// Deletes every record that a query over the whole host database returns, then clears the result
// set.
void ClearOrphanHostRecords(PWINBIO_PIPELINE pipeline) {
    zv_storage_clear(pipeline);
    HRESULT hr = zv_storage_query_all(pipeline);
    size_t count = 0;
    if (SUCCEEDED(hr)) hr = zv_storage_count(pipeline, &count);
    // The empty case covers WINBIO_E_DATABASE_NO_RESULTS from either the query or the count, as
    // well as a successful count of 0.
    if (hr == WINBIO_E_DATABASE_NO_RESULTS || (SUCCEEDED(hr) && count == 0)) {
        ZV_LOG_I("No records in the database.");
    } else if (FAILED(hr)) {
        ZV_LOG_E("QueryByContent...0x%08x", static_cast<unsigned>(hr));
    } else {
        ZV_LOG_I("Found %zu records in the result set", count);
        zv_storage_delete_each(pipeline, count);
    }
    zv_storage_clear(pipeline);
}
