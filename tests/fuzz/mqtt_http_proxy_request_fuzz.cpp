// Requests carried over MQTT come from the cloud. Whatever the bytes, the checks decide without reading
// outside them, and what they let through is a complete head below "/api/" whose canonical rest has no
// empty component, is not the bundle upload in any spelling and is no WebSocket.
#include <mg_net.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mqtt_http_proxy_i.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of its own size, so a read past the end is caught.
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(size ? size : 1));
    if (size) std::memcpy(copy, data, size);
    bool valid = mqtt_http_proxy_request_is_valid(copy, size);
    mg_http_message hm;
    bool parsed = size && mg_http_parse_request(reinterpret_cast<const char*>(copy), size, &hm) > 0;
    if (valid && !parsed) abort();
    if (parsed) {
        KeloString* rest = kelo_string_alloc();
        bool below = mqtt_http_proxy_trim_uri(hm.uri, rest);
        const char* text = kelo_string_get_cstr(rest);
        size_t length = kelo_string_size(rest);
        if (below && (length == 0 || std::strstr(text, "//") || text[length - 1] == '/' || text[0] == '/')) abort();
        if (valid && !below) abort();
        bool upload = below && mg_strcaseeq(hm.method, mg_str("POST")) && std::strcmp(text, "update") == 0;
        if (valid && upload) abort();
        if (valid && (mqtt_http_proxy_is_websocket_upgrade(&hm) || mg_http_get_header(&hm, "Sec-WebSocket-Key")))
            abort();
        kelo_string_free(rest);
    }
    std::free(copy);
    return 0;
}
