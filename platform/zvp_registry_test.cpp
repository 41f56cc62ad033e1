/*
 * Runs every registry behaviour against both stores through a fixture parameterised on the store
 * kind, then checks three things on the file store alone: a write from a forked child is seen by
 * the parent, calls that change nothing leave the store file untouched, and the loader accepts
 * exactly the store texts it always did. Values are put in place with the zvp_reg_seed_* helpers
 * before a key is opened through the public calls. The file-store tests expect the store at
 * env.root() + "/registry/registry.dat".
 */
#include "zvp_registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "zvp_files.h"
#include "zvp_status.h"
#include "zvp_testing.h"

namespace {

// Mixed case on purpose: tests open it again in other cases and with a trailing backslash, which
// must name the same key.
const char* kKey = "SYSTEM\\CurrentControlSet\\Control\\ZerinFP";

// Every behaviour holds for both stores.
class Registry : public ::testing::TestWithParam<bool> {
protected:
    // make_options runs during member initialisation, where GetParam already holds the parameter,
    // so env picks the store (true: memory) before the test body runs.
    zvp_test_environment env{make_options()};
    static zvp_test_environment::options make_options() {
        zvp_test_environment::options o;
        o.memory_registry = GetParam();
        return o;
    }
    // Returns the handle or nullptr; the result code is stored only when rc is given.
    zvp_reg_key* open(const std::string& path, uint32_t access, int32_t* rc = nullptr) {
        zvp_reg_key* k = nullptr;
        int32_t r = zvp_reg_open_key(ZVP_HKEY_LOCAL_MACHINE, path, access, &k);
        if (rc) *rc = r;
        return k;
    }
};

// The repeated failing open shows that open only reads: it never adds the missing key. Create then
// adds one key per component, four for kKey, so each parent opens on its own.
TEST_P(Registry, OpenNeverCreatesAndCreateMakesParents) {
    int32_t rc;
    EXPECT_EQ(open(kKey, ZVP_KEY_READ, &rc), nullptr);
    EXPECT_EQ(rc, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(open(kKey, ZVP_KEY_READ, &rc), nullptr);  // the failed open left nothing behind
    zvp_reg_key* k = nullptr;
    ASSERT_EQ(zvp_reg_create_key(ZVP_HKEY_LOCAL_MACHINE, kKey, ZVP_KEY_WRITE, &k), ERROR_SUCCESS);
    zvp_reg_close_key(k);
    // "system\\currentcontrolset" is a created parent. The upper-case path with a trailing
    // backslash reduces to kKey's id once empty components are dropped and the path is
    // lower-cased. ZVP_KEY_WOW64_64KEY is accepted because only the query and set bits are
    // checked.
    for (const char* path : {"system\\currentcontrolset", "SYSTEM\\CURRENTCONTROLSET\\CONTROL\\zerinfp\\", kKey}) {
        zvp_reg_key* o = open(path, ZVP_KEY_READ | ZVP_KEY_WOW64_64KEY, &rc);
        EXPECT_EQ(rc, ERROR_SUCCESS) << path;
        zvp_reg_close_key(o);
    }
    // The other hive stays empty.
    EXPECT_EQ(zvp_reg_open_key(ZVP_HKEY_CURRENT_USER, kKey, ZVP_KEY_READ, &k), ERROR_FILE_NOT_FOUND);
}

// The expected sizes are 4 for the DWORD, 8 for "D:\\logs" (seven characters plus the terminator)
// and 6 for the blob.
TEST_P(Registry, QueryReportsSizesAndTooSmallBuffers) {
    ASSERT_EQ(zvp_reg_seed_dword(ZVP_HKEY_LOCAL_MACHINE, kKey, "fplog", 1), ERROR_SUCCESS);
    ASSERT_EQ(zvp_reg_seed_string(ZVP_HKEY_LOCAL_MACHINE, kKey, "LogDirectory", "D:\\logs"), ERROR_SUCCESS);
    const uint8_t blob[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(zvp_reg_seed_value(ZVP_HKEY_LOCAL_MACHINE, kKey, "odd", ZVP_REG_BINARY, blob, 6), ERROR_SUCCESS);
    zvp_reg_key* k = open(kKey, ZVP_KEY_READ);
    ASSERT_NE(k, nullptr);
    struct {
        const char* name;
        uint32_t type, size;
    } cases[] = {{"FPLOG", ZVP_REG_DWORD, 4}, {"LogDirectory", ZVP_REG_SZ, 8}, {"odd", ZVP_REG_BINARY, 6}};
    for (auto& c : cases) {
        // Starting type at 99 shows the type is filled in even when no buffer is passed.
        uint32_t type = 99, size = 0;
        EXPECT_EQ(zvp_reg_query_value(k, c.name, &type, nullptr, &size), ERROR_SUCCESS);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(size, c.size);
        std::vector<uint8_t> buf(16, 0xEE);
        // A buffer one byte short returns ERROR_MORE_DATA with size raised to the full length, and
        // returns before any copy, so buf keeps 0xEE.
        size = c.size - 1;
        EXPECT_EQ(zvp_reg_query_value(k, c.name, &type, buf.data(), &size), ERROR_MORE_DATA) << c.name;
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(buf[0], 0xEE);  // nothing copied
        // 16 bytes covers every case, and a null type pointer is allowed.
        size = 16;
        EXPECT_EQ(zvp_reg_query_value(k, c.name, nullptr, buf.data(), &size), ERROR_SUCCESS);
        EXPECT_EQ(size, c.size);
    }
    char text[16];
    uint32_t size = sizeof text;
    ASSERT_EQ(zvp_reg_query_value(k, "logdirectory", nullptr, text, &size), ERROR_SUCCESS);
    EXPECT_STREQ(text, "D:\\logs");
    // The missing name is found missing before the size is compared, so ERROR_FILE_NOT_FOUND comes
    // back and not ERROR_MORE_DATA.
    size = 4;
    EXPECT_EQ(zvp_reg_query_value(k, "drvlevel", nullptr, text, &size), ERROR_FILE_NOT_FOUND);
    zvp_reg_close_key(k);
}

// The access mask is kept on the handle and checked on every call: a SET_VALUE-only handle may set
// and delete but not query, and a QUERY_VALUE-only handle the reverse. Deleting "X" removes "x"
// because value names are matched lower-cased.
TEST_P(Registry, AccessRightsOfTheHandleAreEnforced) {
    zvp_reg_key* w = nullptr;
    ASSERT_EQ(zvp_reg_create_key(ZVP_HKEY_LOCAL_MACHINE, kKey, ZVP_KEY_SET_VALUE, &w), ERROR_SUCCESS);
    uint32_t v = 7, size = 4;
    EXPECT_EQ(zvp_reg_set_value(w, "x", ZVP_REG_DWORD, &v, 4), ERROR_SUCCESS);
    EXPECT_EQ(zvp_reg_query_value(w, "x", nullptr, &v, &size), ERROR_ACCESS_DENIED);
    zvp_reg_key* r = open(kKey, ZVP_KEY_QUERY_VALUE);
    EXPECT_EQ(zvp_reg_set_value(r, "x", ZVP_REG_DWORD, &v, 4), ERROR_ACCESS_DENIED);
    EXPECT_EQ(zvp_reg_delete_value(r, "x"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(zvp_reg_delete_value(w, "X"), ERROR_SUCCESS);
    EXPECT_EQ(zvp_reg_query_value(r, "x", nullptr, &v, &size), ERROR_FILE_NOT_FOUND);
    zvp_reg_close_key(r);
    zvp_reg_close_key(w);
}

// take_open_fault clears the injected code as it reads it, so only the first open fails and the
// next one succeeds.
TEST_P(Registry, InjectedOpenFailureHitsOnce) {
    zvp_reg_seed_dword(ZVP_HKEY_LOCAL_MACHINE, kKey, "fplog", 1);
    zvp_reg_fault_next_open(ERROR_ACCESS_DENIED);
    int32_t rc;
    EXPECT_EQ(open(kKey, ZVP_KEY_READ, &rc), nullptr);
    EXPECT_EQ(rc, ERROR_ACCESS_DENIED);
    zvp_reg_close_key(open(kKey, ZVP_KEY_READ, &rc));
    EXPECT_EQ(rc, ERROR_SUCCESS);
}

// Each parameterised test runs twice, named Memory and File.
INSTANTIATE_TEST_SUITE_P(Stores, Registry, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Memory" : "File"; });

// The child's seed does a locked read-modify-write of the whole store, so the fplog set earlier by
// the parent must survive it. After the rename no .tmp file may be left.
TEST(RegistryFileStore, WritesOfAnotherProcessAreSeenAndPersist) {
    zvp_test_environment::options o;
    o.memory_registry = false;
    zvp_test_environment env(o);
    ASSERT_EQ(zvp_reg_seed_dword(ZVP_HKEY_LOCAL_MACHINE, kKey, "fplog", 1), ERROR_SUCCESS);
    // The child exits with its result code, and the parent expects status 0.
    pid_t pid = zvp_fork_for_testing();
    if (pid == 0) {
        int rc = zvp_reg_seed_dword(ZVP_HKEY_LOCAL_MACHINE, kKey, "drvlevel", 3);
        _exit(rc);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    zvp_reg_key* k = nullptr;
    ASSERT_EQ(zvp_reg_open_key(ZVP_HKEY_LOCAL_MACHINE, kKey, ZVP_KEY_READ, &k), ERROR_SUCCESS);
    uint32_t v = 0, size = 4;
    EXPECT_EQ(zvp_reg_query_value(k, "drvlevel", nullptr, &v, &size), ERROR_SUCCESS);
    EXPECT_EQ(v, 3u);
    EXPECT_EQ(zvp_reg_query_value(k, "fplog", nullptr, &v, &size), ERROR_SUCCESS);  // not lost by the child
    EXPECT_EQ(v, 1u);
    zvp_reg_close_key(k);
    EXPECT_TRUE(std::filesystem::exists(env.root() + "/registry/registry.dat"));
    EXPECT_FALSE(std::filesystem::exists(env.root() + "/registry/registry.dat.tmp"));
    // Switching to memory and back shows the file store untouched by memory writes.
    zvp_reg_use_memory_store(true);
    // The memory map holds no copy of the file's keys, so the key is missing there. Switching back
    // finds it again in the file.
    EXPECT_EQ(zvp_reg_open_key(ZVP_HKEY_LOCAL_MACHINE, kKey, ZVP_KEY_READ, &k), ERROR_FILE_NOT_FOUND);
    zvp_reg_use_memory_store(false);
    EXPECT_EQ(zvp_reg_open_key(ZVP_HKEY_LOCAL_MACHINE, kKey, ZVP_KEY_READ, &k), ERROR_SUCCESS);
    zvp_reg_close_key(k);
}

// A program that only reads (create-or-open of keys that exist, setting a
// value to what it holds) leaves the store file as it was: same inode, same
// bytes, no temporary file. A real change still replaces it.
TEST(RegistryFileStore, CallsThatChangeNothingWriteNothing) {
    zvp_test_environment::options o;
    o.memory_registry = false;
    zvp_test_environment env(o);
    ASSERT_EQ(zvp_reg_seed_dword(ZVP_HKEY_LOCAL_MACHINE, kKey, "fplog", 1), ERROR_SUCCESS);
    ASSERT_EQ(zvp_reg_seed_string(ZVP_HKEY_LOCAL_MACHINE, kKey, "LogDirectory", "D:\\logs"), ERROR_SUCCESS);
    const std::string store = env.root() + "/registry/registry.dat";
    struct stat before {};
    ASSERT_EQ(stat(store.c_str(), &before), 0);

    zvp_reg_key* k = nullptr;
    // Each spelling names keys that already exist, so the create loop sets no path, reports no
    // change and save is skipped.
    for (const char* path : {kKey, "SYSTEM\\CurrentControlSet", "system\\currentcontrolset\\control\\zerinfp\\"}) {
        ASSERT_EQ(zvp_reg_create_key(ZVP_HKEY_LOCAL_MACHINE, path, ZVP_KEY_READ | ZVP_KEY_WRITE, &k), ERROR_SUCCESS);
        zvp_reg_close_key(k);
    }
    ASSERT_EQ(zvp_reg_create_key(ZVP_HKEY_LOCAL_MACHINE, kKey, ZVP_KEY_READ | ZVP_KEY_WRITE, &k), ERROR_SUCCESS);
    const uint32_t one = 1;
    // The same name, type and bytes as held: the comparison returns unchanged and nothing is
    // written.
    EXPECT_EQ(zvp_reg_set_value(k, "fplog", ZVP_REG_DWORD, &one, sizeof one), ERROR_SUCCESS);
    EXPECT_EQ(zvp_reg_set_value(k, "LogDirectory", ZVP_REG_SZ, "D:\\logs", 8), ERROR_SUCCESS);
    // A failed delete returns an error, and with_store saves only on success.
    EXPECT_EQ(zvp_reg_delete_value(k, "absent"), ERROR_FILE_NOT_FOUND);
    struct stat after {};
    ASSERT_EQ(stat(store.c_str(), &after), 0);
    // save writes a new file and renames it over the store, so any rewrite would show up as a new
    // inode.
    EXPECT_EQ(after.st_ino, before.st_ino) << "the store was rewritten";
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_FALSE(std::filesystem::exists(store + ".tmp"));

    // A different type with the same bytes, or another value, is a change.
    EXPECT_EQ(zvp_reg_set_value(k, "fplog", ZVP_REG_BINARY, &one, sizeof one), ERROR_SUCCESS);
    ASSERT_EQ(stat(store.c_str(), &after), 0);
    // The type alone differs from what is held, which counts as a change, so the store is
    // replaced.
    EXPECT_NE(after.st_ino, before.st_ino);
    uint32_t type = 0, v = 0, size = 4;
    EXPECT_EQ(zvp_reg_query_value(k, "fplog", &type, &v, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<uint32_t>(ZVP_REG_BINARY));
    zvp_reg_close_key(k);
}

// The loader reads every store it ever accepted (signed numbers and hex
// pairs, words after the last field, CR before LF) and refuses the rest.
TEST(RegistryFileStore, LoaderAcceptsExactlyTheStoresItAlwaysDid) {
    struct load_case {
        const char* text;
        const char* canonical;  // nullptr: refused
    };
    // Some traced cases. "+f" reads as 0x0f and "-1" as 0xff. "V -1" wraps to 4294967295.
    // 4294967296 is capped at UINT32_MAX+1 and refused. "12abc" stops the number at 'a' and leaves
    // the odd-length "abc". An empty line has no kind word. 'x' is no hex digit. "K 61" lacks its
    // path.
    const load_case cases[] = {
        {"", ""},
        {"K 61 62\nV 4 6162 0a00", "K 61 62\nV 4 6162 0a00\n"},
        {"K 61 62 extra\r\nV\t12 6162 - extra\r\n", "K 61 62\nV 12 6162 -\n"},
        {"K +f -1\nV -1 61 62\n", "K 0f ff\nV 4294967295 61 62\n"},
        {"K 61 62\nV +4294967295 41 -\n", "K 61 62\nV 4294967295 41 -\n"},
        {"K 61 62\nV 4294967296 61 62\n", nullptr},
        {"K 61 62\nV 12abc 61 62\n", nullptr},  // "abc" is not whole bytes
        {"V 1 61 62\n", nullptr},               // a value before any key
        {"K 61 62\n\n", nullptr},
        {"K 6g 62\n", nullptr},
        {"K 0x 62\n", nullptr},
        {"K 61\n", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string canonical;
        // The canonical text is the parsed store written out again: one space between words, a
        // newline after each line, and the signed forms rewritten as plain hex and decimal.
        const int32_t rc = zvp_reg_parse_store_for_testing(c.text, &canonical);
        EXPECT_EQ(rc, c.canonical ? ERROR_SUCCESS : ERROR_INVALID_DATA);
        if (c.canonical) {
            EXPECT_EQ(canonical, c.canonical);
        }
    }
}

}  // namespace
