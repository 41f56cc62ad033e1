/*
 * Checks realm provisioning end to end against the platform registry and data-protection layer
 * that the driver itself calls. The fixture helpers create the realm key, write or read the raw
 * value, and seal arbitrary secrets, so each test can set up a registry state directly and then
 * check both the returned key and status and whether the stored value changed. The tests cover the
 * first and later bring-ups, a missing key, values that are unusable in several ways, the read and
 * write bounds, the derivation vector, and the warning logged by the bring-up helper.
 */
#include "zv_realm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zv_log.h"
#include "zvp_dataprotect.h"
#include "zvp_registry.h"
#include "zvp_testing.h"

namespace {

// The default realm: what every failed provisioning must leave in the key.
const std::vector<uint8_t> kZeroKey(ZV_REALM_KEY_LEN, 0);

// Defaults to ERROR_FILE_NOT_FOUND with no data, matching what value() reports when the key cannot
// be opened. The defaulted == compares rc, type and every byte, so "before == after" means the
// value was left completely untouched.
struct reg_value {
    int32_t rc = ERROR_FILE_NOT_FOUND;
    uint32_t type = ZVP_REG_NONE;
    std::vector<uint8_t> data;
    bool operator==(const reg_value&) const = default;
};

class Realm : public ::testing::Test {
protected:
    zvp_test_environment env;

