/*
 * Brings the reader up through the driver and forecasts what start-up of the biometric unit will
 * do. It gathers the host database's records, the pending-change mark and the reader's template
 * count, then hands them to `zv_startup_forecast`. It prints that view, each forecast step, and
 * what a count shows will still be out of step afterwards. With `fix` it records a forecast in a
 * `zvfp_startup_report`, opens the unit normally (which is start-up itself), and `confirm` checks
 * each repair against the state afterwards. It then clears reader templates that no host record
 * names and forecasts again to report what is left. Exit code 3 means the reader or the unit could
 * not be examined, 1 means something to repair or left over, and 0 means in step.
 */
#include "zvfp_doctor.h"

#include <cstdio>
#include <cstring>

#include "zv_bringup.h"
#include "zv_ioctl.h"
#include "zv_mcu_tag.h"
#include "zv_sc_cmd.h"
#include "zvfp_bio.h"
#include "zvfp_options.h"
#include "zvfp_stack.h"
#include "zvfp_users.h"
#include "zvp_devctl.h"
#include "zvp_files.h"

namespace {

// An open that fails with this code or with a configuration failure means the unit could not be
// examined, not that the database is damaged.
constexpr HRESULT kReaderMissing = static_cast<HRESULT>(0x80070002);
constexpr int32_t kNoAnswer = -3;  // the device-control call itself failed

// A match-on-chip command with no data, sent as the engine sends it: the
// client's result (0, the MCU's status, or kNoAnswer) and the answer's first byte.
int32_t reader_command(uint8_t command, uint8_t* answer) {
    zvp_device_handle* h = nullptr;
    if (answer) *answer = 0;
    // A failed open and a failed device-control call both give kNoAnswer, so callers cannot tell
    // the two apart.
    if (zvp_device_open(ZV_GUID_DEVINTERFACE_BIOMETRIC_READER, 0, &h) != 0) return kNoAnswer;
    const uint8_t in[7] = {1, 0, 0x02, 0x00, 0x01, command, static_cast<uint8_t>(0x00 ^ 0x01 ^ command)};
    uint8_t out[5] = {};
    uint32_t got = 0;
    // Five bytes come back: a four-byte result word and one answer byte.
    const int32_t err = zvp_device_io_control(h, IOCTL_BIOMETRIC_CMD_WRITE_READ, in, sizeof in, out, sizeof out, &got);
    zvp_device_close(h);
    if (err != 0) return kNoAnswer;
    int32_t word = 0;
    // The word is read in host byte order.
    std::memcpy(&word, out, 4);
    // The answer byte is taken only on success; otherwise it stays at the 0 set above.
    if (answer && word == 0) *answer = out[4];
    return word;
}

std::string who(const WINBIO_IDENTITY& id, uint8_t subfactor) {
    const std::optional<std::string> name = zvfp_user_of(id);
    // The account name when one is found for the identity, else its SID text, followed by the
    // finger name.
    return (name ? *name : zvfp_sid_text(id)) + " " + zvfp_finger_name(subfactor);
}

// Whether a record names the template: its stored identifier, or with the
// enhanced library the tag of its identity and finger.
bool names(const std::vector<zvp_bio_record>& records, const uint8_t* id) {
    const bool enhanced = zvfp_selected_adapter() == zvfp_adapter::ess;
    for (const zvp_bio_record& r : records) {
        uint8_t tag[ZV_MCU_TAG_LEN];
        // With the enhanced library, the tag derived from the record's identity and finger is
        // compared. Otherwise the first 32 bytes of the template blob are compared, and blobs
        // shorter than 32 bytes never match.
        if (enhanced && zv_mcu_finger_tag(r.identity, r.subfactor, tag) && std::memcmp(tag, id, sizeof(tag)) == 0)
            return true;
        if (!enhanced && r.template_blob.size() >= 32 && std::memcmp(r.template_blob.data(), id, 32) == 0) return true;
    }
    return false;
}

bool still_named(const std::vector<zv_pending_change>& now, const zv_pending_change& c) {
    // Sameness is decided by `zv_pending_same`, not by comparing every field.
    for (const zv_pending_change& n : now)
        if (zv_pending_same(n, c)) return true;
    return false;
}

std::string count_text(int32_t result, uint8_t count) {
    // Each status gets its own text. Any other status is shown in hex, for example 0x57 gives
    // "template count refused (status 0x57)".
    if (result == 0) return std::to_string(count) + " template(s)";
    if (result == 0x52) return "its realm is empty (status 0x52): no templates";
    if (result == 0x51) return "its realm holds templates but needs owner proof (status 0x51): count unknown";
    if (result == kNoAnswer) return "no answer to the template count";
    char hex[48];
    std::snprintf(hex, sizeof hex, "template count refused (status 0x%X)", static_cast<unsigned>(result));
    return hex;
}

// What one forecast step does, said before (will) or after (did).
std::string step_text(const zvfp_startup_view& v, const zv_startup_action& a, bool did) {
    // A pending index out of range leaves the finger text empty instead of reading past the list.
    const zv_startup_pending* p = a.pending < v.inputs.pending.size() ? &v.inputs.pending[a.pending] : nullptr;
    const std::string finger = p ? who(p->identity, p->subfactor) : "";
    const std::string n = std::to_string(a.n);
    // Only the two clearing steps use this suffix, and only in the "will" text.
    const char* when = a.conditional ? " (if the reader then holds no templates)" : "";
    switch (a.step) {
        case zv_startup_step::create_database:
            return did ? "the host database was missing: created an empty one"
                       : "create an empty host database (the file is missing)";
        case zv_startup_step::unit_stays_down:
            return "stay down: the host database is damaged (it fails its integrity check)";
        case zv_startup_step::drop_foreign_mark:
            return did ? "removed a pending-change mark that is not this database's"
                       : "remove a pending-change mark that is not this database's (forged or copied)";
        case zv_startup_step::finish_delete:
            return did ? "finished the interrupted delete of " + finger + " (template and host record removed)"
                       : "finish the interrupted delete of " + finger + ": remove its template and its host record";
        case zv_startup_step::close_delete:
            return "clear the mark of the completed delete of " + finger;
        case zv_startup_step::close_commit:
            return "clear the mark of the stored enrollment of " + finger;
        case zv_startup_step::remove_unstored:
            return did ? "removed the reader's template of the interrupted enrollment of " + finger +
                             "; enroll it again"
                       : "remove the reader's template of the interrupted enrollment of " + finger +
                             " (it was never stored; enroll it again)";
        case zv_startup_step::clear_host_records:
            return did ? "deleted all " + n + " host record(s): the reader holds no templates for them"
                       : "delete all " + n + " host record(s): the reader holds no templates" + when;
        case zv_startup_step::clear_reader_templates:
            return did ? "cleared the reader's " + n + " template(s): the host has no records"
                       : "clear the reader's " + n + " template(s): the host has no records" + when;
    }
    return "";
}

bool is_repair(const zv_startup_action& a) {
    // Every step except clearing the mark of an already completed change counts as a repair,
    // including `create_database` and `unit_stays_down`.
    return a.step != zv_startup_step::close_delete && a.step != zv_startup_step::close_commit;
}

// What stays out of step once start-up has run, with what the user can do.
std::vector<std::string> left_out_of_step(const zvfp_startup_view& v) {
    const zv_startup_inputs& in = v.inputs;
    std::vector<std::string> out;
    // With a damaged database nothing else can be judged, so this is the only line returned.
    if (in.database == zv_startup_db::damaged) {
        out.push_back("the host database is damaged: " + zvp_map_path(zvfp_unit_config().database_path) +
                      ". Restore it from a backup, or move it aside to start over (the next start then clears "
                      "the reader's templates, and every finger is enrolled again)");
        return out;
    }
    if (in.mark == zv_startup_mark::unreadable)
        out.push_back("the pending-change mark cannot be read: " +
                      zvp_map_path(zv_pending_mark_path(zvfp_unit_config().database_path)) +
                      ". Check that the system root's sealing keys are readable by this user");
    // Host records are counted only when the database is present; a missing one counts as 0.
    size_t host = in.database == zv_startup_db::present ? in.host_records : 0;
    uint8_t may_remove = 0;
    bool host_cleared = false, reader_cleared = false;
    for (const zv_startup_action& a : v.actions) {
        // Each finished delete takes one host record away, never going below 0.
        if (a.step == zv_startup_step::finish_delete) host = host ? host - 1 : 0;
        // The number of templates start-up may take off the reader, which gives the lower bound
        // used below.
        if (a.step == zv_startup_step::finish_delete || a.step == zv_startup_step::remove_unstored) ++may_remove;
        // Only unconditional clears count as certain; a conditional clear may not happen.
        if (a.step == zv_startup_step::clear_host_records && !a.conditional) host_cleared = true;
        if (a.step == zv_startup_step::clear_reader_templates && !a.conditional) reader_cleared = true;
    }
    if (host_cleared) host = 0;
    // Without a template count nothing can be compared. The empty-realm status is not reported,
    // and neither is any status when no host records remain.
    if (in.count_result != 0) {
        if (in.count_result != 0x52 && host > 0)
            out.push_back("the reader does not tell its template count (" + count_text(in.count_result, 0) +
                          "): the host's " + std::to_string(host) + " record(s) cannot be checked against it");
        return out;
    }
    // Bounds on what the reader will hold after start-up. Example: 3 records, count 5 and two
    // `remove_unstored` steps give high 5 and low 3, so nothing is reported. With 6 records, 6 > 5
    // reports at least one record whose template is gone.
    const size_t high = reader_cleared ? 0 : in.count;
    const size_t low = reader_cleared ? 0 : (in.count > may_remove ? in.count - may_remove : 0);
    if (host > high)
        out.push_back(std::to_string(host) + " host record(s) but the reader holds " + std::to_string(high) +
                      " template(s): at least " + std::to_string(host - high) +
                      " record(s) name a template that is gone and never match. A count cannot tell which: "
                      "check each finger with 'zvfp verify --user NAME --finger N' and delete the ones that do "
                      "not match with 'zvfp delete --user NAME --finger N'");
    else if (host > 0 && low > host)
        out.push_back("the reader holds " + std::to_string(low) + " template(s) but the host names " +
                      std::to_string(host) + ": " + std::to_string(low - host) +
                      " slot(s) are taken by templates no record names (such a finger identifies as no match "
                      "and cannot be enrolled again). A count cannot tell which: delete every enrollment "
                      "('zvfp delete --user NAME --all' for each user), the next start then clears the "
                      "reader, and enroll again");
    return out;
}

void print_view(const zvfp_startup_view& v) {
    const zv_startup_inputs& in = v.inputs;
    const std::string db = zvp_map_path(zvfp_unit_config().database_path);
    // With a damaged database no records are read, so only the status line prints.
    if (in.database == zv_startup_db::missing)
        std::printf("host database: missing (%s)\n", db.c_str());
    else if (in.database == zv_startup_db::damaged)
        std::printf("host database: DAMAGED, it fails its integrity check (%s)\n", db.c_str());
    else
        std::printf("host database: %zu record(s) (%s)\n", v.records.size(), db.c_str());
    for (const zvp_bio_record& r : v.records) std::printf("  %s\n", who(r.identity, r.subfactor).c_str());
    std::printf("reader: %s\n", count_text(in.count_result, in.count).c_str());
    // Set only by `zvfp_doctor`, from the virtual reader's state.
    if (v.reader_flash_unloaded)
        std::printf("  the virtual reader's flash did not load (damaged): it came up with no templates\n");
    switch (in.mark) {
        case zv_startup_mark::none:
            std::printf("pending changes: none\n");
            break;
        case zv_startup_mark::refused:
            std::printf("pending changes: a mark that is not this database's (refused)\n");
            break;
        case zv_startup_mark::unreadable:
            std::printf("pending changes: the mark cannot be read\n");
            break;
        case zv_startup_mark::ok:
            std::printf("pending changes: %zu\n", in.pending.size());
            for (const zv_startup_pending& p : in.pending)
                std::printf("  %s of %s (%s)\n", p.kind == ZV_PENDING_DELETE ? "delete" : "enrollment",
                            who(p.identity, p.subfactor).c_str(),
                            p.record_names_template ? "its host record is there" : "no host record");
            break;
    }
}

}  // namespace

