// Test fixture of the encrypted receive path and the transaction gate: a
// device context wired as bring-up wires it (framework device context, USB
// object, session and session lock, power epoch), an ACTIVE session under
// fixed keys, and a test MCU that seals and opens packets with the virtual
// reader's own cryptography (vr_crypto.h), so the driver's parser is checked
// against an independent implementation.
#pragma once
#include <gtest/gtest.h>

#include <optional>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vr_crypto.h"
#include "vr_frame.h"
#include "vr_reader.h"
#include "zv_device_context.h"
#include "zv_device_testing.h"
#include "zv_log.h"
#include "zv_log_capture_testing.h"
#include "zv_retry.h"
#include "zv_session_ops.h"
#include "zv_transport_shared.h"
#include "zv_usb_obj.h"
#include "zv_xact_gate.h"
#include "zvp_testing.h"
#include "zvp_usb.h"

// The MCU's half of a session under fixed keys: seals MCU-to-host packets
// and opens host-to-MCU ones.
struct zv_test_mcu {
    vr_session_keys keys{};
    uint32_t tx_seq = 1;  // next SeqNum the MCU sends

    zv_test_mcu() {
        uint8_t* k = reinterpret_cast<uint8_t*>(&keys);
        for (size_t i = 0; i < sizeof keys; ++i) k[i] = static_cast<uint8_t>(i * 7 + 3);
    }

    zv_session_keys driver_keys() const {
        zv_session_keys d;
        static_assert(sizeof d == sizeof keys);
        std::memcpy(&d, &keys, sizeof d);
        return d;
    }

    // One packet around an explicit fragment plaintext.
    std::vector<uint8_t> seal_plain(uint32_t seq, const std::vector<uint8_t>& plain) const {
        const size_t p = plain.size();
        std::vector<uint8_t> out(p + 24);
        out[0] = 0x03;
        out[1] = static_cast<uint8_t>((p + 21) >> 8);
        out[2] = static_cast<uint8_t>(p + 21);
        for (int i = 0; i < 4; ++i) out[3 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
        uint8_t iv[VR_IV_LEN];
        EXPECT_TRUE(vr_crypto_iv(keys.iv_m2d, seq, iv));
        EXPECT_TRUE(vr_crypto_ctr(keys.aes_m2d, iv, plain.data(), p, out.data() + 7));
        EXPECT_TRUE(vr_crypto_tag(keys.mac_m2d, out.data(), p + 7, out.data() + 7 + p));
        out[p + 23] = vr_bcc(out.data(), p + 23);
        return out;
    }

    std::vector<uint8_t> seal(uint32_t seq, uint8_t more, uint8_t msg, uint8_t idx, uint8_t total, uint8_t st,
                              const std::vector<uint8_t>& chunk) const {
        std::vector<uint8_t> plain{more, msg, idx, total, st};
        plain.insert(plain.end(), chunk.begin(), chunk.end());
        return seal_plain(seq, plain);
    }

    // A whole answer split into 1013-byte chunks, consuming SeqNums.
    std::vector<std::vector<uint8_t>> answer(uint8_t st, const std::vector<uint8_t>& payload, uint8_t msg = 0) {
        const size_t total = payload.empty() ? 1 : (payload.size() + 1012) / 1013;
        std::vector<std::vector<uint8_t>> out;
        for (size_t i = 0; i < total; ++i) {
            const size_t off = i * 1013, c = std::min<size_t>(1013, payload.size() - off);
            std::vector<uint8_t> chunk(payload.begin() + off, payload.begin() + off + c);
            out.push_back(
                seal(tx_seq++, i + 1 < total, msg, static_cast<uint8_t>(i), static_cast<uint8_t>(total), st, chunk));
        }
        return out;
    }

    // Opens a host-to-MCU packet: the fragment plaintext, or empty when the
    // packet does not verify.
    std::vector<uint8_t> open(const uint8_t* b, size_t n, uint32_t* seq = nullptr) const {
        if (n < 29 || b[0] != 0x03) return {};
        const size_t p = (static_cast<size_t>(b[1]) << 8 | b[2]) - 21;
        if (p + 24 != n) return {};
        uint8_t tag[VR_TAG_LEN];
        if (!vr_crypto_tag(keys.mac_d2m, b, p + 7, tag) || !vr_crypto_tag_equal(tag, b + 7 + p)) return {};
        const uint32_t s = static_cast<uint32_t>(b[3]) << 24 | b[4] << 16 | b[5] << 8 | b[6];
        if (seq) *seq = s;
        uint8_t iv[VR_IV_LEN];
        std::vector<uint8_t> plain(p);
        if (!vr_crypto_iv(keys.iv_d2m, s, iv) || !vr_crypto_ctr(keys.aes_d2m, iv, b + 7, p, plain.data())) return {};
        return plain;
    }
};

class ZvRxFixture : public ::testing::Test {
protected:
    void SetUp() override {
        zv_log_reset_for_testing();
        zv_transport_shared_reset_for_testing();
        zvp_usb_reset_faults();
        zv_retry_reset_for_testing();
        log_.emplace();
        // Ticks start well away from 0, which the bucket reads as "never".
        env_.clock().advance_ms(10000);
        device_ = zvp_wdf_device_create_for_usb(&reader_);
        ASSERT_EQ(zv_wire_device_for_testing(ctx_, device_), STATUS_SUCCESS);
        zv_TransportNoteD0Entry(&ctx_);
        activate();
        reader_.clear_transfers();
        clear_lines();
    }

