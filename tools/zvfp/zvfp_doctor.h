// What start-up does to the host records and the reader's templates: the
// forecast every command makes before it opens the unit (and reports as
// "repaired: ..." lines once start-up ran), and the doctor command, which
// shows the forecast without changing anything or, with --fix, lets start-up
// run and settles what start-up leaves out of step.
//
// The forecast is zv_startup_forecast(), the function whose rule the engine
// applies at start-up, fed with what start-up itself reads: the database
// file (through the adapter's storage table, opened for inspection only),
// the pending-change mark beside it (read with the adapter's codec), and the
// reader's answer to the template count (sent through device control as the
// engine sends it).
#pragma once
#include <string>
#include <vector>

#include "zv_pending_mark_file.h"
#include "zv_startup_forecast.h"
#include "zvp_bio_unit.h"

struct zvfp_startup_view {
    bool gathered = false;  // false: the inputs could not be read (why says)
    std::string why;
    zv_startup_inputs inputs;
    std::vector<zvp_bio_record> records;     // live host records
    std::vector<zv_pending_change> changes;  // what the mark names (when it unsealed)
    std::vector<zv_startup_action> actions;  // the forecast
    bool reader_flash_unloaded = false;      // the virtual reader came up without its stored templates
};

// Reads start-up's inputs with the driver up and the unit not yet open.
// Writes nothing: a missing database is not opened (opening would create it).
zvfp_startup_view zvfp_forecast_startup(const zvp_bio_unit_config& unit);

// For the fingerprint commands: forecast before the unit opens, check right
// after it opened which repairs took place, print them when the command ends.
class zvfp_startup_report {
public:
    void forecast(const zvp_bio_unit_config& unit) { before_ = zvfp_forecast_startup(unit); }
    void confirm(zvp_bio_unit* unit);
    // "repaired: ..." (and "not repaired: ...") lines on stderr.
    void print() const;
    const zvfp_startup_view& before() const { return before_; }

private:
    zvfp_startup_view before_;
    std::vector<std::string> lines_;
};

// One reader serves one adapter library's enrollments, yet each library
// keeps its own database: when the selected library's start-up would clear
// the reader's templates (its database has no records) while the other
// library's database is there, those templates are the other library's
// enrollments, and opening the unit would wipe them (that library's next
// start then deletes its records too). "" when start-up may go on, else why
// not and what to do.
std::string zvfp_reader_taken_by_other_library(const zvfp_startup_view& v);

// zvfp doctor [--fix]: 0 host and reader in step (after the fix), 1 not, 3 the stack failed.
int zvfp_doctor(bool fix);
