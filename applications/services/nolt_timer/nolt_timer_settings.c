/* The timer's profile and state files, and the built-in profiles. */
#include "nolt_timer_settings.h"

#include <stddef.h>
#include <string.h>

#include "cjson_heap.h"
#include "json_limit.h"
#include "kelo_check.h"
#include "kelo_log.h"
#include "nolt_timer_json.h"
#include "setting_provider.h"
#include "strint.h"

// Keeps the timer's two profiles and its last snapshot in files, using a setting provider driven
// by constant tables. Each table row ties a key to a struct member through its offset, and the
// rows nest up to a root that load and save both use, so the two directions share one layout. The
// timer config and the timestamp are converted through text, while the snapshot works directly on
// a cJSON object. Loading a profile also puts the built-in one in place when essential parts are
// missing, and writes it back.
#define TAG "NoltTimer"

// Indexed by profile id, as the built-in profiles are, so the order has to follow the enum.
static const char* const nolt_timer_settings_file_paths[NoltTimerProfileIdMax] = {"/data/settings_nolt.json",
                                                                                  "/data/settings_custom.json"};
#define NOLT_TIMER_SAVED_STATE_PATH "/data/state.json"

/* ---- the profile tree ---- */

static bool nolt_timer_timer_config_serialize(const SettingProviderSetting* setting, const void* value,
                                              KeloString* text) {
    (void)setting;
    const NoltTimerConfig* config = value;
    // The default config has a mode outside the valid range, which has no name and would fail the
    // check in the JSON writer. It is written as an empty object, which the reader refuses for
    // want of a "type".
    if(config->mode >= NoltTimerModeMax) {
        kelo_string_set_str(text, "{}");
        return true;
    }
    cjson_heap_install();
    cJSON* object = cJSON_CreateObject();
    nolt_timer_common_serialize_timer_config(object, config);
    char* printed = cJSON_PrintUnformatted(object);
    kelo_string_set_str(text, printed);
    // The printed text and the tree are separate allocations, so both have to be released.
    cJSON_free(printed);
    cJSON_Delete(object);
    return true;
}

static bool nolt_timer_timer_config_deserialize(const SettingProviderSetting* setting, const char* text, void* value) {
    (void)setting;
    cjson_heap_install();
    // The plain parser is enough here: a timer config has no 64-bit timestamp that must be taken
    // from its original digits.
    cJSON* object = json_limit_parse(text, strlen(text));
    // The reader can fail after storing the mode, so it works on a zeroed local. The caller's
    // value is replaced only by a complete config and otherwise stays as it was.
    NoltTimerConfig config = {0};
    bool ok = nolt_timer_common_deserialize_timer_config(object, &config);
    cJSON_Delete(object);
    if(ok) *(NoltTimerConfig*)value = config;
    return ok;
}

static bool nolt_timer_timestamp_serialize(const SettingProviderSetting* setting, const void* value, KeloString* text) {
    (void)setting;
    // Decimal text keeps all 64 bits, which a JSON number held as a double would not. The cast
    // makes the argument match %lld whatever type int64_t is.
    kelo_string_printf(text, "%lld", (long long)*(const int64_t*)value);
    return true;
}

static bool nolt_timer_timestamp_deserialize(const SettingProviderSetting* setting, const char* text, void* value) {
    (void)setting;
    int64_t timestamp = 0;
    char* end = NULL;
    // The whole text must be the number: "12x" parses as 12 but leaves end at the x, so it is
    // refused and *value is not changed.
    if(strint_to_int64(text, &end, &timestamp, 10) != StrintParseNoError || *end != '\0') return false;
    *(int64_t*)value = timestamp;
    return true;
}

// The mode is deliberately out of range, so a config that was never read can be told from a real
// one. nolt_timer_settings_v1_apply_defaults tests for it.
static const NoltTimerConfig nolt_timer_timer_config_default = {.mode = NoltTimerModeMax};
static const int64_t nolt_timer_timestamp_default = 0;

