/*
 * Exercises sealing and unsealing through the DataProtect fixture, whose env.root() serves as the
 * system root the key files live under. The seal and unseal helpers use a 16-byte secret, 4-byte
 * entropy and a 14-unit description, so each blob is 96 bytes: 64 header, 16 ciphertext, 16 tag.
 * The tests cover round trips in both scopes, single-byte tampering, other accounts and system
 * roots, key-file permissions and the random fill.
 */
#include "zvp_dataprotect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "zvp_files.h"
#include "zvp_status.h"
#include "zvp_testing.h"

namespace {

// The zero bytes at the end check that data is handled by its length, not as a C string.
const std::vector<uint8_t> kSecret = {'r', 'e', 'a', 'l', 'm', ' ', 's', 'e', 'c', 'r', 'e', 't', 0, 1, 2, 3};
const std::vector<uint8_t> kEntropy = {0x10, 0x32, 0x54, 0x76};
constexpr char16_t kDescription[] = u"ZvWindowsRealm";

class DataProtect : public ::testing::Test {
protected:
    zvp_test_environment env;
    // Restores the real account even when a test body stops early at an ASSERT.
    ~DataProtect() override { zvp_protect_set_account_for_testing(""); }

    // EXPECT is used because gtest's ASSERT cannot appear in a function that returns a value; a
    // failed seal yields an empty blob that then fails later checks.
    std::vector<uint8_t> seal(zvp_protect_scope scope, const std::vector<uint8_t>& entropy = kEntropy) {
        std::vector<uint8_t> blob;
        EXPECT_EQ(
            zvp_protect(scope, kSecret.data(), kSecret.size(), entropy.data(), entropy.size(), kDescription, &blob),
            ERROR_SUCCESS);
        return blob;
    }
    int32_t unseal(zvp_protect_scope scope, const std::vector<uint8_t>& blob, std::vector<uint8_t>* out,
                   const std::vector<uint8_t>& entropy = kEntropy) {
        return zvp_unprotect(scope, blob.data(), blob.size(), entropy.data(), entropy.size(), out);
    }
    static mode_t mode_of(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 0777;
    }
};

TEST_F(DataProtect, RoundTripsInBothScopesWithKeysCreatedOncePrivately) {
    for (auto scope : {ZVP_SCOPE_MACHINE, ZVP_SCOPE_ACCOUNT}) {
        const auto first = seal(scope);
        const auto second = seal(scope);
        EXPECT_NE(first, second);  // fresh nonce per blob
        EXPECT_EQ(std::search(first.begin(), first.end(), kSecret.begin(), kSecret.end()), first.end());
        for (const auto* blob : {&first, &second}) {
            std::vector<uint8_t> out;
            ASSERT_EQ(unseal(scope, *blob, &out), ERROR_SUCCESS);
            EXPECT_EQ(out, kSecret);
        }
    }
    const std::string dir = zvp_system_root() + "/protect";
    EXPECT_EQ(mode_of(dir + "/machine.key"), 0600u);
    EXPECT_EQ(mode_of(dir + "/account-uid" + std::to_string(geteuid()) + ".key"), 0600u);
    size_t files = 0;
    for (auto& e : std::filesystem::directory_iterator(dir)) files += e.is_regular_file();
    EXPECT_EQ(files, 2u);  // no temporary left behind, one key per identity

    // Empty data and no entropy are valid too.
    std::vector<uint8_t> blob, out = {9};
    // Null pointers with zero lengths pass the parameter checks and give a 52-byte blob of header
    // and tag only.
    ASSERT_EQ(zvp_protect(ZVP_SCOPE_MACHINE, nullptr, 0, nullptr, 0, nullptr, &blob), ERROR_SUCCESS);
    ASSERT_EQ(zvp_unprotect(ZVP_SCOPE_MACHINE, blob.data(), blob.size(), nullptr, 0, &out), ERROR_SUCCESS);
    EXPECT_TRUE(out.empty());
}

TEST_F(DataProtect, TamperedOrMismatchedBlobsFail) {
    const auto blob = seal(ZVP_SCOPE_MACHINE);
    // Offsets into the 96-byte blob: magic 0-3, version 4, length 6-7, key id 8-23, nonce 24-35,
    // description 36-63, ciphertext 64-79, tag 80-95; size - 20 is 76, inside the ciphertext.
    struct {
        const char* name;
        size_t offset;  // byte flipped
    } flips[] = {{"magic", 0},  {"version", 4},      {"description length", 6},        {"key id", 10},
                 {"nonce", 30}, {"description", 40}, {"ciphertext", blob.size() - 20}, {"tag", blob.size() - 1}};
    for (const auto& f : flips) {
        auto bad = blob;
        bad[f.offset] ^= 0x01;
        std::vector<uint8_t> out;
        EXPECT_EQ(unseal(ZVP_SCOPE_MACHINE, bad, &out), ERROR_INVALID_DATA) << f.name;
        EXPECT_TRUE(out.empty()) << f.name;
    }
    std::vector<uint8_t> out;
    // Dropping the last byte shifts the tag window back one byte, so the tag check fails; 20 bytes
    // is below the 52-byte minimum.
    EXPECT_EQ(unseal(ZVP_SCOPE_MACHINE, std::vector<uint8_t>(blob.begin(), blob.end() - 1), &out), ERROR_INVALID_DATA);
    EXPECT_EQ(unseal(ZVP_SCOPE_MACHINE, std::vector<uint8_t>(blob.begin(), blob.begin() + 20), &out),
              ERROR_INVALID_DATA);
    // Entropy is authenticated data, so a changed last byte and no entropy both fail.
    EXPECT_EQ(unseal(ZVP_SCOPE_MACHINE, blob, &out, {0x10, 0x32, 0x54, 0x77}), ERROR_INVALID_DATA);
    EXPECT_EQ(unseal(ZVP_SCOPE_MACHINE, blob, &out, {}), ERROR_INVALID_DATA);
    // The blob's scope byte says machine, so asking for account scope is refused before any key is
    // loaded.
    EXPECT_EQ(unseal(ZVP_SCOPE_ACCOUNT, blob, &out), ERROR_INVALID_DATA);
    EXPECT_TRUE(out.empty());
}

TEST_F(DataProtect, BlobsDoNotOpenForAnotherAccountOrMachine) {
    const auto machine_blob = seal(ZVP_SCOPE_MACHINE);
    const auto account_blob = seal(ZVP_SCOPE_ACCOUNT);
    std::vector<uint8_t> out;

    zvp_protect_set_account_for_testing("someone-else");
    // Creating that account's key first makes the unseal reach the key-id comparison rather than
    // the missing-key path.
    seal(ZVP_SCOPE_ACCOUNT);  // that account has its own key now
    EXPECT_EQ(unseal(ZVP_SCOPE_ACCOUNT, account_blob, &out), ERROR_INVALID_DATA);
    ASSERT_EQ(unseal(ZVP_SCOPE_MACHINE, machine_blob, &out), ERROR_SUCCESS);  // same machine
    zvp_protect_set_account_for_testing("");

    std::string other = env.root() + "-other-machine";
    std::filesystem::create_directory(other);
    zvp_set_system_root(other);
    seal(ZVP_SCOPE_MACHINE);
    EXPECT_EQ(unseal(ZVP_SCOPE_MACHINE, machine_blob, &out), ERROR_INVALID_DATA);
    // No account key exists under the new root and unseal does not create one, so this fails as
    // invalid data.
    EXPECT_EQ(unseal(ZVP_SCOPE_ACCOUNT, account_blob, &out), ERROR_INVALID_DATA);
    zvp_set_system_root(env.root());
    std::filesystem::remove_all(other);
}

TEST_F(DataProtect, UnsealNeverCreatesAKeyAndRefusesAKeyOthersCanRead) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> blob = seal(ZVP_SCOPE_MACHINE);
    const std::string key = zvp_system_root() + "/protect/machine.key";
    std::filesystem::remove(key);
    // Without the key file, unseal reports invalid data and, as the next check shows, creates no
    // key.
    EXPECT_EQ(unseal(ZVP_SCOPE_MACHINE, blob, &out), ERROR_INVALID_DATA);
    EXPECT_FALSE(std::filesystem::exists(key));

    blob = seal(ZVP_SCOPE_MACHINE);
    // With group and other read bits set, both calls refuse the key; protect gets
    // ERROR_ACCESS_DENIED rather than not-found, so it does not recreate the file.
    ASSERT_EQ(chmod(key.c_str(), 0644), 0);
    EXPECT_EQ(unseal(ZVP_SCOPE_MACHINE, blob, &out), ERROR_ACCESS_DENIED);
    std::vector<uint8_t> again;
    EXPECT_EQ(zvp_protect(ZVP_SCOPE_MACHINE, kSecret.data(), kSecret.size(), nullptr, 0, nullptr, &again),
              ERROR_ACCESS_DENIED);
}

TEST_F(DataProtect, RandomFillsAndRefusesMissingBuffer) {
    uint8_t a[32] = {}, b[32] = {};
    ASSERT_EQ(zvp_random(a, sizeof a), ERROR_SUCCESS);
    ASSERT_EQ(zvp_random(b, sizeof b), ERROR_SUCCESS);
    EXPECT_NE(0, std::memcmp(a, b, sizeof a));
    EXPECT_EQ(zvp_random(nullptr, 4), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(zvp_random(nullptr, 0), ERROR_SUCCESS);
}

}  // namespace
