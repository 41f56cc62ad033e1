// zvfp's fingerprint commands: each brings the driver up against the virtual
// reader, opens the biometric unit on the adapter library, does one thing as
// the framework would, and closes everything, leaving the state (registry,
// database, the reader's flash, logs) in the system root.
#pragma once
#include <string>
#include <vector>

#include "zvp_bio_unit.h"

struct zvfp_bio_options {
    std::string user;
    int finger = 0;  // 0: not given
    bool all = false;
    std::string touch;                   // the finger the virtual reader sees; "" for the default
    std::vector<std::string> qualities;  // per touch: good, too-short, too-fast, smudged
    bool sleep = false;                  // identify: the system sleeps and resumes first
};

// Exit codes as zvfp_options.h lists them (zvfp_exit).
int zvfp_run_enroll(const zvfp_bio_options& o);
int zvfp_run_identify(const zvfp_bio_options& o);
int zvfp_run_verify(const zvfp_bio_options& o);
int zvfp_run_list(const zvfp_bio_options& o);
int zvfp_run_delete(const zvfp_bio_options& o);
// o.all: --fix.
int zvfp_run_doctor(const zvfp_bio_options& o);

// A touch quality zvfp knows: good, too-short, too-fast, smudged.
bool zvfp_valid_quality(const std::string& quality);

// A user name zvfp accepts: 1 to 64 printable characters, no blanks at the ends.
bool zvfp_valid_user(const std::string& name);

// The biometric unit every command opens: the adapter library and zvfp's database.
zvp_bio_unit_config zvfp_unit_config();
// The database of the adapter library not selected (each keeps its own).
std::string zvfp_other_database_path();
