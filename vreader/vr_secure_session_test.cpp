// The reader's packet layer on its own: byte layout of a sealed packet, the
// order and outcome of the opening checks, fragment headers, confirmation
// values and the error trailer.
#include "vr_secure_session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vr_frame.h"

namespace {

using bytes = std::vector<uint8_t>;

// The keys are filled with a fixed byte pattern so that runs repeat exactly.
vr_session_keys test_keys() {
    vr_session_keys k;
    uint8_t* p = reinterpret_cast<uint8_t*>(&k);
    for (size_t i = 0; i < sizeof k; ++i) p[i] = static_cast<uint8_t>(i * 7 + 1);
    return k;
}

bytes plain_of(size_t n) {
    bytes b(n);
    // Every byte differs from its neighbours, so a shifted CTR range or tag range would change the
    // output.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i ^ 0x5A);
    return b;
}

TEST(VrSecureSession, SealedPacketLayoutIsByteExact) {
    const vr_session_keys k = test_keys();
    const vr_direction_keys d = vr_keys_m2d(k);
    // The sizes are the smallest plaintext, the confirmation's 17 bytes and the largest plaintext.
    for (size_t n : {size_t{5}, size_t{17}, size_t{1018}}) {
        SCOPED_TRACE(n);
        const bytes plain = plain_of(n);
        bytes p;
        ASSERT_TRUE(vr_seal_packet(d, 0x01020304, plain.data(), n, &p));
        ASSERT_EQ(p.size(), n + 24);
        EXPECT_EQ(p[0], 0x03);
        // Len is n + 21: 26 for n = 5 and 1039 for n = 1018.
        EXPECT_EQ((size_t{p[1]} << 8 | p[2]), n + 21);
        EXPECT_EQ(bytes(p.begin() + 3, p.begin() + 7), (bytes{1, 2, 3, 4}));
        // Ciphertext: CTR under the direction's AES key from IV(seq).
        uint8_t iv[16];
        // The ciphertext is recomputed here from the primitives rather than through
        // vr_open_packet.
        ASSERT_TRUE(vr_crypto_iv(k.iv_m2d, 0x01020304, iv));
        bytes ct(n);
        ASSERT_TRUE(vr_crypto_ctr(k.aes_m2d, iv, plain.data(), n, ct.data()));
        EXPECT_EQ(bytes(p.begin() + 7, p.begin() + 7 + n), ct);
        uint8_t tag[16];
        ASSERT_TRUE(vr_crypto_tag(k.mac_m2d, p.data(), 7 + n, tag));
        EXPECT_EQ(0, std::memcmp(tag, p.data() + 7 + n, 16));
        EXPECT_EQ(p.back(), vr_bcc(p.data(), p.size() - 1));
        uint32_t seq = 0;
        bytes back;
        // A round trip through open must return both the sequence number and the original
        // plaintext.
        ASSERT_EQ(vr_open_packet(d, p.data(), p.size(), &seq, &back), vr_packet_result::ok);
        EXPECT_EQ(seq, 0x01020304u);
        EXPECT_EQ(back, plain);
    }
    bytes p;
    // 4 and 1019 lie just outside 5..1018, and p must come back empty because sealing clears it
    // before refusing.
    EXPECT_FALSE(vr_seal_packet(d, 1, plain_of(4).data(), 4, &p));
    EXPECT_FALSE(vr_seal_packet(d, 1, plain_of(1019).data(), 1019, &p));
    EXPECT_TRUE(p.empty());
}

TEST(VrSecureSession, OpeningRejectsInAFixedOrder) {
    const vr_session_keys k = test_keys();
    const vr_direction_keys d2m = vr_keys_d2m(k);
    bytes good;
    ASSERT_TRUE(vr_seal_packet(d2m, 7, plain_of(20).data(), 20, &good));
    // Each mutation works on its own copy of the good packet, so the cases do not affect one
    // another.
    auto with = [&](auto change) {
        bytes b = good;
        change(b);
        return b;
    };
    struct open_case {
        const char* name;
        bytes packet;
        vr_packet_result result;
        bool other_keys = false;
    };
    // The cases follow the order of the checks, and each mutation keeps every earlier check
    // passing, so only the intended check can fail.
    const open_case cases[] = {
        {"two bytes", bytes{0x03, 0x00}, vr_packet_result::too_short},
        {"plaintext head", with([](bytes& b) { b[0] = 0x02; }), vr_packet_result::bad_head},
        {"Len 25", with([](bytes& b) { b[1] = 0, b[2] = 25; }), vr_packet_result::bad_length},
        {"Len 1040", with([](bytes& b) { b[1] = 0x04, b[2] = 0x10; }), vr_packet_result::bad_length},
        {"one byte short", with([](bytes& b) { b.resize(b.size() - 1); }), vr_packet_result::size_mismatch},
        {"BCC", with([](bytes& b) { b[b.size() - 1] ^= 1; }), vr_packet_result::bad_bcc},
        {"tag with valid BCC", with([](bytes& b) {
             // size - 2 is the last tag byte, and resealing the BCC lets the packet reach the tag
             // check.
             b[b.size() - 2] ^= 1;
             vr_reseal_bcc(&b);
         }),
         vr_packet_result::bad_tag},
        {"ciphertext with valid BCC", with([](bytes& b) {
             // Byte 8 is the second ciphertext byte; because the tag covers the ciphertext, the
             // change shows up as bad_tag rather than as altered plaintext.
             b[8] ^= 1;
             vr_reseal_bcc(&b);
         }),
         vr_packet_result::bad_tag},
        {"the other direction's keys", good, vr_packet_result::bad_tag, true},
        {"good", good, vr_packet_result::ok},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t seq = 0;
        // plain starts non-empty so the test can show that a failed open clears it.
        bytes plain{9};
        const vr_direction_keys keys = c.other_keys ? vr_keys_m2d(k) : d2m;
        EXPECT_EQ(vr_open_packet(keys, c.packet.data(), c.packet.size(), &seq, &plain), c.result)
            << vr_packet_result_name(c.result);
        if (c.result != vr_packet_result::ok) {
            EXPECT_TRUE(plain.empty());
        }
    }
    // A forged tag made valid again by resealing opens.
    bytes forged = with([](bytes& b) { b[10] ^= 0x40; });
    ASSERT_TRUE(vr_reseal_tag(d2m, &forged));
    uint32_t seq = 0;
    bytes plain;
    EXPECT_EQ(vr_open_packet(d2m, forged.data(), forged.size(), &seq, &plain), vr_packet_result::ok);
}

TEST(VrSecureSession, FragmentHeaderRules) {
    struct hdr_case {
        uint8_t more, idx, total;
        bool valid;
    };
    // The invalid rows cover a zero total, a last fragment with more set, a non-last fragment
    // without it, idx equal to total, more above 1, and a single fragment with more set.
    const hdr_case cases[] = {
        {0, 0, 1, true},     {1, 0, 2, true},  {0, 1, 2, true},  {1, 253, 255, true},
        {0, 254, 255, true}, {0, 0, 0, false}, {1, 1, 2, false}, {0, 0, 2, false},
        {0, 2, 2, false},    {2, 0, 2, false}, {1, 0, 1, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vr_fraghdr_valid(c.more, c.idx, c.total), c.valid)
            << int(c.more) << "/" << int(c.idx) << "/" << int(c.total);
        // The same header is placed in a 7-byte plaintext, so the parser must agree with the
        // validator in every case.
        const bytes plain{c.more, 9, c.idx, c.total, 0x41, 1, 2};
        vr_fragment f;
        EXPECT_EQ(vr_parse_fragment(plain.data(), plain.size(), &f), c.valid);
    }
    vr_fragment f;
    // A valid header but no code byte still fails, because five bytes are the minimum.
    const bytes four{0, 0, 0, 1};
    EXPECT_FALSE(vr_parse_fragment(four.data(), four.size(), &f));
    // Aggregate order is more, msg, idx, total, code, chunk.
    vr_fragment built{1, 7, 0, 2, 0x41, {0xAA, 0xBB}};
    const bytes b = vr_fragment_bytes(built);
    EXPECT_EQ(b, (bytes{1, 7, 0, 2, 0x41, 0xAA, 0xBB}));
    ASSERT_TRUE(vr_parse_fragment(b.data(), b.size(), &f));
    EXPECT_EQ(f.msg, 7);
    EXPECT_EQ(f.code, 0x41);
    EXPECT_EQ(f.chunk, (bytes{0xAA, 0xBB}));
}

TEST(VrSecureSession, ConfirmationValuesBindLabelAndBothKeysInOrder) {
    uint8_t mac[32], host[65], reader[65];
    for (int i = 0; i < 32; ++i) mac[i] = static_cast<uint8_t>(i);
    for (int i = 0; i < 65; ++i) host[i] = static_cast<uint8_t>(0x10 + i), reader[i] = static_cast<uint8_t>(0x80 + i);
    // Independent form: the tag of label || host || reader.
    bytes msg = {'k', 'c', '_', 'm', 'c', 'u'};
    msg.insert(msg.end(), host, host + 65);
    msg.insert(msg.end(), reader, reader + 65);
    // The label's 6 bytes plus two 65-byte keys give 136.
    ASSERT_EQ(msg.size(), 136u);
    uint8_t expect[16], kc[16], swapped[16], driver[16];
    ASSERT_TRUE(vr_crypto_tag(mac, msg.data(), msg.size(), expect));
    ASSERT_TRUE(vr_kc_value(mac, "kc_mcu", host, reader, kc));
    EXPECT_EQ(0, std::memcmp(expect, kc, 16));
    // Swapping the key order or changing the label must each give a different value.
    ASSERT_TRUE(vr_kc_value(mac, "kc_mcu", reader, host, swapped));
    ASSERT_TRUE(vr_kc_value(mac, "kc_driver", host, reader, driver));
    EXPECT_NE(0, std::memcmp(kc, swapped, 16));
    EXPECT_NE(0, std::memcmp(kc, driver, 16));
}

TEST(VrSecureSession, ErrorTrailerLayout) {
    EXPECT_EQ(vr_error_trailer(0x01, 0x41, 0x02, 0x0A, 0x1234, 0x80),
              (bytes{0xE1, 0x01, 0x41, 0x02, 0x0A, 0x12, 0x34, 0x80, 0x09}));
}

}  // namespace
