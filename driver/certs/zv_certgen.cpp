// zv_certgen: writes the C++ sources of the stand-in certificate chain.
//
// Usage: zv_certgen CA_OUTPUT.cpp MODEL_OUTPUT.cpp. The first holds the two
// intermediate certificates the driver carries, the second the model
// certificates and the root. Each file is written beside its final name and
// renamed into place, so an interrupted run never leaves a partial source.
//
// Deterministic: every key is derived from a fixed label (these are stand-ins
// for tests, not secrets), validity and serials are fixed, and signatures use
// a nonce derived from the key and the digest, so every build embeds the same
// bytes. Each certificate reaches its exact DER size through the length of a
// comment extension; the generator fails rather than emit another size.
//
// The deterministic nonce needs the low-level EC calls that OpenSSL 3.0 marks
// deprecated; this program is a build tool and never ships.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "zv_hex_array.h"

namespace {

struct key_profile {
    const char* label;
    int curve;
};

EVP_PKEY* derive_key(const key_profile& profile) {
    EC_KEY* ec = EC_KEY_new_by_curve_name(profile.curve);
    const EC_GROUP* group = EC_KEY_get0_group(ec);
    uint8_t seed[64];
    unsigned int n = 0;
    const std::string text = std::string("zerinfp stand-in certificate key: ") + profile.label;
    EVP_Digest(text.data(), text.size(), seed, &n, EVP_sha512(), nullptr);
    BIGNUM* d = BN_bin2bn(seed, static_cast<int>(n), nullptr);
    BN_CTX* bn = BN_CTX_new();
    BN_mod(d, d, EC_GROUP_get0_order(group), bn);
    EC_POINT* pub = EC_POINT_new(group);
    EC_POINT_mul(group, pub, d, nullptr, nullptr, bn);
    EC_KEY_set_private_key(ec, d);
    EC_KEY_set_public_key(ec, pub);
    EC_KEY_set_asn1_flag(ec, OPENSSL_EC_NAMED_CURVE);
    EC_POINT_free(pub);
    BN_clear_free(d);
    BN_CTX_free(bn);
    EVP_PKEY* key = EVP_PKEY_new();
    EVP_PKEY_assign_EC_KEY(key, ec);
    return key;
}

// ECDSA with a nonce from HMAC(private key, digest): the same signature for
// the same key and message in every run.
bool sign_deterministic(X509* x, EVP_PKEY* key, const EVP_MD* md) {
    if (X509_sign(x, key, md) <= 0) return false;  // sets the algorithm fields
    unsigned char* tbs = nullptr;
    const int tbs_len = i2d_re_X509_tbs(x, &tbs);
    if (tbs_len <= 0) return false;
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    EVP_Digest(tbs, static_cast<size_t>(tbs_len), digest, &dlen, md, nullptr);
    OPENSSL_free(tbs);

    const EC_KEY* ec = EVP_PKEY_get0_EC_KEY(key);
    const EC_GROUP* group = EC_KEY_get0_group(ec);
    const BIGNUM* order = EC_GROUP_get0_order(group);
    uint8_t priv[72];
    const int priv_len = BN_bn2binpad(EC_KEY_get0_private_key(ec), priv, BN_num_bytes(order));
    uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    HMAC(EVP_sha512(), priv, priv_len, digest, dlen, mac, &mac_len);
    OPENSSL_cleanse(priv, sizeof priv);

    BN_CTX* bn = BN_CTX_new();
    BIGNUM* k = BN_bin2bn(mac, static_cast<int>(mac_len), nullptr);
    BN_mod(k, k, order, bn);
    EC_POINT* kg = EC_POINT_new(group);
    EC_POINT_mul(group, kg, k, nullptr, nullptr, bn);
    BIGNUM* r = BN_new();
    EC_POINT_get_affine_coordinates(group, kg, r, nullptr, bn);
    BN_mod(r, r, order, bn);
    BIGNUM* kinv = BN_mod_inverse(nullptr, k, order, bn);
    ECDSA_SIG* sig = ECDSA_do_sign_ex(digest, static_cast<int>(dlen), kinv, r, const_cast<EC_KEY*>(ec));
    BN_clear_free(k);
    BN_clear_free(kinv);
    BN_free(r);
    EC_POINT_free(kg);
    BN_CTX_free(bn);
    if (!sig) return false;
    unsigned char* der = nullptr;
    const int der_len = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    if (der_len <= 0) return false;
    const ASN1_BIT_STRING* bits = nullptr;
    X509_get0_signature(&bits, nullptr, x);
    const int ok = ASN1_BIT_STRING_set(const_cast<ASN1_BIT_STRING*>(bits), der, der_len);
    OPENSSL_free(der);
    return ok == 1;
}

struct cert_profile {
    const char* common_name;
    const char* organisation;
    long serial;
    bool ca;
    int path_len;  // -1: none
    const EVP_MD* md;
    size_t der_size;
};

bool add_ext(X509* x, X509V3_CTX* ctx, int nid, const char* value) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
    if (!e) return false;
    const int ok = X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
    return ok == 1;
}

