// Request heads come from any client. The bytes are read as the server frames them: head after head,
// each followed by its Content-Length body. Each head either waits, is refused, or lies inside the
// input with its method, path, query and headers inside it.
#include <mg_net.h>

#include <cstdint>
#include <cstdlib>

namespace {

bool inside(struct mg_str s, const char* begin, const char* end) {
    return s.len == 0 || (s.buf >= begin && s.buf + s.len <= end);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* at = reinterpret_cast<const char*>(data);
    size_t left = size;
    while (left > 0) {
        mg_http_message hm;
        int n = mg_http_parse_request(at, left, &hm);
        if (n < -1 || (n > 0 && static_cast<size_t>(n) > left)) abort();
        if (n <= 0) break;
        if (n > static_cast<int>(MG_MAX_HTTP_REQUEST_HEAD)) abort();
        const char* end = at + n;
        if (hm.head.buf != at || hm.head.len != static_cast<size_t>(n)) abort();
        if (hm.method.len == 0 || hm.uri.len == 0 || (hm.uri.buf[0] != '/' && hm.uri.buf[0] != '*')) abort();
        if (!inside(hm.method, at, end) || !inside(hm.uri, at, end) || !inside(hm.query, at, end) ||
            !inside(hm.proto, at, end))
            abort();
        for (const mg_http_header& h : hm.headers) {
            if (!inside(h.name, at, end) || !inside(h.value, at, end)) abort();
        }
        for (size_t i = 0; i < hm.uri.len; i++) {
            if (hm.uri.buf[i] == '?' || hm.uri.buf[i] <= ' ') abort();
        }
        long long length = mg_http_content_length(&hm);
        if (length < -1) abort();
        if (mg_http_get_header(&hm, "Transfer-Encoding")) break;  // refused by the server
        size_t body = length > 0 ? static_cast<size_t>(length) : 0;
        if (body > left - static_cast<size_t>(n)) break;  // waits for the rest
        at += static_cast<size_t>(n) + body;
        left -= static_cast<size_t>(n) + body;
    }
    return 0;
}
