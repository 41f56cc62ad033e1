// zvfp's command line: one line per invocation with the exit code and what
// must (not) appear on each stream.
#include "zvfp_cli_fixture.h"

namespace {

using namespace zvfp_cli;

// One row per invocation; the expected texts are substrings searched for in the stream, not whole
// outputs.
struct cli_case {
    std::vector<std::string> args;
    int code;
    const char* out_has;  // "" when stdout must be empty
    const char* err_has;  // "" when stderr must be empty
};

// Every row runs zvfp on the test's own root, which must never be created: each row is either
// rejected as a usage error or answered as help or version before anything is brought up.
TEST_F(ZvfpCli, ArgumentsGiveTheExpectedExitCodeAndStreams) {
    // Help and version rows exit 0 with text on stdout only; the others are usage errors with exit
    // 2 and text on stderr only. The --touch limit is checked for identify, enroll and verify
    // alike.
    const cli_case cases[] = {
        {{"--help"}, 0, "usage:", ""},
        {{"-h"}, 0, "usage:", ""},
        {{"help"}, 0, "ZV_SYSTEM_ROOT", ""},
        {{"help", "demo"}, 0, "--bootloader", ""},
        {{"demo", "--help"}, 0, "--bootloader", ""},
        {{"status", "-h"}, 0, "usage:", ""},
        {{"--version"}, 0, "zvfp ", ""},
        {{}, 2, "", "no command given"},
        {{"frobnicate"}, 2, "", "unknown command 'frobnicate'"},
        {{"--frobnicate"}, 2, "", "unknown option '--frobnicate'"},
        {{"demo", "--bogus"}, 2, "", "unknown option '--bogus' for 'demo'"},
        {{"demo", "extra"}, 2, "", "unexpected argument 'extra' for 'demo'"},
        {{"help", "frobnicate"}, 2, "", "unknown command 'frobnicate'"},
        {{"--version", "x"}, 2, "", "unexpected argument 'x'"},
        {{"--help"}, 0, "4 busy", ""},
        // Bad values are usage errors, found before the root is touched.
        {{"enroll", "--user", "a", "--finger", "pinky"}, 2, "", "--finger takes a finger name"},
        {{"enroll", "--user", "a", "--finger", "11"}, 2, "", "or its number 1 to 10, not '11'"},
        {{"enroll", "--user", "a", "--finger", "1", "--quality", "good,wobbly"}, 2, "", "quality 'wobbly'"},
        {{"delete", "--user", "a"}, 2, "", "needs either --finger FINGER or --all"},
        {{"log", "maybe"}, 2, "", "'log' takes 'on' or 'off'"},
        {{"demo", "--reader-firmware", "old one!"}, 2, "", "--reader-firmware takes a version text"},
        {{"list", "--no-wait", "--no-wait=1"}, 2, "", "takes no value"},
        {{"list", "--adapter", "winbio"}, 2, "", "--adapter takes 'moc' (the standard library) or 'ess'"},
        {{"demo", "--adapter", "ess"}, 2, "", "unknown option '--adapter' for 'demo'"},
        // The reader keeps 255 bytes of a finger's name: longer ones are refused.
        {{"identify", "--touch", std::string(256, 'x')}, 2, "", "at most 255 bytes, not 256"},
        {{"enroll", "--user", "a", "--finger", "1", "--touch", std::string(300, 'y')}, 2, "", "not 300"},
        {{"verify", "--user", "a", "--touch", std::string(256, 'z')}, 2, "", "at most 255 bytes"},
    };
    for (const auto& c : cases) {
        // The command line rebuilt as text, so a failing expectation names its row.
        std::string line = "zvfp";
        for (const auto& a : c.args) line += " " + a;
        // Each run truncates run.out and run.err, so they hold only this row's streams.
        const run_result r = run(c.args, {root_env()});
        EXPECT_EQ(r.code, c.code) << line;
        // An empty expected text turns the check into exact emptiness of the stream.
        if (*c.out_has)
            EXPECT_NE(r.out.find(c.out_has), std::string::npos) << line << "\n" << r.out;
        else
            EXPECT_EQ(r.out, "") << line;
        if (*c.err_has)
            EXPECT_NE(r.err.find(c.err_has), std::string::npos) << line << "\n" << r.err;
        else
            EXPECT_EQ(r.err, "") << line;
    }
    // Nothing was brought up for any of them.
    EXPECT_FALSE(fs::exists(dir_ / "root"));
}

// Each root is unusable for its own reason; zvfp must exit 3, naming the root and that reason on
// stderr, with nothing on stdout.
TEST_F(ZvfpCli, UnusableSystemRootIsRefusedBeforeAnythingRuns) {
    // A plain file: used as the root it is not a folder, and as a parent it makes 'below'
    // impossible to create.
    std::ofstream(dir_ / "file") << "x";
    fs::create_directory(dir_ / "ro");
    // Read and enter only; TearDown gives the owner full rights back so that the folder can be
    // removed.
    fs::permissions(dir_ / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    // Each of these roots holds a file named like a folder that zvfp needs inside a root, for
    // example dir_/C/C.
    for (const char* inner : {"C", "registry", "protect"}) {
        fs::create_directories(dir_ / inner);
        std::ofstream(dir_ / inner / inner) << "x";
    }
    struct {
        std::string root;
        const char* why;
    } cases[] = {
        {(dir_ / "file").string(), "not a folder"},
        {(dir_ / "file" / "below").string(), "cannot create"},
        {"/proc/zvfp-cli-test", "kernel file system"},
        {"/proc/self", "kernel file system"},
        {(dir_ / "ro").string(), "cannot write in it"},
        {(dir_ / "C").string(), "its 'C' is not a folder"},
        {(dir_ / "registry").string(), "its 'registry' is not a folder"},
        {(dir_ / "protect").string(), "its 'protect' is not a folder"},
    };
    for (const auto& c : cases) {
        if (c.root == (dir_ / "ro").string() && geteuid() == 0) continue;  // root writes anywhere
        // Only ZV_SYSTEM_ROOT is given; start drops any inherited XDG_STATE_HOME and HOME.
        const run_result r = run({"demo"}, {"ZV_SYSTEM_ROOT=" + c.root});
        EXPECT_EQ(r.code, 3) << c.root;
        EXPECT_NE(r.err.find("cannot use the system root '" + c.root + "'"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.why), std::string::npos) << c.root << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.root;
    }
}

// Without ZV_SYSTEM_ROOT, the root comes from XDG_STATE_HOME, and failing that from HOME.
TEST_F(ZvfpCli, DefaultRootIsTheUsersStateFolder) {
    // With both variables set, XDG_STATE_HOME wins, giving <state>/zerinfp.
    const run_result xdg = run({"demo"}, {"XDG_STATE_HOME=" + (dir_ / "state").string(), "HOME=" + dir_.string()});
    EXPECT_EQ(xdg.code, 0) << xdg.out << xdg.err;
    EXPECT_NE(xdg.out.find("system root : " + (dir_ / "state" / "zerinfp").string()), std::string::npos) << xdg.out;
    // Without XDG_STATE_HOME: ~/.local/state/zerinfp, private to the user.
    const run_result home = run({"status"}, {"HOME=" + dir_.string()});
    EXPECT_EQ(home.code, 0) << home.out << home.err;
    const fs::path state = dir_ / ".local" / "state" / "zerinfp";
    ASSERT_TRUE(fs::is_directory(state));
    // Exactly owner read, write and execute, with nothing for group or others.
    EXPECT_EQ(fs::status(state).permissions() & fs::perms::all, fs::perms::owner_all);
    // No entry whose name starts with .zvfp-probe may remain in the root.
    for (const auto& e : fs::directory_iterator(state))
        EXPECT_EQ(e.path().filename().string().rfind(".zvfp-probe", 0), std::string::npos) << "probe left behind";
}

// Statuses appear as name and hex code, and no text containing "m_" may appear, in either the
// normal or the bootloader mode.
TEST_F(ZvfpCli, DemoReportsStatusesByNameAndNoInternalFields) {
    const run_result app = run({"demo"}, {root_env()});
    EXPECT_EQ(app.code, 0) << app.out << app.err;
    EXPECT_NE(app.out.find("bring-up    : STATUS_SUCCESS (0x00000000)"), std::string::npos) << app.out;
    EXPECT_NE(app.out.find("sensor      : ready"), std::string::npos) << app.out;
    EXPECT_NE(app.out.find("update      : runs the driver's embedded firmware"), std::string::npos) << app.out;
    EXPECT_EQ(app.out.find("m_"), std::string::npos) << app.out;
    const run_result boot = run({"demo", "--bootloader"}, {root_env()});
    EXPECT_NE(boot.out.find("mode        : bootloader - "), std::string::npos) << boot.out;
    EXPECT_EQ(boot.out.find("m_"), std::string::npos) << boot.out;
}

// The one run of the update on the real clock (its fixed pauses take about
// five seconds): the reader starts on an older application and ends on the
// driver's.
TEST_F(ZvfpCli, DemoShowsTheReaderUpdatedFromAnOlderApplication) {
    // Starts from a reader reporting an older application text and expects one download and two
    // restarts, ending on the driver's application text.
    const run_result r = run({"demo", "--reader-firmware", "KX5833_APP_KX4210_A78A_USB_DEC_SV0.1_6600"}, {root_env()});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "reader      : application KX5833_APP_KX4210_A78A_USB_DEC_SV0.1_6600")) << r.out;
    EXPECT_TRUE(has(r.out,
                    "update      : 1 firmware download, 2 restarts of the reader; it runs application "
                    "KX5833_APP_KX4210_A78A_USB_DEC_SV0.1_6671"))
        << r.out;
    EXPECT_TRUE(has(r.out, "update      : runs the driver's embedded firmware")) << r.out;
    EXPECT_TRUE(has(r.out, "sensor      : ready")) << r.out;

    // A text that only begins with the driver's version is not called the
    // driver's firmware, and is not updated.
    const std::string longer = "KX5833_APP_KX4210_A78A_USB_DEC_SV0.1_66712";
    // The longer text is the driver's version plus one more character, so only an exact comparison
    // tells them apart; nothing is downloaded and the reader is never restarted.
    const run_result t = run({"demo", "--reader-firmware", longer}, {root_env()});
    EXPECT_EQ(t.code, 0) << t.out << t.err;
    EXPECT_TRUE(
        has(t.out, "update      : 0 firmware downloads, 0 restarts of the reader; it runs application " + longer))
        << t.out;
    EXPECT_FALSE(has(t.out, "runs the driver's embedded firmware")) << t.out;
    EXPECT_TRUE(has(t.out,
                    "update      : the text begins with the driver's KX5833_APP_KX4210_A78A_USB_DEC_SV0.1_6671 "
                    "but goes on; the driver updates nothing"))
        << t.out;
}

}  // namespace
