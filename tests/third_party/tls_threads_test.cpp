// This project's mbed TLS build used from two host threads at once, as the MQTT thread and a download
// thread use it on the chip: the PSA key work of TLS 1.3 handshakes, and whole TLS 1.3 handshakes
// against OpenSSL's libssl as the peer in memory. Without the threading layer these runs crash or fail
// with PSA_ERROR_CORRUPTION_DETECTED (the key slots are shared); each run here must come out clean.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/random.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_tls_threading.h"
#include "mbedtls/ssl.h"
#include "mbedtls/x509_crt.h"
#include "psa/crypto.h"

extern "C" {
#include "mbedtls/psa_util.h"
}

extern "C" psa_status_t mbedtls_psa_external_get_random(mbedtls_psa_external_random_context_t*, uint8_t* output,
                                                        size_t size, size_t* output_length) {
    // getrandom may deliver fewer bytes than asked, so the loop goes on from where it stopped. An
    // error or an empty result fails the whole request. The function keeps no state of its own, so
    // both threads can draw at once.
    size_t done = 0;
    while (done < size) {
        ssize_t n = getrandom(output + done, size - done, 0);
        if (n <= 0) return PSA_ERROR_INSUFFICIENT_ENTROPY;
        done += static_cast<size_t>(n);
    }
    *output_length = size;
    return PSA_SUCCESS;
}

