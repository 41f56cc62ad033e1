// Process snapshots and termination.
//
// A snapshot lists running processes with the base name of their executable
// (read from /proc/<pid>/exe, so a name longer than the kernel's 15-character
// comm is whole). Processes whose executable cannot be read (other users',
// kernel threads) are left out.
//
// Ending processes by name is dangerous on a shared machine. A scope limits
// every snapshot to the descendants of one process: a test sets it to
// itself, and a child it starts inherits it through ZVP_PROCESS_SCOPE in
// its environment. Termination re-checks, on a pidfd that pins the process,
// that it is still in scope and still runs the image it was listed with, so
// a recycled pid is never signalled.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct zvp_process_entry {
    uint32_t pid;
    uint32_t parent_pid;
    std::string image;  // base name of the executable
};

std::vector<zvp_process_entry> zvp_process_snapshot();

// Limits snapshots to the descendants of pid (0: every process). The initial
// scope comes from the environment variable ZVP_PROCESS_SCOPE.
void zvp_process_set_scope(uint32_t pid);
uint32_t zvp_process_scope();
inline constexpr const char* ZVP_PROCESS_SCOPE_VARIABLE = "ZVP_PROCESS_SCOPE";
// The scope a value of ZVP_PROCESS_SCOPE gives: unset or empty is every
// process (0); a pid in plain decimal digits is that pid; anything else
// (a sign, blanks, junk, out of range) matches nothing (UINT32_MAX), so a
// mistyped scope never widens to every process.
uint32_t zvp_process_scope_from_text(const char* text);

// Opens a process for termination when it still runs the image it was
// listed with (image: its snapshot entry's) and is in scope; nullptr (and
// *error) when it is gone or runs another image by now (the pid was
// recycled, or it executed another program), is out of scope, or is not
// permitted.
struct zvp_process;
zvp_process* zvp_process_open(uint32_t pid, const std::string& image, int32_t* error = nullptr);
// Ends the process at once. A Linux process cannot be given another's exit
// code: it dies of SIGKILL, and exit_code is only recorded (tests read it).
bool zvp_process_terminate(zvp_process* p, uint32_t exit_code);
void zvp_process_close(zvp_process* p);
// The exit code asked for by the last terminate of pid (tests), 0 if none.
uint32_t zvp_process_requested_exit_code(uint32_t pid);
