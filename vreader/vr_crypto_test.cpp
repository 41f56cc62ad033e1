/*
 * Checks the reader-side cryptography against fixed expected values. The published key pair is
 * rebuilt from its private scalar and must reproduce its public point and shared secret, while
 * malformed host keys and a zero scalar are refused. The key schedule is checked on the first and
 * last of the six keys, and the HMAC, AES-256-CTR, counter wrap and IV paths against known
 * answers.
 */
#include "vr_crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Reads two hex digits at a time; a trailing odd digit is dropped and a non-hex pair makes
// std::stoul throw.
std::vector<uint8_t> hex(const std::string& h) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return out;
}
std::vector<uint8_t> span(const uint8_t* p, size_t n) { return {p, p + n}; }

// RFC 5903, section 8.1.
const auto kI = hex("C88F01F510D9AC3F70A292DAA2316DE544E9AAB8AFE84049C62A9C57862D1433");
const auto kGi =
    hex("04DAD0B65394221CF9B051E1FECA5787D098DFE637FC90B9EF945D0C3772581180"
        "5271A0461CDB8252D61F1C456FA3E59AB1F45B33ACCF5F58389E0577B8990BB3");
const auto kR = hex("C6EF9C5D78AE012A011164ACB397CE2088685D8F06BF9BE0B283AB46476BEE53");
const auto kGr =
    hex("04D12DFB5289C8D4F81208B70270398C342296970A0BCCB74C736FC7554494BF63"
        "56FBF3CA366CC23E8157854C13C58D6AAC23F046ADA30F8353E74F33039872AB");
const auto kGir = hex("D6840F6B42F6EDAFD13116E0E12565202FEF8E9ECE7DCE03812464D04B9442DE");

TEST(VrCrypto, Rfc5903AgreementFromTheReadersSide) {
    // Building from kR must give kGr as the public point, and agreeing with kGi must give kGir.
    auto reader = vr_ecdh_key::from_scalar(kR.data());
    ASSERT_TRUE(reader);
    EXPECT_EQ(span(reader->public_key(), 65), kGr);
    uint8_t secret[32];
    ASSERT_TRUE(reader->agree(kGi.data(), kGi.size(), secret));
    EXPECT_EQ(span(secret, 32), kGir);

    auto bad = kGi;
    // A 0x02 prefix fails the uncompressed-point check before any curve arithmetic.
    bad[0] = 0x02;
    EXPECT_FALSE(reader->agree(bad.data(), bad.size(), secret));
    bad = kGi;
    bad[40] ^= 0x80;  // off the curve
    EXPECT_FALSE(reader->agree(bad.data(), bad.size(), secret));
    // agree zeroes secret on entry, so after these failures nothing of the earlier secret remains.
    EXPECT_EQ(span(secret, 32), std::vector<uint8_t>(32, 0));
    // Exactly 65 bytes are required; 64 is refused even though the bytes themselves are valid.
    EXPECT_FALSE(reader->agree(kGi.data(), 64, secret));
    EXPECT_FALSE(vr_ecdh_key::from_scalar(std::vector<uint8_t>(32, 0).data()));  // zero is no private key
}

TEST(VrCrypto, KeyScheduleMatchesReferenceForThePublishedPair) {
    auto reader = vr_ecdh_key::from_scalar(kR.data());
    ASSERT_TRUE(reader);
    vr_session_keys k;
    // aes_d2m is the first slot and iv_m2d the last, so these two catch a wrong label order or
    // offset at either end.
    ASSERT_TRUE(reader->session_keys(kGi.data(), kGi.size(), &k));
    // Computed with a command-line HMAC over the hand-built 147-byte block.
    EXPECT_EQ(span(k.aes_d2m, 32), hex("7f7031be2a52b75e94eda21561a347fd913cdb060eb149ffe964a29bec65e6b5"));
    EXPECT_EQ(span(k.iv_m2d, 32), hex("da90b1b777aef5cd4efb6180a514919eba085ee174b2c11c8368afcc2f624545"));
}

TEST(VrCrypto, HmacAndCtrKnownAnswers) {
    uint8_t mac[32];
    const std::string data = "what do ya want for nothing?";
    ASSERT_TRUE(vr_crypto_hmac(reinterpret_cast<const uint8_t*>("Jefe"), 4,
                               reinterpret_cast<const uint8_t*>(data.data()), data.size(), mac));
    EXPECT_EQ(span(mac, 32), hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));

    // NIST SP 800-38A F.5.5, CTR-AES256.Encrypt.
    const auto key = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const auto iv = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    const auto plain =
        hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
            "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    std::vector<uint8_t> out(64);
    // 64 bytes are four full blocks, so the counter steps three times within one call.
    ASSERT_TRUE(vr_crypto_ctr(key.data(), iv.data(), plain.data(), 64, out.data()));
    EXPECT_EQ(out, hex("601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
                       "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"));

    // Counter wrap stays within bytes 12..15: the second block of an IV ending
    // in FF FF FF FF equals the first block of the IV with those bytes zero.
    auto wrap_iv = hex("00112233445566778899aabbffffffff");
    auto zero_iv = hex("00112233445566778899aabb00000000");
    // Encrypting zeros makes each output equal to the keystream itself.
    std::vector<uint8_t> zeros(32, 0), a(32), b(16);
    // With the wrap IV, the second block runs on counter bytes 00 00 00 00, the same counter as
    // the first block of zero_iv.
    ASSERT_TRUE(vr_crypto_ctr(key.data(), wrap_iv.data(), zeros.data(), 32, a.data()));
    ASSERT_TRUE(vr_crypto_ctr(key.data(), zero_iv.data(), zeros.data(), 16, b.data()));
    EXPECT_EQ(std::vector<uint8_t>(a.begin() + 16, a.end()), b);

    // IV of sequence 0 under the zero key is AES-256(0, 0).
    uint8_t iv0[16];
    ASSERT_TRUE(vr_crypto_iv(zeros.data(), 0, iv0));
    EXPECT_EQ(span(iv0, 16), hex("dc95c078a2408989ad48a21492842087"));
}

}  // namespace
