/*
 * Turns a result code into a name and a one-line hint on stderr, picked from the code and the
 * scene of the failure. zvfp_report_failure tries causes in a fixed order, and the first match
 * prints and returns. A full reader is tried first. Database read problems are then split into a
 * missing sealing key, an unreadable or busy file, and a damaged file. Write problems are split by
 * free disk space, then the device state is tried, and anything else gets the generic line.
 */
#include "zvfp_explain.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>

#include "zvp_files.h"
#include "zvp_status.h"

namespace {

// Pairs a result code with the name printed beside its hex form.
struct hr_name {
    HRESULT hr;
    const char* name;
};
// Lookup is a linear scan in zvfp_result_text, and a code not listed prints as bare hex.
constexpr hr_name kResults[] = {
    {S_OK, "S_OK"},
    {WINBIO_I_MORE_DATA, "WINBIO_I_MORE_DATA"},
    {E_POINTER, "E_POINTER"},
    {E_INVALIDARG, "E_INVALIDARG"},
    {WINBIO_E_UNKNOWN_ID, "WINBIO_E_UNKNOWN_ID"},
    {WINBIO_E_NO_MATCH, "WINBIO_E_NO_MATCH"},
    {WINBIO_E_BAD_CAPTURE, "WINBIO_E_BAD_CAPTURE"},
    {WINBIO_E_INVALID_DEVICE_STATE, "WINBIO_E_INVALID_DEVICE_STATE"},
    {WINBIO_E_DATABASE_FULL, "WINBIO_E_DATABASE_FULL"},
    {WINBIO_E_DUPLICATE_ENROLLMENT, "WINBIO_E_DUPLICATE_ENROLLMENT"},
    {WINBIO_E_DATABASE_CORRUPTED, "WINBIO_E_DATABASE_CORRUPTED"},
    {WINBIO_E_DATABASE_NO_RESULTS, "WINBIO_E_DATABASE_NO_RESULTS"},
    {WINBIO_E_DATABASE_CANT_CREATE, "WINBIO_E_DATABASE_CANT_CREATE"},
    {WINBIO_E_DATABASE_CANT_OPEN, "WINBIO_E_DATABASE_CANT_OPEN"},
    {WINBIO_E_DATABASE_CANT_FIND, "WINBIO_E_DATABASE_CANT_FIND"},
    {WINBIO_E_DATABASE_READ_ERROR, "WINBIO_E_DATABASE_READ_ERROR"},
    {WINBIO_E_DATABASE_WRITE_ERROR, "WINBIO_E_DATABASE_WRITE_ERROR"},
    {WINBIO_E_DATABASE_NO_SUCH_RECORD, "WINBIO_E_DATABASE_NO_SUCH_RECORD"},
    {WINBIO_E_CONFIGURATION_FAILURE, "WINBIO_E_CONFIGURATION_FAILURE"},
};

// Builds the Win32-facility HRESULT the same way HRESULT_FROM_WIN32 does, keeping only the low 16
// bits of the error; 39 (0x27) gives 0x80070027.
HRESULT from_win32(int32_t e) { return static_cast<HRESULT>(0x80070000u | (static_cast<uint32_t>(e) & 0xFFFF)); }

// The account's sealing key, as the data protection service names it.
std::string sealing_key_path() {
    // The effective user id picks the key file, so a command run as another account looks for a
    // different key.
    return zvp_system_root() + "/protect/account-uid" + std::to_string(geteuid()) + ".key";
}

// Under 64 KiB free where the database lives counts as a full disk.
bool disk_full_at(const std::string& file) {
    // A statvfs failure returns false, so the write problem is then reported as an unwritable
    // folder instead of a full disk.
    struct statvfs sv {};
    const std::string folder = std::filesystem::path(file).parent_path().string();
    if (statvfs(folder.c_str(), &sv) != 0) return false;
    // Free space is the blocks available to unprivileged users times the fragment size; 10 blocks
    // of 4096 bytes give 40960, which is under 65536 and so counts as full.
    return static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize < 64 * 1024;
}

// The error_code overload does not throw, so a path that cannot be examined counts as absent.
bool exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

}  // namespace