namespace {

// A race shows in some interleavings and not in others, so both tests repeat their work.
constexpr int kRuns = 20;
constexpr int kTrafficKeys = 40;

// Runs work(thread index) on two threads at once; the failures each reports.
std::vector<std::string> on_two_threads(const std::function<std::string(int)>& work) {
    // Each thread writes its own string, and the strings are read after both joins, so they need
    // no lock.
    std::string results[2];
    std::thread a([&] { results[0] = work(0); });
    std::thread b([&] { results[1] = work(1); });
    a.join();
    b.join();
    std::vector<std::string> failures;
    for (const std::string& r : results) {
        // An empty string stands for success, so two good threads give an empty vector, which is
        // what the tests compare with.
        if (!r.empty()) failures.push_back(r);
    }
    return failures;
}

// A handshake's key work, many times: an X25519 key share made, its public half exported, the shared
// secret agreed with the peer's share, traffic keys imported from it and used once, everything destroyed.
std::string key_work(int rounds) {
    // Both threads call this, perhaps at the same moment; once PSA is initialised, a further call
    // simply succeeds.
    if (psa_crypto_init() != PSA_SUCCESS) return "psa_crypto_init";
    psa_key_attributes_t share = PSA_KEY_ATTRIBUTES_INIT;
    // The Montgomery family with 255 bits is X25519, so public keys and the shared secret are 32
    // bytes long.
    psa_set_key_type(&share, PSA_KEY_TYPE_ECC_KEY_PAIR(PSA_ECC_FAMILY_MONTGOMERY));
    psa_set_key_bits(&share, 255);
    psa_set_key_usage_flags(&share, PSA_KEY_USAGE_DERIVE);
    psa_set_key_algorithm(&share, PSA_ALG_ECDH);
    psa_key_attributes_t traffic = PSA_KEY_ATTRIBUTES_INIT;
    psa_set_key_type(&traffic, PSA_KEY_TYPE_AES);
    psa_set_key_bits(&traffic, 128);
    psa_set_key_usage_flags(&traffic, PSA_KEY_USAGE_ENCRYPT);
    psa_set_key_algorithm(&traffic, PSA_ALG_GCM);

    mbedtls_svc_key_id_t peer;
    uint8_t peer_public[32];
    size_t length;
    // One peer key serves all rounds. After this, the agreements use its public half alone.
    if (psa_generate_key(&share, &peer) != PSA_SUCCESS ||
        psa_export_public_key(peer, peer_public, sizeof(peer_public), &length) != PSA_SUCCESS) {
        return "peer share";
    }
    std::string failure;
    // failure doubles as the loop condition: the first step that goes wrong names itself and ends
    // the rounds.
    for (int i = 0; i < rounds && failure.empty(); i++) {
        mbedtls_svc_key_id_t own, key;
        uint8_t own_public[32], secret[32], sealed[64];
        if (psa_generate_key(&share, &own) != PSA_SUCCESS) {
            failure = "generate";
        } else if (psa_export_public_key(own, own_public, sizeof(own_public), &length) != PSA_SUCCESS) {
            failure = "export";
        } else if (psa_raw_key_agreement(PSA_ALG_ECDH, own, peer_public, sizeof(peer_public), secret, sizeof(secret),
                                         &length) != PSA_SUCCESS) {
            failure = "agreement";
        } else {
            // The key schedule's keys: one after the other made from the secret, used once, destroyed.
            for (int k = 0; k < kTrafficKeys && failure.empty(); k++) {
                // A new first byte makes a different key from the same secret for each k. The
                // first 16 of its 32 bytes are imported, the length of an AES-128 key.
                secret[0] = static_cast<uint8_t>(k);
                if (psa_import_key(&traffic, secret, 16, &key) != PSA_SUCCESS) {
                    failure = "import";
                    // A failed import leaves no key behind, so the loop is left before the
                    // encryption and the destroy.
                    break;
                }
                const uint8_t nonce[12] = {};
                // The nonce can stay the same because each imported key encrypts one message. 16
                // bytes of text and the 16-byte tag come to 32, which fits in sealed.
                if (psa_aead_encrypt(key, PSA_ALG_GCM, nonce, sizeof(nonce), nullptr, 0, own_public, 16, sealed,
                                     sizeof(sealed), &length) != PSA_SUCCESS) {
                    failure = "encrypt";
                }
                // Runs after a failed encryption too, so that the key slot is given back.
                if (psa_destroy_key(key) != PSA_SUCCESS) failure = "destroy traffic key";
            }
        }
        if (psa_destroy_key(own) != PSA_SUCCESS) failure = "destroy share";
    }
    psa_destroy_key(peer);
    return failure;
}

TEST(MbedtlsThreads, PsaKeyWorkOfHandshakesOnTwoThreads) {
    host_tls_threading_init();
    for (int run = 0; run < kRuns; run++) {
        // 25 rounds of 40 traffic keys make 1000 imports and destroys per thread in each run, all
        // through the shared key slots.
        EXPECT_EQ(on_two_threads([](int) { return key_work(25); }), std::vector<std::string>()) << "run " << run;
    }
}

// --- handshakes -------------------------------------------------------------------------------------------

struct Pipe {
    // Named from the server's side: to_server holds what the client has sent, from_server what the
    // server has sent. The pointers are borrowed, as the server's SSL object owns both BIOs.
    BIO* to_server;
    BIO* from_server;
};

int pipe_send(void* context, const unsigned char* buf, size_t len) {
    // A memory BIO grows as needed, so the client does not have to wait for room to write.
    return BIO_write(static_cast<Pipe*>(context)->to_server, buf, static_cast<int>(len));
}

int pipe_recv(void* context, unsigned char* buf, size_t len) {
    int n = BIO_read(static_cast<Pipe*>(context)->from_server, buf, static_cast<int>(len));
    // An empty memory BIO gives a result below 1. Reported as WANT_READ, it makes mbed TLS return
    // to the caller, which can then let the server take its turn.
    return n > 0 ? n : MBEDTLS_ERR_SSL_WANT_READ;
}

// One TLS 1.3 handshake of this build's client against libssl, then a record each way.
std::string handshake(SSL_CTX* server_ctx, const mbedtls_x509_crt* ca) {
    if (psa_crypto_init() != PSA_SUCCESS) return "psa_crypto_init";
    mbedtls_ssl_config conf;
    mbedtls_ssl_context client;
    mbedtls_ssl_config_init(&conf);
    mbedtls_ssl_init(&client);
    // The two threads share server_ctx and the CA; the connection objects on both sides and the
    // pipe belong to this call.
    SSL* server = SSL_new(server_ctx);
    Pipe pipe = {BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem())};
    // The server reads from to_server and writes to from_server. This call hands both BIOs over to
    // the SSL object.
    SSL_set_bio(server, pipe.to_server, pipe.from_server);
    SSL_set_accept_state(server);
    std::string failure;
    if (mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
        failure = "config";
    } else {
        mbedtls_ssl_conf_min_tls_version(&conf, MBEDTLS_SSL_VERSION_TLS1_3);
        mbedtls_ssl_conf_max_tls_version(&conf, MBEDTLS_SSL_VERSION_TLS1_3);
        mbedtls_ssl_conf_authmode(&conf, MBEDTLS_SSL_VERIFY_REQUIRED);
        mbedtls_ssl_conf_ca_chain(&conf, const_cast<mbedtls_x509_crt*>(ca), nullptr);
        mbedtls_ssl_conf_rng(&conf, mbedtls_psa_get_random, MBEDTLS_PSA_RANDOM_STATE);
        // The name is sent to the server and also checked against its certificate, which
        // verification requires, so it has to match the localhost certificate the test loads.
        if (mbedtls_ssl_setup(&client, &conf) != 0 || mbedtls_ssl_set_hostname(&client, "localhost") != 0) {
            failure = "setup";
        }
    }
    mbedtls_ssl_set_bio(&client, &pipe, pipe_send, pipe_recv, nullptr);
    // Both start as unfinished. The libraries report the end differently, mbed TLS with 0 and
    // libssl with 1, and the loop runs until both have said so.
    int client_rc = MBEDTLS_ERR_SSL_WANT_READ, server_rc = 0;
    // One thread plays both sides by turns: each runs until it lacks input, then the other goes
    // on. The limit of 100 steps ends a handshake in which both sides wait for ever.
    for (int step = 0; failure.empty() && step < 100 && (client_rc != 0 || server_rc != 1); step++) {
        if (client_rc != 0) client_rc = mbedtls_ssl_handshake(&client);
        if (client_rc != 0 && client_rc != MBEDTLS_ERR_SSL_WANT_READ) {
            failure = "client handshake " + std::to_string(client_rc);
        }
        if (server_rc != 1) {
            server_rc = SSL_do_handshake(server);
            // SSL_get_error looks at the thread's error queue, so it has to follow the failed call
            // directly on the same thread.
            if (server_rc != 1 && SSL_get_error(server, server_rc) != SSL_ERROR_WANT_READ) failure = "server handshake";
        }
    }
    if (failure.empty() && (client_rc != 0 || server_rc != 1)) failure = "handshake did not end";
    if (failure.empty()) {
        unsigned char got[8] = {};
        // The order matters, as the server can read just what the client has written before. got
        // has room for 8 bytes, so a record longer than 4 would show up as a wrong count.
        if (mbedtls_ssl_write(&client, reinterpret_cast<const unsigned char*>("ping"), 4) != 4 ||
            SSL_read(server, got, sizeof(got)) != 4 || memcmp(got, "ping", 4) != 0) {
            failure = "client record";
        } else if (SSL_write(server, "pong", 4) != 4) {
            failure = "server record";
        } else {
            int n;
            // After the handshake libssl sends session tickets ahead of its data. mbedtls_ssl_read
            // reports a ticket through this code and not as data, so the read is repeated until
            // something else comes.
            do {
                n = mbedtls_ssl_read(&client, got, sizeof(got));
            } while (n == MBEDTLS_ERR_SSL_RECEIVED_NEW_SESSION_TICKET);
            if (n != 4 || memcmp(got, "pong", 4) != 0) failure = "server record read " + std::to_string(n);
        }
    }
    // Frees the two BIOs as well, so the client must not send or receive after this.
    SSL_free(server);
    mbedtls_ssl_free(&client);
    mbedtls_ssl_config_free(&conf);
    return failure;
}

