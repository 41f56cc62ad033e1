// What bringing a unit up does to the host database and the reader's
// templates, decided from the inputs start-up itself reads: whether the
// database file is there and passes its check, its live records, the
// pending-change mark, and the reader's answer to the template count. The
// engine's pipeline initialisation takes its count rule from here, and a
// tool that forecasts start-up (or reports what it repaired) runs the same
// function, so the forecast and the start-up cannot drift apart. Pure: no
// I/O, no logging.
//
// Start-up, in order: the framework opens the database (creating an empty
// one when the file is missing; a damaged one keeps the unit down); pipeline
// initialisation settles the pending-change mark, then asks the reader's
// template count and deletes every host record when the reader holds none
// (count 0, or realm empty 0x52); activation tells the driver the host's
// record count, and the driver clears every template on the reader when the
// host has none but the reader answers the count with a non-zero number.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zvp_winbio.h"

// The count rule of pipeline initialisation: whether the reader's answer
// (the client's result, the count) makes it delete every host record.
bool zv_startup_count_clears_host(int32_t count_result, uint8_t count);
// The driver's rule at activation, as the host sees it.
bool zv_startup_activation_clears_reader(size_t host_records, int32_t count_result, uint8_t count);

enum class zv_startup_db { present, missing, damaged };
enum class zv_startup_mark { none, ok, refused, unreadable };

struct zv_startup_pending {
    uint8_t kind;  // ZV_PENDING_DELETE or ZV_PENDING_COMMIT
    WINBIO_IDENTITY identity;
    WINBIO_BIOMETRIC_SUBTYPE subfactor;
    bool record_names_template;  // a live host record holds its template identifier
};

struct zv_startup_inputs {
    zv_startup_db database = zv_startup_db::present;
    size_t host_records = 0;  // live records (database present)
    zv_startup_mark mark = zv_startup_mark::none;
    std::vector<zv_startup_pending> pending;
    int32_t count_result = 0;  // the reader's answer to the template count: 0, or its status
    uint8_t count = 0;
};

enum class zv_startup_step {
    create_database,         // the file is missing: an empty one is made
    unit_stays_down,         // the file is damaged: nothing else happens
    drop_foreign_mark,       // a mark that is not this database's is removed
    finish_delete,           // a delete cut short: template and record removed (n = 1)
    close_delete,            // a delete that had completed: the mark is cleared
    close_commit,            // an enrollment that was stored: the mark is cleared
    remove_unstored,         // an enrollment never stored: its template is removed from the reader
    clear_host_records,      // every host record is deleted (n of them)
    clear_reader_templates,  // every template on the reader is deleted (n of them)
};

constexpr size_t kNoPending = static_cast<size_t>(-1);

struct zv_startup_action {
    zv_startup_step step;
    size_t n = 0;
    size_t pending = kNoPending;  // index into the inputs' pending changes, for the pending steps
    // Depends on whether the reader still held a template a pending change
    // names, which the count alone cannot tell: it happens only if the
    // reader then holds no templates.
    bool conditional = false;
};

std::vector<zv_startup_action> zv_startup_forecast(const zv_startup_inputs& in);
