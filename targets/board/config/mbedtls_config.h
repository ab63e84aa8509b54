/*
 * mbed TLS configuration of the firmware: TLS 1.2 and 1.3 client sessions to MQTT brokers and the update
 * server, X.509 certificates and keys, PSA crypto with the hardware random generator, MD5 and SHA-256 of
 * files. The firmware reaches files and sockets through its own layers, so mbed TLS's file, network and
 * timing modules stay out.
 */
#pragma once

/* --- System --------------------------------------------------------------------------------------------- */

/* No assembly (MBEDTLS_HAVE_ASM): the same C arithmetic on the chip and on the host. */
#define MBEDTLS_PLATFORM_C
#define MBEDTLS_HAVE_TIME
#define MBEDTLS_HAVE_TIME_DATE    /* certificate validity is checked against the RTC's date */
#define MBEDTLS_PLATFORM_TIME_ALT /* the time source is set at start-up (mbedtls_platform_set_time) */
#define MBEDTLS_NO_PLATFORM_ENTROPY
#define MBEDTLS_ERROR_C /* mbedtls_strerror for log lines */
#define MBEDTLS_VERSION_C
/* Several threads run TLS sessions (MQTT, downloads): PSA's key slots and start-up are shared. The mutexes
 * are the port's (threading_alt.h), set by mbedtls_threading_set_alt before any PSA call. */
#define MBEDTLS_THREADING_C
#define MBEDTLS_THREADING_ALT

/* --- Random numbers ------------------------------------------------------------------------------------- */

/* PSA draws from mbedtls_psa_external_get_random (the hardware random generator); no DRBG of our own. */
#define MBEDTLS_PSA_CRYPTO_C
#define MBEDTLS_PSA_CRYPTO_EXTERNAL_RNG

/* --- Hashes and MACs ------------------------------------------------------------------------------------ */

#define MBEDTLS_MD_C
#define MBEDTLS_MD5_C  /* file digests */
#define MBEDTLS_SHA1_C /* older certificate chains */
#define MBEDTLS_SHA224_C
#define MBEDTLS_SHA256_C
#define MBEDTLS_SHA384_C /* TLS_AES_256_GCM_SHA384 and P-384 certificates */
#define MBEDTLS_SHA512_C
#define MBEDTLS_HKDF_C /* TLS 1.3 key schedule */

/* --- Ciphers -------------------------------------------------------------------------------------------- */

#define MBEDTLS_CIPHER_C
#define MBEDTLS_AES_C
#define MBEDTLS_AES_ROM_TABLES /* in flash, not filled at first use behind an unguarded flag */
#define MBEDTLS_GCM_C
#define MBEDTLS_CHACHA20_C
#define MBEDTLS_POLY1305_C
#define MBEDTLS_CHACHAPOLY_C

/* --- Public keys ---------------------------------------------------------------------------------------- */

#define MBEDTLS_BIGNUM_C
#define MBEDTLS_ECP_C
#define MBEDTLS_ECDH_C
#define MBEDTLS_ECDSA_C
#define MBEDTLS_ECP_DP_SECP256R1_ENABLED
#define MBEDTLS_ECP_DP_SECP384R1_ENABLED
#define MBEDTLS_ECP_DP_CURVE25519_ENABLED /* the usual TLS 1.3 key share */
#define MBEDTLS_RSA_C                     /* servers with RSA certificates */
#define MBEDTLS_PKCS1_V15
#define MBEDTLS_PKCS1_V21 /* RSA-PSS, which TLS 1.3 requires for RSA */
#define MBEDTLS_PK_C
#define MBEDTLS_PK_PARSE_C
#define MBEDTLS_PK_WRITE_C
#define MBEDTLS_ASN1_PARSE_C
#define MBEDTLS_ASN1_WRITE_C
#define MBEDTLS_OID_C
#define MBEDTLS_BASE64_C
#define MBEDTLS_PEM_PARSE_C

/* --- X.509 ---------------------------------------------------------------------------------------------- */

#define MBEDTLS_X509_USE_C
#define MBEDTLS_X509_CRT_PARSE_C
#define MBEDTLS_X509_RSASSA_PSS_SUPPORT /* rsa_pss_rsae: without it TLS 1.3 to an RSA server fails */

/* --- TLS ------------------------------------------------------------------------------------------------ */

#define MBEDTLS_SSL_TLS_C
#define MBEDTLS_SSL_CLI_C
#define MBEDTLS_SSL_PROTO_TLS1_2
#define MBEDTLS_SSL_PROTO_TLS1_3
#define MBEDTLS_SSL_TLS1_3_COMPATIBILITY_MODE /* middleboxes expect a TLS 1.2-looking handshake */
#define MBEDTLS_SSL_TLS1_3_KEY_EXCHANGE_MODE_EPHEMERAL_ENABLED
#define MBEDTLS_KEY_EXCHANGE_ECDHE_ECDSA_ENABLED
#define MBEDTLS_KEY_EXCHANGE_ECDHE_RSA_ENABLED
#define MBEDTLS_SSL_KEEP_PEER_CERTIFICATE /* TLS 1.3 needs it */
#define MBEDTLS_SSL_SERVER_NAME_INDICATION
#define MBEDTLS_SSL_ALPN
#define MBEDTLS_SSL_EXTENDED_MASTER_SECRET
#define MBEDTLS_SSL_ENCRYPT_THEN_MAC
