// A response head comes from any server. Whatever the bytes, the parser either waits, refuses, or
// gives a head that lies inside the input, a status of three digits and headers inside the head.
#include <mg_net.h>

#include <cstdint>
#include <cstdlib>

namespace {

bool inside(struct mg_str s, const char* begin, const char* end) {
    return s.len == 0 || (s.buf >= begin && s.buf + s.len <= end);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* buf = reinterpret_cast<const char*>(data);
    mg_http_message hm;
    int n = mg_http_parse_response(buf, size, &hm);
    if (n < -1 || static_cast<size_t>(n > 0 ? n : 0) > size) abort();
    if (n <= 0) return 0;
    const char* end = buf + n;
    if (hm.head.buf != buf || hm.head.len != static_cast<size_t>(n)) abort();
    if (hm.status < 100 || hm.status > 999) abort();
    if (!inside(hm.proto, buf, end) || !inside(hm.reason, buf, end)) abort();
    for (const mg_http_header& h : hm.headers) {
        if (!inside(h.name, buf, end) || !inside(h.value, buf, end)) abort();
    }
    long long length = mg_http_content_length(&hm);
    if (length < -1) abort();
    return 0;
}