zvfp_startup_view zvfp_forecast_startup(const zvp_bio_unit_config& unit) {
    zvfp_startup_view v;
    zv_startup_inputs& in = v.inputs;
    if (!zvp_file_exists(unit.database_path)) {
        in.database = zv_startup_db::missing;
    } else {
        zvp_bio_unit_config c = unit;
        // A copy is opened with `inspect_only` set and no capture callback; the caller's config is
        // left as it is.
        c.inspect_only = true;
        c.during_capture = nullptr;
        zvp_bio_unit* u = nullptr;
        HRESULT hr = zvp_bio_unit_open(c, &u);
        // These two results mean the unit could not be examined at all: `gathered` stays false and
        // `why` says so.
        if (hr == kReaderMissing || hr == WINBIO_E_CONFIGURATION_FAILURE) {
            v.why = "the biometric unit did not open";
            return v;
        }
        // Any other open failure is taken as a damaged database.
        if (FAILED(hr)) {
            in.database = zv_startup_db::damaged;
        } else {
            hr = zvp_bio_enumerate(u, &v.records);
            zvp_bio_unit_close(u);
            // "No results" is an empty database, not a read failure.
            if (FAILED(hr) && hr != WINBIO_E_DATABASE_NO_RESULTS) {
                v.why = "the host database could not be read";
                return v;
            }
            in.host_records = v.records.size();
        }
    }
    // The mark is read whatever state the database is in.
    switch (zv_pending_mark_read(unit.database_path, &v.changes)) {
        case zv_pending_load::none:
            in.mark = zv_startup_mark::none;
            break;
        case zv_pending_load::ok:
            in.mark = zv_startup_mark::ok;
            break;
        case zv_pending_load::refused:
            in.mark = zv_startup_mark::refused;
            break;
        case zv_pending_load::unreadable:
            in.mark = zv_startup_mark::unreadable;
            break;
    }
    for (const zv_pending_change& c : v.changes)
        in.pending.push_back({c.kind, c.identity, c.subfactor, names(v.records, c.template_id)});
    in.count_result = reader_command(ZV_SC_CMD_MCU_ENROLL_COUNT, &in.count);
    v.actions = zv_startup_forecast(in);
    // `gathered` is set only on this path; every caller checks it before using the view.
    v.gathered = true;
    return v;
}

