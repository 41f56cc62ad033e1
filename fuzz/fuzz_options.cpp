// Sanitizer and environment defaults linked into every fuzz target.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

// A smaller AddressSanitizer quarantine: the larger it is, the longer a
// freed block waits before its memory is used again, so every allocation
// lands on memory that is cold in the cache or not mapped at all (a page
// fault and a fill), and the targets allocate on every transfer (memory
// objects, OpenSSL contexts, recorded transfers). 8 MB instead of 32 MB
// saved 10-30% of the CPU time per input. One input frees well under 1 MB,
// so a block freed by an input stays poisoned for the rest of it and for
// several inputs after: use after free is still caught where it happens.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=8"; }

namespace {

// System roots in memory (fuzz_root.h), set before any target makes its
// root; a TMPDIR the caller chose stays.
const bool g_memory_tmpdir = [] {
    struct stat st {};
    if (!std::getenv("TMPDIR") && stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0)
        setenv("TMPDIR", "/dev/shm", 0);
    return true;
}();

}  // namespace
