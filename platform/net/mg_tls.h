/*
 * The TLS back end's record of a connection, for code that sets a TLS session up itself (the MQTT
 * client's own TLS set-up) instead of calling mg_tls_init, and the raw record I/O such a session
 * binds to.
 *
 * - mg_tls_attach gives the connection a record allocated (zero-filled) with malloc and set up by the
 *   caller; from then on the library drives its handshake, reads, writes and close as for mg_tls_init's
 *   sessions, and frees every member and the record itself when the connection closes (or at
 *   mg_tls_detach_free). A connection that has a record already is a broken contract.
 * - mg_io_send and mg_io_recv move TLS records between mbed TLS and the connection: a byte count, or
 *   MG_IO_WAIT (no room, nothing received yet) or MG_IO_RESET (the peer reset or aborted the
 *   connection); any other negative result is an error. mg_io_recv gives 0 once the peer has closed
 *   and everything it sent has been taken.
 * Manager thread only, as every connection call.
 */
#pragma once

#include "mbedtls/pk.h"
#include "mbedtls/ssl.h"
#include "mbedtls/x509_crt.h"
#include "mg_net.h"

#ifdef __cplusplus
extern "C" {
#endif

struct mg_tls {
    mbedtls_x509_crt ca;   /* the trusted authorities */
    mbedtls_x509_crt cert; /* the own certificate chain */
    mbedtls_pk_context pk; /* the own key */
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
};

void mg_tls_attach(struct mg_connection* c, struct mg_tls* tls);
/* The connection's record, or NULL. */
struct mg_tls* mg_tls_get(struct mg_connection* c);
/* Frees the record and its members now (a set-up that failed); the connection has no record then. */
void mg_tls_detach_free(struct mg_connection* c);

enum { MG_IO_WAIT = -1, MG_IO_RESET = -3 };

long mg_io_send(struct mg_connection* c, const void* buf, size_t len);
long mg_io_recv(struct mg_connection* c, void* buf, size_t len);

#ifdef __cplusplus
}
#endif
