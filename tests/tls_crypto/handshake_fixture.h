// Real TLS 1.3 handshakes of the MQTT connection's set-up against OpenSSL's libssl as the server,
// over an in-memory BIO pair: the test chain, a connection record without a socket, the server (it
// asks for a client certificate of the test authority), the loop that moves the records, and the link
// with the co-processor model (keyed with the test chain) and the TLS crypto service on a card.
#pragma once

#include <coproc_host.h>
#include <gtest/gtest.h>
#include <intercom.h>
#include <kelo_hal_interrupt.h>
#include <kelo_hal_random.h>
#include <kelo_hal_serial_control.h>
#include <kelo_record.h>
#include <kelo_thread.h>
#include <storage_fixture.h>
#include <test_temp_root.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "mbedtls/ssl.h"
#include "mg_net_i.h"
#include "mg_tls.h"
#include "net_glue.h"
#include "tls_crypto_i.h"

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
    int client = 1;    // mbedtls_ssl_handshake's last result
    int server = 0;    // SSL_do_handshake's last result (1: done)
    long verify = -1;  // the server's verification of the client's chain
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
        bool client_failed =
            out.client != 0 && out.client != MBEDTLS_ERR_SSL_WANT_READ && out.client != MBEDTLS_ERR_SSL_WANT_WRITE;
        bool server_failed = out.server <= 0 && SSL_get_error(server.ssl, out.server) != SSL_ERROR_WANT_READ;
        if ((out.client == 0 && out.server == 1) || (client_failed && (server_failed || out.server == 1))) break;
        if (server_failed && client_failed) break;
        if (server_failed && round > 50) break;
    }
    out.verify = SSL_get_verify_result(server.ssl);
    ERR_clear_error();
    return out;
}

// The SignMessage requests the model received, as their message bytes.
inline std::mutex g_mutex;
inline std::vector<std::vector<uint8_t>> g_sign_requests;
inline std::vector<std::vector<uint8_t>> g_sign_answers;  // the signature bytes of each SignMessage answer

inline void observe(coproc::Direction direction, uint64_t, const uint8_t* frame, size_t size) {
    if (size < 3 || frame[0] != IntercomChannelIdTlsCrypto) return;
    const uint8_t* p = frame + 3;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (direction == coproc::Direction::ToCoproc && p[0] == TlsCryptoRequestTypeSignMessage) {
        uint32_t length;
        std::memcpy(&length, p + 808, 4);
        g_sign_requests.emplace_back(p + 8, p + 8 + std::min<uint32_t>(length, 800));
    } else if (direction == coproc::Direction::FromCoproc && p[0] == TlsCryptoRequestTypeSignMessage) {
        uint32_t length;
        std::memcpy(&length, p + 84, 4);
        g_sign_answers.emplace_back(p + 4, p + 4 + std::min<uint32_t>(length, 80));
    }
}

// The link, the model with the test chain, and the TLS crypto service on a card; body runs as the MQTT
// application (its assets folder is /ext/apps_assets/mqtt).
inline void run(const std::function<void(Storage*)>& body) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_sign_requests.clear();
        g_sign_answers.clear();
    }
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    storage_fixture::run(card, [&](Storage* storage) {
        kelo_hal_random_init();
        kelo_hal_serial_control_init();
        kelo_hal_interrupt_init();
        net_glue_tls_threading_init();  // as the network's start-up does on the device
        coproc::Config config;
        config.tls_key_dir = cert_dir();
        coproc::set_frame_observer(observe);
        coproc::attach(config);
        KeloThread* link = kelo_thread_alloc_service("IntercomSrv", 2048, intercom_srv, nullptr);
        kelo_thread_start(link);
        KeloThread* service = kelo_thread_alloc_service("TlsCryptoSrv", 3072, tls_crypto_srv, nullptr);
        kelo_thread_set_appid(service, "tls_crypto");
        kelo_thread_start(service);
        kelo_record_open(RECORD_TLS_CRYPTO);  // once the service is up
        kelo_record_close(RECORD_TLS_CRYPTO);
        storage_fixture::run_as("mqtt", [&] { body(storage); });
        coproc::tls_fault(coproc::TlsFault::None);
        coproc::detach();
        coproc::set_frame_observer(nullptr);
    });
}

}  // namespace handshake_fixture
