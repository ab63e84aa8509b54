/* The updater's settings file: seven keys, the integers checked against their ranges. */
#include <stddef.h>

#include "kelo_check.h"
#include "updater_i.h"

/* Both bounds are inclusive. A setting points to its range through .context, so one validator can
   serve several integer settings. */
typedef struct {
    int min;
    int max;
} UpdaterIntRange;

/* Reads the range from the setting's context, so a setting that names this callback must also set
   .context. With the minute range, 0 and 1439 pass while -1 and 1440 fail. */
static bool int_min_max_validate(const SettingProviderSetting* setting, int value) {
    const UpdaterIntRange* range = setting->context;
    kelo_check(range);
    return value >= range->min && value <= range->max;
}

static const UpdaterIntRange updater_startup_interval_range = {60000, 1200000};
static const UpdaterIntRange updater_check_interval_range = {3600000, 72000000};
/* The last minute of a day is 24 * 60 - 1 = 1439, so 1440 is refused rather than taken as
   midnight. */
static const UpdaterIntRange updater_minute_of_day_range = {0, 1439};

static const SettingProviderStringInterface updater_check_url_interface = {
    .default_value = UPDATER_DEFAULT_CHECK_URL,
    .max_size = UPDATER_CHECK_URL_SIZE,
};
static const SettingProviderStringInterface updater_channel_interface = {
    .default_value = "release",
    .max_size = UPDATER_CHECK_CHANNEL_ID_SIZE,
};
static const SettingProviderIntInterface updater_startup_interval_interface = {
    .is_valid_callback = int_min_max_validate,
    .default_value = 600000,
};
static const SettingProviderIntInterface updater_check_interval_interface = {
    .is_valid_callback = int_min_max_validate,
    .default_value = 18000000,
};
static const SettingProviderBoolInterface updater_autoupdate_enabled_interface = {.default_value = true};
/* Counted in minutes from midnight, 120 is 02:00, and the end default of 300 below is 05:00. */
static const SettingProviderIntInterface updater_interval_start_interface = {
    .is_valid_callback = int_min_max_validate,
    .default_value = 120,
};
static const SettingProviderIntInterface updater_interval_end_interface = {
    .is_valid_callback = int_min_max_validate,
    .default_value = 300,
};

/* Offsets are measured in UpdaterSettingsV1 while load and save pass an UpdaterSettings, so these
   members must sit at the same offsets in both. Start and end are validated one at a time, so a
   start later than the end, such as 1380 with 60, passes. */
static const SettingProviderSetting updater_settings_members[] = {
    {.name = "check_url",
     .interface = &updater_check_url_interface,
     .field_offset = offsetof(UpdaterSettingsV1, check_url),
     .type = SettingProviderSettingTypeString},
    {.name = "check_channel_id",
     .interface = &updater_channel_interface,
     .field_offset = offsetof(UpdaterSettingsV1, check_channel_id),
     .type = SettingProviderSettingTypeString},
    {.name = "check_startup_interval",
     .interface = &updater_startup_interval_interface,
     .context = &updater_startup_interval_range,
     .field_offset = offsetof(UpdaterSettingsV1, check_startup_interval),
     .type = SettingProviderSettingTypeInt},
    {.name = "check_interval",
     .interface = &updater_check_interval_interface,
     .context = &updater_check_interval_range,
     .field_offset = offsetof(UpdaterSettingsV1, check_interval),
     .type = SettingProviderSettingTypeInt},
    {.name = "autoupdate_enabled",
     .interface = &updater_autoupdate_enabled_interface,
     .field_offset = offsetof(UpdaterSettingsV1, autoupdate_enabled),
     .type = SettingProviderSettingTypeBool},
    {.name = "autoupdate_interval_start",
     .interface = &updater_interval_start_interface,
     .context = &updater_minute_of_day_range,
     .field_offset = offsetof(UpdaterSettingsV1, autoupdate_interval_start),
     .type = SettingProviderSettingTypeInt},
    {.name = "autoupdate_interval_end",
     .interface = &updater_interval_end_interface,
     .context = &updater_minute_of_day_range,
     .field_offset = offsetof(UpdaterSettingsV1, autoupdate_interval_end),
     .type = SettingProviderSettingTypeInt},
};

/* The count follows from the table, so a new row needs no second edit here. */
static const SettingProviderStructInterface updater_settings_interface = {
    .inner_settings = updater_settings_members,
    .inner_settings_count = sizeof(updater_settings_members) / sizeof(updater_settings_members[0]),
};

/* The root keeps a zero field_offset, as the member offsets already count from the start of the
   settings structure. */
const SettingProviderSetting updater_settings_root = {
    .interface = &updater_settings_interface,
    .type = SettingProviderSettingTypeStruct,
};

/* The provider lives for this one call. Path, version and root must match those in
   updater_settings_save, or the two would not work on the same file format. */
void updater_settings_load(UpdaterSettings* settings) {
    kelo_check(settings);
    SettingProvider* provider = setting_provider_alloc(UPDATER_SETTINGS_PATH, UPDATER_SETTINGS_VERSION, NULL, 0);
    setting_provider_load(provider, &updater_settings_root, settings);
    setting_provider_free(provider);
}

bool updater_settings_save(const UpdaterSettings* settings) {
    kelo_check(settings);
    SettingProvider* provider = setting_provider_alloc(UPDATER_SETTINGS_PATH, UPDATER_SETTINGS_VERSION, NULL, 0);
    /* The result is kept in a variable so that the provider can be freed on success and on failure
       alike. */
    bool saved = setting_provider_save(provider, &updater_settings_root, settings);
    setting_provider_free(provider);
    return saved;
}
