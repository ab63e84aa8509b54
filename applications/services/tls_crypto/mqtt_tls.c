/* The MQTT connection's TLS 1.3 client session, with the co-processor's key or the Custom profile's files. */
#include "mqtt_tls.h"

#include <stdlib.h>
#include <string.h>

#include "kelo_check.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "mbedtls/debug.h"
#include "mbedtls/entropy.h"
#include "mbedtls/net_sockets.h"
#include "mbedtls/platform_util.h"
#include "mg_tls.h"
#include "psa/crypto.h"
#include "storage.h"
#include "tls_crypto.h"
#include "tls_pk_hw.h"

/* Builds a TLS 1.3 client session for an MQTT connection and attaches it to that connection.
   mqtt_tls_init allocates the session and mqtt_tls_setup fills it step by step: authority, server
   name, own certificate chain and key, then the context with its transport. The chain comes either
   from the co-processor, whose private key is used through a key wrapper, or from three files of
   the custom profile. A failed step undoes the whole session. mqtt_tls_free_ca may later give back
   the authority's memory. */
#define TAG MQTT_TLS_TAG

/* mbed TLS keeps the pointer: the list lives for the program. */
static const char* mqtt_tls_alpn[] = {"mqtt", NULL};

void tls_debug_cb(void* context, int level, const char* file, int line, const char* message) {
    (void)file;
    (void)line;
    struct mg_connection* c = context;
    size_t length = strlen(message);
    /* mbed TLS ends its messages with a newline, which is cut off here: "ok\n" has length 3 and
       prints 2 characters. An empty message prints nothing instead of a negative precision, which
       would mean no limit. */
    kelo_log_print_format(KeloLogLevelInfo, TAG, "%lu %d %.*s", c->id, level, (int)(length > 0 ? length - 1 : 0),
                          message);
}

static int tls_random(void* context, unsigned char* buf, size_t len) {
    (void)context;
    /* No handshake runs on bytes the generator did not fill. */
    return mg_random(buf, len) ? 0 : MBEDTLS_ERR_ENTROPY_SOURCE_FAILED;
}

static int tls_net_send(void* context, const unsigned char* buf, size_t len) {
    long n = mg_io_send(context, buf, len);
    /* A socket that would block is no failure: the WANT codes make mbed TLS return to its caller,
       and the same step is tried again later. WAIT and RESET must be tested before the general
       negative case, which would turn them into a fatal error. */
    if(n == MG_IO_WAIT) return MBEDTLS_ERR_SSL_WANT_WRITE;
    if(n == MG_IO_RESET) return MBEDTLS_ERR_NET_CONN_RESET;
    if(n < 0) return MBEDTLS_ERR_NET_SEND_FAILED;
    return (int)n;
}

static int tls_net_recv(void* context, unsigned char* buf, size_t len) {
    long n = mg_io_recv(context, buf, len);
    if(n == MG_IO_WAIT) return MBEDTLS_ERR_SSL_WANT_READ;
    if(n == MG_IO_RESET) return MBEDTLS_ERR_NET_CONN_RESET;
    if(n < 0) return MBEDTLS_ERR_NET_RECV_FAILED;
    return (int)n;
}

static bool tls_load_ca(struct mg_tls* tls, struct mg_str ca) {
    /* With no authority, or with "*", the load counts as done but no chain is set. Verification
       stays required, so this does not turn checking off: a handshake without a chain to check
       against fails. */
    if(ca.buf == NULL || ca.len == 0 || ca.buf[0] == '*') return true;
    int rc;
    if(ca.buf[0] == '-') {
        /* PEM is parsed with its terminator counted; the text may not carry one. */
        unsigned char* pem = malloc(ca.len + 1);
        memcpy(pem, ca.buf, ca.len);
        rc = mbedtls_x509_crt_parse(&tls->ca, pem, ca.len + 1);
        free(pem);
    } else {
        /* Text starting with a dash is handled as PEM above. What arrives here is DER, which
           carries its own length and has no terminator to count. */
        rc = mbedtls_x509_crt_parse(&tls->ca, (const unsigned char*)ca.buf, ca.len);
    }
    if(rc != 0) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Cert parse error -0x%04X", (unsigned)-rc);
        return false;
    }
    /* The configuration keeps only a pointer to the chain, so tls->ca must outlive its use or be
       detached first, as mqtt_tls_free_ca does. */
    mbedtls_ssl_conf_ca_chain(&tls->conf, &tls->ca, NULL);
    return true;
}

/* Appends one certificate to the chain, so the order of calls is the order in the chain. The
   certificate structure lives on the heap only for the parse, which makes its own copy. */
