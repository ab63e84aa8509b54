// Request bodies are JSON from any client and are not NUL-terminated. The getters read only the given
// bytes (the copy below ends exactly at the input) and refuse deep nesting before parsing.
#include <mg_net.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> copy(data, data + size);
    struct mg_str json = mg_str_n(copy.data(), copy.size());
    static const char* const paths[] = {"$",    "$.a", "$.a.b", "$.elements[0]", "$.elements[3].name",
                                        "$[1]", "$.",  "$[x]",  "$.state",       "$.startup"};
    for (const char* path : paths) {
        bool b;
        double d;
        mg_json_get_bool(json, path, &b);
        mg_json_get_num(json, path, &d);
        char* s = mg_json_get_str(json, path);
        free(s);
    }
    return 0;
}
