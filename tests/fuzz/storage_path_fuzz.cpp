// Paths, application names and listing names come from clients and from the card. The input is split
// at its first NUL into a path and a name: the storage rule only ever passes "/ext" or "/ext/" followed
// by components none of which is empty, "." or "..", and leaves the path no longer; an application name
// that passes is one component of the allowed characters; a listing entry is valid JSON whose name
// reads back as the name.
#include <api_path.h>
#include <api_storage_list.h>
#include <cjson/cJSON.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void check_storage_path(const std::string& in) {
    std::string buf = in;
    if (!api_path_storage_normalize(buf.data())) return;
    std::string out = buf.c_str();
    if (out.size() > in.size()) abort();
    if (out == "/ext") return;
    if (out.compare(0, 5, "/ext/") != 0) abort();
    size_t start = 5;
    for (;;) {
        size_t slash = out.find('/', start);
        std::string part = out.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty() || part == "." || part == "..") abort();
        for (unsigned char ch : part) {
            if (ch < 0x20 || ch == 0x7f || ch == '\\' || ch == ':') abort();
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
}

void check_app_name(const std::string& name) {
    if (!api_path_app_name_is_valid(name.c_str())) return;
    if (name.empty() || name == "." || name == "..") abort();
    for (char ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '.' && ch != '_' && ch != '-') abort();
    }
}

void check_listing(const std::string& name) {
    KeloString* out = kelo_string_alloc();
    api_storage_list_entry_cat(out, name.c_str(), false, 1);
    api_storage_list_entry_cat(out, name.c_str(), true, 0);
    std::string json = "[" + std::string(kelo_string_get_cstr(out)) + "]";
    kelo_string_free(out);
    cJSON* doc = cJSON_Parse(json.c_str());
    if (!doc || cJSON_GetArraySize(doc) != 2) abort();
    for (int i = 0; i < 2; i++) {
        const cJSON* entry = cJSON_GetArrayItem(doc, i);
        const cJSON* got = cJSON_GetObjectItemCaseSensitive(entry, "name");
        if (!cJSON_IsString(got) || std::string(got->valuestring) != name) abort();
    }
    cJSON_Delete(doc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t nul = input.find('\0');
    std::string path = input.substr(0, nul);
    std::string name = nul == std::string::npos ? path : input.substr(nul + 1);
    name = name.c_str();
    check_storage_path(path);
    check_app_name(name);
    check_listing(name);
    return 0;
}
