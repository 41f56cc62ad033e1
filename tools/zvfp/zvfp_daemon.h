// zvfp through zvfpd: when the daemon owns the system root's reader (it
// holds the root's lock), the fingerprint commands ask it over D-Bus and
// print what they print when they run the stack themselves.
#pragma once
#include <memory>
#include <string>

#include "zvfp_bio.h"

class zvfp_daemon;

// The daemon serving the system root `root` on its bus ($ZVFPD_BUS_ADDRESS,
// else the system bus), or null when there is none (no bus, no daemon, or
// a daemon for another root).
std::unique_ptr<zvfp_daemon, void (*)(zvfp_daemon*)> zvfp_daemon_for_root(const std::string& root);

// Exit codes as zvfp_options.h lists them.
int zvfp_daemon_enroll(zvfp_daemon& d, const zvfp_bio_options& o);
int zvfp_daemon_verify(zvfp_daemon& d, const zvfp_bio_options& o);
int zvfp_daemon_identify(zvfp_daemon& d, const zvfp_bio_options& o);
int zvfp_daemon_list(zvfp_daemon& d, const zvfp_bio_options& o);
int zvfp_daemon_delete(zvfp_daemon& d, const zvfp_bio_options& o);
// Places a virtual finger (root only) for a client that waits on the daemon.
int zvfp_daemon_touch(zvfp_daemon& d, const std::string& finger, const std::string& quality);
// What a command that needs the reader itself (status, doctor, demo, log)
// says while the daemon owns it.
int zvfp_daemon_owns_reader(const char* command, const std::string& root);
