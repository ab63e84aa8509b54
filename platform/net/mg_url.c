/* URL parsing. */
#include <string.h>

#include "mg_net.h"

struct mg_scheme {
    const char* name;
    uint16_t port; /* 0: the URL must give one */
    bool is_ssl;
};

static const struct mg_scheme mg_schemes[] = {
    {"http", 80, false},   {"ws", 80, false},     {"https", 443, true}, {"wss", 443, true},
    {"mqtt", 1883, false}, {"mqtts", 8883, true}, {"ntp", 123, false},  {"tcp", 0, false},
    {"udp", 0, false},
};

#define MG_HOST_MAX 253u

static bool mg_is_digit(char ch) { return ch >= '0' && ch <= '9'; }

static bool mg_is_host_char(char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || mg_is_digit(ch) || ch == '-' || ch == '.' ||
           ch == '_';
}

/* Dotted quad only: the short forms of inet_aton ("10.1") are refused. */
static bool mg_is_ipv4(struct mg_str host, bool* valid) {
    /* One character other than a digit or dot makes the host a name. *valid is left untouched
       then, so the caller sets it beforehand. */
    for (size_t i = 0; i < host.len; i++) {
        if (!mg_is_digit(host.buf[i]) && host.buf[i] != '.') return false;
    }
    *valid = false;
    unsigned parts = 0;
    size_t i = 0;
    /* The <= lets a trailing dot start one more part: "1.2.3." reaches the end with no digits and
       stays invalid. */
    while (i <= host.len) {
        unsigned value = 0;
        size_t digits = 0;
        while (i < host.len && mg_is_digit(host.buf[i])) {
            value = value * 10 + (unsigned)(host.buf[i] - '0');
            /* The test after each digit keeps value small, so it cannot overflow. "001" passes as
               1, "0001" does not. */
            if (++digits > 3 || value > 255) return true;
            i++;
        }
        if (digits == 0) return true;
        parts++;
        if (i == host.len) break;
        i++; /* the dot */
    }
    *valid = parts == 4;
    return true;
}

/* Scheme, host and uri point into url, which must outlive out. Everything but the default uri "/"
   stays zero until all checks have passed. */
bool mg_url_parse(const char* url, struct mg_url* out) {
    memset(out, 0, sizeof(*out));
    out->uri = mg_str("/");
    if (!url) return false;
    /* Spaces and control characters are refused throughout, so no CR or LF can reach a request
       line built from the uri. */
    for (const char* at = url; *at; at++) {
        if ((unsigned char)*at <= 0x20 || *at == 0x7f) return false;
    }
    const char* sep = strstr(url, "://");
    if (!sep || sep == url) return false;
    struct mg_str scheme = mg_str_n(url, (size_t)(sep - url));
    const struct mg_scheme* known = NULL;
    for (size_t i = 0; i < sizeof(mg_schemes) / sizeof(mg_schemes[0]); i++) {
        if (mg_strcaseeq(scheme, mg_str(mg_schemes[i].name))) known = &mg_schemes[i];
    }
    if (!known) return false;

    const char* authority = sep + 3;
    size_t authority_len = strcspn(authority, "/?#");
    struct mg_str auth = mg_str_n(authority, authority_len);
    if (memchr(auth.buf, '@', auth.len) || memchr(auth.buf, '[', auth.len)) return false;
    /* This is the first colon; a second one lands among the port digits and fails the digit test. */
    const char* colon = memchr(auth.buf, ':', auth.len);
    struct mg_str host = mg_str_n(auth.buf, colon ? (size_t)(colon - auth.buf) : auth.len);
    if (host.len == 0 || host.len > MG_HOST_MAX) return false;
    for (size_t i = 0; i < host.len; i++) {
        if (!mg_is_host_char(host.buf[i])) return false;
    }
    bool ip_valid = false;
    bool is_ip = mg_is_ipv4(host, &ip_valid);
    if (is_ip && !ip_valid) return false;

    uint32_t port = known->port;
    if (colon) {
        const char* digits = colon + 1;
        size_t count = (size_t)(auth.buf + auth.len - digits);
        /* At most five digits bound the number to 99999, which fits port until the range check
           below. */
        if (count == 0 || count > 5) return false;
        port = 0;
        for (size_t i = 0; i < count; i++) {
            if (!mg_is_digit(digits[i])) return false;
            port = port * 10 + (uint32_t)(digits[i] - '0');
        }
    }
    if (port == 0 || port > 65535) return false;

    const char* rest = authority + authority_len;
    size_t uri_len = strcspn(rest, "#");
    /* A query straight after the host ("http://h?q") would need a slash put in front: the uri points
     * into the URL, so such a URL is refused rather than sent as a broken request line. */
    if (uri_len > 0 && rest[0] == '?') return false;
    out->scheme = scheme;
    out->host = host;
    out->port = (uint16_t)port;
    out->is_ssl = known->is_ssl;
    out->is_ip = is_ip;
    if (uri_len > 0) out->uri = mg_str_n(rest, uri_len);
    return true;
}

struct mg_str mg_url_host(const char* url) {
    struct mg_url parsed;
    return mg_url_parse(url, &parsed) ? parsed.host : mg_str_n("", 0);
}

uint16_t mg_url_port(const char* url) {
    struct mg_url parsed;
    return mg_url_parse(url, &parsed) ? parsed.port : 0;
}

struct mg_str mg_url_uri(const char* url) {
    struct mg_url parsed;
    /* The result can be ignored because the parser sets uri to "/" before its first check, even
       for a NULL url. */
    mg_url_parse(url, &parsed);
    return parsed.uri;
}

bool mg_url_is_ssl(const char* url) {
    struct mg_url parsed;
    return mg_url_parse(url, &parsed) && parsed.is_ssl;
}
