/* The SNTP client: one request, one checked answer. */
#include <string.h>

#include "kelo_check.h"
#include "mg_net_i.h"

/* Seconds from 1900-01-01 (the protocol's epoch) to 1970-01-01. */
#define MG_SNTP_UNIX_OFFSET 2208988800ULL
/* Accepted answers run from this second up to, but not including, MG_SNTP_YEAR_2100, so a wildly
   wrong server clock is refused. */
#define MG_SNTP_YEAR_2000 946684800LL  /* 2000-01-01T00:00:00Z */
#define MG_SNTP_YEAR_2100 4102444800LL /* 2100-01-01T00:00:00Z */

/* Reads big-endian, the protocol's byte order, whatever the CPU's own order is. */
static uint64_t mg_sntp_get64(const uint8_t* at) {
    uint64_t value = 0;
    for (size_t i = 0; i < 8; i++) value = (value << 8) | at[i];
    return value;
}

static void mg_sntp_put64(uint8_t* at, uint64_t value) {
    for (size_t i = 0; i < 8; i++) at[i] = (uint8_t)(value >> (56 - 8 * i));
}

/* Returns Unix time in milliseconds, or -1. The year limits keep every accepted result positive,
   so -1 can't be mistaken for a time. `sent` must be the number that went out in the request's
   transmit field. */
int64_t mg_sntp_parse(const uint8_t* buf, size_t len, uint64_t sent) {
    if (!buf || len < MG_SNTP_PACKET_SIZE) return -1;
    unsigned leap = buf[0] >> 6;
    unsigned version = (buf[0] >> 3) & 7u;
    unsigned mode = buf[0] & 7u;
    unsigned stratum = buf[1];
    /* Mode 4 is a server's answer; leap 3 and strata outside 1 to 15 mark a clock that is not
       synchronised. A first byte of 0x24 splits into leap 0, version 4, mode 4 and passes. */
    if (mode != 4 || (version != 3 && version != 4) || leap == 3 || stratum < 1 || stratum > 15) return -1;
    if (mg_sntp_get64(buf + 24) != sent) return -1;
    uint64_t transmit = mg_sntp_get64(buf + 40);
    if (transmit == 0) return -1;
    uint64_t seconds = transmit >> 32;
    /* The 32-bit seconds wrap in 2036: a value with the top bit clear is in the next era. */
    if (!(seconds & 0x80000000ULL)) seconds += 1ULL << 32;
    /* After the wrap, raw seconds of 0 have become 4294967296, which gives 2085978496 here, in
       February 2036. */
    int64_t unix_seconds = (int64_t)(seconds - MG_SNTP_UNIX_OFFSET);
    if (unix_seconds < MG_SNTP_YEAR_2000 || unix_seconds >= MG_SNTP_YEAR_2100) return -1;
    /* The low half counts 1/2^32 seconds: 0x80000000 * 1000 >> 32 is 500 ms. The product stays
       below 2^42, so it can't overflow. */
    uint64_t millis = ((transmit & 0xffffffffULL) * 1000ULL) >> 32;
    return unix_seconds * 1000 + (int64_t)millis;
}

static void mg_sntp_handler(struct mg_connection* c, int ev, void* ev_data) {
    (void)ev_data;
    struct mg_conn_private* p = c->priv;
    if (ev == MG_EV_CONNECT) {
        uint8_t request[MG_SNTP_PACKET_SIZE] = {0};
        request[0] = (0u << 6) | (4u << 3) | 3u; /* no leap warning, version 4, client */
        /* A random transmit timestamp: the server copies it back, and only a party that saw the request
         * can answer it. */
        uint64_t nonce = 0;
        /* Zero is drawn again, so an answer with an empty originate field never matches. */
        while (nonce == 0) {
            if (!mg_random(&nonce, sizeof(nonce))) {
                mg_error(c, "No random numbers");
                return;
            }
        }
        p->sntp_sent = nonce;
        mg_sntp_put64(request + 40, nonce);
        mg_send(c, request, sizeof(request));
        MG_DEBUG(("%lu SNTP request sent", c->id));
    } else if (ev == MG_EV_READ) {
        bool from_server = ip_addr_eq(&p->rx_addr, &p->addr) && p->rx_port == p->port;
        int64_t ms = from_server ? mg_sntp_parse(c->recv.buf, c->recv.len, p->sntp_sent) : -1;
        /* Emptied before either outcome, so this datagram can't end up in front of a later one. */
        c->recv.len = 0;
        if (ms < 0) {
            mg_error(c, "invalid SNTP answer");
            return;
        }
        uint64_t time_ms = (uint64_t)ms;
        /* time_ms lives on this stack frame: the callback must copy the value, not keep the
           pointer. */
        if (c->fn) c->fn(c, MG_EV_SNTP_TIME, &time_ms);
        c->is_closing = true;
    }
}

struct mg_connection* mg_sntp_connect(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data) {
    kelo_check(mgr && mgr->priv);
    struct mg_url parsed;
    if (!url || !mg_url_parse(url, &parsed) || !mg_strcaseeq(parsed.scheme, mg_str("udp"))) {
        MG_ERROR(("invalid SNTP URL"));
        return NULL;
    }
    struct mg_connection* c = mg_connect(mgr, url, fn, fn_data);
    /* The request is sent from this handler's MG_EV_CONNECT branch, so it has to be installed
       before that event is raised. */
    if (c) c->pfn = mg_sntp_handler;
    return c;
}
