// Files under the system root. Windows-style paths ("C:\zerinova\Logs\x.htm")
// map to <root>/C/zerinova/Logs/x.htm; the root is ZV_SYSTEM_ROOT, or the
// folder a test installed.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

// The folder that stands for the machine's drives.
std::string zvp_system_root();
// Sets the system root for the process (tests, tools); "" reverts to ZV_SYSTEM_ROOT.
void zvp_set_system_root(const std::string& root);
// Host path of a Windows-style path. Relative paths stay relative to the root.
std::string zvp_map_path(const std::string& win_path);

// Access, share and disposition flags of zvp_file_open.
enum : uint32_t {
    ZVP_FILE_READ = 1,
    ZVP_FILE_WRITE = 2,
    ZVP_FILE_APPEND = 4,  // every write goes to the end of the file
};
enum : uint32_t {
    ZVP_SHARE_READ = 1,
    ZVP_SHARE_WRITE = 2,
    ZVP_SHARE_DELETE = 4,
};
enum zvp_disposition : uint32_t {
    ZVP_CREATE_NEW = 1,     // fails if it exists
    ZVP_CREATE_ALWAYS = 2,  // truncates
    ZVP_OPEN_EXISTING = 3,
    ZVP_OPEN_ALWAYS = 4,
    ZVP_TRUNCATE_EXISTING = 5,
};
enum : uint32_t { ZVP_DELETE_ON_CLOSE = 1 };

struct zvp_file;

// Opens or creates a file; returns nullptr and a system error code on failure.
// Share modes are honoured between handles of this process; across processes
// only a handle that shares nothing is exclusive (advisory locks). A
// conflicting open fails with ERROR_SHARING_VIOLATION. Delete on close counts
// as delete access, so other handles must share delete to coexist with it.
zvp_file* zvp_file_open(const std::string& win_path, uint32_t access, uint32_t share, zvp_disposition disposition,
                        uint32_t flags, int32_t* error);
void zvp_file_close(zvp_file* f);
// Write and read report the bytes moved; false (and an error code) on failure.
bool zvp_file_write(zvp_file* f, const void* data, uint32_t len, uint32_t* written, int32_t* error = nullptr);
bool zvp_file_read(zvp_file* f, void* data, uint32_t len, uint32_t* got, int32_t* error = nullptr);
bool zvp_file_seek(zvp_file* f, int64_t offset, int whence /* SEEK_SET/CUR/END */, uint64_t* pos = nullptr);
bool zvp_file_size(zvp_file* f, uint64_t* size);
bool zvp_file_flush(zvp_file* f);
bool zvp_file_truncate(zvp_file* f);  // at the current position
// Exclusive byte-range lock; false when another holder has it.
bool zvp_file_lock(zvp_file* f, uint64_t offset, uint64_t len);
bool zvp_file_unlock(zvp_file* f, uint64_t offset, uint64_t len);
// True while win_path names the very file f has open (same device and inode);
// false once the path was replaced by another file or removed. A byte-range
// lock guards only the file it was taken on, so a handle checks this after
// locking before it trusts that the lock guards the file others will open.
bool zvp_file_named_by(zvp_file* f, const std::string& win_path);

// Replaces target with source atomically (the replacement's contents win).
// Every open handle of either file must share delete. A handle open on the
// source keeps working and then names the target.
bool zvp_file_replace(const std::string& target, const std::string& source, int32_t* error = nullptr);
// Moves source to target atomically only while target does not exist
// (ERROR_ALREADY_EXISTS otherwise); the same handle rule as replace.
bool zvp_file_move_new(const std::string& target, const std::string& source, int32_t* error = nullptr);
// Marks (or unmarks) a handle's file for deletion when the handle closes;
// false when another open handle of the file does not share delete. A file
// renamed meanwhile is not deleted under its new name.
bool zvp_file_set_delete_on_close(zvp_file* f, bool on);
bool zvp_file_delete(const std::string& win_path, int32_t* error = nullptr);
bool zvp_file_exists(const std::string& win_path);
// Creates a directory and its parents; returns a system error code (0, or
// ERROR_ALREADY_EXISTS when it was there).
int32_t zvp_create_directory_tree(const std::string& win_path);
// Lists the files matching "dir\pattern" (a single '*' wildcard in the last
// component, case-insensitive); calls back with the name and size of each.
void zvp_find_files(const std::string& win_pattern,
                    const std::function<void(const std::string& name, uint64_t size)>& each);

// Process-wide fault injection, kept for older tests; new tests use the
// per-instance plans of zvp_file_faults.h. The n-th write from now (1 = the next) fails, or
// is cut to keep only `keep` bytes. Zero clears. A cut write is a write torn
// by a crash: its first `keep` bytes land, *written says so, and the call
// fails with ERROR_WRITE_FAULT; a failed write writes nothing.
void zvp_file_fault_fail_write(uint32_t nth);
void zvp_file_fault_cut_write(uint32_t nth, uint32_t keep);
