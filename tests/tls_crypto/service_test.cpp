// The TLS crypto service on the link, with the co-processor model's key at the far end, in virtual
// time: certificates and signatures, the answers it skips, drops and refuses, and the key object's
// results.
#include <chip_model.h>
#include <command_session.h>
#include <coproc_far_end.h>
#include <coproc_host.h>
#include <gtest/gtest.h>
#include <intercom.h>
#include <kelo_hal_random.h>
#include <kelo_kernel.h>
#include <kelo_record.h>
#include <kelo_thread.h>
#include <link_fixture.h>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "tls_crypto_i.h"
#include "tls_pk_hw.h"

namespace {

// Opening the record waits until the service has created it, so body never runs ahead of the
// service. A failed ASSERT returns from body only; the fault is then still cleared and the record
// closed.
void run(const std::function<void(TlsCrypto*)>& body) {
    link_fixture::run([&](Intercom*) {
        kelo_hal_random_init();
        KeloThread* service = kelo_thread_alloc_service("TlsCryptoSrv", 3072, tls_crypto_srv, nullptr);
        kelo_thread_set_appid(service, "tls_crypto");
        kelo_thread_start(service);
        TlsCrypto* tls_crypto = static_cast<TlsCrypto*>(kelo_record_open(RECORD_TLS_CRYPTO));
        body(tls_crypto);
        coproc::tls_fault(coproc::TlsFault::None);
        kelo_record_close(RECORD_TLS_CRYPTO);
    });
}

// Neighbouring bytes differ, so a shifted or shortened message gets another digest: 3, 10, 17 and
// so on up to 255 at index 36, then 6 as the cast wraps 262. The sequence repeats after 256 bytes.
std::vector<uint8_t> pattern(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; i++) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    return bytes;
}

// Gives 64 lower-case digits, the form in which the model's log prints the digest of the message
// it received.
std::string sha256_hex(const uint8_t* data, size_t size) {
    unsigned char digest[32];
    unsigned int n = 0;
    EVP_Digest(data, size, digest, &n, EVP_sha256(), nullptr);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; i++) {
        out += kDigits[digest[i] >> 4];
        out += kDigits[digest[i] & 0xFu];
    }
    return out;
}

// Whether signature is a valid ECDSA SHA-256 signature of message by the key of the DER certificate.
bool verifies(const TlsCryptoCertificate& certificate, const uint8_t* message, size_t size, const uint8_t* signature,
              size_t signature_size) {
    // d2i_X509 moves the pointer it is given past the parsed data, so it gets a copy and
    // certificate.bytes stays as the start.
    const unsigned char* p = certificate.bytes;
    X509* cert = d2i_X509(nullptr, &p, certificate.length);
    if (!cert) return false;
    EVP_PKEY* key = X509_get_pubkey(cert);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The message goes in unhashed and is hashed once here. A signature made over an already
    // hashed message would therefore not verify.
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, signature, signature_size, message, size) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    X509_free(cert);
    return ok;
}