    static void create_realm_key() {
        zvp_reg_key* k = nullptr;
        ASSERT_EQ(zvp_reg_create_key(ZVP_HKEY_LOCAL_MACHINE, ZV_REALM_KEY_PATH, ZVP_KEY_WRITE, &k), ERROR_SUCCESS);
        zvp_reg_close_key(k);
    }
    // Creates the key if needed, then stores data under the realm value name with any type,
    // including types the driver rejects.
    static void set_value(uint32_t type, const std::vector<uint8_t>& data) {
        zvp_reg_key* k = nullptr;
        ASSERT_EQ(zvp_reg_create_key(ZVP_HKEY_LOCAL_MACHINE, ZV_REALM_KEY_PATH, ZVP_KEY_WRITE, &k), ERROR_SUCCESS);
        ASSERT_EQ(zvp_reg_set_value(k, ZV_REALM_VALUE_NAME, type, data.data(), static_cast<uint32_t>(data.size())),
                  ERROR_SUCCESS);
        zvp_reg_close_key(k);
    }
    // Reads in two steps: first with a null buffer to learn the size, then into a buffer of that
    // size.
    static reg_value value() {
        reg_value v;
        zvp_reg_key* k = nullptr;
        if ((v.rc = zvp_reg_open_key(ZVP_HKEY_LOCAL_MACHINE, ZV_REALM_KEY_PATH, ZVP_KEY_READ, &k)) != ERROR_SUCCESS)
            return v;
        uint32_t size = 0;
        v.rc = zvp_reg_query_value(k, ZV_REALM_VALUE_NAME, &v.type, nullptr, &size);
        v.data.resize(size);
        if (v.rc == ERROR_SUCCESS) v.rc = zvp_reg_query_value(k, ZV_REALM_VALUE_NAME, &v.type, v.data.data(), &size);
        zvp_reg_close_key(k);
        return v;
    }
    // Calls the platform sealing directly with the same entropy and description as zv_RealmSeal.
    // This lets tests build valid blobs of any secret length, such as 31 or 33 bytes, which
    // provisioning itself never writes.
    static std::vector<uint8_t> seal(const std::vector<uint8_t>& secret) {
        std::vector<uint8_t> blob;
        EXPECT_EQ(zvp_protect(ZVP_SCOPE_MACHINE, secret.data(), static_cast<uint32_t>(secret.size()), kZvRealmEntropy,
                              sizeof kZvRealmEntropy, u"ZvWindowsRealm", &blob),
                  ERROR_SUCCESS);
        return blob;
    }
    // Prefilled with 0xEE so that an all-zero result proves provisioning cleared the key, rather
    // than the buffer starting at zero.
    static std::vector<uint8_t> provision(NTSTATUS* st) {
        std::vector<uint8_t> key(ZV_REALM_KEY_LEN, 0xEE);
        *st = zv_RealmProvision(key.data());
        return key;
    }
};

TEST_F(Realm, FirstBringUpStoresASealedSecretAndLaterOnesGetTheSameKey) {
    create_realm_key();
    NTSTATUS st = 0;
    const auto first = provision(&st);
    ASSERT_EQ(st, STATUS_SUCCESS);
    EXPECT_NE(first, kZeroKey);
    const reg_value stored = value();
    ASSERT_EQ(stored.rc, ERROR_SUCCESS);
    EXPECT_EQ(stored.type, ZVP_REG_BINARY);

    // The stored value unseals to a 32-byte secret whose derived key is the one returned.
    uint8_t secret[ZV_REALM_SEALED_MAX], derived[ZV_REALM_KEY_LEN];
    uint32_t len = 0;
    ASSERT_EQ(
        zv_RealmUnseal(stored.data.data(), static_cast<uint32_t>(stored.data.size()), secret, sizeof secret, &len),
        STATUS_SUCCESS);
    ASSERT_EQ(len, ZV_REALM_SECRET_LEN);
    ASSERT_EQ(zv_RealmDeriveKey(secret, derived), STATUS_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(derived, derived + 32), first);

    // Two further bring-ups must unseal the stored blob and derive the same key without writing a
    // new value.
    for (int boot = 0; boot < 2; ++boot) {
        EXPECT_EQ(provision(&st), first);
        EXPECT_EQ(st, STATUS_SUCCESS);
        EXPECT_EQ(value(), stored);  // reused, not rewritten
    }
}

// provision_new fails at the write because the key is only opened, never created, so each bring-up
// reports not found and no key appears.
TEST_F(Realm, MissingKeyIsNeverCreatedAndGivesTheDefaultRealm) {
    for (int boot = 0; boot < 2; ++boot) {
        NTSTATUS st = 0;
        EXPECT_EQ(provision(&st), kZeroKey);
        EXPECT_EQ(st, STATUS_OBJECT_NAME_NOT_FOUND);
        EXPECT_EQ(value().rc, ERROR_FILE_NOT_FOUND);
    }
}

TEST_F(Realm, UnreadableOrUnusableValuesGiveTheDefaultRealmAndStayUntouched) {
    // Flipping one bit of a valid blob must make unsealing fail.
    std::vector<uint8_t> tampered = seal(std::vector<uint8_t>(32, 7));
    tampered.back() ^= 1;
    const std::string text = "not a blob";
    struct {
        const char* name;
        uint32_t type;
        std::vector<uint8_t> data;
        NTSTATUS want;
    } cases[] = {
        {"string type", ZVP_REG_SZ, std::vector<uint8_t>(text.begin(), text.end() + 1), STATUS_UNSUCCESSFUL},
        {"dword type", ZVP_REG_DWORD, {1, 0, 0, 0}, STATUS_UNSUCCESSFUL},
        {"unseals to 31 bytes", ZVP_REG_BINARY, seal(std::vector<uint8_t>(31, 7)), STATUS_UNSUCCESSFUL},
        {"unseals to 33 bytes", ZVP_REG_BINARY, seal(std::vector<uint8_t>(33, 7)), STATUS_UNSUCCESSFUL},
        {"tampered blob", ZVP_REG_BINARY, tampered, STATUS_UNSUCCESSFUL},
        {"empty binary", ZVP_REG_BINARY, {}, STATUS_UNSUCCESSFUL},
        {"larger than 4096 bytes", ZVP_REG_BINARY, std::vector<uint8_t>(4097, 1), STATUS_BUFFER_TOO_SMALL},
        {"large string", ZVP_REG_SZ, std::vector<uint8_t>(5000, 'a'), STATUS_BUFFER_TOO_SMALL},
    };
    for (const auto& c : cases) {
        set_value(c.type, c.data);
        const reg_value before = value();
        NTSTATUS st = 0;
        EXPECT_EQ(provision(&st), kZeroKey) << c.name;
        EXPECT_EQ(st, c.want) << c.name;
        EXPECT_EQ(value(), before) << c.name;
    }

    // A key that cannot be opened for another reason is access denied, and nothing is written.
    set_value(ZVP_REG_SZ, {'x', 0});
    const reg_value before = value();
    // A forced open failure other than not found maps to STATUS_ACCESS_DENIED, so provisioning
    // neither creates a secret nor overwrites the value.
    zvp_reg_fault_next_open(ERROR_ACCESS_DENIED);
    NTSTATUS st = 0;
    EXPECT_EQ(provision(&st), kZeroKey);
    EXPECT_EQ(st, STATUS_ACCESS_DENIED);
    EXPECT_EQ(value(), before);
}

TEST_F(Realm, ReadAndWriteBoundsAndStatuses) {
    uint8_t buf[ZV_REALM_SEALED_MAX];
    uint32_t len = 99;
    // With no key, both reading and writing report STATUS_OBJECT_NAME_NOT_FOUND.
    EXPECT_EQ(zv_RealmReadSealedSecret(buf, sizeof buf, &len), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(zv_RealmWriteSealedSecret(buf, 1), STATUS_OBJECT_NAME_NOT_FOUND);
    create_realm_key();
    EXPECT_EQ(zv_RealmReadSealedSecret(buf, sizeof buf, &len), STATUS_OBJECT_NAME_NOT_FOUND);
    // The read clears *out_len on failure, replacing the 99 set above.
    EXPECT_EQ(len, 0u);

    const std::vector<uint8_t> big(ZV_REALM_SEALED_MAX + 1, 0x5A);
    EXPECT_EQ(zv_RealmWriteSealedSecret(big.data(), 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(zv_RealmWriteSealedSecret(big.data(), ZV_REALM_SEALED_MAX + 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(zv_RealmWriteSealedSecret(nullptr, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(value().rc, ERROR_FILE_NOT_FOUND);
    // Exactly ZV_REALM_SEALED_MAX bytes is the largest write accepted and reads back at full
    // length.
    ASSERT_EQ(zv_RealmWriteSealedSecret(big.data(), ZV_REALM_SEALED_MAX), STATUS_SUCCESS);
    ASSERT_EQ(zv_RealmReadSealedSecret(buf, sizeof buf, &len), STATUS_SUCCESS);
    EXPECT_EQ(len, ZV_REALM_SEALED_MAX);
    EXPECT_EQ(zv_RealmReadSealedSecret(buf, 100, &len), STATUS_BUFFER_TOO_SMALL);

    // Sealing copies out only what fits.
    uint8_t small[8];
    // Sealing 32 bytes produces more than 8 bytes, so nothing is copied and len stays 0.
    EXPECT_EQ(zv_RealmSeal(buf, 32, small, sizeof small, &len), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 0u);
}

TEST_F(Realm, DerivesTheRealmKeyFromTheLabel) {
    // Reference: HMAC-SHA256 over "KX4210-Windows-realm-v1" from a command-line tool.
    uint8_t secret[32], key[32];
    // The secret is bytes 0 through 31; want is the reference output for this secret.
    for (int i = 0; i < 32; ++i) secret[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(zv_RealmDeriveKey(secret, key), STATUS_SUCCESS);
    const uint8_t want[32] = {0x0a, 0xe0, 0x78, 0x05, 0x79, 0x42, 0x39, 0xc6, 0x7e, 0x8e, 0xbf,
                              0xab, 0xcb, 0x7e, 0xfa, 0x39, 0x5b, 0x0c, 0x9c, 0x13, 0x9d, 0xa5,
                              0xce, 0x11, 0x04, 0x1b, 0xcc, 0x67, 0x93, 0x7f, 0xcb, 0xfa};
    EXPECT_EQ(std::vector<uint8_t>(key, key + 32), std::vector<uint8_t>(want, want + 32));
    EXPECT_EQ(zv_RealmDeriveKey(nullptr, key), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(zv_RealmDeriveKey(secret, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(Realm, BringUpHelperWarnsAndKeepsTheDefaultRealm) {
    std::vector<std::string> lines;
    zv_log_reset_for_testing();
    // Captures only level-4 lines. Exactly one is expected, from the first call that fails with
    // STATUS_OBJECT_NAME_NOT_FOUND; the second call succeeds and logs nothing.
    zv_log_set_capture_for_testing([&](uint8_t level, const std::string& line) {
        if (level == 4) lines.push_back(line);
    });
    uint8_t key[ZV_REALM_KEY_LEN];
    EXPECT_EQ(zv_RealmProvisionOrDefault(key), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(std::vector<uint8_t>(key, key + 32), kZeroKey);
    create_realm_key();
    EXPECT_EQ(zv_RealmProvisionOrDefault(key), STATUS_SUCCESS);
    zv_log_set_capture_for_testing(nullptr);
    zv_log_reset_for_testing();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[Driver] W realm provisioning failed (0xC0000034); default realm."), std::string::npos)
        << lines[0];
}

}  // namespace
