#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "zvp_files.h"
#include "zvp_testing.h"

namespace {

// True when host is the root or below it, with no "." or ".." left in it.
bool inside(const std::string& host, const std::string& root) {
    if (host.rfind(root, 0) != 0) return false;
    const std::string rest = host.substr(root.size());
    if (!rest.empty() && rest[0] != '/') return false;
    return rest.find("/../") == std::string::npos && rest.find("/./") == std::string::npos &&
           (rest.size() < 3 || rest.compare(rest.size() - 3, 3, "/..") != 0);
}

TEST(Paths, HostilePathsStayInsideTheRoot) {
    zvp_test_environment env;
    const std::string r = env.root();
    const struct {
        std::string in, want;
    } cases[] = {
        {"C:\\..\\..\\x", r + "/C/x"},
        {"C:\\a\\..\\..\\..\\b", r + "/C/b"},
        {"C:/a/./b/../c", r + "/C/a/c"},
        {"c:\\A/b\\\\c\\", r + "/C/A/b/c"},
        {"C:x\\..\\..\\y", r + "/C/y"},  // drive-relative
        {"D:..\\..\\x", r + "/D/x"},
        {"D:", r + "/D"},
        {"\\..\\x", r + "/C/x"},
        {"/etc/passwd", r + "/C/etc/passwd"},  // a host path is a rooted path
        {"/../../etc", r + "/C/etc"},
        {"..\\..\\x", r + "/C/x"},  // relative: on the system drive, as rooted paths are
        {"rel\\..\\..\\C\\x", r + "/C/C/x"},
        {"protect\\machine.key", r + "/C/protect/machine.key"},  // never the root's key folder
        {"registry", r + "/C/registry"},
        {"\\\\?\\C:\\..\\..\\x", r + "/C/x"},
        {"\\\\.\\C:\\x", r + "/C/x"},
        {"\\\\?\\UNC\\srv\\share\\..\\..\\x", r + "/UNC/srv/share/x"},
        {"\\\\srv\\share\\a\\..\\..\\..\\x", r + "/UNC/srv/share/x"},
        {"//srv/share/../x", r + "/UNC/srv/share/x"},
        {"\\\\..\\..\\x", ""},
        {"\\\\srv\\..\\x", ""},
        {"\\\\srv", ""},
        {"", ""},
        {std::string("C:\\a\0\\..\\..\\etc", 15), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zvp_map_path(c.in), c.want) << c.in;
        if (!c.want.empty()) {
            EXPECT_TRUE(inside(zvp_map_path(c.in), r)) << c.in;
        }
    }
}

// Random paths built from the pieces that have escaped before: whatever the
// mix, the result is empty or inside the root.
TEST(Paths, RandomMixesOfHostilePiecesStayInside) {
    zvp_test_environment env;
    const std::vector<std::string> pieces = {"..",      ".",   "a",    "C:",  "D:", "\\", "/",     "\\\\?\\",
                                             "\\\\.\\", "UNC", "\\\\", "...", " ",  ":",  "x\\..", "//"};
    std::mt19937 rng(7);
    for (int i = 0; i < 5000; ++i) {
        std::string p;
        const int n = static_cast<int>(rng() % 10);
        for (int k = 0; k < n; ++k) p += pieces[rng() % pieces.size()];
        const std::string host = zvp_map_path(p);
        if (!host.empty()) {
            EXPECT_TRUE(inside(host, env.root())) << p << " -> " << host;
        }
    }
}

}  // namespace
