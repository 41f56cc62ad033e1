/*
 * Holds one loaded adapter library and the pipeline built over it. Open loads the library and
 * queries its engine, storage and optional sensor tables. It attaches them in that order, opens or
 * creates the database and, unless inspect_only is set, runs pipeline init and activation. Each
 * step sets a flag so close undoes only what succeeded, in reverse. Enroll, identify and verify
 * each start with capture_and_accept, which uses the library's sensor adapter when its table
 * exists and otherwise a device-control capture followed by AcceptSampleData.
 */
#include "zvp_bio_unit.h"

#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include "zvp_bio_enhanced.h"
#include "zvp_bio_sensor.h"
#include "zvp_bio_unit_sensor.h"
#include "zvp_devctl.h"
#include "zvp_files.h"

struct zvp_bio_unit {
    void* library = nullptr;
    WINBIO_ENGINE_INTERFACE* engine = nullptr;
    WINBIO_STORAGE_INTERFACE* storage = nullptr;
    WINBIO_PIPELINE pipeline{};
    zvp_device_handle* sensor = nullptr;
    // A non-null table selects this path for capture, cancel and detach.
    zvp_bio_library_sensor library_sensor;  // the library's own sensor adapter, when it has one
    zvp_bio_unit_config config;
    // Each flag is set only when its step succeeded; close reads them to decide what to undo.
    bool engine_attached = false, storage_attached = false, activated = false;
};

namespace {

using query_engine_fn = HRESULT (*)(WINBIO_ENGINE_INTERFACE**);
using query_storage_fn = HRESULT (*)(WINBIO_STORAGE_INTERFACE**);

// Each char is widened to one char16_t unit, with no UTF-8 decoding.
std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

HRESULT open_database(zvp_bio_unit* u) {
    std::u16string path = wide(u->config.database_path);
    const char16_t connect[] = u"";
    WINBIO_UUID id = u->config.database_id;
    HRESULT hr = u->storage->OpenDatabase(&u->pipeline, &id, path.c_str(), connect);
    // Only a missing database leads to creation; any other open failure is returned as it is.
    if (hr == WINBIO_E_DATABASE_CANT_FIND) {
        // The framework keeps its databases in a folder of its own.
        std::error_code ec;
        // Directory errors go to ec and are not checked; CreateDatabase then reports whether the
        // path works.
        std::filesystem::create_directories(std::filesystem::path(zvp_map_path(u->config.database_path)).parent_path(),
                                            ec);
        WINBIO_UUID format = {};
        hr = u->storage->CreateDatabase(&u->pipeline, &id, WINBIO_TYPE_FINGERPRINT, &format, path.c_str(), connect, 0,
                                        0);
    }
    return hr;
}

// One capture, handed to the engine: the capture's failure, or the engine's
// acceptance of the sample.
HRESULT capture_and_accept(zvp_bio_unit* u, WINBIO_BIR_PURPOSE purpose, zvp_bio_touch* touch) {
    if (u->library_sensor.table)
        return zvp_bio_library_sensor_capture(
            &u->pipeline, &u->library_sensor, purpose,
            [&] {
                if (u->config.during_capture) u->config.during_capture(purpose);
            },
            touch);
    zvp_bio_sample sample;
    HRESULT hr = zvp_bio_sensor_capture(u->sensor, purpose, &sample, [&] {
        if (u->config.during_capture) u->config.during_capture(purpose);
    });
    // The capture's reject detail is kept even when the capture fails; after acceptance, the
    // engine's detail replaces it.
    touch->reject_detail = sample.reject_detail;
    // touch->capture holds the result of whichever step ran last, the capture or the acceptance.
    if (FAILED(hr)) return touch->capture = hr;
    WINBIO_REJECT_DETAIL detail = 0;
    hr = u->engine->AcceptSampleData(&u->pipeline, sample.record(), sample.record_size(), purpose, &detail);
    touch->reject_detail = detail;
    return touch->capture = hr;
}

}  // namespace