// clang-format off
static const SettingProviderStringInterface nolt_timer_theme_interface = {NULL, "", NOLT_TIMER_THEME_NAME_SIZE};
static const SettingProviderBoolInterface nolt_timer_true_interface = {true};
static const SettingProviderBoolInterface nolt_timer_false_interface = {false};
static const SettingProviderIntInterface nolt_timer_sort_order_interface = {NULL, 0};
static const SettingProviderStringInterface nolt_timer_title_interface = {NULL, "", NOLT_TIMER_TITLE_SIZE};
static const SettingProviderStringInterface nolt_timer_card_id_interface = {NULL, "", NOLT_TIMER_CARD_ID_SIZE};
// The size has to be that of the type both converters cast value to; the same holds for the
// timestamp below.
static const SettingProviderCustomInterface nolt_timer_timer_config_interface = {
    NULL, nolt_timer_timer_config_serialize, nolt_timer_timer_config_deserialize,
    &nolt_timer_timer_config_default, sizeof(NoltTimerConfig)};
static const SettingProviderCustomInterface nolt_timer_timestamp_interface = {
    NULL, nolt_timer_timestamp_serialize, nolt_timer_timestamp_deserialize,
    &nolt_timer_timestamp_default, sizeof(int64_t)};

// Each row gives the key, the interface, the member's offset and the type tag. The interfaces are
// different struct types behind one pointer member, so the compiler does not notice a tag that
// does not fit its interface; the two must be changed together.
static const SettingProviderSetting nolt_timer_app_config_settings[] = {
    {"theme_name", &nolt_timer_theme_interface, NULL, offsetof(NoltAppConfig, theme_name), SettingProviderSettingTypeString},
    {"is_smart_home_enabled", &nolt_timer_true_interface, NULL, offsetof(NoltAppConfig, is_smart_home_enabled), SettingProviderSettingTypeBool},
    {"is_show_work_only_enabled", &nolt_timer_false_interface, NULL, offsetof(NoltAppConfig, is_show_work_only_enabled), SettingProviderSettingTypeBool},
};
// The last number is the count of rows in the table and has to grow with it.
static const SettingProviderStructInterface nolt_timer_app_config_interface = {NULL, nolt_timer_app_config_settings, 3};

// Offsets count from NoltTimerMetadata, not from the profile that contains it; the "metadata" row
// of the profile table gives the position of the whole part.
static const SettingProviderSetting nolt_timer_metadata_settings[] = {
    {"sort_order", &nolt_timer_sort_order_interface, NULL, offsetof(NoltTimerMetadata, sort_order), SettingProviderSettingTypeInt},
    {"title", &nolt_timer_title_interface, NULL, offsetof(NoltTimerMetadata, title), SettingProviderSettingTypeString},
    {"id", &nolt_timer_card_id_interface, NULL, offsetof(NoltTimerMetadata, card_id), SettingProviderSettingTypeString},
};
static const SettingProviderStructInterface nolt_timer_metadata_interface = {NULL, nolt_timer_metadata_settings, 3};

// The nested structs have tables of their own, while the timer config and timestamp rows go
// through the custom converters above.
static const SettingProviderSetting nolt_timer_profile_settings[] = {
    {"app_config", &nolt_timer_app_config_interface, NULL, offsetof(NoltTimerProfile, app_config), SettingProviderSettingTypeStruct},
    {"timer_config", &nolt_timer_timer_config_interface, NULL, offsetof(NoltTimerProfile, timer_config), SettingProviderSettingTypeCustom},
    {"metadata", &nolt_timer_metadata_interface, NULL, offsetof(NoltTimerProfile, metadata), SettingProviderSettingTypeStruct},
    {"timestamp_ms", &nolt_timer_timestamp_interface, NULL, offsetof(NoltTimerProfile, timestamp_ms), SettingProviderSettingTypeCustom},
};
static const SettingProviderStructInterface nolt_timer_profile_interface = {NULL, nolt_timer_profile_settings, 4};

static const SettingProviderSetting nolt_timer_settings_v1_settings[] = {
    {"profile", &nolt_timer_profile_interface, NULL, offsetof(NoltTimerSettingsV1, profile), SettingProviderSettingTypeStruct},
    {"is_demo_mode_enabled", &nolt_timer_false_interface, NULL, offsetof(NoltTimerSettingsV1, is_demo_mode_enabled), SettingProviderSettingTypeBool},
};
static const SettingProviderStructInterface nolt_timer_settings_v1_interface = {NULL, nolt_timer_settings_v1_settings, 2};
// The root has no key and offset 0, so it describes the whole struct passed to load or save.
static const SettingProviderSetting nolt_timer_settings_v1_root = {NULL, &nolt_timer_settings_v1_interface, NULL, 0, SettingProviderSettingTypeStruct};
// clang-format on

