// The MQTT connection's TLS set-up in real handshakes: the client session of mqtt_tls_init, its own key
// on the co-processor model (in process, on the link) or in the Custom profile's files, against
// OpenSSL's libssl as a TLS 1.3 server over an in-memory BIO pair that asks for a client certificate
// of the test authority. Virtual time; the server's calls are host calls.
#include <coproc_host.h>
#include <gtest/gtest.h>
#include <intercom.h>
#include <kelo_hal_interrupt.h>
#include <kelo_hal_random.h>
#include <kelo_hal_serial_control.h>
#include <kelo_kernel.h>
#include <kelo_record.h>
#include <kelo_thread.h>
#include <memmgr.h>
#include <storage_fixture.h>
#include <test_temp_root.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "handshake_fixture.h"
#include "mg_tls.h"
#include "mqtt_tls.h"
#include "tls_crypto_i.h"

namespace {

using namespace handshake_fixture;

// The zeroed buffer makes a subject without a common name come back as an empty string; a name
// longer than 255 bytes is cut there.
std::string subject_cn(X509* cert) {
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof(name));
    return name;
}

// The result points into s and copies nothing, so s must outlive it: a temporary string may not be
// passed if the mg_str is kept beyond the statement.
struct mg_str text(const std::string& s) {
    return mg_str_n(s.data(), s.size());
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A failed ASSERT leaves only the lambda, not run(), so the model is still detached and the
// observer removed before the next test. The last argument of mqtt_tls_init picks the key: false
// for the co-processor's, true for the files in the assets folder.
TEST(MqttTlsHandshake, TheCoprocessorsKeySignsTheWholeCertificateVerifyContent) {
    std::string ca = read_host_file(cert_dir() + "/ca.pem");
    run([&](Storage*) {
        Connection conn;
        ASSERT_TRUE(mqtt_tls_init(&conn.c, mg_str("localhost"), text(ca), false));
        EXPECT_TRUE(conn.c.is_tls);
        EXPECT_TRUE(conn.c.is_tls_hs);
        Server server;
        Outcome out = handshake(conn, server);
        ASSERT_EQ(out.client, 0);
        ASSERT_EQ(out.server, 1);
        EXPECT_EQ(out.verify, X509_V_OK);
        // get1 hands over a reference of its own, which the X509_free at the end gives back.
        X509* peer = SSL_get1_peer_certificate(server.ssl);
        ASSERT_NE(peer, nullptr);
        EXPECT_EQ(subject_cn(peer), "Test Device");
        // ecdsa_secp256r1_sha256 (0x0403).
        int digest = 0, type = 0;
        // Seen from the server the peer is the client, so these two calls report the digest and
        // key type of the client's CertificateVerify, not of the server's own.
        EXPECT_EQ(SSL_get_peer_signature_nid(server.ssl, &digest), 1);
        EXPECT_EQ(SSL_get_peer_signature_type_nid(server.ssl, &type), 1);
        EXPECT_EQ(digest, NID_sha256);
        EXPECT_EQ(type, EVP_PKEY_EC);
        // alpn_offered holds the raw list, each name behind its length byte: 4 and then the
        // letters of mqtt, five bytes in all. A second protocol in the offer would make the
        // comparison fail.
        EXPECT_EQ(server.alpn_offered, std::string("\x04mqtt"));
        EXPECT_EQ(SSL_version(server.ssl), TLS1_3_VERSION);

        // The co-processor got the whole content: 64 blanks, the context, a zero and the SHA-256
        // transcript hash, and the server accepted the signature it made over it.
        std::lock_guard<std::mutex> lock(g_mutex);
        // observe() appends an entry per SignMessage frame under this same mutex, so one entry
        // means that the handshake asked for a single signature.
        ASSERT_EQ(g_sign_requests.size(), 1u);
        const std::vector<uint8_t>& message = g_sign_requests[0];
        // 64 blanks + 33 characters of context + 1 zero + 32 bytes of hash = 130.
        ASSERT_EQ(message.size(), 130u);
        EXPECT_EQ(std::vector<uint8_t>(message.begin(), message.begin() + 64), std::vector<uint8_t>(64, 0x20));
        const char context[] = "TLS 1.3, client CertificateVerify";
        // sizeof counts the literal's terminating zero, so the 34 bytes compared, message[64] to
        // message[97], include the separator; the hash fills 98 to 129.
        EXPECT_EQ(std::memcmp(message.data() + 64, context, sizeof(context)), 0);
        ASSERT_EQ(g_sign_answers.size(), 1u);
        EVP_PKEY* key = X509_get_pubkey(peer);
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        EXPECT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key), 1);
        // Checks the signature apart from libssl's own verdict: the raw message goes in, EVP
        // hashes it once, and the key is the one in the certificate the client presented.
        EXPECT_EQ(
            EVP_DigestVerify(md, g_sign_answers[0].data(), g_sign_answers[0].size(), message.data(), message.size()),
            1);
        EVP_MD_CTX_free(md);
        EVP_PKEY_free(key);
        X509_free(peer);
        mqtt_tls_free_ca(&conn.c);
    });
}