std::string zvfp_reader_taken_by_other_library(const zvfp_startup_view& v) {
    // Speaks only when the view was gathered, the other library's database file exists, and
    // start-up would clear the reader's templates. The message names the other library and the
    // switch that matches it.
    if (!v.gathered || !zvp_file_exists(zvfp_other_database_path())) return "";
    for (const zv_startup_action& a : v.actions) {
        if (a.step != zv_startup_step::clear_reader_templates) continue;
        const bool ess = zvfp_selected_adapter() == zvfp_adapter::ess;
        return "the reader holds " + std::to_string(v.inputs.count) + " template(s) enrolled through the " +
               (ess ? "standard" : "enhanced") + " adapter library, which this library's start-up would clear; " +
               "nothing was changed. Use --adapter " + (ess ? "moc" : "ess") +
               " on this system root (after 'zvfp delete --user NAME --all --adapter " + (ess ? "moc" : "ess") +
               "' for each user the reader is free for the other library), or another system root";
    }
    return "";
}

void zvfp_startup_report::confirm(zvp_bio_unit* unit) {
    // A forecast that was never gathered leaves the report empty.
    if (!before_.gathered) return;
    std::vector<zvp_bio_record> records;
    zvp_bio_enumerate(unit, &records);
    std::vector<zv_pending_change> changes;
    const std::string db = zvfp_unit_config().database_path;
    const zv_pending_load mark = zv_pending_mark_read(db, &changes);
    uint8_t count = 0;
    const int32_t result = reader_command(ZV_SC_CMD_MCU_ENROLL_COUNT, &count);
    // A database made for a reader with nothing on it is a first start, not a repair.
    bool other_repairs = false;
    for (const zv_startup_action& a : before_.actions)
        other_repairs = other_repairs || (is_repair(a) && a.step != zv_startup_step::create_database);
    for (const zv_startup_action& a : before_.actions) {
        // Mark-clearing steps and `unit_stays_down` are not reported as repairs.
        if (!is_repair(a) || a.step == zv_startup_step::unit_stays_down) continue;
        if (a.step == zv_startup_step::create_database && !other_repairs) continue;
        bool done = false;
        switch (a.step) {
            case zv_startup_step::create_database:
                done = zvp_file_exists(db);
                break;
            case zv_startup_step::drop_foreign_mark:
                done = mark != zv_pending_load::refused;
                break;
            case zv_startup_step::finish_delete:
            case zv_startup_step::remove_unstored:
                // Done when no pending change read after start-up is the same as the one forecast.
                done = !still_named(changes, before_.changes[a.pending]);
                break;
            case zv_startup_step::clear_host_records:
                done = records.empty();
                break;
            case zv_startup_step::clear_reader_templates:
                // Cleared only when the count succeeded and is 0.
                done = result == 0 && count == 0;
                break;
            default:
                break;
        }
        // A conditional step that did not happen is left out. One that happened is reported
        // without the "if" suffix.
        if (a.conditional && !done) continue;  // the condition did not hold
        zv_startup_action said = a;
        said.conditional = false;
        lines_.push_back((done ? "repaired: " : "not repaired: ") + step_text(before_, said, done));
    }
}