// Bytes that do not parse also give false, the same as a certificate that is not a CA's.
bool is_ca(const TlsCryptoCertificate& certificate) {
    const unsigned char* p = certificate.bytes;
    X509* cert = d2i_X509(nullptr, &p, certificate.length);
    if (!cert) return false;
    // X509_check_ca has several non-zero results for different kinds of CA certificate, so the
    // comparison is with 0 and not with 1.
    bool ca = X509_check_ca(cert) != 0;
    X509_free(cert);
    return ca;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(TlsCryptoService, CertificatesAndSignaturesOfOneAndEightHundredBytes) {
    run([](TlsCrypto* tls_crypto) {
        TlsCryptoCertificate device{}, intermediate{};
        ASSERT_EQ(tls_crypto_get_certificate(tls_crypto, TlsCryptoKeyIdDevice, &device), TlsCryptoStatusOk);
        ASSERT_EQ(tls_crypto_get_certificate(tls_crypto, TlsCryptoKeyIdIntermediate, &intermediate), TlsCryptoStatusOk);
        EXPECT_FALSE(is_ca(device));
        EXPECT_TRUE(is_ca(intermediate));
        // 1 and 800 are the two ends of the length range the service accepts.
        for (size_t size : {size_t{1}, size_t{800}}) {
            std::vector<uint8_t> message = pattern(size);
            TlsCryptoSignature signature{};
            ASSERT_EQ(tls_crypto_sign(tls_crypto, TlsCryptoKeyIdDevice, message.data(), size, &signature),
                      TlsCryptoStatusOk)
                << size;
            EXPECT_TRUE(verifies(device, message.data(), size, signature.bytes, signature.length)) << size;
            std::vector<std::string> log = coproc::tls_log();
            ASSERT_FALSE(log.empty());
            // The two certificate requests took ids 0 and 1, so the signatures have 2 and 3. The
            // digest in the log shows that the far end received every byte of the message, not
            // just its length.
            EXPECT_EQ(log.back(), "SignMessage id " + std::to_string(size == 1 ? 2 : 3) + " key Device length " +
                                      std::to_string(size) + " sha256 " + sha256_hex(message.data(), size));
        }
        // The request records on the wire: 812 bytes each, ids counting up from 0.
        auto sent = link_fixture::frames(coproc::Direction::ToCoproc, IntercomChannelIdTlsCrypto);
        ASSERT_EQ(sent.size(), 4u);
        for (size_t i = 0; i < sent.size(); i++) {
            EXPECT_EQ(sent[i].size(), TLS_CRYPTO_REQUEST_SIZE);
            // Byte 2 is the low byte of the request id, enough for ids 0 to 3; byte 4 is the key
            // id.
            EXPECT_EQ(sent[i].payload()[2], i);
        }
        EXPECT_EQ(sent[0].payload()[4], TlsCryptoKeyIdDevice);
        EXPECT_EQ(sent[1].payload()[4], TlsCryptoKeyIdIntermediate);
    });
}

TEST(TlsCryptoService, ALengthOfZeroOrAbove800IsABrokenContract) {
    for (size_t size : {size_t{0}, size_t{801}}) {
        // EXPECT_DEATH runs its statement in a child process, so the whole link and service are
        // started inside it and the failed check does not end the test program. Each size gets a
        // child of its own.
        EXPECT_DEATH(run([&](TlsCrypto* tls_crypto) {
                         // The buffer has 801 bytes for both sizes, so the length passed is the
                         // only thing wrong with the call.
                         std::vector<uint8_t> message(801);
                         TlsCryptoSignature signature{};
                         tls_crypto_sign(tls_crypto, TlsCryptoKeyIdDevice, message.data(), size, &signature);
                     }),
                     "kelo_check failed")
            << size;
    }
}

TEST(TlsCryptoService, AStaleAnswerIsSkippedAndTheRightOneAccepted) {
    run([](TlsCrypto* tls_crypto) {
        TlsCryptoCertificate device{};
        ASSERT_EQ(tls_crypto_get_certificate(tls_crypto, TlsCryptoKeyIdDevice, &device), TlsCryptoStatusOk);
        // Set after the certificate has been fetched, so request 0 is answered normally and the
        // signature is request 1.
        coproc::tls_fault(coproc::TlsFault::Stale);
        link_fixture::log_take();
        std::vector<uint8_t> message = pattern(130);
        TlsCryptoSignature signature{};
        ASSERT_EQ(tls_crypto_sign(tls_crypto, TlsCryptoKeyIdDevice, message.data(), message.size(), &signature),
                  TlsCryptoStatusOk);
        EXPECT_TRUE(verifies(device, message.data(), message.size(), signature.bytes, signature.length));
        // The line reads type (id) of the answer, then type (id) of the request. Here the type
        // matches and only the id, 0 against 1, tells the stale answer from the right one.
        EXPECT_TRUE(contains(link_fixture::log_take(), "Skipping response 1 (0) to 1 (1)"));
        auto answers = link_fixture::frames(coproc::Direction::FromCoproc, IntercomChannelIdTlsCrypto);
        // The certificate's answer, the stale one and the right one, in this order; the last two
        // carry ids 0 and 1.
        ASSERT_EQ(answers.size(), 3u);
        EXPECT_EQ(answers[1].payload()[2], 0);
        EXPECT_EQ(answers[2].payload()[2], 1);
    });
}

TEST(TlsCryptoService, AFullResponseQueueDropsAndTheRequestTimesOut) {
    run([](TlsCrypto* tls_crypto) {
        // Two answers nobody asked for: the first waits in the queue, the second finds it full.
        std::vector<uint8_t> stray(TLS_CRYPTO_RESPONSE_SIZE);
        // The type is that of the request made below, so the id alone has to give it away. The id
        // is little-endian: 0x34, 0x12 is 0x1234, which the log prints as 4660.
        stray[0] = TlsCryptoRequestTypeSignMessage;
        stray[2] = 0x34;
        stray[3] = 0x12;
        // The model must not answer by itself, or the request below would succeed instead of
        // timing out.
        coproc::tls_fault(coproc::TlsFault::Silent);
        {
            chip::HostAccess access;
            coproc::far_end::send(IntercomChannelIdTlsCrypto, stray.data(), stray.size());
            coproc::far_end::send(IntercomChannelIdTlsCrypto, stray.data(), stray.size());
        }
        // Gives the link time to deliver both frames before the request is made. Without the pause
        // the request could take the first answer out of the queue, and the second would find
        // room.
        kelo_delay_ms(200);
        EXPECT_TRUE(contains(link_fixture::log_take(), "[W][TlsCrypto] \x1b[0mDropping response"));
        std::vector<uint8_t> message = pattern(32);
        TlsCryptoSignature signature{};
        uint32_t start = kelo_get_tick();
        // The waiting answer is taken and skipped, which does not count as a response: the call
        // still runs into its timeout of 1000 ticks.
        EXPECT_EQ(tls_crypto_sign(tls_crypto, TlsCryptoKeyIdDevice, message.data(), message.size(), &signature),
                  TlsCryptoStatusErrorTimeout);
        // Unsigned subtraction stays right even if the tick counter wraps in between.
        uint32_t took = kelo_get_tick() - start;
        EXPECT_GE(took, 1000u);
        EXPECT_LT(took, 1100u);
        EXPECT_TRUE(contains(link_fixture::log_take(), "Skipping response 1 (4660) to 1 (0)"));
    });
}

struct FaultCase {
    coproc::TlsFault fault;
    TlsCryptoStatus certificate;
    TlsCryptoStatus sign;
    // Each of these must occur in the log of the case; their order is not checked.
    std::vector<std::string> logged;
};

TEST(TlsCryptoService, FaultsOfTheKey) {
    // The numbers in the expected lines depend on the order of the cases, because one service
    // handles them all and its ids run on: Silent uses 0 and 1, Internal 2 and 3. A case put in
    // front of these would shift them.
    const FaultCase cases[] = {
        {coproc::TlsFault::Silent,
         TlsCryptoStatusErrorTimeout,
         TlsCryptoStatusErrorTimeout,
         {"No response to request 0", "No response to request 1"}},
        {coproc::TlsFault::Internal,
         TlsCryptoStatusErrorInternal,
         TlsCryptoStatusErrorInternal,
         {"GetCertificate (2) failed with error: 2", "SignMessage (3) failed with error: 2"}},
        {coproc::TlsFault::Oversize,
         TlsCryptoStatusErrorInternal,
         TlsCryptoStatusErrorInternal,
         {"Bad length 801 in GetCertificate response", "Bad length 81 in SignMessage response"}},
    };
    run([&](TlsCrypto* tls_crypto) {
        for (const FaultCase& c : cases) {
            coproc::tls_fault(c.fault);
            link_fixture::log_take();
            TlsCryptoCertificate certificate{};
            // A value no answer gives, so the 0 expected after an oversized answer must have been
            // written by the service.
            certificate.length = 12345;
            EXPECT_EQ(tls_crypto_get_certificate(tls_crypto, TlsCryptoKeyIdDevice, &certificate), c.certificate);
            std::vector<uint8_t> message = pattern(64);
            TlsCryptoSignature signature{};
            signature.length = 12345;
            EXPECT_EQ(tls_crypto_sign(tls_crypto, TlsCryptoKeyIdDevice, message.data(), message.size(), &signature),
                      c.sign);
            if (c.fault == coproc::TlsFault::Oversize) {
                EXPECT_EQ(certificate.length, 0u);
                EXPECT_EQ(signature.length, 0u);
            }
            std::string log = link_fixture::log_take();
            for (const std::string& line : c.logged) EXPECT_TRUE(contains(log, line)) << line << "\n" << log;
        }
        // The same service instance must work again once the fault is gone: no failed request may
        // leave it stuck.
        coproc::tls_fault(coproc::TlsFault::None);
        TlsCryptoCertificate certificate{};
        EXPECT_EQ(tls_crypto_get_certificate(tls_crypto, TlsCryptoKeyIdDevice, &certificate), TlsCryptoStatusOk);
    });
}

// A status code beyond the known ones is answered as ErrorInternal, so callers only ever see the enum's values.
TEST(TlsCryptoService, AnUnknownStatusCodeIsAnInternalError) {
    // Calls the response handler directly, without service or link. Status and signature come back
    // through the pointers in the message, so the locals have to live until the call returns.
    for (uint8_t code : {uint8_t{3}, uint8_t{7}, uint8_t{255}}) {
        TlsCryptoResponse response{};
        response.type = TlsCryptoRequestTypeSignMessage;
        response.status = code;
        // A length that fits the signature buffer, so the error can only come from the status
        // code.
        response.signature.length = 4;
        TlsCryptoSignature signature{};
        // Starts as Ok so that a handler that wrote nothing would fail the check.
        TlsCryptoStatus status = TlsCryptoStatusOk;
        TlsCryptoApiMessage message{};
        message.type = TlsCryptoApiMessageTypeSignMessage;
        message.status = &status;
        message.sign_message.signature = &signature;
        tls_crypto_process_response(&message, &response);
        EXPECT_EQ(status, TlsCryptoStatusErrorInternal) << int{code};
    }
}

struct SignCase {
    const char* name;
    coproc::TlsFault fault;
    mbedtls_md_type_t md;
    // The size the function is told, not that of the array, which is 80 bytes in every case; a
    // larger value here would let it write past the end.
    size_t room;
    int result;
    const char* logged;  // nullptr: nothing
};

TEST(TlsPkHwCrypto, SignWithTheCoprocessorsKey) {
    // The results are mbedTLS's SSL error codes: -0x7080 feature unavailable, -0x6800 timeout,
    // -0x6C00 internal error, -0x6A00 buffer too small. A P-256 signature in DER takes up to 72
    // bytes, so it fits in 80 but not in 8.
    const SignCase cases[] = {
        {"sha256", coproc::TlsFault::None, MBEDTLS_MD_SHA256, 80, 0, nullptr},
        {"sha384", coproc::TlsFault::None, MBEDTLS_MD_SHA384, 80, -0x7080, "Unsupported MD algorithm 0x0A"},
        {"silent", coproc::TlsFault::Silent, MBEDTLS_MD_SHA256, 80, -0x6800, "Failed to sign with hw crypto: timeout"},
        {"internal", coproc::TlsFault::Internal, MBEDTLS_MD_SHA256, 80, -0x6C00,
         "Failed to sign with hw crypto: internal error"},
        {"too little room", coproc::TlsFault::None, MBEDTLS_MD_SHA256, 8, -0x6A00, nullptr},
    };
    run([&](TlsCrypto* tls_crypto) {
        TlsCryptoCertificate device{};
        // Fetched before a fault is set; verifies() needs its public key for the successful case.
        ASSERT_EQ(tls_crypto_get_certificate(tls_crypto, TlsCryptoKeyIdDevice, &device), TlsCryptoStatusOk);
        EXPECT_EQ(tls_pk_get_bitlen(nullptr), 256u);
        EXPECT_TRUE(tls_pk_can_do(MBEDTLS_PK_ECKEY));
        EXPECT_TRUE(tls_pk_can_do(MBEDTLS_PK_ECDSA));
        EXPECT_FALSE(tls_pk_can_do(MBEDTLS_PK_RSA));
        // The key signs but does no key agreement, so the plain EC and ECDSA types are accepted
        // and the Diffie-Hellman one is not.
        EXPECT_FALSE(tls_pk_can_do(MBEDTLS_PK_ECKEY_DH));
        for (const SignCase& c : cases) {
            coproc::tls_fault(c.fault);
            link_fixture::log_take();
            std::vector<uint8_t> message = pattern(130);
            uint8_t sig[80] = {};
            size_t sig_len = 0;
            // The whole message is passed, not its hash, as in the handshake's CertificateVerify.
            // The function gets no service handle, so it depends on the service that run()
            // started.
            EXPECT_EQ(tls_pk_sign_with_hw_crypto(c.md, message.data(), message.size(), sig, c.room, &sig_len), c.result)
                << c.name;
            if (c.result == 0) {
                EXPECT_TRUE(verifies(device, message.data(), message.size(), sig, sig_len)) << c.name;
            }
            if (c.logged) {
                EXPECT_TRUE(contains(link_fixture::log_take(), c.logged)) << c.name;
            }
        }
    });
}

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". part must not be empty, because
// the search would then never move on.
size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) n++;
    return n;
}

