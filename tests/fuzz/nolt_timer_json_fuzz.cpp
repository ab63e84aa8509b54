// Snapshots and profiles come from the cloud, the HTTP API and the card. Whatever the readers accept
// must write back to a document that reads again to the same record, and validating it is safe.
#include <cjson/cJSON.h>
#include <nolt_timer_json.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    NoltTimerSnapshot snapshot{};
    if (nolt_timer_snapshot_deserialize(&snapshot, text, size)) {
        (void)nolt_timer_snapshot_is_valid(&snapshot);
        char* written = nolt_timer_snapshot_serialize(&snapshot);
        NoltTimerSnapshot again{};
        if (!nolt_timer_snapshot_deserialize(&again, written, std::strlen(written))) abort();
        if (again.type != snapshot.type || std::memcmp(&again.app_config, &snapshot.app_config, sizeof(NoltAppConfig)))
            abort();
        cJSON_free(written);
    }
    NoltTimerProfile profile{};
    if (nolt_timer_profile_deserialize(&profile, text, size)) {
        (void)nolt_timer_profile_is_valid(&profile);
        char* written = nolt_timer_profile_serialize(&profile);
        NoltTimerProfile again{};
        if (!nolt_timer_profile_deserialize(&again, written, std::strlen(written))) abort();
        if (std::strcmp(again.metadata.title, profile.metadata.title) || again.timer_config.mode != profile.timer_config.mode)
            abort();
        cJSON_free(written);
    }
    return 0;
}