void zvfp_startup_report::print() const {
    for (const std::string& l : lines_) std::fprintf(stderr, "%s\n", l.c_str());
}

int zvfp_doctor(bool fix) {
    zvfp_install();
    zvfp_device dev{vr_config{}};
    const NTSTATUS st = dev.bring_up(zvfp_driver_library_path());
    if (!NT_SUCCESS(st)) {
        std::fprintf(stderr, "zvfp: the driver did not bring the reader up (status 0x%08X)\n",
                     static_cast<uint32_t>(st));
        // Exit code 3: the reader could not be examined.
        return 3;
    }
    const zvp_bio_unit_config unit = zvfp_unit_config();
    zvfp_startup_view v = zvfp_forecast_startup(unit);
    if (!v.gathered) {
        std::fprintf(stderr, "zvfp: %s\n", v.why.c_str());
        return 3;
    }
    // The other library's templates only block a fix; without `fix` this message is not printed.
    if (const std::string taken = zvfp_reader_taken_by_other_library(v); fix && !taken.empty()) {
        std::fprintf(stderr, "zvfp: %s\n", taken.c_str());
        return 3;
    }
    const vr_moc_state& reader = dev.moc.state();
    // Noted only when a flash file is configured and exists but did not load.
    v.reader_flash_unloaded = reader.flash && zvp_file_exists(*reader.flash) && !reader.flash_loaded;
    print_view(v);
    bool repairs = false;
    for (const zv_startup_action& a : v.actions) repairs = repairs || is_repair(a);
    std::printf("start-up will%s\n", v.actions.empty() ? " change nothing" : ":");
    for (const zv_startup_action& a : v.actions) std::printf("  - %s\n", step_text(v, a, false).c_str());
    std::vector<std::string> left = left_out_of_step(v);
    if (!left.empty()) std::printf("start-up leaves out of step:\n");
    for (const std::string& l : left) std::printf("  - %s\n", l.c_str());
    // Report only: 1 when any repair is forecast or anything stays out of step. Forecasts that
    // only clear marks give 0.
    if (!fix) return repairs || !left.empty() ? 1 : 0;

    // The fix: start-up itself, then what a count still allows.
    zvfp_startup_report report;
    // The forecast is taken before the unit opens, so `confirm` can compare before with after.
    report.forecast(unit);
    zvp_bio_unit* u = nullptr;
    // Opening the unit normally, not inspect-only, is what runs start-up.
    HRESULT hr = zvp_bio_unit_open(unit, &u);
    if (FAILED(hr)) {
        std::printf("cannot fix: the unit does not come up (0x%08X)\n", static_cast<uint32_t>(hr));
        for (const std::string& l : left) std::printf("  - %s\n", l.c_str());
        return 1;
    }
    report.confirm(u);
    std::vector<zvp_bio_record> records;
    zvp_bio_enumerate(u, &records);
    uint8_t count = 0;
    // After start-up, if the host has no records but the reader still reports templates, every
    // template is a lost slot and all of them are deleted.
    if (records.empty() && reader_command(ZV_SC_CMD_MCU_ENROLL_COUNT, &count) == 0 && count > 0) {
        // No record names any template: every one on the reader is a lost slot.
        const int32_t rc = reader_command(ZV_SC_CMD_DEL_ALL_FINGERS, nullptr);
        std::fprintf(stderr, "%s the reader's %u template(s): the host has no records\n",
                     rc == 0 ? "repaired: cleared" : "not repaired: could not clear", count);
    }
    zvp_bio_unit_close(u);
    report.print();
    // A fresh forecast once the unit is closed; if it cannot be gathered, its reason is reported
    // as what cannot be fixed.
    const zvfp_startup_view after = zvfp_forecast_startup(unit);
    left = after.gathered ? left_out_of_step(after) : std::vector<std::string>{after.why};
    for (const std::string& l : left) std::printf("cannot fix: %s\n", l.c_str());
    if (left.empty()) std::printf("host and reader are in step\n");
    // 0 only when nothing stays out of step.
    return left.empty() ? 0 : 1;
}
