// The update directory comes from a server. Whatever its bytes, the walk gives the same answer twice,
// and whatever it offers carries a digest the bundle can be checked against.
#include <cjson/cJSON.h>
#include <update_parser.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

struct Found {
    bool ok;
    std::string text;
};

Found walk(const cJSON* root, const char* type) {
    UpdaterCheckerInfo info = {kelo_string_alloc(), kelo_string_alloc(), kelo_string_alloc(), kelo_string_alloc(),
                               kelo_string_alloc()};
    Found found;
    found.ok = parse_update_json(root, "release", type, &info);
    if (found.ok && !update_parser_is_sha256_text(kelo_string_get_cstr(info.sha256))) abort();
    if (!found.ok && !kelo_string_empty(info.version)) abort();
    for (KeloString* s : {info.url, info.id, info.version, info.sha256, info.changelog}) {
        found.text += std::string(kelo_string_get_cstr(s)) + "|";
        kelo_string_free(s);
    }
    return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    cJSON* root = cJSON_ParseWithLength(reinterpret_cast<const char*>(data), size);
    for (const char* type : {UPDATE_PARSER_FILE_TYPE, UPDATE_PARSER_FILE_TYPE_SIGNED}) {
        Found first = walk(root, type);
        Found second = walk(root, type);
        if (first.ok != second.ok || first.text != second.text) abort();
    }
    cJSON_Delete(root);
    return 0;
}
