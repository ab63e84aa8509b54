// An update bundle's manifest comes from a download or a card. Whatever its bytes, the reader keeps
// well-formed strings, a second read of the same text gives the same fields, and the path check and
// the prefixing work on whatever paths it read.
#include <update_manifest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr UpdateManifestPath kPaths[] = {UpdateManifestPathStage, UpdateManifestPathResources, UpdateManifestPath917,
                                         UpdateManifestPath917Radio, UpdateManifestPathDfu};

std::string fields(UpdateManifest* m) {
    std::string out = std::to_string(updater_manifest_get_version(m)) + " " +
                      std::to_string(updater_manifest_get_target(m)) + " " +
                      std::to_string(updater_manifest_get_updater_stage_crc32(m)) + " " +
                      std::to_string(updater_manifest_get_security_flags(m));
    for (UpdateManifestPath p : kPaths) {
        const KeloString* path = updater_manifest_get_path(m, p);
        if (strlen(kelo_string_get_cstr(path)) != kelo_string_size(path)) abort();
        out += std::string("|") + kelo_string_get_cstr(path);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    UpdateManifest* first = updater_manifest_alloc();
    UpdateManifest* second = updater_manifest_alloc();
    bool read = updater_manifest_init_from_memory(first, text, size);
    if (read != updater_manifest_init_from_memory(second, text, size)) abort();
    if (read) {
        if (fields(first) != fields(second)) abort();
        bool inside = updater_manifest_paths_stay_inside(first);
        updater_manifest_prefix_paths(first, "/ext/update/staging");
        for (UpdateManifestPath p : kPaths) {
            const KeloString* path = updater_manifest_get_path(first, p);
            if (!kelo_string_empty(path) && !kelo_string_start_with_str(path, "/ext/update/staging/")) abort();
        }
        if (updater_manifest_paths_stay_inside(first) != inside) abort();
    }
    updater_manifest_free(first);
    updater_manifest_free(second);
    return 0;
}
