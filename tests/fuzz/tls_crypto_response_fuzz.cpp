// TlsCrypto responses come from the co-processor. Whatever 808-byte records arrive, the service takes
// only the one of the request's type and id, copies at most the record's 800 certificate or 80
// signature bytes into the caller's record and nothing beyond it, and a length beyond the record or a
// status code beyond the known ones ends as ErrorInternal.
#include <kelo_log.h>
#include <kelo_message_queue.h>
#include <kernel_fixture.h>
#include <tls_crypto_i.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint8_t kGuard = 0xA5;

// Input: the request (type in bit 0, id in the next two bytes), then 808-byte records.
void run(const uint8_t* data, size_t size) {
    if (size < 3) return;
    uint8_t type = data[0] & 1u;
    uint16_t id = static_cast<uint16_t>(data[1] | (data[2] << 8));
    data += 3;
    size -= 3;
    static TlsCrypto* instance = nullptr;
    if (!instance) {
        instance = static_cast<TlsCrypto*>(calloc(1, sizeof(TlsCrypto)));
        instance->response_queue = kelo_message_queue_alloc(1, sizeof(TlsCryptoResponse));
    }
    kelo_message_queue_reset(instance->response_queue);

    struct {
        TlsCryptoCertificate certificate;
        TlsCryptoSignature signature;
        uint8_t after[16];
    } out;
    std::memset(&out, kGuard, sizeof(out));
    TlsCryptoStatus status = TlsCryptoStatusErrorTimeout;
    TlsCryptoApiMessage message{};
    message.type = type;
    message.status = &status;
    if (type == TlsCryptoApiMessageTypeGetCertificate) {
        message.get_cert.key_id = TlsCryptoKeyIdDevice;
        message.get_cert.certificate = &out.certificate;
    } else {
        message.sign_message.key_id = TlsCryptoKeyIdDevice;
        message.sign_message.signature = &out.signature;
    }
    bool answered = false;
    TlsCryptoResponse response;
    while (size >= TLS_CRYPTO_RESPONSE_SIZE && !answered) {
        tls_crypto_intercom_rx_callback(data, TLS_CRYPTO_RESPONSE_SIZE, instance);
        if (kelo_message_queue_get(instance->response_queue, &response, 0) != KeloStatusOk) abort();
        if (response.type == type && response.id == id) {
            tls_crypto_process_response(&message, &response);
            answered = true;
            uint32_t length =
                type == TlsCryptoRequestTypeGetCertificate ? response.certificate.length : response.signature.length;
            uint32_t max =
                type == TlsCryptoRequestTypeGetCertificate ? TLS_CRYPTO_CERTIFICATE_MAX : TLS_CRYPTO_SIGNATURE_MAX;
            bool sound = length <= max && response.status < TlsCryptoStatusMax;
            if (!sound && status != TlsCryptoStatusErrorInternal) abort();
            if (sound && status != static_cast<TlsCryptoStatus>(response.status)) abort();
        }
        data += TLS_CRYPTO_RESPONSE_SIZE;
        size -= TLS_CRYPTO_RESPONSE_SIZE;
    }
    if (!answered && status != TlsCryptoStatusErrorTimeout) abort();
    // Nothing beyond the caller's record, and nothing in the record not asked for.
    for (uint8_t b : out.after) {
        if (b != kGuard) abort();
    }
    const uint8_t* untouched = type == TlsCryptoApiMessageTypeGetCertificate
                                   ? reinterpret_cast<const uint8_t*>(&out.signature)
                                   : reinterpret_cast<const uint8_t*>(&out.certificate);
    size_t untouched_size =
        type == TlsCryptoApiMessageTypeGetCertificate ? sizeof(out.signature) : sizeof(out.certificate);
    for (size_t i = 0; i < untouched_size; i++) {
        if (untouched[i] != kGuard) abort();
    }
    if (answered) {
        uint32_t length = type == TlsCryptoApiMessageTypeGetCertificate ? out.certificate.length : out.signature.length;
        uint32_t max =
            type == TlsCryptoApiMessageTypeGetCertificate ? TLS_CRYPTO_CERTIFICATE_MAX : TLS_CRYPTO_SIGNATURE_MAX;
        if (length > max) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool log_ready = false;
    if (!log_ready) {
        kelo_log_init();
        kelo_log_set_level(KeloLogLevelNone);
        log_ready = true;
    }
    rtos_host_set_time_mode(RtosHostTimeVirtual);
    kernel_fixture::run([&] { run(data, size); });
    return 0;
}
