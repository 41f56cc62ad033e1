/*
 * Maps fingers between the platform's numbers 1..10 and their names through one table indexed by
 * number minus one, and finds the name of the account running zvfp.
 */
#include "zvfp_options.h"

#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>

namespace {

constexpr const char* kFingerNames[kZvfpFingers] = {
    "right-thumb", "right-index-finger", "right-middle-finger", "right-ring-finger", "right-little-finger",
    "left-thumb",  "left-index-finger",  "left-middle-finger",  "left-ring-finger",  "left-little-finger",
};

}  // namespace

std::string zvfp_finger_name(int finger) {
    if (finger >= 1 && finger <= kZvfpFingers) return kFingerNames[finger - 1];
    return "finger " + std::to_string(finger);
}

// Names are tried first, in any case; then a decimal number. Empty text, trailing characters ("2x"
// leaves end on 'x') or a value outside 1..10 give 0.
int zvfp_finger_from_text(const std::string& text) {
    for (int i = 0; i < kZvfpFingers; ++i)
        if (strcasecmp(text.c_str(), kFingerNames[i]) == 0) return i + 1;
    char* end = nullptr;
    const long n = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end || n < 1 || n > kZvfpFingers) return 0;
    return static_cast<int>(n);
}

std::string zvfp_finger_names() {
    std::string all;
    // A separator goes before every name but the first.
    for (const char* n : kFingerNames) all += (all.empty() ? "" : ", ") + std::string(n);
    return all;
}

std::string zvfp_caller_user() {
    // The account database first, as login tools do; the environment only
    // when the account has no entry (a container's arbitrary uid).
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_name && *pw->pw_name) return pw->pw_name;
    for (const char* var : {"USER", "LOGNAME"})
        if (const char* v = std::getenv(var); v && *v) return v;
    // Neither the account database nor the environment named anyone.
    return "";
}
