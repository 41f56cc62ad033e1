/*
 * Exercises the session cryptography in zv_crypto.h against published vectors, an independent
 * library reference and a second implementation on the reader side. Small helpers turn hex and
 * ASCII into byte vectors, and ecb_block encrypts one block straight through OpenSSL so tests can
 * rebuild the expected keystream counter by counter. The tests follow the order the protocol uses
 * the primitives: HMAC and the truncated tag, AES-CTR and IV derivation, ECDH with peer-key
 * checks, the six-key schedule, and finally a full exchange and one record in each direction. ECDH
 * key handles are owned by zv_crypto_ecdh_key_holder so they are destroyed when each test ends.
 */
#include "zv_crypto.h"

#include "vr_crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Reads two hex digits per byte; the loop condition drops a trailing odd digit, and std::stoul
// throws on a non-hex pair, so inputs must be well-formed even-length hex.
std::vector<uint8_t> hex(const std::string& h) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return out;
}
// Copies the characters without a terminating zero, so the byte count is the string length.
std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }
std::vector<uint8_t> repeat(uint8_t b, size_t n) { return std::vector<uint8_t>(n, b); }

// Reference AES-256-ECB of one block, straight from the library, to pin
// which block the code under test encrypts.
std::vector<uint8_t> ecb_block(const std::vector<uint8_t>& key, const std::vector<uint8_t>& block) {
    // Expects a 32-byte key and at least 16 bytes of block; only the first 16 bytes are read and
    // the return codes of the library calls are not checked.
    std::vector<uint8_t> out(16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key.data(), nullptr);
    // With padding off, a single 16-byte update yields exactly one output block and no final call
    // is needed.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, block.data(), 16);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// RFC 5903, section 8.1: the 256-bit random ECP group.
const std::string kRfcI = "C88F01F510D9AC3F70A292DAA2316DE544E9AAB8AFE84049C62A9C57862D1433";
const std::string kRfcGi =
    "04DAD0B65394221CF9B051E1FECA5787D098DFE637FC90B9EF945D0C3772581180"
    "5271A0461CDB8252D61F1C456FA3E59AB1F45B33ACCF5F58389E0577B8990BB3";
const std::string kRfcR = "C6EF9C5D78AE012A011164ACB397CE2088685D8F06BF9BE0B283AB46476BEE53";
const std::string kRfcGr =
    "04D12DFB5289C8D4F81208B70270398C342296970A0BCCB74C736FC7554494BF63"
    "56FBF3CA366CC23E8157854C13C58D6AAC23F046ADA30F8353E74F33039872AB";
const std::string kRfcGir = "D6840F6B42F6EDAFD13116E0E12565202FEF8E9ECE7DCE03812464D04B9442DE";

TEST(ZvCryptoHmac, Rfc4231Vectors) {
    // 131 bytes is longer than the 64-byte SHA-256 block, so these cases go through the path where
    // HMAC hashes the key first.
    const auto big_key = repeat(0xaa, 131);
    struct {
        std::vector<uint8_t> key, data;
        std::string mac;  // full or truncated (case 5)
    } cases[] = {
        {repeat(0x0b, 20), bytes("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {bytes("Jefe"), bytes("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {repeat(0xaa, 20), repeat(0xdd, 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), repeat(0xcd, 50),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {repeat(0x0c, 20), bytes("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
        {big_key, bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {big_key,
         bytes("This is a test using a larger than block-size key and a larger than block-size data. The key needs "
               "to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases) {
        uint8_t out[32];
        ASSERT_EQ(zv_crypto_HmacSha256(c.key.data(), c.key.size(), c.data.data(), c.data.size(), out), STATUS_SUCCESS);
        // Comparing only want.size() bytes lets the truncated case check the first 16 bytes of the
        // 32-byte result.
        const auto want = hex(c.mac);
        EXPECT_EQ(std::vector<uint8_t>(out, out + want.size()), want) << c.mac;
    }
}

TEST(ZvCryptoHmac, Tag16IsFirstHalfAndTagEqualSeesEveryByte) {
    const auto key = repeat(0x0b, 32);
    const auto data = bytes("Hi There");
    uint8_t full[32], tag[16];
    ASSERT_EQ(zv_crypto_HmacSha256(key.data(), 32, data.data(), data.size(), full), STATUS_SUCCESS);
    ASSERT_EQ(zv_crypto_HmacTag16(key.data(), data.data(), data.size(), tag), STATUS_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(tag, tag + 16), std::vector<uint8_t>(full, full + 16));

    // TagEqual reads only the first 16 bytes of full, which equal the tag.
    EXPECT_TRUE(zv_crypto_TagEqual(tag, full));
    // Flipping one bit at the first, a middle and the last position checks that no byte is skipped
    // in the comparison.
    for (size_t i : {0u, 7u, 15u}) {
        uint8_t other[16];
        std::copy(tag, tag + 16, other);
        other[i] ^= 0x01;
        EXPECT_FALSE(zv_crypto_TagEqual(tag, other)) << "byte " << i;
    }
}

const auto kSp80038aKey = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const auto kSp80038aPlain =
    hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");

TEST(ZvCryptoAes, Sp80038aCtrAes256EncryptsAndDecrypts) {
    const auto iv = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    const auto want =
        hex("601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
            "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6");
    // 64 bytes is four whole blocks, so the counter advances three times within bytes 12..15.
    std::vector<uint8_t> out(64);
    ASSERT_EQ(zv_crypto_AesCtr(kSp80038aKey.data(), iv.data(), kSp80038aPlain.data(), 64, out.data()), STATUS_SUCCESS);
    EXPECT_EQ(out, want);
    // In place, and the same operation decrypts; a short tail uses a prefix of the keystream.
    ASSERT_EQ(zv_crypto_AesCtr(kSp80038aKey.data(), iv.data(), out.data(), 64, out.data()), STATUS_SUCCESS);
    EXPECT_EQ(out, kSp80038aPlain);
    // 21 bytes is one full block plus a 5-byte tail, which must match the first 21 bytes of the
    // full-length output.
    std::vector<uint8_t> part(21);
    ASSERT_EQ(zv_crypto_AesCtr(kSp80038aKey.data(), iv.data(), kSp80038aPlain.data(), 21, part.data()), STATUS_SUCCESS);
    EXPECT_EQ(part, std::vector<uint8_t>(want.begin(), want.begin() + 21));
}

TEST(ZvCryptoAes, Sp80038aEcbAes256ThroughIvDerivation) {
    // The IV is the ECB encryption of the sequence block; with the published
    // ECB vector's key, sequence 0 must equal ECB(zero block).
    uint8_t iv[16];
    const auto zero_key = repeat(0, 32);
    ASSERT_EQ(zv_crypto_DeriveIv(zero_key.data(), 0, iv), STATUS_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(iv, iv + 16), hex("dc95c078a2408989ad48a21492842087"));
    // Checks the reference helper itself before it is trusted as the oracle for the IV cases
    // below.
    EXPECT_EQ(ecb_block(kSp80038aKey, std::vector<uint8_t>(kSp80038aPlain.begin(), kSp80038aPlain.begin() + 16)),
              hex("f3eed1bdb5d2a03c064b5a7e3db181f8"));  // the reference itself matches the published vector

    struct {
        uint32_t seq;
        std::string block;
    } cases[] = {
        {0, "00000000000000000000000000000000"},
        {1, "00000001000000000000000000000000"},
        {0x01020304, "01020304000000000000000000000000"},
        {0xFFFFFFFF, "ffffffff000000000000000000000000"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(zv_crypto_DeriveIv(kSp80038aKey.data(), c.seq, iv), STATUS_SUCCESS);
        EXPECT_EQ(std::vector<uint8_t>(iv, iv + 16), ecb_block(kSp80038aKey, hex(c.block))) << c.seq;
    }
}

// Each case encrypts 32 zero bytes, so the output is the raw keystream of two counter blocks; the
// first must be ECB(iv) and the second ECB of the next counter.
TEST(ZvCryptoAes, CounterIncrementsOnlyBytes12To15AndWraps) {
    struct {
        std::string iv, second_counter;
    } cases[] = {
        {"00112233445566778899aabbffffffff", "00112233445566778899aabb00000000"},  // carry out of byte 12 dropped
        {"00112233445566778899aabb000000ff", "00112233445566778899aabb00000100"},
        {"ffffffffffffffffffffffff00ffffff", "ffffffffffffffffffffffff01000000"},
    };
    const auto zeros = repeat(0, 32);
    for (const auto& c : cases) {
        const auto iv = hex(c.iv);
        std::vector<uint8_t> ks(32);
        // Bytes 0..11 of the IV must be unchanged in the second counter in every case.
        ASSERT_EQ(zv_crypto_AesCtr(kSp80038aKey.data(), iv.data(), zeros.data(), 32, ks.data()), STATUS_SUCCESS);
        EXPECT_EQ(std::vector<uint8_t>(ks.begin(), ks.begin() + 16), ecb_block(kSp80038aKey, iv)) << c.iv;
        EXPECT_EQ(std::vector<uint8_t>(ks.begin() + 16, ks.end()), ecb_block(kSp80038aKey, hex(c.second_counter)))
            << c.iv;
    }
}

TEST(ZvCryptoAes, CounterWrapKnownAnswer) {
    // The SP 800-38A AES-256 key and first two plaintext blocks under a counter
    // block at the end of its 32-bit range: the second block uses ...fb00000000,
    // not the 128-bit successor ...fc00000000. Expected bytes computed outside
    // this code base (command-line AES-256-ECB of both counter blocks, XORed).
    const auto iv = hex("f0f1f2f3f4f5f6f7f8f9fafbffffffff");
    // Two blocks are enough: the first uses the IV as is and the second uses the wrapped counter.
    std::vector<uint8_t> out(32);
    ASSERT_EQ(zv_crypto_AesCtr(kSp80038aKey.data(), iv.data(), kSp80038aPlain.data(), 32, out.data()), STATUS_SUCCESS);
    EXPECT_EQ(out, hex("6f0991c7262fc1cc1465f969a760cd010cd546f6aebc4a6a31e238f1083ed8b5"));
}

TEST(ZvCryptoAes, LongInputMatchesBlockByBlockAcrossPasses) {
    // 1018 bytes in one pass, with the counter wrapping in the middle (block 16);
    // 1600 bytes takes more than one pass. Every block must use its own counter.
    const auto iv = hex("000102030405060708090a0bfffffff0");
    for (size_t len : {size_t{1018}, size_t{1600}}) {
        std::vector<uint8_t> in(len), out(len);
        // A byte pattern that differs between neighbouring positions, so a keystream shifted by
        // one block or one byte would not match.
        for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 7);
        ASSERT_EQ(zv_crypto_AesCtr(kSp80038aKey.data(), iv.data(), in.data(), len, out.data()), STATUS_SUCCESS);
        auto counter = iv;
        // 1018 bytes is 63 full blocks and a 10-byte tail, which checks that a partial final block
        // still uses that block's own counter.
        for (size_t off = 0; off < len; off += 16) {
            const auto ks = ecb_block(kSp80038aKey, counter);
            for (size_t i = off; i < std::min(len, off + 16); ++i)
                ASSERT_EQ(out[i], in[i] ^ ks[i - off]) << len << " " << i;
            // Mirrors the rule under test: a big-endian increment over bytes 15..12 only, stopping
            // at the first byte that does not roll over to zero; a carry out of byte 12 is lost.
            for (int i = 15; i >= 12; --i)
                if (++counter[i] != 0) break;
        }
    }
}

TEST(ZvCryptoAes, ZeroLengthSucceedsAndWritesNothing) {
    uint8_t out[4] = {1, 2, 3, 4};
    // Null key, IV and input are accepted when the length is zero; the output buffer must keep its
    // marker bytes.
    EXPECT_EQ(zv_crypto_AesCtr(nullptr, nullptr, nullptr, 0, out), STATUS_SUCCESS);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[3], 4);
}

// Builds both sides of the fixed RFC 5903 exchange; the holders take ownership so the handles are
// destroyed with the pair.
struct rfc_pair {
    zv_crypto_ecdh_key_holder i, r;
    uint8_t gi[65], gr[65];
    rfc_pair() {
        zv_crypto_ecdh_key *ki = nullptr, *kr = nullptr;
        // EXPECT rather than ASSERT, since ASSERT cannot be used in a constructor; a failure is
        // reported and the test continues.
        EXPECT_EQ(zv_crypto_EcdhFromPrivateForTesting(hex(kRfcI).data(), &ki, gi), STATUS_SUCCESS);
        EXPECT_EQ(zv_crypto_EcdhFromPrivateForTesting(hex(kRfcR).data(), &kr, gr), STATUS_SUCCESS);
        i.reset(ki);
        r.reset(kr);
    }
};

TEST(ZvCryptoEcdh, Rfc5903SharedSecretIsRawBigEndianX) {
    rfc_pair p;
    EXPECT_EQ(std::vector<uint8_t>(p.gi, p.gi + 65), hex(kRfcGi));
    EXPECT_EQ(std::vector<uint8_t>(p.gr, p.gr + 65), hex(kRfcGr));
    uint8_t s1[32], s2[32];
    // Each side combines its own private handle with the other side's public key, and both must
    // produce the same 32-byte X coordinate.
    ASSERT_EQ(zv_crypto_EcdhSecret(p.i.get(), p.gr, 65, s1), STATUS_SUCCESS);
    ASSERT_EQ(zv_crypto_EcdhSecret(p.r.get(), p.gi, 65, s2), STATUS_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(s1, s1 + 32), hex(kRfcGir));
    EXPECT_EQ(std::vector<uint8_t>(s2, s2 + 32), hex(kRfcGir));
}

TEST(ZvCryptoEcdh, GeneratedPairsAgree) {
    zv_crypto_ecdh_key *a = nullptr, *b = nullptr;
    uint8_t pa[65], pb[65], sa[32], sb[32];
    ASSERT_EQ(zv_crypto_EcdhGenerate(&a, pa), STATUS_SUCCESS);
    zv_crypto_ecdh_key_holder ha(a);
    ASSERT_EQ(zv_crypto_EcdhGenerate(&b, pb), STATUS_SUCCESS);
    zv_crypto_ecdh_key_holder hb(b);
    EXPECT_EQ(pa[0], 0x04);
    // Keys from EcdhGenerate must pass the same check that peer keys go through.
    EXPECT_EQ(zv_crypto_EcdhValidatePublic(pa, 65), STATUS_SUCCESS);
    ASSERT_EQ(zv_crypto_EcdhSecret(a, pb, 65, sa), STATUS_SUCCESS);
    ASSERT_EQ(zv_crypto_EcdhSecret(b, pa, 65, sb), STATUS_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(sa, sa + 32), std::vector<uint8_t>(sb, sb + 32));
}

TEST(ZvCryptoEcdh, MalformedPeerKeysAreRefused) {
    rfc_pair p;
    auto off_curve = hex(kRfcGr);
    // Flipping the lowest bit of Y leaves the coordinates in range but, for this vector, off the
    // curve.
    off_curve[64] ^= 0x01;
    auto x_too_big = hex(kRfcGr);  // X = p + 1 is not a field element
    // Sets all 32 X bytes to 0xFF; that value is larger than the P-256 field prime, so X is not a
    // valid coordinate.
    std::fill(x_too_big.begin() + 1, x_too_big.begin() + 33, 0xFF);
    struct {
        const char* name;
        std::vector<uint8_t> key;
    } cases[] = {
        {"compressed 0x02",
         [] {
             auto k = hex(kRfcGr);
             k[0] = 0x02;
             return k;
         }()},
        {"compressed 0x03",
         [] {
             auto k = hex(kRfcGr);
             k[0] = 0x03;
             return k;
         }()},
        {"hybrid 0x06",
         [] {
             auto k = hex(kRfcGr);
             k[0] = 0x06;
             return k;
         }()},
        {"zero prefix",
         [] {
             auto k = hex(kRfcGr);
             k[0] = 0x00;
             return k;
         }()},
        {"off the curve", off_curve},
        {"coordinate out of range", x_too_big},
        {"all zero point",
         [] {
             auto k = repeat(0, 65);
             k[0] = 0x04;
             return k;
         }()},
        {"64 bytes",
         [] {
             auto k = hex(kRfcGr);
             k.pop_back();
             return k;
         }()},
        {"66 bytes",
         [] {
             auto k = hex(kRfcGr);
             k.push_back(0);
             return k;
         }()},
    };
    // Each malformed key must be refused the same way by the validator, the importer and the
    // one-shot secret call.
    for (const auto& c : cases) {
        EXPECT_EQ(zv_crypto_EcdhValidatePublic(c.key.data(), c.key.size()), STATUS_INVALID_PARAMETER) << c.name;
        // Starts from a non-null value so the test can see that a failed import writes null back
        // into the out-parameter.
        zv_crypto_ecdh_peer* peer = reinterpret_cast<zv_crypto_ecdh_peer*>(&p);  // must come back null
        EXPECT_EQ(zv_crypto_EcdhImportPeer(c.key.data(), c.key.size(), &peer), STATUS_INVALID_PARAMETER) << c.name;
        EXPECT_EQ(peer, nullptr) << c.name;
        uint8_t secret[32];
        // Filling the secret with 0xEE shows that a failed call leaves zeros and not stale or
        // partial bytes.
        std::fill(secret, secret + 32, 0xEE);
        EXPECT_EQ(zv_crypto_EcdhSecret(p.i.get(), c.key.data(), c.key.size(), secret), STATUS_INVALID_PARAMETER)
            << c.name;
        EXPECT_EQ(std::vector<uint8_t>(secret, secret + 32), repeat(0, 32)) << c.name;
    }
    EXPECT_EQ(zv_crypto_EcdhValidatePublic(nullptr, 65), STATUS_INVALID_PARAMETER);
    // A null private handle is refused with a parameter error; the null output pointer is accepted
    // in that case.
    EXPECT_EQ(zv_crypto_EcdhSecret(nullptr, p.gr, 65, nullptr), STATUS_INVALID_PARAMETER);
    // Only the first byte is 0xEE and the rest start at zero, so the check below on byte 0 shows
    // the output was cleared on failure.
    uint8_t secret[32] = {0xEE};
    EXPECT_EQ(zv_crypto_EcdhSecretWithPeer(p.i.get(), nullptr, secret), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(secret[0], 0);
}

// Views the struct as its six 32-byte keys back to back, which the static_assert in the header
// guarantees has no padding.
std::vector<uint8_t> key_bytes(const zv_session_keys& k) {
    const auto* p = reinterpret_cast<const uint8_t*>(&k);
    return {p, p + sizeof k};
}

TEST(ZvCryptoKeySchedule, DerivesPublishedPairInLabelOrder) {
    // Reference values computed independently with a command-line HMAC over
    // the hand-assembled 147-byte block (RFC 5903 keys: host = gi, MCU = gr).
    const auto secret = hex(kRfcGir);
    const auto host = hex(kRfcGi), mcu = hex(kRfcGr);
    zv_session_keys k;
    ASSERT_EQ(zv_crypto_DeriveSessionKeys(secret.data(), 32, host.data(), mcu.data(), &k), STATUS_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(k.aes_d2m, k.aes_d2m + 32),
              hex("7f7031be2a52b75e94eda21561a347fd913cdb060eb149ffe964a29bec65e6b5"));
    EXPECT_EQ(std::vector<uint8_t>(k.iv_m2d, k.iv_m2d + 32),
              hex("da90b1b777aef5cd4efb6180a514919eba085ee174b2c11c8368afcc2f624545"));
    // All 15 pairs of keys must differ, which catches a label reused in the schedule or two fields
    // written from the same derivation.
    const uint8_t* all[6] = {k.aes_d2m, k.mac_d2m, k.iv_d2m, k.aes_m2d, k.mac_m2d, k.iv_m2d};
    for (int a = 0; a < 6; ++a)
        for (int b = a + 1; b < 6; ++b)
            EXPECT_NE(std::vector<uint8_t>(all[a], all[a] + 32), std::vector<uint8_t>(all[b], all[b] + 32));
}

TEST(ZvCryptoKeySchedule, SwappedContextChangesAllSixKeys) {
    const auto secret = hex(kRfcGir);
    const auto host = hex(kRfcGi), mcu = hex(kRfcGr);
    zv_session_keys k1, k2;
    ASSERT_EQ(zv_crypto_DeriveSessionKeys(secret.data(), 32, host.data(), mcu.data(), &k1), STATUS_SUCCESS);
    // Swapping which public key counts as the host's must change every one of the six keys,
    // showing that both keys enter the context in a fixed order.
    ASSERT_EQ(zv_crypto_DeriveSessionKeys(secret.data(), 32, mcu.data(), host.data(), &k2), STATUS_SUCCESS);
    const auto b1 = key_bytes(k1), b2 = key_bytes(k2);
    for (size_t i = 0; i < 6; ++i)
        EXPECT_NE(std::vector<uint8_t>(b1.begin() + i * 32, b1.begin() + (i + 1) * 32),
                  std::vector<uint8_t>(b2.begin() + i * 32, b2.begin() + (i + 1) * 32))
            << "key " << i;
}

TEST(ZvCryptoKeySchedule, SecretOfAnotherLengthIsRefusedWithZeroKeys) {
    const auto host = hex(kRfcGi), mcu = hex(kRfcGr);
    // The buffer holds 33 bytes so the 33-byte case reads in bounds; lengths 0, 31 and 33 bracket
    // the only accepted length of 32.
    const auto secret = repeat(0x11, 33);
    for (size_t len : {0u, 31u, 33u}) {
        zv_session_keys k;
        // Pre-filling with 0xEE makes a failure that left any key byte untouched visible.
        std::memset(&k, 0xEE, sizeof k);
        EXPECT_EQ(zv_crypto_DeriveSessionKeys(secret.data(), len, host.data(), mcu.data(), &k),
                  STATUS_INVALID_PARAMETER)
            << len;
        EXPECT_EQ(key_bytes(k), repeat(0, sizeof k)) << len;
    }
}

// The driver and the reader's independent code must agree on every byte of
// every key: the key exchange from both sides, then a record each way.
TEST(ZvCryptoPeer, DriverAndReaderDeriveTheSameSixKeys) {
    zv_crypto_ecdh_key* raw = nullptr;
    uint8_t host_pub[65], secret[32];
    ASSERT_EQ(zv_crypto_EcdhGenerate(&raw, host_pub), STATUS_SUCCESS);
    zv_crypto_ecdh_key_holder host(raw);
    auto reader = vr_ecdh_key::generate();
    ASSERT_TRUE(reader);

    // The reader's public key must pass the driver's own peer check before it is used.
    ASSERT_EQ(zv_crypto_EcdhValidatePublic(reader->public_key(), 65), STATUS_SUCCESS);
    ASSERT_EQ(zv_crypto_EcdhSecret(host.get(), reader->public_key(), 65, secret), STATUS_SUCCESS);
    zv_session_keys hk;
    ASSERT_EQ(zv_crypto_DeriveSessionKeys(secret, 32, host_pub, reader->public_key(), &hk), STATUS_SUCCESS);
    vr_session_keys rk;
    ASSERT_TRUE(reader->session_keys(host_pub, 65, &rk));
    // Only the sizes are checked; memcmp over the whole struct also relies on both sides storing
    // the six keys in the same order.
    static_assert(sizeof hk == sizeof rk);
    EXPECT_EQ(0, std::memcmp(&hk, &rk, sizeof hk));

    // Host to reader: sequence 1, the reader decrypts and verifies.
    const std::string msg = "a classified command crossing a counter block or two";
    // The message is longer than one AES block, so the counter advances inside the record.
    std::vector<uint8_t> ct(msg.size()), back(msg.size());
    uint8_t iv[16], riv[16], tag[16], rtag[16];
    ASSERT_EQ(zv_crypto_DeriveIv(hk.iv_d2m, 1, iv), STATUS_SUCCESS);
    ASSERT_EQ(zv_crypto_AesCtr(hk.aes_d2m, iv, reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), ct.data()),
              STATUS_SUCCESS);
    // The tag is taken over the ciphertext, so the reader can check it before decrypting.
    ASSERT_EQ(zv_crypto_HmacTag16(hk.mac_d2m, ct.data(), ct.size(), tag), STATUS_SUCCESS);
    ASSERT_TRUE(vr_crypto_iv(rk.iv_d2m, 1, riv));
    ASSERT_TRUE(vr_crypto_tag(rk.mac_d2m, ct.data(), ct.size(), rtag));
    EXPECT_TRUE(vr_crypto_tag_equal(tag, rtag));
    ASSERT_TRUE(vr_crypto_ctr(rk.aes_d2m, riv, ct.data(), ct.size(), back.data()));
    EXPECT_EQ(std::string(back.begin(), back.end()), msg);

    // Reader to host with the other direction's keys.
    ASSERT_TRUE(vr_crypto_iv(rk.iv_m2d, 0, riv));
    ASSERT_TRUE(vr_crypto_ctr(rk.aes_m2d, riv, reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), ct.data()));
    ASSERT_TRUE(vr_crypto_tag(rk.mac_m2d, ct.data(), ct.size(), rtag));
    ASSERT_EQ(zv_crypto_HmacTag16(hk.mac_m2d, ct.data(), ct.size(), tag), STATUS_SUCCESS);
    // The driver recomputes the tag under its own copy of the M2D MAC key and compares it in
    // constant time before decrypting.
    EXPECT_TRUE(zv_crypto_TagEqual(tag, rtag));
    ASSERT_EQ(zv_crypto_DeriveIv(hk.iv_m2d, 0, iv), STATUS_SUCCESS);
    ASSERT_EQ(zv_crypto_AesCtr(hk.aes_m2d, iv, ct.data(), ct.size(), back.data()), STATUS_SUCCESS);
    EXPECT_EQ(std::string(back.begin(), back.end()), msg);
}

}  // namespace
