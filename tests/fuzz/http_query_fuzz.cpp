// Query strings, paths and patterns come from clients. The input is split at its first two NUL bytes
// into a query, a name and a pattern: decoding never writes past its buffer and gives the length it
// reports, a variable that does not fit is absent, and the path test and the glob agree with simple
// facts (a path without "." has no ".." component; a pattern matches itself when it has no wildcard).
#include <mg_net.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t first = input.find('\0');
    std::string query = input.substr(0, first);
    std::string rest = first == std::string::npos ? "" : input.substr(first + 1);
    size_t second = rest.find('\0');
    std::string name = rest.substr(0, second);
    std::string pattern = second == std::string::npos ? "" : rest.substr(second + 1);

    char small[8];
    char large[256];
    for (bool form : {false, true}) {
        int n = mg_url_decode(query.data(), query.size(), large, sizeof(large), form);
        if (n < -1 || n >= static_cast<int>(sizeof(large))) abort();
        if (n >= 0 && large[n] != '\0') abort();
        if (n >= 0 && static_cast<size_t>(n) > query.size()) abort();
    }
    struct mg_str q = mg_str_n(query.data(), query.size());
    int got = mg_http_get_var(&q, name.c_str(), small, sizeof(small));
    if (got < -1 || got >= static_cast<int>(sizeof(small))) abort();
    if (got < 0 && small[0] != '\0') abort();
    if (got >= 0 && strlen(small) > static_cast<size_t>(got)) abort();
    mg_http_get_var(&q, name.c_str(), large, sizeof(large));

    struct mg_str path = mg_str_n(query.data(), query.size());
    bool sane = mg_path_is_sane(path);
    if (!sane && query.find("..") == std::string::npos) abort();

    struct mg_str p = mg_str_n(pattern.data(), pattern.size());
    mg_match(q, p);
    if (pattern.find_first_of("*#?") == std::string::npos && !mg_match(p, p)) abort();
    if (!mg_match(q, mg_str("#"))) abort();
    return 0;
}
