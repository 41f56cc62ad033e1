// Where the fuzz targets keep their system roots. Inputs write files there
// (the database file and its seal, key files, named-object locks), and on a
// disk a truncating write and its flush cost far more than parsing the
// input, so fuzz_options.cpp points TMPDIR at /dev/shm (memory) when the
// caller set none. Roots a target makes once and never tears down are
// removed when the process exits normally (a crash leaves them for the
// reproducer).
#pragma once
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

inline void zv_fuzz_remove_root_at_exit(const std::string& root) {
    static std::mutex lock;
    static std::vector<std::string>* roots = new std::vector<std::string>;  // read by the exit handler
    std::lock_guard<std::mutex> g(lock);
    if (roots->empty())
        std::atexit([] {
            std::error_code ec;
            for (const auto& r : *roots) std::filesystem::remove_all(r, ec);
        });
    roots->push_back(root);
}
