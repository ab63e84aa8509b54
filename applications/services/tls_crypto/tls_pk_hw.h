/*
 * The key object of the device key held by the co-processor: an mbed TLS key type (ECKEY, "ECDSA_HW",
 * 256 bits) without a key context and without any stock operation; it only signs whole TLS 1.3
 * CertificateVerify contents (the changed CertificateVerify writer calls sign_message_func), with
 * SHA-256 only, through the TLS crypto service and key Device.
 *
 * Needs the patched key type table (pk_wrap.h of the build's mbed TLS copy).
 */
#pragma once

#include <stddef.h>

#include "pk_wrap.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const mbedtls_pk_info_t tls_pk_wrap_hw_crypto;

size_t tls_pk_get_bitlen(mbedtls_pk_context* pk);
int tls_pk_can_do(mbedtls_pk_type_t type);
/* 0 with the DER signature in sig; -0x7080 for a hash other than SHA-256, -0x6800 when the co-processor
 * did not answer, -0x6C00 for any other failure, -0x6A00 when sig_size is too small. */
int tls_pk_sign_with_hw_crypto(mbedtls_md_type_t md_alg, const unsigned char* message, size_t message_len,
                               unsigned char* sig, size_t sig_size, size_t* sig_len);

#ifdef __cplusplus
}
#endif
