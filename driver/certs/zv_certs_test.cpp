// The generated chain: exact sizes, and each certificate verifies under the
// next one up to the root, with the signature digests the chain promises.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "zv_certs.h"

namespace {

// The test fails if any bytes follow the decoded certificate, so each blob's size must cover
// exactly one certificate. The result is null on undecodable DER.
X509* parse(zv_cert_blob b) {
    const unsigned char* p = b.der;
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(b.size));
    EXPECT_EQ(p, b.der + b.size) << "trailing bytes";
    return x;
}

TEST(ZvCerts, SizesAndChainVerify) {
    EXPECT_EQ(zv_IntermediateCa1().size, 967u);
    EXPECT_EQ(zv_IntermediateCa2().size, 1114u);
    const size_t model_sizes[] = {809, 798, 800};
    for (uint32_t t = 1; t <= 3; ++t) EXPECT_EQ(zv_ModelCertificate(t).size, model_sizes[t - 1]);
    // Any sensor type outside 1..3 must give a null blob.
    for (uint32_t t : {0u, 4u, 255u}) EXPECT_EQ(zv_ModelCertificate(t).der, nullptr);

    X509* root = parse(zv_StandInRootCertificate());
    X509* ca2 = parse(zv_IntermediateCa2());
    X509* ca1 = parse(zv_IntermediateCa1());
    ASSERT_TRUE(root && ca2 && ca1);
    EXPECT_EQ(X509_get_signature_nid(ca2), NID_ecdsa_with_SHA384);
    EXPECT_EQ(X509_get_signature_nid(ca1), NID_ecdsa_with_SHA256);
    for (uint32_t t = 1; t <= 3; ++t) {
        X509* model = parse(zv_ModelCertificate(t));
        ASSERT_NE(model, nullptr);
        // Only the root is trusted, and the two intermediates are offered as untrusted.
        // Verification must therefore build the four-certificate chain from model through CA 1 and
        // CA 2 to the root.
        X509_STORE* store = X509_STORE_new();
        X509_STORE_add_cert(store, root);
        STACK_OF(X509)* untrusted = sk_X509_new_null();
        sk_X509_push(untrusted, ca1);
        sk_X509_push(untrusted, ca2);
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        X509_STORE_CTX_init(ctx, store, model, untrusted);
        // A fixed verification time keeps the result independent of the machine's clock.
        X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(ctx), 1767225600);  // 2026-01-01
        EXPECT_EQ(X509_verify_cert(ctx), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
        EXPECT_EQ(X509_STORE_CTX_get0_chain(ctx) ? sk_X509_num(X509_STORE_CTX_get0_chain(ctx)) : 0, 4);
        X509_STORE_CTX_free(ctx);
        sk_X509_free(untrusted);
        X509_STORE_free(store);
        X509_free(model);
    }
    X509_free(root);
    X509_free(ca2);
    X509_free(ca1);
}

}  // namespace
