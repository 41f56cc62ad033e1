// Failures of the fingerprint commands as a person can act on them: the
// cause, the file it concerns and the next step, on stderr.
#pragma once
#include <cstddef>
#include <string>

#include "zvp_winbio_engine.h"

// "WINBIO_E_NO_MATCH (0x80098005)", or the number alone.
std::string zvfp_result_text(HRESULT hr);

struct zvfp_failure_scene {
    std::string database;  // host path of the template database
    size_t reader_used = 0, reader_slots = 0;
};

// Prints "zvfp: <what> failed: ..." with the cause, file and next step
// that fit hr; the code's name always comes along for a bug report.
void zvfp_report_failure(const char* what, HRESULT hr, const zvfp_failure_scene& scene);