HRESULT zvp_bio_unit_open(const zvp_bio_unit_config& config, zvp_bio_unit** out) {
    *out = nullptr;
    auto u = std::make_unique<zvp_bio_unit>();
    u->config = config;
    u->library = dlopen(config.adapter_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!u->library) return WINBIO_E_CONFIGURATION_FAILURE;
    auto query_engine = reinterpret_cast<query_engine_fn>(dlsym(u->library, "WbioQueryEngineInterface"));
    auto query_storage = reinterpret_cast<query_storage_fn>(dlsym(u->library, "WbioQueryStorageInterface"));
    // Missing exports and failed queries all map to one configuration failure; close then releases
    // the library.
    if (!query_engine || !query_storage || FAILED(query_engine(&u->engine)) || FAILED(query_storage(&u->storage)) ||
        FAILED(zvp_bio_library_sensor_query(u->library, &u->library_sensor))) {
        // release hands ownership to close, which deletes the unit, so the unique_ptr does not
        // free it a second time.
        zvp_bio_unit_close(u.release());
        return WINBIO_E_CONFIGURATION_FAILURE;
    }
    if (zvp_device_open(config.sensor_interface, 0, &u->sensor) != 0) {
        zvp_bio_unit_close(u.release());
        return static_cast<HRESULT>(0x80070002);  // the reader is not there
    }
    WINBIO_PIPELINE& p = u->pipeline;
    p.SensorHandle = u->sensor;
    // Engine and storage handles start as INVALID_HANDLE_VALUE before anything attaches.
    p.EngineHandle = INVALID_HANDLE_VALUE;
    p.StorageHandle = INVALID_HANDLE_VALUE;
    p.EngineInterface = u->engine;
    p.StorageInterface = u->storage;

    HRESULT hr = S_OK;
    // The library's sensor adapter is attached before the engine, and each later step runs only
    // while hr is still a success.
    if (u->library_sensor.table) hr = zvp_bio_library_sensor_attach(&p, &u->library_sensor);
    if (SUCCEEDED(hr)) u->engine_attached = SUCCEEDED(hr = u->engine->Attach(&p));
    if (SUCCEEDED(hr)) u->storage_attached = SUCCEEDED(hr = u->storage->Attach(&p));
    if (SUCCEEDED(hr)) hr = open_database(u.get());
    // Returns with the database open but no pipeline init or activation, so activated stays false
    // and close skips deactivation.
    if (SUCCEEDED(hr) && config.inspect_only) {
        *out = u.release();
        return S_OK;
    }
    if (SUCCEEDED(hr)) hr = u->storage->PipelineInit(&p);
    if (SUCCEEDED(hr)) hr = u->engine->PipelineInit(&p);
    if (SUCCEEDED(hr)) hr = u->storage->Activate(&p);
    if (SUCCEEDED(hr)) u->activated = SUCCEEDED(hr = u->engine->Activate(&p));
    if (FAILED(hr)) {
        zvp_bio_unit_close(u.release());
        return hr;
    }
    *out = u.release();
    return S_OK;
}

void zvp_bio_unit_close(zvp_bio_unit* u) {
    if (!u) return;
    WINBIO_PIPELINE& p = u->pipeline;
    // Undo runs in reverse order: deactivate, close the database and clean up storage, clean up
    // the engine, detach storage then engine, then release the sensor adapter, the device and the
    // library.
    if (u->activated) {
        u->engine->Deactivate(&p);
        u->storage->Deactivate(&p);
    }
    if (u->storage_attached) {
        u->storage->CloseDatabase(&p);
        u->storage->PipelineCleanup(&p);
    }
    if (u->engine_attached) u->engine->PipelineCleanup(&p);
    if (u->storage_attached) u->storage->Detach(&p);
    if (u->engine_attached) u->engine->Detach(&p);
    if (u->library_sensor.table) zvp_bio_library_sensor_detach(&p, &u->library_sensor);
    if (u->sensor) zvp_device_close(u->sensor);
    if (u->library) dlclose(u->library);
    delete u;
}

HRESULT zvp_bio_enroll_begin(zvp_bio_unit* u, WINBIO_BIOMETRIC_SUBTYPE subfactor) {
    WINBIO_EXTENDED_ENROLLMENT_PARAMETERS params{sizeof(params), subfactor};
    // The enhanced path passes no vector, so the enrollment nonce is not kept.
    HRESULT hr = u->config.enhanced_flow ? zvp_bio_enhanced_create_enrollment(&u->pipeline)
                                         : u->engine->CreateEnrollment(&u->pipeline);
    // Only the create's result is returned; the result of setting the parameters is not checked.
    if (SUCCEEDED(hr)) u->engine->SetEnrollmentParameters(&u->pipeline, &params);
    return hr;
}

HRESULT zvp_bio_enroll_capture(zvp_bio_unit* u, zvp_bio_touch* touch) {
    HRESULT hr = capture_and_accept(u, WINBIO_PURPOSE_ENROLL, touch);
    if (FAILED(hr)) return hr;
    WINBIO_REJECT_DETAIL detail = 0;
    hr = u->engine->UpdateEnrollment(&u->pipeline, &detail);
    // A zero detail from UpdateEnrollment leaves the capture's detail in place.
    if (detail) touch->reject_detail = detail;
    return hr;
}

HRESULT zvp_bio_enroll_commit(zvp_bio_unit* u, const WINBIO_IDENTITY& identity, WINBIO_BIOMETRIC_SUBTYPE subfactor) {
    WINBIO_IDENTITY duplicate_of{};
    WINBIO_BIOMETRIC_SUBTYPE duplicate_subfactor = 0;
    WINBIO_BOOLEAN duplicate = 0;
    HRESULT hr = u->engine->CheckForDuplicate(&u->pipeline, &duplicate_of, &duplicate_subfactor, &duplicate);
    // A found duplicate discards the pending enrollment before returning, and the identity it
    // duplicates is not passed back.
    if (SUCCEEDED(hr) && duplicate) {
        u->engine->DiscardEnrollment(&u->pipeline);
        return WINBIO_E_DUPLICATE_ENROLLMENT;
    }
    WINBIO_IDENTITY id = identity;
    return u->engine->CommitEnrollment(&u->pipeline, &id, subfactor, nullptr, 0);
}

