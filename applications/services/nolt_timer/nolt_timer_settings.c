/* The timer's profile and state files, and the built-in profiles. */
#include "nolt_timer_settings.h"

#include "kelo_check.h"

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
    return &nolt_timer_settings_v1_defaults[id];
}

bool nolt_timer_settings_v1_apply_defaults(NoltTimerSettings* settings, NoltTimerProfileId id) {
    kelo_check(settings);
    kelo_check(id < NoltTimerProfileIdMax);
    const NoltTimerProfile* p = &settings->profile;
    if(p->timer_config.mode < NoltTimerModeMax && p->app_config.theme_name[0] != '\0' &&
       p->metadata.card_id[0] != '\0') {
        return false;
    }
    *settings = nolt_timer_settings_v1_defaults[id];
    return true;
}
