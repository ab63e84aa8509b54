/*
 * The TLS crypto service (record "tls_crypto", thread "TlsCryptoSrv"): the device's TLS client key
 * lives on the network co-processor and never leaves it. This service asks the co-processor over link
 * channel TlsCrypto (7) for the device and intermediate certificates and for signatures made with the
 * device key.
 *
 * One request at a time: a call hands its request to the service (waiting up to 1000 ms for the one
 * slot), the service sends it (1000 ms) and waits for the answer of the same type and id (1000 ms per
 * answer taken; answers of another type or id are dropped). The caller blocks until then; a request
 * that was not sent or not answered ends with ErrorTimeout.
 *
 * Calls from the service's own thread, a NULL record or record, a key id above Device and a message
 * length of 0 or above 800 are broken contracts.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kelo_string.h"
#include "pipe.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_TLS_CRYPTO "tls_crypto"

#define TLS_CRYPTO_CERTIFICATE_MAX 800U
#define TLS_CRYPTO_SIGNATURE_MAX 80U
#define TLS_CRYPTO_MESSAGE_MAX 800U

typedef enum {
    TlsCryptoStatusOk = 0,
    TlsCryptoStatusErrorTimeout = 1,
    TlsCryptoStatusErrorInternal = 2,
    TlsCryptoStatusMax = 3,
} TlsCryptoStatus;

typedef enum {
    TlsCryptoKeyIdIntermediate = 0, /* the co-processor's intermediate CA certificate */
    TlsCryptoKeyIdDevice = 1,       /* the device certificate and its private key */
    TlsCryptoKeyIdMax = 2,
} TlsCryptoKeyId;

/* An X.509 certificate in DER, or PEM with its terminating zero counted in the length. */
typedef struct {
    uint8_t bytes[TLS_CRYPTO_CERTIFICATE_MAX];
    uint32_t length;
} TlsCryptoCertificate;

/* A DER-encoded ECDSA P-256 signature over the SHA-256 hash of the message. */
typedef struct {
    uint8_t bytes[TLS_CRYPTO_SIGNATURE_MAX];
    uint32_t length;
} TlsCryptoSignature;

typedef struct TlsCrypto TlsCrypto;

/* The service entry of the service table. Never returns. */
int32_t tls_crypto_srv(void* context);

TlsCryptoStatus tls_crypto_get_certificate(TlsCrypto* instance, TlsCryptoKeyId key_id,
                                           TlsCryptoCertificate* certificate);

/* A signature over message_len bytes (1 to 800) made by the co-processor with the key. */
TlsCryptoStatus tls_crypto_sign(TlsCrypto* instance, TlsCryptoKeyId key_id, const void* message, size_t message_len,
                                TlsCryptoSignature* signature);

const char* tls_crypto_status_get_text(TlsCryptoStatus status);

/* "tls_crypto_test": signs 800 random bytes with the device key until Ctrl-C, a broken pipe or the
 * tenth cycle of 64 errors in a row. */
void cli_command_tls_crypto_test(PipeSide* pipe, KeloString* args, void* context);

#ifdef __cplusplus
}
#endif