// The server accepts only ECDSA with SHA-384 from the client, which the co-processor's key does
// not offer. The client gives up before it asks for a signature, hence the empty request list; it
// returns mbedTLS's handshake failure (-0x6E00) and sends alert 40, handshake_failure, which the
// server records.
TEST(MqttTlsHandshake, NoSuitableSignatureAlgorithmEndsInHandshakeFailure) {
    std::string ca = read_host_file(cert_dir() + "/ca.pem");
    run([&](Storage*) {
        Connection conn;
        ASSERT_TRUE(mqtt_tls_init(&conn.c, mg_str("localhost"), text(ca), false));
        Server server("ECDSA+SHA384");
        Outcome out = handshake(conn, server);
        EXPECT_EQ(out.client, -0x6E00);
        EXPECT_NE(out.server, 1);
        EXPECT_EQ(server.alert_received, 40);
        EXPECT_TRUE(g_sign_requests.empty());
    });
}

TEST(MqttTlsHandshake, ASignatureByAnotherKeyIsRefused) {
    std::string ca = read_host_file(cert_dir() + "/ca.pem");
    run([&](Storage*) {
        // Set before the handshake because the model signs in the course of it; run() puts the
        // fault back to None after the body.
        coproc::tls_fault(coproc::TlsFault::Mismatch);
        Connection conn;
        ASSERT_TRUE(mqtt_tls_init(&conn.c, mg_str("localhost"), text(ca), false));
        Server server;
        Outcome out = handshake(conn, server);
        EXPECT_NE(out.server, 1);
        EXPECT_EQ(server.alert_sent, SSL_AD_DECRYPT_ERROR);
        // The client's part ends with its Finished; the server's alert comes with the next read.
        if (out.client == 0) {
            // A client that is already done keeps returning 0, so handshake() leaves its loop only
            // by the limit after round 50, with the alert still unread in raw_in. This read
            // fetches it, and both paths end in the same error code.
            unsigned char byte;
            out.client = mbedtls_ssl_read(&mg_tls_get(&conn.c)->ssl, &byte, 1);
        }
        EXPECT_EQ(out.client, MBEDTLS_ERR_SSL_FATAL_ALERT_MESSAGE);
    });
}

// The folder matches the application id under which run() calls the body. The ASSERT returns from
// this helper alone, so the calling test goes on after a failed write.
void write_asset(Storage* storage, const std::string& name, const std::string& bytes) {
    storage_simply_mkdir(storage, "/ext/apps_assets");
    storage_simply_mkdir(storage, "/ext/apps_assets/mqtt");
    std::string path = "/ext/apps_assets/mqtt/" + name;
    ASSERT_TRUE(storage_simply_write_entire_file(storage, path.c_str(), bytes.data(), bytes.size()));
}