X509* build(const cert_profile& profile, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, size_t comment_len,
            char filler = '.') {
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), profile.serial);
    ASN1_TIME_set_string(X509_getm_notBefore(x), "20240101000000Z");
    ASN1_TIME_set_string(X509_getm_notAfter(x), "20491231235959Z");
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("ZZ"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(profile.organisation),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(profile.common_name),
                               -1, -1, 0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(x, key);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
    std::string constraints = profile.ca ? "critical,CA:TRUE" : "critical,CA:FALSE";
    if (profile.ca && profile.path_len >= 0) constraints += ",pathlen:" + std::to_string(profile.path_len);
    bool ok =
        add_ext(x, &ctx, NID_basic_constraints, constraints.c_str()) &&
        add_ext(x, &ctx, NID_key_usage, profile.ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature") &&
        add_ext(x, &ctx, NID_subject_key_identifier, "hash") &&
        add_ext(x, &ctx, NID_authority_key_identifier, "keyid:always");
    // The filler that sets the size: a comment saying what this is.
    std::string comment = "Stand-in certificate for tests of the zerinfp secure connection; not provisioned.";
    comment.resize(comment_len, filler);
    ok = ok && add_ext(x, &ctx, NID_netscape_comment, comment.c_str());
    if (!ok || !sign_deterministic(x, issuer_key, profile.md)) {
        X509_free(x);
        return nullptr;
    }
    return x;
}

std::vector<uint8_t> der_of(X509* x) {
    unsigned char* der = nullptr;
    const int n = i2d_X509(x, &der);
    std::vector<uint8_t> v(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    return v;
}

// The certificate at exactly profile.der_size bytes, or nullptr.
X509* build_exact(const cert_profile& profile, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
    // The signature's length varies by a byte or two with the signed bytes,
    // so a size can be skipped at one length: the filler character changes
    // the signed bytes without changing their length.
    for (size_t len = 1; len < 2000; ++len) {
        size_t size = 0;
        for (char filler : {'.', '-', '_', '~', '='}) {
            X509* x = build(profile, key, issuer, issuer_key, len, filler);
            if (!x) return nullptr;
            size = der_of(x).size();
            if (size == profile.der_size) return x;
            X509_free(x);
        }
        if (size > profile.der_size + 8) break;
    }
    std::fprintf(stderr, "zv_certgen: no comment length gives %s %zu bytes\n", profile.common_name, profile.der_size);
    return nullptr;
}

struct named_blob {
    const char* name;
    std::vector<uint8_t> bytes;
};

bool write_source(const std::string& path, const std::vector<named_blob>& blobs, const char* functions) {
    const std::string partial = path + ".partial";
    FILE* f = std::fopen(partial.c_str(), "w");
    if (!f) return false;
    std::fputs("// Generated by zv_certgen: stand-in certificates. Do not edit.\n#include \"zv_certs.h\"\n\n", f);
    std::fputs("namespace {\n\n", f);
    for (const auto& b : blobs) {
        zv_write_hex_array(f, b.name, b.bytes);
        std::fprintf(f, "constexpr size_t %sSize = %zu;\n\n", b.name, b.bytes.size());
    }
    std::fputs("}  // namespace\n\n", f);
    std::fputs(functions, f);
    const bool ok = std::ferror(f) == 0;
    if (std::fclose(f) != 0 || !ok || std::rename(partial.c_str(), path.c_str()) != 0) {
        std::remove(partial.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: zv_certgen CA_OUTPUT.cpp MODEL_OUTPUT.cpp\n");
        return 2;
    }
    EVP_PKEY* root_key = derive_key({"root", NID_secp384r1});
    EVP_PKEY* ca2_key = derive_key({"intermediate CA 2", NID_X9_62_prime256v1});
    EVP_PKEY* ca1_key = derive_key({"intermediate CA 1", NID_X9_62_prime256v1});
    const cert_profile root_profile{
        "Stand-in Device Root (test only)", "Stand-in Platform", 1, true, -1, EVP_sha384(), 0};
    const cert_profile ca2_profile{
        "Stand-in Secure Devices Policy CA (test only)", "Stand-in Platform", 2, true, 1, EVP_sha384(), 1114};
    const cert_profile ca1_profile{
        "Zerinova Stand-in Device CA (test only)", "Zerinova Electronics Co.,Ltd", 3, true, 0, EVP_sha256(), 967};
    X509* root = build(root_profile, root_key, nullptr, root_key, 1);
    X509* ca2 = root ? build_exact(ca2_profile, ca2_key, root, root_key) : nullptr;
    X509* ca1 = ca2 ? build_exact(ca1_profile, ca1_key, ca2, ca2_key) : nullptr;
    if (!ca1) return 1;

    std::vector<named_blob> models;
    const size_t model_sizes[3] = {809, 798, 800};
    const char* model_names[3] = {"Zerinova Stand-in Sensor Model 1", "Zerinova Stand-in Sensor Model 2",
                                  "Zerinova Stand-in Sensor Model 3"};
    const char* blob_names[3] = {"kModel1", "kModel2", "kModel3"};
    for (int i = 0; i < 3; ++i) {
        const std::string label = std::string("model ") + std::to_string(i + 1);
        EVP_PKEY* key = derive_key({label.c_str(), NID_X9_62_prime256v1});
        const cert_profile profile{model_names[i], "Zerinova Electronics Co.,Ltd", 10 + i, false, -1, EVP_sha256(),
                                   model_sizes[i]};
        X509* m = build_exact(profile, key, ca1, ca1_key);
        EVP_PKEY_free(key);
        if (!m) return 1;
        models.push_back({blob_names[i], der_of(m)});
        X509_free(m);
    }
    models.push_back({"kRoot", der_of(root)});

    const std::vector<named_blob> cas = {{"kCa1", der_of(ca1)}, {"kCa2", der_of(ca2)}};
    static const char kCaFunctions[] =
        "static_assert(kCa1Size == ZV_CA1_CERT_SIZE && kCa2Size == ZV_CA2_CERT_SIZE);\n\n"
        "zv_cert_blob zv_IntermediateCa1() { return {reinterpret_cast<const uint8_t*>(kCa1), kCa1Size}; }\n"
        "zv_cert_blob zv_IntermediateCa2() { return {reinterpret_cast<const uint8_t*>(kCa2), kCa2Size}; }\n";
    static const char kModelFunctions[] =
        "zv_cert_blob zv_ModelCertificate(uint32_t sensor_type) {\n"
        "    switch (sensor_type) {\n"
        "    case 1: return {reinterpret_cast<const uint8_t*>(kModel1), kModel1Size};\n"
        "    case 2: return {reinterpret_cast<const uint8_t*>(kModel2), kModel2Size};\n"
        "    case 3: return {reinterpret_cast<const uint8_t*>(kModel3), kModel3Size};\n"
        "    default: return {nullptr, 0};\n"
        "    }\n"
        "}\n\n"
        "zv_cert_blob zv_StandInRootCertificate() { return {reinterpret_cast<const uint8_t*>(kRoot), kRootSize}; }\n";
    const bool ok = write_source(argv[1], cas, kCaFunctions) && write_source(argv[2], models, kModelFunctions);
    X509_free(root);
    X509_free(ca2);
    X509_free(ca1);
    EVP_PKEY_free(root_key);
    EVP_PKEY_free(ca2_key);
    EVP_PKEY_free(ca1_key);
    if (!ok) {
        std::perror("zv_certgen");
        return 1;
    }
    return 0;
}
