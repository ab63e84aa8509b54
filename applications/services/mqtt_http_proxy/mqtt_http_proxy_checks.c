/* The checks a carried request must pass before it reaches the web server. */
#include <string.h>

#include "kelo_check.h"
#include "mqtt_http_proxy_i.h"

const char* const mqtt_http_proxy_method_names[MqttHttpProxyMethodNone] = {"GET", "POST", "DELETE"};

/* The raw bundle upload cannot be made through the cloud. */
const MqttHttpProxyBlockedRequest mqtt_http_proxy_blocklist[] = {
    {"update", MqttHttpProxyMethodPost},
};
const size_t mqtt_http_proxy_blocklist_count = sizeof(mqtt_http_proxy_blocklist) / sizeof(mqtt_http_proxy_blocklist[0]);

MqttHttpProxyMethod mqtt_http_proxy_method_from_str(struct mg_str method) {
    for(size_t i = 0; i < MqttHttpProxyMethodNone; i++) {
        if(mg_strcaseeq(method, mg_str(mqtt_http_proxy_method_names[i]))) return (MqttHttpProxyMethod)i;
    }
    return MqttHttpProxyMethodNone;
}

bool mqtt_http_proxy_trim_uri(struct mg_str uri, KeloString* rest) {
    kelo_check(rest);
    /* The blocklist compares the canonical path: "/api//update/" names the upload as well. */
    KeloString* path = kelo_string_alloc();
    for(size_t i = 0; i < uri.len; i++) {
        if(uri.buf[i] == '/' && i > 0 && uri.buf[i - 1] == '/') continue;
        kelo_string_push_back(path, uri.buf[i]);
    }
    static const char prefix[] = "/api/";
    const char* text = kelo_string_get_cstr(path);
    size_t length = kelo_string_size(path);
    bool below = length > sizeof(prefix) - 1 && memcmp(text, prefix, sizeof(prefix) - 1) == 0;
    kelo_string_reset(rest);
    if(below) {
        size_t end = length;
        if(text[end - 1] == '/') end--;
        for(size_t i = sizeof(prefix) - 1; i < end; i++) kelo_string_push_back(rest, text[i]);
    }
    kelo_string_free(path);
    return !kelo_string_empty(rest);
}

bool mqtt_http_proxy_method_is_blocked(const KeloString* rest, MqttHttpProxyMethod method) {
    kelo_check(rest);
    for(size_t i = 0; i < mqtt_http_proxy_blocklist_count; i++) {
        if(mqtt_http_proxy_blocklist[i].method == method && kelo_string_equal_str(rest, mqtt_http_proxy_blocklist[i].uri))
            return true;
    }
    return false;
}

/* One element of a comma-separated header list equals token, in any letter case. */
static bool mqtt_http_proxy_list_has_token(struct mg_str list, const char* token) {
    size_t at = 0;
    while(at <= list.len) {
        size_t end = at;
        while(end < list.len && list.buf[end] != ',') end++;
        size_t first = at, last = end;
        while(first < last && (list.buf[first] == ' ' || list.buf[first] == '\t')) first++;
        while(last > first && (list.buf[last - 1] == ' ' || list.buf[last - 1] == '\t')) last--;
        if(mg_strcaseeq(mg_str_n(list.buf + first, last - first), mg_str(token))) return true;
        at = end + 1;
    }
    return false;
}

bool mqtt_http_proxy_is_websocket_upgrade(struct mg_http_message* hm) {
    kelo_check(hm);
    /* The web server takes any request with a key as a WebSocket, so the key alone decides. */
    if(mg_http_get_header(hm, "Sec-WebSocket-Key")) return true;
    for(size_t i = 0; i < MG_MAX_HTTP_HEADERS && hm->headers[i].name.len; i++) {
        const struct mg_http_header* header = &hm->headers[i];
        if(mg_strcaseeq(header->name, mg_str("Connection")) && mqtt_http_proxy_list_has_token(header->value, "upgrade"))
            return true;
    }
    return false;
}

/* The body length as the web server frames it (Content-Length only), or -1 for a framing it refuses:
 * a Transfer-Encoding, two lengths, a length that is not a number. */
static long long mqtt_http_proxy_body_length(struct mg_http_message* hm) {
    if(mg_http_get_header(hm, "Transfer-Encoding")) return -1;
    size_t lengths = 0;
    for(size_t i = 0; i < MG_MAX_HTTP_HEADERS && hm->headers[i].name.len; i++) {
        if(mg_strcaseeq(hm->headers[i].name, mg_str("Content-Length"))) lengths++;
    }
    if(lengths == 0) return 0;
    if(lengths > 1) return -1;
    return mg_http_content_length(hm);
}

bool mqtt_http_proxy_request_is_valid(const uint8_t* data, size_t data_size) {
    if(!data || data_size == 0) return false;
    struct mg_http_message hm;
    int head_length = mg_http_parse_request((const char*)data, data_size, &hm);
    if(head_length <= 0) return false;
    /* The web server serves every request a connection holds: bytes behind this request's body would be
     * a second request that none of these checks saw. */
    long long body_length = mqtt_http_proxy_body_length(&hm);
    if(body_length < 0 || data_size - (size_t)head_length > (unsigned long long)body_length) return false;
    KeloString* rest = kelo_string_alloc();
    bool valid = mqtt_http_proxy_trim_uri(hm.uri, rest) &&
                 !mqtt_http_proxy_method_is_blocked(rest, mqtt_http_proxy_method_from_str(hm.method)) &&
                 !mqtt_http_proxy_is_websocket_upgrade(&hm);
    kelo_string_free(rest);
    return valid;
}

bool mqtt_http_proxy_request_requires_response(const KeloString* response_topic, const KeloString* correlation_data) {
    return response_topic && correlation_data && !kelo_string_empty(response_topic) &&
           !kelo_string_empty(correlation_data);
}
