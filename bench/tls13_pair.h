// A TLS 1.3 client and server joined by two memory BIOs, for benchmarks that
// compare a record against the library's own record layer. The server has a
// throw-away self-signed P-256 certificate; the client does not verify it.
// Cipher suite TLS_AES_256_GCM_SHA384 (AES-256, as the transport uses), no
// session tickets, so after the handshake only application records flow.
#pragma once
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>

class tls13_pair {
public:
    tls13_pair() {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        if (!key || !cert) std::abort();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
        X509_set_issuer_name(cert, X509_get_subject_name(cert));
        X509_set_pubkey(cert, key);
        if (X509_sign(cert, key, EVP_sha256()) == 0) std::abort();

        sctx_ = make_ctx(TLS_server_method());
        cctx_ = make_ctx(TLS_client_method());
        if (SSL_CTX_use_certificate(sctx_, cert) != 1 || SSL_CTX_use_PrivateKey(sctx_, key) != 1) std::abort();
        SSL_CTX_set_num_tickets(sctx_, 0);
        X509_free(cert);
        EVP_PKEY_free(key);

        server_ = SSL_new(sctx_);
        client_ = SSL_new(cctx_);
        BIO* c2s = BIO_new(BIO_s_mem());
        BIO* s2c = BIO_new(BIO_s_mem());
        if (!server_ || !client_ || !c2s || !s2c) std::abort();
        wire_ = c2s;
        // Each BIO is shared by both ends: one reference each.
        BIO_up_ref(c2s);
        BIO_up_ref(s2c);
        SSL_set_bio(client_, s2c, c2s);
        SSL_set_bio(server_, c2s, s2c);
        SSL_set_connect_state(client_);
        SSL_set_accept_state(server_);
        for (int i = 0; i < 32 && !(SSL_is_init_finished(client_) && SSL_is_init_finished(server_)); ++i) {
            SSL_do_handshake(client_);
            SSL_do_handshake(server_);
        }
        if (!SSL_is_init_finished(client_) || !SSL_is_init_finished(server_)) std::abort();
    }
    ~tls13_pair() {
        SSL_free(client_);
        SSL_free(server_);
        SSL_CTX_free(cctx_);
        SSL_CTX_free(sctx_);
    }
    tls13_pair(const tls13_pair&) = delete;
    tls13_pair& operator=(const tls13_pair&) = delete;

    // One record of n bytes from client to server (it stays on the wire).
    bool write(const void* data, int n) { return SSL_write(client_, data, n) == n; }
    // The server reads one record of n bytes.
    bool read(void* data, int n) { return SSL_read(server_, data, n) == n; }
    // Drops what the client wrote and nobody read.
    void drop_wire() { BIO_reset(wire_); }

private:
    static SSL_CTX* make_ctx(const SSL_METHOD* method) {
        SSL_CTX* ctx = SSL_CTX_new(method);
        if (!ctx || SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
            SSL_CTX_set_ciphersuites(ctx, "TLS_AES_256_GCM_SHA384") != 1)
            std::abort();
        return ctx;
    }

    SSL_CTX* sctx_ = nullptr;
    SSL_CTX* cctx_ = nullptr;
    SSL* server_ = nullptr;
    SSL* client_ = nullptr;
    BIO* wire_ = nullptr;  // client to server
};
