/*
 * Inside the TLS crypto service: the records on link channel TlsCrypto (little-endian, one record per
 * link frame), the request handed to the service thread and the service record.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "intercom.h"
#include "kelo_event_flag.h"
#include "kelo_message_queue.h"
#include "kelo_thread.h"
#include "tls_crypto.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TLS_CRYPTO_TAG "TlsCrypto"

#define TLS_CRYPTO_SEND_TIMEOUT_MS 1000U
#define TLS_CRYPTO_RESPONSE_TIMEOUT_MS 1000U
#define TLS_CRYPTO_API_TIMEOUT_MS 1000U
#define TLS_CRYPTO_RX_TIMEOUT_MS 100U
#define TLS_CRYPTO_LOCK_DONE (1U << 1)

typedef enum {
    TlsCryptoRequestTypeGetCertificate = 0,
    TlsCryptoRequestTypeSignMessage = 1,
    TlsCryptoRequestTypeMax = 2,
} TlsCryptoRequestType;

typedef struct {
    uint8_t bytes[TLS_CRYPTO_MESSAGE_MAX];
    uint32_t length;
} TlsCryptoMessage;

typedef struct __attribute__((packed)) {
    uint8_t type; /* TlsCryptoRequestType */
    uint8_t reserved0;
    uint16_t id;
    uint8_t key_id; /* TlsCryptoKeyId */
    uint8_t reserved1[3];
    uint8_t message[TLS_CRYPTO_MESSAGE_MAX]; /* SignMessage only */
    uint32_t message_length;                 /* SignMessage only, 1 to 800 */
} TlsCryptoRequest;

typedef struct __attribute__((packed)) {
    uint8_t type;   /* echo of the request's */
    uint8_t status; /* TlsCryptoStatus */
    uint16_t id;    /* echo of the request's */
    union __attribute__((packed)) {
        struct __attribute__((packed)) {
            uint8_t bytes[TLS_CRYPTO_CERTIFICATE_MAX];
            uint32_t length;
        } certificate;
        struct __attribute__((packed)) {
            uint8_t bytes[TLS_CRYPTO_SIGNATURE_MAX];
            uint32_t length;
        } signature;
    };
} TlsCryptoResponse;

#define TLS_CRYPTO_REQUEST_SIZE 812U
#define TLS_CRYPTO_RESPONSE_SIZE 808U

#ifdef __cplusplus
static_assert(sizeof(TlsCryptoRequest) == TLS_CRYPTO_REQUEST_SIZE, "812-byte request");
static_assert(sizeof(TlsCryptoResponse) == TLS_CRYPTO_RESPONSE_SIZE, "808-byte response");
#else
_Static_assert(sizeof(TlsCryptoRequest) == TLS_CRYPTO_REQUEST_SIZE, "812-byte request");
_Static_assert(sizeof(TlsCryptoResponse) == TLS_CRYPTO_RESPONSE_SIZE, "808-byte response");
#endif

typedef enum {
    TlsCryptoApiMessageTypeGetCertificate = 0,
    TlsCryptoApiMessageTypeSignMessage = 1,
} TlsCryptoApiMessageType;

/* 28 bytes on the device (32-bit pointers). */
typedef struct {
    uint8_t type; /* TlsCryptoApiMessageType */
    TlsCryptoStatus* status;
    KeloEventFlag* lock;
    union {
        struct {
            TlsCryptoKeyId key_id;
            TlsCryptoCertificate* certificate;
        } get_cert;
        struct {
            TlsCryptoKeyId key_id;
            const void* data;
            size_t data_len;
            TlsCryptoSignature* signature;
        } sign_message;
    };
} TlsCryptoApiMessage;

struct TlsCrypto {
    KeloMessageQueue* api_queue;      /* 1 TlsCryptoApiMessage */
    KeloMessageQueue* response_queue; /* 1 TlsCryptoResponse */
    Intercom* intercom;
    IntercomChannel* intercom_ch;
    uint16_t current_request_id;
    KeloThreadId thread;
};

/* The link's receive callback: a record of 808 bytes (else crash) into the response queue. */
void tls_crypto_intercom_rx_callback(const void* data, size_t size, void* context);
/* Serves one request of the API queue (waiting for it without limit). */
void tls_crypto_run(TlsCrypto* instance);
/* Copies a matching response into the caller's record and stores its status (the loop's step 5). */
void tls_crypto_process_response(const TlsCryptoApiMessage* message, const TlsCryptoResponse* response);

#ifdef __cplusplus
}
#endif
