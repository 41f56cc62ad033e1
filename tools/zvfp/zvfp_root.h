// The system root zvfp keeps its state in (registry, sealing keys, reader,
// logs): ZV_SYSTEM_ROOT when set, else the user's state folder,
// $XDG_STATE_HOME/zerinfp or ~/.local/state/zerinfp. It is checked before
// anything is brought up, so a run never reports success with nothing saved.
#pragma once
#include <string>

// The folder zvfp uses, absolute; "" when neither ZV_SYSTEM_ROOT nor a home
// folder is known (`why` says so).
std::string zvfp_choose_root(std::string* why);
// Creates the folder when missing (private to the user) and checks that this
// process can write there: a command that changes state (`probe`) proves it
// by creating and removing a probe file, so a full disk is reported before
// the first touch; any other command asks the kernel (access), so that a
// command that only reads writes nothing. On failure returns false and says
// why in `why`.
bool zvfp_prepare_root(const std::string& root, bool probe, std::string* why);