    void TearDown() override {
        usb().DeInit();
        zvp_wdf_device_set_context(device_, nullptr);
        zvp_wdf_device_delete(device_);
        log_.reset();
        zvp_usb_reset_faults();
    }

    ZV_USB_OBJ& usb() { return *ctx_.m_UsbObj; }
    zv_transport_session_t& session() { return ctx_.m_Session; }

    // A fresh ACTIVE session under the MCU's keys, numbered as key
    // confirmation leaves it: tx SeqNum 1, rx SeqNum 0.
    void activate() {
        const zv_session_keys k = mcu_.driver_keys();
        uint8_t host_pk[ZV_PUBLIC_KEY_SIZE] = {0x04}, mcu_pk[ZV_PUBLIC_KEY_SIZE] = {0x04};
        std::lock_guard<zv_session_lock_t> g(ctx_.m_SessionLock);
        zv_SessionInstall(&ctx_.m_Session, &k, host_pk, mcu_pk);
        zv_SessionSetState(&ctx_.m_Session, ZV_SESSION_ACTIVE);
        ctx_.m_Session.tx_seq = 1;
        mcu_.tx_seq = 1;
    }

    void queue(const std::vector<std::vector<uint8_t>>& packets) {
        for (const auto& p : packets) reader_.queue_in(p);
    }

    // ProtocolReadData on the internal form.
    NTSTATUS read(uint8_t* buf, uint16_t cap, uint16_t* out, bool transaction = false, zv_cmd_result_t* rec = nullptr,
                  bool detail = false) {
        return usb().ProtocolReadDataInternal(buf, cap, out, 2, transaction, rec, detail);
    }

    zv_retry_calls recovery() { return zv_retry_calls_for_testing(&ctx_); }

    size_t count_lines(const std::string& needle, int level = -1) { return log_->count(needle, level); }
    size_t error_lines() { return log_->at_level(5); }
    std::string all_lines() { return log_->all(); }
    void clear_lines() { log_->clear(); }

    zvp_test_environment env_{zvp_test_environment::options::auto_advancing()};
    vr_reader reader_;
    zvp_wdf_device* device_ = nullptr;
    DEVICE_CONTEXT ctx_;
    zv_test_mcu mcu_;

private:
    std::optional<zv_log_capture> log_;
};
