/*
 * Layout of the generated zone tables (utz_zones.c in the build folder). Private to the library.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "utz.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A yearly transition: weekday (0 Sunday) of week 1 to 4 of the month, or its last one (week 5), at a
 * time in seconds after that day's local midnight (may be negative or past 24 hours). */
typedef struct {
    uint8_t month;
    uint8_t week;
    uint8_t weekday;
    int32_t time;
} UtzRuleDate;

struct UtzRules {
    int16_t dst_offset;    /* minutes east of UTC while daylight saving is in force */
    UtzRuleDate start;     /* in local standard time */
    UtzRuleDate end;       /* in local daylight time */
    const char* dst_param; /* fills the abbreviation format during daylight saving */
};

struct UtzZoneData {
    int16_t std_offset; /* minutes east of UTC */
    const char* abbrev_formatter;
    const char* std_param;
    const UtzRules* rules; /* NULL: no daylight saving */
};

/* One record per name of utz_zone_names, in the same order. */
extern const UtzZoneData utz_zone_data[];

#ifdef __cplusplus
}
#endif