TEST(MbedtlsThreads, Tls13HandshakesOnTwoThreads) {
    host_tls_threading_init();
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/tls-threads-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string certs = dir;
    // The script gets the directory as its argument and has to leave ca.pem, localhost.pem and
    // localhost.key there, which are read below.
    ASSERT_EQ(system((std::string("sh ") + VANTREL_TEST_CERTS_SCRIPT + " " + certs).c_str()), 0);
    SSL_CTX* server_ctx = SSL_CTX_new(TLS_server_method());
    ASSERT_EQ(SSL_CTX_use_certificate_file(server_ctx, (certs + "/localhost.pem").c_str(), SSL_FILETYPE_PEM), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(server_ctx, (certs + "/localhost.key").c_str(), SSL_FILETYPE_PEM), 1);
    SSL_CTX_set_min_proto_version(server_ctx, TLS1_3_VERSION);
    mbedtls_x509_crt ca;
    mbedtls_x509_crt_init(&ca);
    std::stringstream pem;
    pem << std::ifstream(certs + "/ca.pem").rdbuf();
    const std::string text = pem.str();
    // For PEM input the parser wants the terminating zero counted in the length, hence the + 1.
    ASSERT_EQ(mbedtls_x509_crt_parse(&ca, reinterpret_cast<const unsigned char*>(text.c_str()), text.size() + 1), 0);
    for (int run = 0; run < kRuns; run++) {
        EXPECT_EQ(on_two_threads([&](int) { return handshake(server_ctx, &ca); }), std::vector<std::string>())
            << "run " << run;
    }
    // Both threads of the last run have been joined by now, so nothing uses the shared CA or
    // server context any more.
    mbedtls_x509_crt_free(&ca);
    SSL_CTX_free(server_ctx);
    EXPECT_EQ(system(("rm -rf " + certs).c_str()), 0);
}

}  // namespace