/* ---- the saved-state tree ---- */

static bool nolt_timer_saved_snapshot_is_valid(const SettingProviderSetting* setting, const void* value) {
    (void)setting;
    // Applies the snapshot validity rules to the stored value, since the JSON reader checks only
    // keys and types.
    return nolt_timer_snapshot_is_valid(value);
}

static bool nolt_timer_saved_snapshot_serialize(const SettingProviderSetting* setting, const void* value,
                                                cJSON* object) {
    (void)setting;
    // Adds two keys to the object it is given, the snapshot and its timestamp, so the object must
    // not already hold either name.
    nolt_timer_snapshot_serialize_raw(value, object);
    return true;
}

static bool nolt_timer_saved_snapshot_deserialize(const SettingProviderSetting* setting, const cJSON* json,
                                                  void* value) {
    (void)setting;
    // Needs no initial value: the reader either fails or clears the record before filling it. Only
    // a complete snapshot is copied out, so a failure halfway does not touch the caller's value.
    NoltTimerSnapshot snapshot;
    if(!nolt_timer_snapshot_deserialize_raw(&snapshot, json)) return false;
    *(NoltTimerSnapshot*)value = snapshot;
    return true;
}

// Stands for no timer running. Its timestamp of 0 is older than any positive one.
static const NoltTimerSnapshot nolt_timer_saved_snapshot_default = {
    .type = NoltTimerSnapshotTypeNotStarted,
    .common = {.card_id = "00000000-0000-0000-0000-000000000000", .is_paused = false},
    .timestamp_ms = 0,
};

// clang-format off
static const SettingProviderRawInterface nolt_timer_saved_snapshot_interface = {
    nolt_timer_saved_snapshot_is_valid, nolt_timer_saved_snapshot_serialize, nolt_timer_saved_snapshot_deserialize,
    &nolt_timer_saved_snapshot_default, sizeof(NoltTimerSnapshot)};
// The raw type gives the converters a cJSON object instead of text, which lets the snapshot use
// the same reader and writer as the cloud messages.
static const SettingProviderSetting nolt_timer_saved_state_v1_settings[] = {
    {"snapshot", &nolt_timer_saved_snapshot_interface, NULL, offsetof(NoltTimerSavedStateV1, snapshot), SettingProviderSettingTypeRaw},
};
static const SettingProviderStructInterface nolt_timer_saved_state_v1_interface = {NULL, nolt_timer_saved_state_v1_settings, 1};
static const SettingProviderSetting nolt_timer_saved_state_v1_root = {NULL, &nolt_timer_saved_state_v1_interface, NULL, 0, SettingProviderSettingTypeStruct};
// clang-format on

// clang-format off
static const NoltTimerSettings nolt_timer_settings_v1_defaults[NoltTimerProfileIdMax] = {
    [NoltTimerProfileIdNolt] = {
        .profile = {
            .app_config = {.theme_name = "nolt", .is_smart_home_enabled = true, .is_show_work_only_enabled = false},
            .timer_config = {.mode = NoltTimerModeInterval,
                             .interval = {.work_time_ms = 1200000, .rest_time_ms = 300000, .cycles_count = 3,
                                          .is_autostart_enabled = false}},
            .metadata = {.sort_order = -1, .title = "NOLT", .card_id = "00000000-0000-0000-0000-000000000000"},
            .timestamp_ms = 0,
        },
        .is_demo_mode_enabled = false,
    },
    [NoltTimerProfileIdCustom] = {
        .profile = {
            .app_config = {.theme_name = "keep_out", .is_smart_home_enabled = true, .is_show_work_only_enabled = true},
            .timer_config = {.mode = NoltTimerModeInfinite},
            .metadata = {.sort_order = -1, .title = "ZEN", .card_id = "00000000-0000-0000-0000-000000000001"},
            .timestamp_ms = 0,
        },
        .is_demo_mode_enabled = false,
    },
};
// clang-format on

const NoltTimerSettings* nolt_timer_settings_v1_get_defaults(NoltTimerProfileId id) {
    kelo_check(id < NoltTimerProfileIdMax);
    // Points into constant data, so the caller must not free it and has to copy it before changing
    // anything. The nolt entry, for example, has 1200000 ms of work (20 minutes), 300000 ms of
    // rest (5 minutes) and 3 cycles.
    return &nolt_timer_settings_v1_defaults[id];
}

