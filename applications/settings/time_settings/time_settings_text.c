/*
 * Turns a zone and a time format into fixed-width menu rows, and finds a zone's position in a
 * compiled list by comparing names.
 */
#include "time_settings_text.h"

#include <stdio.h>
#include <string.h>

#include "kelo_check.h"

const char* const time_settings_format_names[2] = {"24h", "12h"};

void time_settings_zone_abbr(const utz_zone_t* zone, const DateTime* utc, char abbr[TIME_SETTINGS_ABBR_SIZE]) {
    kelo_check(zone && utc && abbr);
    utz_offset_t offset;
    const char* param = utz_get_current_offset(zone, utc, &offset);
    /* The format is the zone table's own, filled with one text. */
    snprintf(abbr, TIME_SETTINGS_ABBR_SIZE, zone->abbrev_formatter, param);
}

void time_settings_menu_texts(const char* abbr, uint8_t time_format, TimeSettingsMenuTexts* texts) {
    kelo_check(abbr && texts);
    kelo_check(time_format < sizeof(time_settings_format_names) / sizeof(time_settings_format_names[0]));
    const char* format = time_settings_format_names[time_format];
    /* Width and precision are equal, so short texts are padded and long ones cut: "CET" gets four
       leading spaces. The row is 9 + 7 + 1 = 17 characters, which with the terminator exactly
       fills front_zone[18]; a longer label needs a larger array. */
    snprintf(texts->front_zone, sizeof(texts->front_zone), "Time zone%7.7s>", abbr);
    snprintf(texts->back_zone, sizeof(texts->back_zone), "Time zone %10.10s>", abbr);
    snprintf(texts->front_format, sizeof(texts->front_format), "Time format%6.6s>", format);
    snprintf(texts->back_format, sizeof(texts->back_format), "Time format%10.10s>", format);
}

size_t time_settings_zone_list_find(const TzutilTzInfoList* list, const char* name) {
    kelo_check(list && name);
    for(size_t i = 0; i < list->count; i++) {
        if(strcmp(list->entries[i].name, name) == 0) return i;
    }
    return 0;
}