static bool tls_load_cert_from_hw_crypto(TlsCrypto* tls_crypto, mbedtls_x509_crt* chain, TlsCryptoKeyId key_id) {
    TlsCryptoCertificate* certificate = malloc(sizeof(TlsCryptoCertificate));
    TlsCryptoStatus status = tls_crypto_get_certificate(tls_crypto, key_id, certificate);
    bool ok = false;
    if(status == TlsCryptoStatusErrorTimeout) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Failed to get certificate from hw crypto: timeout");
    } else if(status != TlsCryptoStatusOk) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Failed to get certificate from hw crypto: internal error");
    } else {
        int rc = mbedtls_x509_crt_parse(chain, certificate->bytes, certificate->length);
        /* A positive result is the number of PEM certificates that did not parse. Testing for
           non-zero refuses a partly read chain as well. */
        if(rc != 0) {
            kelo_log_print_format(KeloLogLevelError, TAG, "Cert parse error -0x%04X", (unsigned)-rc);
        } else {
            ok = true;
        }
    }
    free(certificate);
    return ok;
}

typedef enum {
    TlsFileCert,
    TlsFileKey,
} TlsFileKind;

/* The whole file in a zero-filled buffer one byte longer than the file (PEM text then ends in its
 * terminator); NULL after logging why. */
static unsigned char* tls_read_file(Storage* storage, const char* path, TlsFileKind kind, size_t* size) {
    const char* what = kind == TlsFileCert ? "Cert" : "Key";
    File* file = storage_file_alloc(storage);
    unsigned char* buf = NULL;
    if(!storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        kelo_log_print_format(KeloLogLevelError, TAG, "%s file error: %s", what, storage_file_get_error_desc(file));
    } else {
        /* The size handed back includes the terminator, because mbed TLS wants it counted for PEM:
           a file of 1200 bytes is reported as 1201. An empty file is refused like a short read. */
        size_t length = (size_t)storage_file_size(file);
        buf = malloc(length + 1);
        if(length == 0 || storage_file_read(file, buf, length) != length) {
            kelo_log_print_format(KeloLogLevelError, TAG, "%s file read error", what);
            /* What was read of a key is still key material. */
            mbedtls_platform_zeroize(buf, length + 1);
            free(buf);
            buf = NULL;
        } else {
            *size = length + 1;
        }
    }
    storage_file_close(file);
    storage_file_free(file);
    return buf;
}

static bool tls_load_cert_from_file(Storage* storage, mbedtls_x509_crt* chain, const char* path) {
    size_t size;
    unsigned char* buf = tls_read_file(storage, path, TlsFileCert, &size);
    if(!buf) return false;
    int rc = mbedtls_x509_crt_parse(chain, buf, size);
    free(buf);
    if(rc != 0) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Cert parse error -0x%04X", (unsigned)-rc);
        return false;
    }
    return true;
}

static bool tls_load_key_from_file(Storage* storage, mbedtls_pk_context* pk, const char* path) {
    size_t size;
    unsigned char* buf = tls_read_file(storage, path, TlsFileKey, &size);
    if(!buf) return false;
    /* No password is given, so an encrypted key file is refused. The random source is needed by
       mbed TLS for its operations on the private key. */
    int rc = mbedtls_pk_parse_key(pk, buf, size, NULL, 0, tls_random, NULL);
    /* Wiped before the free and whatever the parse returned, so that the key's text does not stay
       behind in the heap. */
    mbedtls_platform_zeroize(buf, size);
    free(buf);
    if(rc != 0) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Key parse error -0x%04X", (unsigned)-rc);
        return false;
    }
    return true;
}

static bool tls_load_own_cert(struct mg_tls* tls, bool custom_certs) {
    if(custom_certs) {
        Storage* storage = kelo_record_open(RECORD_STORAGE);
        /* The device's own certificate must come first: it is the one that has to match the
           private key, and the authority's follows it in the chain sent to the server. The first
           failure skips the remaining files. */
        bool ok = tls_load_cert_from_file(storage, &tls->cert, MQTT_TLS_CUSTOM_CERT_PATH) &&
                  tls_load_cert_from_file(storage, &tls->cert, MQTT_TLS_CUSTOM_CA_PATH) &&
                  tls_load_key_from_file(storage, &tls->pk, MQTT_TLS_CUSTOM_KEY_PATH);
        kelo_record_close(RECORD_STORAGE);
        return ok;
    }
    TlsCrypto* tls_crypto = kelo_record_open(RECORD_TLS_CRYPTO);
    bool ok = tls_load_cert_from_hw_crypto(tls_crypto, &tls->cert, TlsCryptoKeyIdDevice) &&
              tls_load_cert_from_hw_crypto(tls_crypto, &tls->cert, TlsCryptoKeyIdIntermediate);
    kelo_record_close(RECORD_TLS_CRYPTO);
    if(!ok) return false;
    /* No private key is loaded on this path. The key context gets a table of operations instead,
       which takes the place of mbed TLS's own key code. */
    int rc = mbedtls_pk_setup(&tls->pk, &tls_pk_wrap_hw_crypto);
    if(rc != 0) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Key setup error -0x%04X", (unsigned)-rc);
        return false;
    }
    return true;
}

