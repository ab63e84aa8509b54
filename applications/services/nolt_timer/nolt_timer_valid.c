/* Validity of snapshots and profiles: what the service adopts from peers. */
#include <stddef.h>

#include "hex.h"
#include "nolt_timer_json.h"

/* In hours and minutes: a simple timer runs at most 24 hours, and a work or rest period lasts from
   5 minutes to 8 hours, both ends included. */
#define NOLT_TIMER_SIMPLE_MAX_MS 86400000U
#define NOLT_TIMER_INTERVAL_MIN_MS 300000U
#define NOLT_TIMER_INTERVAL_MAX_MS 28800000U
#define NOLT_TIMER_CYCLES_MIN 2U
#define NOLT_TIMER_CYCLES_MAX 35U
#define NOLT_TIMER_INDEX_MAX 68U

/* Accepts hex digits in groups of 8-4-4-4-12 with dashes between them. The buffer must be readable
   up to the first character that does not fit, or up to the closing NUL. */
bool nolt_timer_common_is_valid_card_id(const char* card_id) {
    for(size_t i = 0; i < NOLT_TIMER_CARD_ID_LENGTH; i++) {
        char c = card_id[i];
        if(i == 8 || i == 13 || i == 18 || i == 23) {
            if(c != '-') return false;
        } else if(hex_digit_value(c) < 0) {
            return false; /* a NUL before position 36 ends here too */
        }
    }
    /* Refuses a longer string whose first 36 characters happen to fit. */
    return card_id[NOLT_TIMER_CARD_ID_LENGTH] == '\0';
}

/* Only the upper end is checked, so a total of 0 is valid. */
bool nolt_timer_common_is_valid_simple_config(const NoltTimerSimpleConfig* config) {
    return config->total_time_ms <= NOLT_TIMER_SIMPLE_MAX_MS;
}

static bool nolt_timer_is_valid_period(uint32_t ms) {
    return ms >= NOLT_TIMER_INTERVAL_MIN_MS && ms <= NOLT_TIMER_INTERVAL_MAX_MS;
}

bool nolt_timer_common_is_valid_interval_config(const NoltTimerIntervalConfig* config) {
    return config->cycles_count >= NOLT_TIMER_CYCLES_MIN && config->cycles_count <= NOLT_TIMER_CYCLES_MAX &&
           nolt_timer_is_valid_period(config->work_time_ms) && nolt_timer_is_valid_period(config->rest_time_ms);
}

bool nolt_timer_snapshot_is_valid(const NoltTimerSnapshot* s) {
    /* The type selects which fields count. A NotStarted snapshot passes without a look at its card
       id or times, while an unknown type is refused. */
    switch(s->type) {
    case NoltTimerSnapshotTypeNotStarted:
        return true;
    case NoltTimerSnapshotTypeInfinite:
        return nolt_timer_common_is_valid_card_id(s->common.card_id);
    case NoltTimerSnapshotTypeSimple:
        return nolt_timer_common_is_valid_card_id(s->common.card_id) &&
               s->simple.time_left_ms <= NOLT_TIMER_SIMPLE_MAX_MS;
    /* The remaining time is held both to the period's own total and to 8 hours, because the total
       itself has no fixed limit here. */
    case NoltTimerSnapshotTypeInterval:
        return nolt_timer_common_is_valid_card_id(s->common.card_id) &&
               nolt_timer_common_is_valid_interval_config(&s->interval.config) &&
               s->interval.state.index <= NOLT_TIMER_INDEX_MAX &&
               s->interval.state.time_left_ms <= s->interval.state.time_total_ms &&
               s->interval.state.time_left_ms <= NOLT_TIMER_INTERVAL_MAX_MS;
    default:
        return false;
    }
}

bool nolt_timer_profile_is_valid(const NoltTimerProfile* p) {
    /* Unlike a snapshot, a profile needs a valid card id in every mode. */
    if(!nolt_timer_common_is_valid_card_id(p->metadata.card_id)) return false;
    switch(p->timer_config.mode) {
    case NoltTimerModeInfinite:
        return true;
    case NoltTimerModeSimple:
        return nolt_timer_common_is_valid_simple_config(&p->timer_config.simple);
    case NoltTimerModeInterval:
        return nolt_timer_common_is_valid_interval_config(&p->timer_config.interval);
    default:
        return false;
    }
}
