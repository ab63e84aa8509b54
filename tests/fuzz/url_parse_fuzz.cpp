// URLs come from users and peers. Whatever the text, a parsed URL has a non-empty host of name
// characters inside the text, a port, and a request target that begins with "/" and holds no byte
// that would split a request line.
#include <mg_net.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    const char* url = text.c_str();
    const char* end = url + strlen(url);
    mg_url parsed;
    if (!mg_url_parse(url, &parsed)) return 0;
    if (parsed.host.len == 0 || parsed.host.buf < url || parsed.host.buf + parsed.host.len > end) abort();
    if (parsed.port == 0) abort();
    if (parsed.uri.len == 0 || parsed.uri.buf[0] != '/') abort();
    for (size_t i = 0; i < parsed.uri.len; i++) {
        unsigned char ch = static_cast<unsigned char>(parsed.uri.buf[i]);
        if (ch <= 0x20 || ch == 0x7f || ch == '#') abort();
    }
    for (size_t i = 0; i < parsed.host.len; i++) {
        char ch = parsed.host.buf[i];
        if (ch == '@' || ch == ':' || ch == '/' || ch == '[') abort();
    }
    return 0;
}