TEST(MqttTlsHandshake, TheCustomProfilesFilesWithTheSameAuthority) {
    std::string ca = read_host_file(cert_dir() + "/ca.pem");
    run([&](Storage* storage) {
        write_asset(storage, "device.crt", read_host_file(cert_dir() + "/device.crt"));
        // The server loads ca.pem alone, so the intermediate has to come from the client for the
        // chain to reach the authority.
        write_asset(storage, "signing-ca.crt", read_host_file(cert_dir() + "/intermediate.crt"));
        write_asset(storage, "device.key", read_host_file(cert_dir() + "/device.key"));
        Connection conn;
        ASSERT_TRUE(mqtt_tls_init(&conn.c, mg_str("localhost"), text(ca), true));
        Server server;
        Outcome out = handshake(conn, server);
        EXPECT_EQ(out.client, 0);
        EXPECT_EQ(out.server, 1);
        EXPECT_EQ(out.verify, X509_V_OK);
        EXPECT_TRUE(g_sign_requests.empty()) << "the co-processor's key is not asked";
    });
}

// Both certificates are present and only device.key is absent, so it is the key file that stops
// the set-up.
TEST(MqttTlsInit, AMissingKeyFileFailsEveryAttemptWithoutLosingMemory) {
    std::string ca = read_host_file(cert_dir() + "/ca.pem");
    run([&](Storage* storage) {
        write_asset(storage, "device.crt", read_host_file(cert_dir() + "/device.crt"));
        write_asset(storage, "signing-ca.crt", read_host_file(cert_dir() + "/intermediate.crt"));
        storage_fixture::log_take();
        size_t free_before = 0;
        for (int attempt = 0; attempt < 3; attempt++) {
            Connection conn;
            EXPECT_FALSE(mqtt_tls_init(&conn.c, mg_str("localhost"), text(ca), true));
            EXPECT_EQ(mg_tls_get(&conn.c), nullptr);
            EXPECT_FALSE(conn.c.is_tls);
            EXPECT_TRUE(contains(storage_fixture::log_take(), "[MqttTls] \x1b[0mKey file error: "));
            // The first attempt may start what lives for the process (PSA); later ones must not grow.
            if (attempt == 0) free_before = memmgr_get_free_heap();
        }
        // The sample was taken while the first conn still existed, this value after the last one
        // is gone. They match only if the later attempts lost nothing and a failed set-up left
        // nothing for the destructor to free.
        EXPECT_EQ(memmgr_get_free_heap(), free_before);
    });
}

struct InitCase {
    const char* name;
    std::string server_name;
    std::string ca;  // "@" : the test authority's PEM text
    bool ok;
    // With nullptr the log is not looked at.
    const char* logged;
};

TEST(MqttTlsInit, TheServerNameAndTheCaBundle) {
    std::string pem = read_host_file(cert_dir() + "/ca.pem");
    // The bad PEM has valid armour, but AAAA decodes to three zero bytes, which is no certificate.
    // The bad DER is a SEQUENCE tag (the character 0 is 0x30) and a length byte that announces two
    // more bytes, which do not follow.
    const InitCase cases[] = {
        {"pem", "localhost", "@", true, nullptr},
        {"none", "localhost", "", true, nullptr},
        {"star", "localhost", "*", true, nullptr},
        {"bad pem", "localhost", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", false,
         "Cert parse error -0x"},
        {"bad der", "localhost", "0\x82", false, "Cert parse error -0x"},
        {"no server name", "", "@", false, "No server name"},
    };
    run([&](Storage*) {
        for (const InitCase& c : cases) {
            storage_fixture::log_take();
            // A new record for each case, so that no TLS state of the previous one is left on it.
            Connection conn;
            std::string ca = c.ca == "@" ? pem : c.ca;
            EXPECT_EQ(mqtt_tls_init(&conn.c, text(c.server_name), text(ca), false), c.ok) << c.name;
            if (c.logged) {
                EXPECT_TRUE(contains(storage_fixture::log_take(), c.logged)) << c.name;
            }
        }
    });
}

}  // namespace
