/* TLS back end over mbed TLS: records pass through the connection's raw buffers. */
#include <stdlib.h>
#include <string.h>

#include "kelo_check.h"

#include "mbedtls/error.h"
#include "mbedtls/net_sockets.h"
#include "mbedtls/psa_util.h"
#include "mbedtls/ssl.h"
#include "mbedtls/x509_crt.h"
#include "mg_net_i.h"
#include "mg_tls.h"
#include "psa/crypto.h"

/* What the client accepts for the server's signatures. mbed TLS offers RSA-PSS in both versions but verifies
 * it only in TLS 1.3, so PKCS#1 v1.5 comes first: a TLS 1.2 server that takes the client's order signs with
 * it, and a TLS 1.3 server, which may not, with RSA-PSS. */
static const uint16_t mg_tls_sig_algs[] = {
    MBEDTLS_TLS1_3_SIG_ECDSA_SECP256R1_SHA256, MBEDTLS_TLS1_3_SIG_ECDSA_SECP384R1_SHA384,
    MBEDTLS_TLS1_3_SIG_RSA_PKCS1_SHA256,       MBEDTLS_TLS1_3_SIG_RSA_PKCS1_SHA384,
    MBEDTLS_TLS1_3_SIG_RSA_PKCS1_SHA512,       MBEDTLS_TLS1_3_SIG_RSA_PSS_RSAE_SHA256,
    MBEDTLS_TLS1_3_SIG_RSA_PSS_RSAE_SHA384,    MBEDTLS_TLS1_3_SIG_RSA_PSS_RSAE_SHA512,
    MBEDTLS_TLS1_3_SIG_NONE,
};

/* Ciphertext waiting to go out is bounded like received data: beyond it mbed TLS is told to wait. */
#define MG_TLS_RAW_OUT_MAX (64u * 1024u)

/* Queues all of buf or nothing. The limit is tested before adding, so raw_out can pass it by one
   call's data: with 65535 bytes waiting, a further 16 KB is still taken whole. */
long mg_io_send(struct mg_connection* c, const void* buf, size_t len) {
    struct mg_iobuf* out = &c->priv->raw_out;
    if (c->priv->peer_reset) return MG_IO_RESET;
    if (out->len >= MG_TLS_RAW_OUT_MAX) return MG_IO_WAIT;
    mg_iobuf_add(out, out->len, buf, len);
    return (long)len;
}

/* Bytes already buffered are handed out before a reset or close is reported, so the peer's last
   records still get decrypted. 0 means an orderly end; MG_IO_WAIT means nothing has arrived yet. */
long mg_io_recv(struct mg_connection* c, void* buf, size_t len) {
    struct mg_iobuf* in = &c->priv->raw_in;
    if (in->len == 0) {
        if (c->priv->peer_reset) return MG_IO_RESET;
        return c->priv->peer_closed ? 0 : MG_IO_WAIT;
    }
    size_t n = len < in->len ? len : in->len;
    memcpy(buf, in->buf, n);
    mg_iobuf_del(in, 0, n);
    return (long)n;
}

/* ctx is the connection given to mbedtls_ssl_set_bio. WANT_WRITE makes mbed TLS hold on to the
   record and offer it again on a later call. */
static int mg_tls_bio_send(void* ctx, const unsigned char* buf, size_t len) {
    long n = mg_io_send(ctx, buf, len);
    if (n == MG_IO_WAIT) return MBEDTLS_ERR_SSL_WANT_WRITE;
    if (n == MG_IO_RESET) return MBEDTLS_ERR_NET_CONN_RESET;
    return n < 0 ? MBEDTLS_ERR_NET_SEND_FAILED : (int)n;
}

static int mg_tls_bio_recv(void* ctx, unsigned char* buf, size_t len) {
    long n = mg_io_recv(ctx, buf, len);
    if (n == MG_IO_WAIT) return MBEDTLS_ERR_SSL_WANT_READ;
    if (n == MG_IO_RESET) return MBEDTLS_ERR_NET_CONN_RESET;
    return n < 0 ? MBEDTLS_ERR_NET_RECV_FAILED : (int)n;
}

static void mg_tls_error(struct mg_connection* c, const char* what, int code) {
    char text[100];
    mbedtls_strerror(code, text, sizeof(text));
    uint32_t flags = c->priv->tls ? mbedtls_ssl_get_verify_result(&c->priv->tls->ssl) : 0;
    /* Flags of (uint32_t)-1 mean that no verify result is available, so there are no reasons to
       spell out. */
    if (code == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED && flags != 0 && flags != (uint32_t)-1) {
        char detail[160];
        int n = mbedtls_x509_crt_verify_info(detail, sizeof(detail), "", flags);
        /* mbed TLS ends each reason with a newline; the last one is cut so the closing bracket
           stays on the same line. */
        if (n > 0 && detail[n - 1] == '\n') detail[n - 1] = 0;
        mg_error(c, "%s: %s (%s)", what, text, detail);
    } else {
        mg_error(c, "%s: %s", what, text);
    }
}