bool nolt_timer_settings_v1_apply_defaults(NoltTimerSettings* settings, NoltTimerProfileId id) {
    kelo_check(settings);
    kelo_check(id < NoltTimerProfileIdMax);
    const NoltTimerProfile* p = &settings->profile;
    // A profile counts as usable only with a valid mode, a theme name and a card id. If one is
    // missing, the whole settings struct is replaced, the demo flag included: a profile with a
    // good title but an empty card id loses the title as well. The result is true only when that
    // happened.
    if(p->timer_config.mode < NoltTimerModeMax && p->app_config.theme_name[0] != '\0' &&
       p->metadata.card_id[0] != '\0') {
        return false;
    }
    *settings = nolt_timer_settings_v1_defaults[id];
    return true;
}

void nolt_timer_settings_load(NoltTimerSettings* settings, NoltTimerProfileId id) {
    kelo_check(settings);
    kelo_check(id < NoltTimerProfileIdMax);
    SettingProvider* provider =
        setting_provider_alloc(nolt_timer_settings_file_paths[id], NOLT_TIMER_SETTINGS_VERSION, NULL, 0);
    // What was loaded is judged from the settings themselves in the next call, so a file without a
    // usable profile ends up with the built-in one.
    setting_provider_load(provider, &nolt_timer_settings_v1_root, settings);
    if(nolt_timer_settings_v1_apply_defaults(settings, id)) {
        kelo_log_print_format(KeloLogLevelInfo, TAG, "Built-in %s profile applied", id == 0 ? "nolt" : "custom");
        // Writing the built-in profile back lets the next load find a complete one. If saving
        // fails, that is only logged, and the caller still gets usable settings in memory.
        if(!setting_provider_save(provider, &nolt_timer_settings_v1_root, settings)) {
            kelo_log_print_format(KeloLogLevelError, TAG, "Failed to save %s", nolt_timer_settings_file_paths[id]);
        }
    }
    setting_provider_free(provider);
}

bool nolt_timer_settings_save(const NoltTimerSettings* settings, NoltTimerProfileId id) {
    kelo_check(settings);
    kelo_check(id < NoltTimerProfileIdMax);
    SettingProvider* provider =
        setting_provider_alloc(nolt_timer_settings_file_paths[id], NOLT_TIMER_SETTINGS_VERSION, NULL, 0);
    // The result is kept so that the provider is freed on success and failure alike before the
    // error is logged.
    bool ok = setting_provider_save(provider, &nolt_timer_settings_v1_root, settings);
    setting_provider_free(provider);
    if(!ok) kelo_log_print_format(KeloLogLevelError, TAG, "Failed to save %s", nolt_timer_settings_file_paths[id]);
    return ok;
}

void nolt_timer_saved_state_load(NoltTimerSavedState* saved_state) {
    kelo_check(saved_state);
    SettingProvider* provider =
        setting_provider_alloc(NOLT_TIMER_SAVED_STATE_PATH, NOLT_TIMER_SETTINGS_VERSION, NULL, 0);
    // No step with built-in values follows here as it does for profiles; the default snapshot and
    // the validity check are part of the tree itself.
    setting_provider_load(provider, &nolt_timer_saved_state_v1_root, saved_state);
    setting_provider_free(provider);
}

bool nolt_timer_saved_state_save(const NoltTimerSavedState* saved_state) {
    kelo_check(saved_state);
    // Path and version have to be the same as in nolt_timer_saved_state_load, so that what is
    // saved here is what gets loaded there.
    SettingProvider* provider =
        setting_provider_alloc(NOLT_TIMER_SAVED_STATE_PATH, NOLT_TIMER_SETTINGS_VERSION, NULL, 0);
    bool ok = setting_provider_save(provider, &nolt_timer_saved_state_v1_root, saved_state);
    setting_provider_free(provider);
    if(!ok) kelo_log_print_format(KeloLogLevelError, TAG, "Failed to save %s", NOLT_TIMER_SAVED_STATE_PATH);
    // A failure is logged here and also returned, so the caller can react to it without logging it
    // again.
    return ok;
}
