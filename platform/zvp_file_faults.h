// Fault injection for the files of one test. A plan covers the files whose
// host path starts with its prefix (a folder, or one file) and lasts as long
// as the object, so each fixture, or each database of a fixture, carries its
// own faults and several plans can live side by side.
//
// Writes and flushes under the prefix are counted; counting starts when the
// plan is made or reset. A failed write writes nothing. A cut write is a write
// torn by a crash: its first `keep` bytes land, the call reports them and
// fails with ERROR_WRITE_FAULT. A crash point stops the process's effect on
// the disk at the n-th write or flush (counted together): that write is cut
// (or that flush fails), and from then on every write, flush, truncation,
// file creation, replace, move, delete and delete-on-close under the prefix
// fails and changes nothing, as if the process had died there. Reads keep
// working, so the test can still close its handles.
#pragma once
#include <cstdint>
#include <string>

class zvp_file_faults {
public:
    // win_path_prefix is mapped like every other path ("C:\\db\\" or a file).
    explicit zvp_file_faults(const std::string& win_path_prefix);
    ~zvp_file_faults();
    zvp_file_faults(const zvp_file_faults&) = delete;
    zvp_file_faults& operator=(const zvp_file_faults&) = delete;

    // n counts from now, 1 = the next one; 0 clears the switch.
    void fail_write(uint32_t nth);
    void cut_write(uint32_t nth, uint32_t keep);
    void fail_flush(uint32_t nth);
    void crash_at(uint32_t nth_write_or_flush, uint32_t keep = 0);
    // Clears every switch and counter and revives a crashed plan.
    void reset();

    uint32_t writes() const;
    uint32_t flushes() const;
    // Flushes of a folder after a replace or move put a file under the prefix
    // (counted apart from flushes(); never failed or cut).
    uint32_t folder_flushes() const;
    bool crashed() const;

    struct state;  // the platform's own bookkeeping

private:
    state* s_;
};