/* Builds the client state in c->priv->tls. is_tls and is_tls_hs are set only at the very end, so a
   failed set-up leaves them untouched, while whatever was built stays attached for mg_tls_free. */
void mg_tls_init(struct mg_connection* c, const struct mg_tls_opts* opts) {
    /* Without a name any certificate of any trusted authority would pass. */
    if (opts->name.len == 0 || opts->name.len > 253) {
        mg_error(c, "TLS needs the server's name");
        return;
    }
    if (opts->ca.len == 0) {
        mg_error(c, "TLS needs a CA certificate bundle");
        return;
    }
    if (psa_crypto_init() != PSA_SUCCESS) {
        mg_error(c, "TLS: crypto start-up failed");
        return;
    }
    struct mg_tls* tls = calloc(1, sizeof(*tls));
    c->priv->tls = tls;
    /* All five members are initialised before the first step that can fail, because mg_tls_free
       frees all of them. */
    mbedtls_ssl_init(&tls->ssl);
    mbedtls_ssl_config_init(&tls->conf);
    mbedtls_x509_crt_init(&tls->ca);
    mbedtls_x509_crt_init(&tls->cert);
    mbedtls_pk_init(&tls->pk);

    /* PEM parsing wants the terminator counted in the length. */
    char* ca = calloc(1, opts->ca.len + 1);
    memcpy(ca, opts->ca.buf, opts->ca.len);
    int rc = mbedtls_x509_crt_parse(&tls->ca, (const unsigned char*)ca, opts->ca.len + 1);
    free(ca);
    /* A positive result counts certificates that could not be parsed while others were kept, so
       only a negative one is fatal. */
    if (rc < 0) {
        mg_tls_error(c, "TLS: bad CA certificate bundle", rc);
        return;
    }
    /* The list head keeps its initial version 0 as long as no certificate has been stored in it. */
    if (tls->ca.version == 0) {
        mg_error(c, "TLS: no certificate in the CA bundle");
        return;
    }
    /* Has to come before the mbedtls_ssl_conf_* calls below, since it would overwrite their
       settings. */
    rc = mbedtls_ssl_config_defaults(&tls->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                     MBEDTLS_SSL_PRESET_DEFAULT);
    if (rc != 0) {
        mg_tls_error(c, "TLS set-up failed", rc);
        return;
    }
    mbedtls_ssl_conf_min_tls_version(&tls->conf, MBEDTLS_SSL_VERSION_TLS1_2);
    mbedtls_ssl_conf_max_tls_version(&tls->conf, MBEDTLS_SSL_VERSION_TLS1_3);
    mbedtls_ssl_conf_sig_algs(&tls->conf, mg_tls_sig_algs);
    /* REQUIRED makes the handshake itself fail when the server's chain or name does not verify. */
    mbedtls_ssl_conf_authmode(&tls->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    /* The configuration keeps a pointer to the CA list, not a copy, so tls->ca must live as long
       as tls->conf. */
    mbedtls_ssl_conf_ca_chain(&tls->conf, &tls->ca, NULL);
    mbedtls_ssl_conf_rng(&tls->conf, mbedtls_psa_get_random, MBEDTLS_PSA_RANDOM_STATE);
    rc = mbedtls_ssl_setup(&tls->ssl, &tls->conf);
    if (rc == 0) {
        /* Room for the longest name accepted above, 253 bytes, and its terminator. mbed TLS makes
           its own copy, uses it for SNI and checks the certificate against it. */
        char name[254];
        memcpy(name, opts->name.buf, opts->name.len);
        name[opts->name.len] = 0;
        rc = mbedtls_ssl_set_hostname(&tls->ssl, name);
    }
    if (rc != 0) {
        mg_tls_error(c, "TLS set-up failed", rc);
        return;
    }
    /* c is stored as the callback context, so it must stay at the same address while this TLS
       state is in use. */
    mbedtls_ssl_set_bio(&tls->ssl, c, mg_tls_bio_send, mg_tls_bio_recv, NULL);
    c->is_tls = true;
    c->is_tls_hs = true;
}

/* The session goes before the configuration it points to. Clearing the pointer makes a second call
   harmless. */
void mg_tls_free(struct mg_connection* c) {
    struct mg_tls* tls = c->priv->tls;
    if (!tls) return;
    mbedtls_ssl_free(&tls->ssl);
    mbedtls_ssl_config_free(&tls->conf);
    mbedtls_x509_crt_free(&tls->ca);
    mbedtls_x509_crt_free(&tls->cert);
    mbedtls_pk_free(&tls->pk);
    free(tls);
    c->priv->tls = NULL;
}

/* Takes ownership: mg_tls_free will later free the members and the block itself, so tls must come
   from the heap with its members initialised. Replacing an existing state is refused, as it would
   leak. */
void mg_tls_attach(struct mg_connection* c, struct mg_tls* tls) {
    kelo_check(c && tls && !c->priv->tls);
    c->priv->tls = tls;
}

struct mg_tls* mg_tls_get(struct mg_connection* c) {
    return c->priv->tls;
}

void mg_tls_detach_free(struct mg_connection* c) { mg_tls_free(c); }

/* Call again whenever raw_in has grown: the handshake resumes where it stopped, and once it
   completes, the same call goes on to decrypt data that came with it. */
long mg_tls_recv(struct mg_connection* c) {
    struct mg_tls* tls = c->priv->tls;
    if (!tls) return 0;
    if (c->is_tls_hs) {
        int rc = mbedtls_ssl_handshake(&tls->ssl);
        if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) {
            if (c->priv->peer_closed) mg_error(c, "TLS handshake failed: connection closed");
            return 0;
        }
        if (rc != 0) {
            mg_tls_error(c, "TLS handshake failed", rc);
            return 0;
        }
        /* Cleared before the event, so that a handler already sees the handshake as finished and
           mg_tls_flush no longer holds data back. */
        c->is_tls_hs = false;
        MG_DEBUG(("%lu TLS done: %s", c->id, mbedtls_ssl_get_version(&tls->ssl)));
        mg_call(c, MG_EV_TLS_HS, NULL);
        /* The handler may have decided to close; then nothing more is decrypted. */
        if (c->is_closing) return 0;
    }
    long added = 0;
    while (c->recv.len < MG_MAX_RECV_SIZE) {
        size_t at = c->recv.len;
        size_t room = MG_IO_SIZE;
        /* Grows the buffer first and sets the true length after the read: from 100 bytes, a read
           of 50 leaves 150 and an error leaves 100. buf is fetched after growing because it may
           have moved. */
        mg_iobuf_add(&c->recv, at, NULL, room);
        int rc = mbedtls_ssl_read(&tls->ssl, c->recv.buf + at, room);
        c->recv.len = at + (rc > 0 ? (size_t)rc : 0);
        if (rc > 0) {
            added += rc;
            continue;
        }
        if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE ||
            rc == MBEDTLS_ERR_SSL_RECEIVED_NEW_SESSION_TICKET) {
            /* A TLS 1.3 session ticket carries no application data, and records may follow it, so
               reading goes on. */
            if (rc == MBEDTLS_ERR_SSL_RECEIVED_NEW_SESSION_TICKET) continue;
            break;
        }
        if (rc == 0 || rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) {
            /* The peer ended its side cleanly; bytes decrypted earlier in this loop are still
               returned. */
            c->priv->peer_closed = true;
            break;
        }
        mg_tls_error(c, "TLS receive failed", rc);
        break;
    }
    /* The loop may have stopped with data still undecrypted, so the pause is recorded. The last
       read can take the length past the limit by less than MG_IO_SIZE. */
    if (c->recv.len >= MG_MAX_RECV_SIZE) c->priv->rx_blocked = true;
    return added;
}

/* One write may take only part of the data: with a record limit of 16384, 40000 bytes leave as
   16384, 16384 and 7232. What is not accepted stays in c->send for a later call. */
void mg_tls_flush(struct mg_connection* c) {
    struct mg_tls* tls = c->priv->tls;
    if (!tls || c->is_tls_hs) return;
    while (c->send.len > 0) {
        int rc = mbedtls_ssl_write(&tls->ssl, c->send.buf, c->send.len);
        if (rc > 0) {
            mg_iobuf_del(&c->send, 0, (size_t)rc);
            /* MG_EV_WRITE reports plaintext bytes accepted, not the larger record size queued in
               raw_out. */
            long n = rc;
            mg_call(c, MG_EV_WRITE, &n);
            continue;
        }
        if (rc != MBEDTLS_ERR_SSL_WANT_WRITE && rc != MBEDTLS_ERR_SSL_WANT_READ) mg_tls_error(c, "TLS send failed", rc);
        break;
    }
}

/* The alert is only queued in raw_out through the send callback, so raw_out still has to be sent
   before the connection is closed. */
void mg_tls_close_notify(struct mg_connection* c) {
    if (c->priv->tls) mbedtls_ssl_close_notify(&c->priv->tls->ssl);
}