HRESULT zvp_bio_enroll_discard(zvp_bio_unit* u) { return u->engine->DiscardEnrollment(&u->pipeline); }

HRESULT zvp_bio_identify(zvp_bio_unit* u, WINBIO_IDENTITY* identity, WINBIO_BIOMETRIC_SUBTYPE* subfactor,
                         zvp_bio_touch* touch) {
    HRESULT hr = capture_and_accept(u, WINBIO_PURPOSE_IDENTIFY, touch);
    if (FAILED(hr)) return hr;
    // The nonce and MAC of the enhanced identify are not kept here.
    if (u->config.enhanced_flow) return zvp_bio_enhanced_identify(&u->pipeline, identity, subfactor, nullptr);
    uint8_t *payload = nullptr, *hash = nullptr;
    size_t payload_size = 0, hash_size = 0;
    WINBIO_REJECT_DETAIL detail = 0;
    // The payload and hash outputs go into locals and are dropped, as is the reject detail.
    return u->engine->IdentifyFeatureSet(&u->pipeline, identity, subfactor, &payload, &payload_size, &hash, &hash_size,
                                         &detail);
}

HRESULT zvp_bio_verify(zvp_bio_unit* u, const WINBIO_IDENTITY& identity, WINBIO_BIOMETRIC_SUBTYPE subfactor,
                       bool* match, zvp_bio_touch* touch) {
    *match = false;
    HRESULT hr = capture_and_accept(u, WINBIO_PURPOSE_VERIFY, touch);
    if (FAILED(hr)) return hr;
    WINBIO_IDENTITY id = identity;
    WINBIO_BOOLEAN matched = 0;
    uint8_t *payload = nullptr, *hash = nullptr;
    size_t payload_size = 0, hash_size = 0;
    WINBIO_REJECT_DETAIL detail = 0;
    hr = u->engine->VerifyFeatureSet(&u->pipeline, &id, subfactor, &matched, &payload, &payload_size, &hash, &hash_size,
                                     &detail);
    *match = SUCCEEDED(hr) && matched;
    return hr;
}

HRESULT zvp_bio_enumerate(zvp_bio_unit* u, std::vector<zvp_bio_record>* records) {
    records->clear();
    WINBIO_PIPELINE* p = &u->pipeline;
    // Clearing first drops any earlier query cursor; clearing again at the end leaves no context
    // behind, even after an error.
    u->storage->ClearContext(p);
    HRESULT hr = u->storage->QueryByContent(p, WINBIO_SUBTYPE_ANY, nullptr, 0);
    size_t count = 0;
    if (SUCCEEDED(hr)) hr = u->storage->GetRecordCount(p, &count);
    // With a count of zero, FirstRecord is skipped and the loop never runs, so records stays
    // empty.
    if (SUCCEEDED(hr) && count) hr = u->storage->FirstRecord(p);
    for (size_t i = 0; SUCCEEDED(hr) && i < count; ++i) {
        WINBIO_STORAGE_RECORD r{};
        if (FAILED(hr = u->storage->GetCurrentRecord(p, &r))) break;
        // The template bytes are copied into the record's own vector.
        zvp_bio_record rec{*r.Identity, r.SubFactor, {r.TemplateBlob, r.TemplateBlob + r.TemplateBlobSize}};
        records->push_back(std::move(rec));
        // NextRecord is skipped after the last record; for a count of 3 it runs twice.
        if (i + 1 < count) hr = u->storage->NextRecord(p);
    }
    u->storage->ClearContext(p);
    return hr;
}

HRESULT zvp_bio_delete(zvp_bio_unit* u, const WINBIO_IDENTITY& identity, WINBIO_BIOMETRIC_SUBTYPE subfactor) {
    WINBIO_IDENTITY id = identity;
    return u->storage->DeleteRecord(&u->pipeline, &id, subfactor);
}

PWINBIO_PIPELINE zvp_bio_unit_pipeline(zvp_bio_unit* u) { return &u->pipeline; }

HRESULT zvp_bio_cancel(zvp_bio_unit* u) {
    if (!u) return E_POINTER;
    if (u->library_sensor.table) return zvp_bio_library_sensor_cancel(&u->pipeline, &u->library_sensor);
    // Without a device handle there is nothing to cancel.
    if (!u->sensor) return S_OK;
    const int32_t err = zvp_device_cancel_io(u->sensor, nullptr);
    // ERROR_NOT_FOUND means no request was pending, which counts as success.
    return err == ERROR_NOT_FOUND ? S_OK : zvp_hresult_from_error(err);
}

// The reference is valid only while the unit is open, since close deletes the unit.
const zvp_bio_secure_connection& zvp_bio_unit_connection(zvp_bio_unit* u) { return u->library_sensor.connection; }