// The command ends by itself after the tenth cycle, with no input: 10 x 64 = 640 error lines. In
// virtual time the 650 seconds do not have to be waited for.
TEST(TlsCryptoTestCommand, ASilentKeyGivesTenCyclesOf64Errors) {
    run([](TlsCrypto*) {
        coproc::tls_fault(coproc::TlsFault::Silent);
        uint64_t start = link_fixture::now_ms();
        std::string out = command_session_run(cli_command_tls_crypto_test, "", 65536);
        EXPECT_EQ(count(out, "\x1b[31mFailed to sign data\r\n\x1b[0m"), 640u);
        EXPECT_EQ(count(out, "\x1b[33mMax error count reached in 64 s, retrying ...\r\n\x1b[0m"), 10u)
            << out.substr(0, 400);
        EXPECT_EQ(count(out, "Recovered"), 0u);
        // 64 requests of 1000 ms and a pause of 1000 ms per cycle.
        EXPECT_NEAR(static_cast<double>(link_fixture::now_ms() - start), 650000.0, 2000.0);
    });
}

TEST(TlsCryptoTestCommand, RecoversWhenTheKeyAnswersAgainAndStopsOnCtrlC) {
    run([](TlsCrypto*) {
        coproc::tls_fault(coproc::TlsFault::Silent);
        // The requests start at about 0, 1000, 2000 and 3000 ms. The fault is cleared at 3500, too
        // late for the fourth, which still times out at 4000; the fifth is answered. Ctrl-C
        // follows at 4500, so four errors are expected and the recovery is already printed.
        std::string out = command_session_run(cli_command_tls_crypto_test, "", 65536, [](PipeSide* side) {
            kelo_delay_ms(3500);
            coproc::tls_fault(coproc::TlsFault::None);
            kelo_delay_ms(1000);
            pipe_send(side, "\x03", 1);
        });
        // The pattern leaves no room for other text between the four errors and the recovery line.
        EXPECT_TRUE(std::regex_search(out, std::regex("^(\x1b\\[31mFailed to sign data\r\n\x1b\\[0m){4}"
                                                      "\x1b\\[32mRecovered after 4 errors\r\n\x1b\\[0m$")))
            << out;
        // It kept signing between the recovery and Ctrl-C.
        EXPECT_GT(coproc::tls_log().size(), 6u);
    });
}

}  // namespace
