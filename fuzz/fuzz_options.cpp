// Sanitizer defaults linked into every fuzz target.
//
// A smaller AddressSanitizer quarantine: with the default 256 MB, every
// allocation of the first minutes lands on fresh pages (a page fault and a
// fill each), and the targets allocate on every transfer (memory objects,
// OpenSSL contexts, recorded transfers). One input frees far less than 32 MB,
// so a block freed by an input stays poisoned for the rest of it and for
// several inputs after: use after free is still caught where it happens.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=32"; }
