// The biometric framework's side of one biometric unit: it loads an adapter
// library, asks it for its engine and storage tables, builds the pipeline
// with the library's own sensor adapter when it exports one (attached first,
// then a secure connection) or else the platform's own sensor adapter
// (captures through device control on the reader's interface), and calls
// the tables in the framework's order:
// attach, database open, pipeline init, activate; then enroll, identify,
// verify, enumerate and delete; deactivate and detach on close.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "zvp_winbio_engine.h"

struct zvp_bio_unit;

struct zvp_bio_unit_config {
    std::string adapter_path;   // the adapter library to load with dlopen
    zvp_guid sensor_interface;  // the reader's device interface
    WINBIO_UUID database_id;
    std::string database_path;  // Windows-style, under the system root
    // Called while each capture waits for a finger; a tool or test places it.
    std::function<void(WINBIO_BIR_PURPOSE purpose)> during_capture;
    // Attach and open the database only: no pipeline initialisation and no
    // activation, so nothing is synchronised or told to the driver (a tool
    // that inspects the unit).
    bool inspect_only = false;
    // The enhanced-sign-in-security engine flow (zvp_bio_enhanced.h):
    // enrollments opened authenticated, identifications with a nonce.
    bool enhanced_flow = false;
};

// One touch as the engine judged it.
struct zvp_bio_touch {
    HRESULT capture = S_OK;  // the capture request and the sample's acceptance
    WINBIO_REJECT_DETAIL reject_detail = 0;
};

HRESULT zvp_bio_unit_open(const zvp_bio_unit_config& config, zvp_bio_unit** out);
void zvp_bio_unit_close(zvp_bio_unit* unit);

// Enrollment: begin, one capture per touch (more data: WINBIO_I_MORE_DATA),
// then commit or discard.
HRESULT zvp_bio_enroll_begin(zvp_bio_unit* unit, WINBIO_BIOMETRIC_SUBTYPE subfactor);
HRESULT zvp_bio_enroll_capture(zvp_bio_unit* unit, zvp_bio_touch* touch);
// Commit refuses a finger that duplicates an enrolled one (duplicate enrollment).
HRESULT zvp_bio_enroll_commit(zvp_bio_unit* unit, const WINBIO_IDENTITY& identity, WINBIO_BIOMETRIC_SUBTYPE subfactor);
HRESULT zvp_bio_enroll_discard(zvp_bio_unit* unit);

// One capture, then the engine's answer.
HRESULT zvp_bio_identify(zvp_bio_unit* unit, WINBIO_IDENTITY* identity, WINBIO_BIOMETRIC_SUBTYPE* subfactor,
                         zvp_bio_touch* touch);
HRESULT zvp_bio_verify(zvp_bio_unit* unit, const WINBIO_IDENTITY& identity, WINBIO_BIOMETRIC_SUBTYPE subfactor,
                       bool* match, zvp_bio_touch* touch);

struct zvp_bio_record {
    WINBIO_IDENTITY identity;
    WINBIO_BIOMETRIC_SUBTYPE subfactor;
    std::vector<uint8_t> template_blob;
};
// Every record of the unit's database (WINBIO_E_DATABASE_NO_RESULTS: none).
HRESULT zvp_bio_enumerate(zvp_bio_unit* unit, std::vector<zvp_bio_record>* records);
HRESULT zvp_bio_delete(zvp_bio_unit* unit, const WINBIO_IDENTITY& identity, WINBIO_BIOMETRIC_SUBTYPE subfactor);

// The pipeline, for tests that call a table entry directly.
PWINBIO_PIPELINE zvp_bio_unit_pipeline(zvp_bio_unit* unit);

// Cancels the capture in progress, from any thread (the framework's cancel):
// the capture completes with a failure (operation aborted) within the
// driver's cancel wait, through the library's own sensor adapter when it has
// one. Nothing happens when no capture is pending, so a caller racing a
// capture that has not started yet must also check its own stop flag in
// during_capture, which runs once the request is pending.
HRESULT zvp_bio_cancel(zvp_bio_unit* unit);
// The answers of the secure connection made at open (connect, then
// reconnect), each its WINBIO_SECURE_CONNECTION_DATA as returned; empty when
// the library has no sensor adapter of its own.
struct zvp_bio_secure_connection {
    std::vector<uint8_t> connect;
    std::vector<uint8_t> reconnect;
};
const zvp_bio_secure_connection& zvp_bio_unit_connection(zvp_bio_unit* unit);
