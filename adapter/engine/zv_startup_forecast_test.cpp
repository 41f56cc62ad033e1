// The start-up forecast: each combination of database, pending changes and
// the reader's count gives the steps start-up takes, in its order, with the
// ones that hang on whether a pending template was still on the reader
// marked conditional.
#include "zv_startup_forecast.h"

#include <gtest/gtest.h>

#include "zv_pending_mark_file.h"

namespace {

using step = zv_startup_step;

// One forecast step reduced to what the cases compare. The defaulted == compares step, n and
// conditional, so EXPECT_EQ on two vectors also checks that the steps come in the same order.
struct expected {
    step s;
    size_t n;
    bool conditional;
    bool operator==(const expected&) const = default;
};

// Lets a failing EXPECT_EQ print readable steps. The step prints as its enum's integer value, and
// the conditional mark appears only when it is set.
std::ostream& operator<<(std::ostream& o, const expected& e) {
    return o << "{step " << static_cast<int>(e.s) << ", n " << e.n << (e.conditional ? ", conditional}" : "}");
}

// Every pending change in the table has an empty identity and 1 in its third field, so only the
// kind and the named flag vary from case to case.
zv_startup_pending pending(uint8_t kind, bool named) { return {kind, WINBIO_IDENTITY{}, 1, named}; }

TEST(ZvStartupForecast, EachStateGivesTheStepsStartUpTakes) {
    using db = zv_startup_db;
    using mark = zv_startup_mark;
    // Field meanings: host is the host's record count, result goes to count_result, and count is
    // the reader's count. With count 0, the result alone decides the outcome: "reader came up
    // empty" and "realm empty" clear 2 host records, while "realm wants owner proof" and "count
    // refused" take no step.
    struct Case {
        const char* what;
        db database;
        size_t host;
        mark m;
        std::vector<zv_startup_pending> changes;
        int32_t result;
        uint8_t count;
        // An empty list means start-up does nothing, as in "in step", where 2 host records meet a
        // count of 2. For a pending named delete with count 1, host 1 gives finish_delete then a
        // conditional clear_reader_templates, while host 2 gives finish_delete then a conditional
        // clear_host_records.
        std::vector<expected> steps;
    } cases[] = {
        {"in step", db::present, 2, mark::none, {}, 0, 2, {}},
        {"database deleted",
         db::missing,
         0,
         mark::none,
         {},
         0,
         2,
         {{step::create_database, 0, false}, {step::clear_reader_templates, 2, false}}},
        {"first start", db::missing, 0, mark::none, {}, 0, 0, {{step::create_database, 0, false}}},
        {"database damaged",
         db::damaged,
         0,
         mark::ok,
         {pending(ZV_PENDING_DELETE, true)},
         0,
         2,
         {{step::unit_stays_down, 0, false}}},
        {"reader came up empty", db::present, 2, mark::none, {}, 0, 0, {{step::clear_host_records, 2, false}}},
        {"realm empty", db::present, 2, mark::none, {}, 0x52, 0, {{step::clear_host_records, 2, false}}},
        {"realm wants owner proof", db::present, 0, mark::none, {}, 0x51, 0, {}},
        {"count refused", db::present, 2, mark::none, {}, 0x0D, 0, {}},
        {"foreign mark", db::present, 1, mark::refused, {}, 0, 1, {{step::drop_foreign_mark, 0, false}}},
        {"delete cut short, last record",
         db::present,
         1,
         mark::ok,
         {pending(ZV_PENDING_DELETE, true)},
         0,
         1,
         {{step::finish_delete, 1, false}, {step::clear_reader_templates, 1, true}}},
        {"delete cut short, template already gone",
         db::present,
         2,
         mark::ok,
         {pending(ZV_PENDING_DELETE, true)},
         0,
         1,
         {{step::finish_delete, 1, false}, {step::clear_host_records, 1, true}}},
        {"delete that completed",
         db::present,
         1,
         mark::ok,
         {pending(ZV_PENDING_DELETE, false)},
         0,
         1,
         {{step::close_delete, 0, false}}},
        {"commit never stored",
         db::present,
         1,
         mark::ok,
         {pending(ZV_PENDING_COMMIT, false)},
         0,
         2,
         {{step::remove_unstored, 1, false}}},
        {"commit never stored, no records",
         db::present,
         0,
         mark::ok,
         {pending(ZV_PENDING_COMMIT, false)},
         0,
         1,
         {{step::remove_unstored, 1, false}, {step::clear_reader_templates, 1, true}}},
        {"commit stored",
         db::present,
         1,
         mark::ok,
         {pending(ZV_PENDING_COMMIT, true)},
         0,
         1,
         {{step::close_commit, 0, false}}},
        {"mark beside a deleted database",
         db::missing,
         0,
         mark::ok,
         {pending(ZV_PENDING_COMMIT, true)},
         0,
         1,
         {{step::create_database, 0, false},
          {step::remove_unstored, 1, false},
          {step::clear_reader_templates, 1, true}}},
    };
    for (const Case& c : cases) {
        // Names the case in any failure message, because every case runs inside this one test.
        SCOPED_TRACE(c.what);
        zv_startup_inputs in;
        in.database = c.database;
        in.host_records = c.host;
        in.mark = c.m;
        in.pending = c.changes;
        in.count_result = c.result;
        in.count = c.count;
        std::vector<expected> got;
        // Copies only step, n and conditional from each action, in the order the forecast returns
        // them.
        for (const zv_startup_action& a : zv_startup_forecast(in)) got.push_back({a.step, a.n, a.conditional});
        EXPECT_EQ(got, c.steps);
    }
}

}  // namespace
