/* The co-processor's device key as an mbed TLS key type. */
#include "tls_pk_hw.h"

#include <string.h>

#include "kelo_log.h"
#include "kelo_record.h"
#include "mbedtls/ssl.h"
#include "mqtt_tls.h"
#include "tls_crypto.h"

#define TAG MQTT_TLS_TAG

/* Stock operations stay empty: no key context is ever allocated, freed or read. */
const mbedtls_pk_info_t tls_pk_wrap_hw_crypto = {
    .type = MBEDTLS_PK_ECKEY,
    .name = "ECDSA_HW",
    .get_bitlen = tls_pk_get_bitlen,
    .can_do = tls_pk_can_do,
    .sign_message_func = tls_pk_sign_with_hw_crypto,
};

/* There is no key context to measure, so pk is ignored and the size is the fixed one of a P-256
   key. */
size_t tls_pk_get_bitlen(mbedtls_pk_context* pk) {
    (void)pk;
    return 256;
}

int tls_pk_can_do(mbedtls_pk_type_t type) {
    return type == MBEDTLS_PK_ECKEY || type == MBEDTLS_PK_ECDSA;
}

/* Hands over the message itself, not its hash, and blocks until the service is done. An empty
   message or one above 800 bytes crashes in tls_crypto_sign instead of returning an error. */
int tls_pk_sign_with_hw_crypto(mbedtls_md_type_t md_alg, const unsigned char* message, size_t message_len,
                               unsigned char* sig, size_t sig_size, size_t* sig_len) {
    /* tls_crypto_sign takes no hash parameter, so any other hash has to be turned away here. */
    if(md_alg != MBEDTLS_MD_SHA256) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Unsupported MD algorithm 0x%02X", (unsigned)md_alg);
        return MBEDTLS_ERR_SSL_FEATURE_UNAVAILABLE;
    }
    TlsCryptoSignature signature;
    TlsCrypto* tls_crypto = kelo_record_open(RECORD_TLS_CRYPTO);
    TlsCryptoStatus status = tls_crypto_sign(tls_crypto, TlsCryptoKeyIdDevice, message, message_len, &signature);
    kelo_record_close(RECORD_TLS_CRYPTO);
    if(status == TlsCryptoStatusErrorTimeout) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Failed to sign with hw crypto: timeout");
        return MBEDTLS_ERR_SSL_TIMEOUT;
    }
    if(status != TlsCryptoStatusOk) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Failed to sign with hw crypto: internal error");
        return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
    }
    /* The service has already limited the length to 80; this compares it with the caller's buffer.
       A 71-byte signature with a sig_size of 64 fails before sig or sig_len is written. */
    if(signature.length > sig_size) return MBEDTLS_ERR_SSL_BUFFER_TOO_SMALL;
    memcpy(sig, signature.bytes, signature.length);
    *sig_len = signature.length;
    return 0;
}