std::string zvfp_result_text(HRESULT hr) {
    // "0x" plus eight hex digits plus the terminator needs 11 bytes, well within 16.
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<uint32_t>(hr));
    for (const hr_name& r : kResults)
        if (r.hr == hr) return std::string(r.name) + " (" + hex + ")";
    // A code not in the table, for example 0x80070027, prints as just "0x80070027", while S_OK
    // prints "S_OK (0x00000000)".
    return hex;
}

void zvfp_report_failure(const char* what, HRESULT hr, const zvfp_failure_scene& scene) {
    const std::string code = zvfp_result_text(hr);
    const char* db = scene.database.c_str();
    if (hr == WINBIO_E_DATABASE_FULL) {
        std::fprintf(stderr,
                     "zvfp: %s failed: the reader is full: %zu of %zu templates used; delete one with "
                     "'zvfp delete --user NAME --finger FINGER' ('zvfp list' shows them) [%s]\n",
                     what, scene.reader_used, scene.reader_slots, code.c_str());
        return;
    }
    const bool db_problem =
        hr == WINBIO_E_DATABASE_CORRUPTED || hr == WINBIO_E_DATABASE_READ_ERROR || hr == WINBIO_E_DATABASE_CANT_OPEN;
    // The key is blamed only when the database file exists, because without a file there is no
    // seal to check.
    if (db_problem && exists(scene.database) && !exists(sealing_key_path())) {
        // Not damage: the file cannot be checked without the key it was sealed with.
        std::fprintf(stderr,
                     "zvfp: %s failed: the sealing key %s is missing, so the template database %s cannot be "
                     "checked (the database itself may be intact). Restore the key from a backup; or move the "
                     "database aside and enroll again [%s]\n",
                     what, sealing_key_path().c_str(), db, code.c_str());
        return;
    }
    // Only a file that fails its check is called damaged: a read that failed,
    // a lock another program holds or a pending-change mark that cannot be
    // read says nothing about the records, and moving the database aside for
    // it would lose every enrollment.
    if (db_problem && hr != WINBIO_E_DATABASE_CORRUPTED) {
        std::fprintf(stderr,
                     "zvfp: %s failed: the template database %s or its pending-change mark %s.pending could not be "
                     "read, or another program is using it. Nothing was changed. Check that both are readable files "
                     "of this user and run the command again; 'zvfp doctor' says which [%s]\n",
                     what, db, db, code.c_str());
        return;
    }
    // Only WINBIO_E_DATABASE_CORRUPTED reaches here, since the other two database codes returned
    // above.
    if (db_problem) {
        std::fprintf(stderr,
                     "zvfp: %s failed: the template database %s is damaged or was not written by this system root "
                     "(its seal does not check). Nothing was changed. Move it aside (mv '%s' '%s.bad') and enroll "
                     "again; 'zvfp doctor' shows what the reader holds [%s]\n",
                     what, db, db, db, code.c_str());
        return;
    }
    // The two Win32 disk-full codes are built with from_win32 so they compare equal to the wrapped
    // HRESULT.
    const bool write_problem = hr == WINBIO_E_DATABASE_WRITE_ERROR || hr == WINBIO_E_DATABASE_CANT_CREATE ||
                               hr == from_win32(ERROR_DISK_FULL) || hr == from_win32(39 /* ERROR_HANDLE_DISK_FULL */);
    if (write_problem && disk_full_at(scene.database)) {
        std::fprintf(stderr,
                     "zvfp: %s failed: no space left on device for %s; free some space and run the command "
                     "again [%s]\n",
                     what, db, code.c_str());
        return;
    }
    if (write_problem) {
        std::fprintf(stderr,
                     "zvfp: %s failed: the template database %s could not be written; check that its folder is "
                     "writable and run the command again [%s]\n",
                     what, db, code.c_str());
        return;
    }
    if (hr == WINBIO_E_INVALID_DEVICE_STATE) {
        std::fprintf(stderr,
                     "zvfp: %s failed: the reader refused the command in its present state; run 'zvfp status', "
                     "then the command again [%s]\n",
                     what, code.c_str());
        return;
    }
    // Catch-all for every code that matched none of the cases above, including codes not in
    // kResults.
    std::fprintf(stderr, "zvfp: %s failed: %s; 'zvfp doctor' and the HTML log ('zvfp log on') tell more\n", what,
                 code.c_str());
}
