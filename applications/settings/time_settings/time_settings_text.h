/*
 * The texts of the time settings: the zone's abbreviation at a moment, the menu's fixed-width rows and
 * where the current zone stands in a zone list. Pure functions; any thread. NULL arguments and a time
 * format other than 24h and 12h crash.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "datetime.h"
#include "tzutil.h"
#include "utz.h"

#ifdef __cplusplus
extern "C" {
#endif

/* At most 7 characters and the terminator. */
#define TIME_SETTINGS_ABBR_SIZE 8U

/* Index = TimeSettingTimeFormat. */
extern const char* const time_settings_format_names[2];

typedef struct {
    char front_zone[18];   /* "Time zone" and the abbreviation right-aligned in 7 */
    char back_zone[26];    /* ... in 10 */
    char front_format[19]; /* "Time format" and "24h" or "12h" right-aligned in 6 */
    char back_format[25];  /* ... in 10 */
} TimeSettingsMenuTexts;

/* The zone's abbreviation in force at the UTC moment, cut to 7 characters. */
void time_settings_zone_abbr(const utz_zone_t* zone, const DateTime* utc, char abbr[TIME_SETTINGS_ABBR_SIZE]);
void time_settings_menu_texts(const char* abbr, uint8_t time_format, TimeSettingsMenuTexts* texts);
/* The first entry named as the zone (compared as text), or 0 when none is. */
size_t time_settings_zone_list_find(const TzutilTzInfoList* list, const char* name);

#ifdef __cplusplus
}
#endif
