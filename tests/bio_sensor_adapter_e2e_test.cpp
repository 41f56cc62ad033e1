// The unit host on an adapter library that brings its own sensor adapter:
// the framework attaches it, opens the secure connection (connect, then
// reconnect), and runs every capture through it (status, start, a wait on
// its overlapped event, finish, push to the engine), with cancels from
// another thread. The certificate chain that reached the adapter verifies up
// to the stand-in root: the bytes crossed the driver intact.
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "bio_stack_fixture.h"
#include "zv_certs.h"
#include "zvp_sync.h"
#include "zvp_winbio_sensor.h"

namespace {

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

X509* parse(const uint8_t* der, size_t size) {
    const unsigned char* p = der;
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(size));
    EXPECT_EQ(p, der + size);
    return x;
}

class BioSensorAdapter : public BioStack {
protected:
    BioSensorAdapter() { adapter_path_ = ZV_SENSOR_ADAPTER_LIBRARY_PATH; }
};

TEST_F(BioSensorAdapter, TheChainThatReachedTheAdapterVerifies) {
    const zvp_bio_secure_connection& sc = zvp_bio_unit_connection(unit_);
    ASSERT_EQ(sc.connect.size(), 3264u);  // sensor type 1
    const uint32_t model = le32(sc.connect, 8), ca1 = le32(sc.connect, 12), ca2 = le32(sc.connect, 16);
    ASSERT_EQ(model, 809u);
    ASSERT_EQ(20 + model + 354 + ca1 + ca2, sc.connect.size());
    // The reader's answer puts its 32-byte random before the model certificate.
    const uint8_t* answer = sc.connect.data() + 20;
    X509* model_cert = parse(answer + 32, model);
    X509* ca1_cert = parse(answer + model + 354, ca1);
    X509* ca2_cert = parse(answer + model + 354 + ca1, ca2);
    const zv_cert_blob root_blob = zv_StandInRootCertificate();
    X509* root = parse(root_blob.der, root_blob.size);
    ASSERT_TRUE(model_cert && ca1_cert && ca2_cert && root);

    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, root);
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    sk_X509_push(untrusted, ca1_cert);
    sk_X509_push(untrusted, ca2_cert);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, model_cert, untrusted);
    X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(ctx), 1767225600);  // 2026-01-01
    EXPECT_EQ(X509_verify_cert(ctx), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
    X509_STORE_CTX_free(ctx);
    sk_X509_free(untrusted);
    X509_STORE_free(store);
    for (X509* x : {model_cert, ca1_cert, ca2_cert, root}) X509_free(x);

    // The reconnect after it: the header alone with the reader's 32 bytes.
    ASSERT_EQ(sc.reconnect.size(), 52u);
    EXPECT_EQ(sc.reconnect[6], 1);
    EXPECT_EQ(r_->mcu.connect().state().connects, 1u);
    EXPECT_EQ(r_->mcu.connect().state().reconnects, 1u);
    EXPECT_TRUE(r_->reader.wire_violations().empty()) << r_->reader.wire_report();
}

// Enrollment (with a too-short touch), identify and verify, every touch
// through the library's sensor adapter.
TEST_F(BioSensorAdapter, EnrollIdentifyAndVerifyThroughTheLibrarySensor) {
    const enroll_run run =
        enroll(bio_account(1), 1, "ann-thumb", {vr_quality::good, vr_quality::too_short, vr_quality::good});
    EXPECT_EQ(run.committed, S_OK);
    const std::vector<HRESULT> expected = {WINBIO_I_MORE_DATA, WINBIO_E_BAD_CAPTURE, WINBIO_I_MORE_DATA, S_OK};
    EXPECT_EQ(run.results, expected);
    EXPECT_EQ(run.touches[1].reject_detail, 9u) << "too short";
    WINBIO_IDENTITY who{};
    WINBIO_BIOMETRIC_SUBTYPE sf = 0;
    EXPECT_EQ(identify("ann-thumb", &who, &sf), S_OK);
    EXPECT_TRUE(same_identity(who, bio_account(1)));
    EXPECT_EQ(sf, 1);
    bool match = false;
    EXPECT_EQ(verify(bio_account(1), 1, "ann-thumb", &match), S_OK);
    EXPECT_TRUE(match);
    EXPECT_EQ(verify(bio_account(1), 2, "ann-thumb", &match), WINBIO_E_NO_MATCH);
    EXPECT_FALSE(match);
    EXPECT_NE(identify("stranger"), S_OK);
}

// The framework cancels from its own thread while the pipeline waits on the
// capture's event: the capture ends as cancelled and the next one works.
TEST_F(BioSensorAdapter, CancelFromAnotherThreadEndsTheWaitingCapture) {
    ASSERT_EQ(enroll(bio_account(2), 2, "bo-index").committed, S_OK);
    // A platform thread, joined on the platform clock: the driver's cancel
    // waits for its capture thread on that clock, which moves only while
    // this thread waits on it too.
    instead_of_next_touch_ = [this] {
        zvp_thread* framework = zvp_thread_start([this] { EXPECT_EQ(zvp_bio_cancel(unit_), S_OK); });
        ASSERT_NE(framework, nullptr);
        zvp_thread_close(framework);
    };
    zvp_bio_touch t;
    WINBIO_IDENTITY who{};
    WINBIO_BIOMETRIC_SUBTYPE sf = 0;
    EXPECT_EQ(zvp_bio_identify(unit_, &who, &sf, &t), WINBIO_E_CANCELED);
    EXPECT_EQ(identify("bo-index", &who, &sf), S_OK);
    EXPECT_TRUE(same_identity(who, bio_account(2)));
}

// A cancel racing a capture that completes: either outcome is whole, and the
// unit goes on working.
TEST_F(BioSensorAdapter, CancelRacingACompletingCapture) {
    ASSERT_EQ(enroll(bio_account(3), 3, "cy-ring").committed, S_OK);
    for (int round = 0; round < 4; ++round) {
        zvp_thread* framework = nullptr;
        instead_of_next_touch_ = [&] {
            r_->touch.lift();
            r_->touch.place_at_next_poll("cy-ring", vr_quality::good);
            framework = zvp_thread_start([this] { zvp_bio_cancel(unit_); });
        };
        zvp_bio_touch t;
        WINBIO_IDENTITY who{};
        WINBIO_BIOMETRIC_SUBTYPE sf = 0;
        const HRESULT hr = zvp_bio_identify(unit_, &who, &sf, &t);
        ASSERT_NE(framework, nullptr);
        zvp_thread_close(framework);
        EXPECT_TRUE(hr == S_OK || hr == WINBIO_E_CANCELED) << std::hex << hr;
    }
    WINBIO_IDENTITY who{};
    EXPECT_EQ(identify("cy-ring", &who), S_OK);
    EXPECT_TRUE(same_identity(who, bio_account(3)));
}

}  // namespace