static bool mqtt_tls_setup(struct mg_connection* c, struct mg_tls* tls, struct mg_str server_name, struct mg_str ca,
                           bool custom_certs) {
    /* All five structures are initialised before the first possible failure, so the clean-up in
       mqtt_tls_init can treat a half-built session like a complete one. */
    mbedtls_ssl_init(&tls->ssl);
    mbedtls_ssl_config_init(&tls->conf);
    mbedtls_x509_crt_init(&tls->ca);
    mbedtls_x509_crt_init(&tls->cert);
    mbedtls_pk_init(&tls->pk);
    /* mbed TLS carries out TLS 1.3 cryptography through PSA, which has to be started before a
       handshake. */
    if(psa_crypto_init() != PSA_SUCCESS) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Crypto start-up failed");
        return false;
    }
    mbedtls_ssl_conf_dbg(&tls->conf, tls_debug_cb, c);
#if defined(MBEDTLS_DEBUG_C)
    mbedtls_debug_set_threshold(0);
#endif

    int rc = mbedtls_ssl_config_defaults(&tls->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                         MBEDTLS_SSL_PRESET_DEFAULT);
    if(rc != 0) {
        mg_error(c, "Config defaults -%04X", (unsigned)-rc);
        return false;
    }
    mbedtls_ssl_conf_rng(&tls->conf, tls_random, NULL);
    /* Minimum and maximum are the same, so a server without TLS 1.3 is refused and no older
       version is negotiated. */
    mbedtls_ssl_conf_min_tls_version(&tls->conf, MBEDTLS_SSL_VERSION_TLS1_3);
    mbedtls_ssl_conf_max_tls_version(&tls->conf, MBEDTLS_SSL_VERSION_TLS1_3);
    rc = mbedtls_ssl_conf_alpn_protocols(&tls->conf, mqtt_tls_alpn);
    if(rc != 0) {
        kelo_log_print_format(KeloLogLevelError, TAG, "ALPN error -0x%04X", (unsigned)-rc);
        return false;
    }
    if(!tls_load_ca(tls, ca)) return false;

    /* With verification required, a session without a name would accept any certificate of any
     * trusted authority. */
    if(server_name.buf == NULL || server_name.len == 0 || server_name.len > 253) {
        kelo_log_print_format(KeloLogLevelError, TAG, "No server name");
        return false;
    }
    mbedtls_ssl_conf_authmode(&tls->conf, MBEDTLS_SSL_VERIFY_REQUIRED);

    if(!tls_load_own_cert(tls, custom_certs)) return false;
    rc = mbedtls_ssl_conf_own_cert(&tls->conf, &tls->cert, &tls->pk);
    if(rc != 0) {
        mg_error(c, "Config own cert -%04X", (unsigned)-rc);
        return false;
    }
    rc = mbedtls_ssl_setup(&tls->ssl, &tls->conf);
    if(rc != 0) {
        mg_error(c, "Setup error -%04X", (unsigned)-rc);
        return false;
    }
    /* After the set-up: the name belongs to the context. */
    char name[254];
    memcpy(name, server_name.buf, server_name.len);
    name[server_name.len] = 0;
    /* mbed TLS makes its own copy, so the buffer may live on the stack. The name is both sent to
       the server and compared with its certificate. */
    rc = mbedtls_ssl_set_hostname(&tls->ssl, name);
    if(rc != 0) {
        mg_error(c, "Setup error -%04X", (unsigned)-rc);
        return false;
    }
    /* Set only after the last step that can fail, so a refused session does not leave the
       connection marked as TLS. */
    c->is_tls = true;
    c->is_tls_hs = true;
    mbedtls_ssl_set_bio(&tls->ssl, c, tls_net_send, tls_net_recv, NULL);
    return true;
}

bool mqtt_tls_init(struct mg_connection* c, struct mg_str server_name, struct mg_str ca, bool custom_certs) {
    kelo_check(c);
    struct mg_tls* tls = calloc(1, sizeof(struct mg_tls));
    /* Attached before the set-up, so that one call can detach and free the session after a failure
       at whatever step. */
    mg_tls_attach(c, tls);
    if(!mqtt_tls_setup(c, tls, server_name, ca, custom_certs)) {
        mg_tls_detach_free(c);
        return false;
    }
    return true;
}

void mqtt_tls_free_ca(struct mg_connection* c) {
    kelo_check(c);
    struct mg_tls* tls = mg_tls_get(c);
    kelo_check(tls);
    /* The pointer is removed before the memory is freed, or the configuration would refer to a
       freed chain. Call this only after the server's certificate has been verified, as a later
       verification would have no authority. */
    mbedtls_ssl_conf_ca_chain(&tls->conf, NULL, NULL);
    mbedtls_x509_crt_free(&tls->ca);
}
