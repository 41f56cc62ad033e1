// What zvfp accepts for a finger and a user, and the exit codes every
// command returns (as the help and the README list them).
#pragma once
#include <string>

enum zvfp_exit : int {
    ZVFP_EXIT_OK = 0,
    ZVFP_EXIT_NO = 1,      // a well-formed "no": no match, not enrolled, already enrolled
    ZVFP_EXIT_USAGE = 2,   // the command line is wrong; nothing was done
    ZVFP_EXIT_FAILED = 3,  // the stack or a file failed; stderr names the cause and what to do
    ZVFP_EXIT_BUSY = 4,    // --no-wait and another zvfp command holds the system root
};

// The platform's finger numbering: 1 right thumb to 5 right little finger,
// 6 left thumb to 10 left little finger.
constexpr int kZvfpFingers = 10;

// "right-index-finger" for 2; "finger N" outside 1..10.
std::string zvfp_finger_name(int finger);
// A finger by name (as zvfp_finger_name gives it, any case) or by number
// 1..10; 0 when it is neither.
int zvfp_finger_from_text(const std::string& text);
// Every finger name, comma-separated, for messages.
std::string zvfp_finger_names();

// The name of the account running zvfp, "" when none is known.
std::string zvfp_caller_user();

// Touch names longer than this do not fit the reader's store; refused.
constexpr size_t kZvfpMaxTouchName = 255;
