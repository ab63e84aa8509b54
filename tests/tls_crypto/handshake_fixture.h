// Real TLS 1.3 handshakes of the MQTT connection's set-up against OpenSSL's libssl as the server,
// over an in-memory BIO pair: the test chain, a connection record without a socket, the server (it
// asks for a client certificate of the test authority) and the loop that moves the records.
#pragma once

#include <gtest/gtest.h>
#include <test_temp_root.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "mbedtls/ssl.h"
#include "mg_net_i.h"
#include "mg_tls.h"

namespace handshake_fixture {

// make_test_certs.sh's folder, made once per process.
inline const std::string& cert_dir() {
    static const std::string dir = [] {
        std::string path = test_temp_root() + "/certs";
        std::string command = std::string("sh '") + VANTREL_TEST_CERTS_SCRIPT + "' '" + path + "'";
        if (std::system(command.c_str()) != 0) ADD_FAILURE() << command << " failed";
        return path;
    }();
    return dir;
}

inline std::string read_host_file(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A connection record as the library makes one, without a socket: the test moves its TLS records.
struct Connection {
    mg_conn_private priv{};
    mg_connection c{};
    Connection() {
        c.priv = &priv;
        c.id = 7;
    }
    ~Connection() {
        mg_tls_detach_free(&c);
        mg_iobuf_free(&priv.raw_in);
        mg_iobuf_free(&priv.raw_out);
    }
};

struct Server {
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    BIO* network = nullptr;
    int alert_received = -1;  // the last alert the server received, -1: none
    int alert_sent = -1;
    std::string alpn_offered;  // the client's protocol list as on the wire

    explicit Server(const char* client_sigalgs = nullptr) {
        ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
        EXPECT_EQ(SSL_CTX_use_certificate_file(ctx, (cert_dir() + "/localhost.pem").c_str(), SSL_FILETYPE_PEM), 1);
        EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx, (cert_dir() + "/localhost.key").c_str(), SSL_FILETYPE_PEM), 1);
        EXPECT_EQ(SSL_CTX_load_verify_locations(ctx, (cert_dir() + "/ca.pem").c_str(), nullptr), 1);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        SSL_CTX_set_alpn_select_cb(
            ctx,
            [](SSL* s, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
               void*) {
                Server* self = static_cast<Server*>(SSL_get_app_data(s));
                self->alpn_offered.assign(reinterpret_cast<const char*>(in), inlen);
                *out = in + 1;
                *outlen = in[0];
                return SSL_TLSEXT_ERR_OK;
            },
            nullptr);
        if (client_sigalgs) {
            EXPECT_EQ(SSL_CTX_set1_client_sigalgs_list(ctx, client_sigalgs), 1);
        }
        ssl = SSL_new(ctx);
        BIO* internal = nullptr;
        BIO_new_bio_pair(&internal, 0, &network, 0);
        SSL_set_bio(ssl, internal, internal);
        SSL_set_app_data(ssl, this);
        SSL_set_info_callback(ssl, [](const SSL* s, int where, int value) {
            Server* self = static_cast<Server*>(SSL_get_app_data(s));
            if (where & SSL_CB_READ_ALERT) self->alert_received = value & 0xFF;
            if (where & SSL_CB_WRITE_ALERT) self->alert_sent = value & 0xFF;
        });
        SSL_set_accept_state(ssl);
    }
    ~Server() {
        SSL_free(ssl);
        BIO_free(network);
        SSL_CTX_free(ctx);
    }
};

struct Outcome {
    int client = 1;   // mbedtls_ssl_handshake's last result
    int server = 0;   // SSL_do_handshake's last result (1: done)
    long verify = -1; // the server's verification of the client's chain
};

// Moves records both ways until both ends are done or one has failed.
inline Outcome handshake(Connection& conn, Server& server) {
    mg_tls* tls = mg_tls_get(&conn.c);
    Outcome out;
    for (int round = 0; round < 100; round++) {
        out.client = mbedtls_ssl_handshake(&tls->ssl);
        mg_iobuf* raw_out = &conn.priv.raw_out;
        if (raw_out->len) {
            int n = BIO_write(server.network, raw_out->buf, static_cast<int>(raw_out->len));
            if (n > 0) mg_iobuf_del(raw_out, 0, static_cast<size_t>(n));
        }
        if (out.server != 1) out.server = SSL_do_handshake(server.ssl);
        if (out.server == 1) {
            // The server's session tickets follow the handshake.
            char byte;
            SSL_read(server.ssl, &byte, 0);
        }
        uint8_t buf[4096];
        int n;
        while ((n = BIO_read(server.network, buf, sizeof(buf))) > 0) {
            mg_iobuf_add(&conn.priv.raw_in, conn.priv.raw_in.len, buf, static_cast<size_t>(n));
        }
        bool client_failed = out.client != 0 && out.client != MBEDTLS_ERR_SSL_WANT_READ &&
                             out.client != MBEDTLS_ERR_SSL_WANT_WRITE;
        bool server_failed = out.server <= 0 && SSL_get_error(server.ssl, out.server) != SSL_ERROR_WANT_READ;
        if ((out.client == 0 && out.server == 1) || (client_failed && (server_failed || out.server == 1))) break;
        if (server_failed && client_failed) break;
        if (server_failed && round > 50) break;
    }
    out.verify = SSL_get_verify_result(server.ssl);
    ERR_clear_error();
    return out;
}

}  // namespace handshake_fixture
