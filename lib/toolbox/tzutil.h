/*
 * Time-zone lists: every zone of the time-zone tables with its offset and abbreviation at a given
 * moment, for the settings that let a user choose a zone.
 *
 * Over the platform's zone tables (platform/tz, utz.h). Pure functions; any thread may call them.
 * Broken contracts (crash): NULL arguments, and a zone of the tables that cannot be resolved.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>

#include "datetime.h"
#include "utz.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    const char* name;           /* zone name, from the tables */
    const char* abbr_formatter; /* printf format of the abbreviation */
    const char* abbr_param;     /* what fills the format at the given moment */
    utz_offset_t offset;        /* UTC offset in force then, daylight saving included */
} TzutilTzInfo;

typedef struct {
    TzutilTzInfo* entries;
    size_t count;
} TzutilTzInfoList;

/* False for a name the tables do not hold; otherwise the zone at dt (UTC). */
bool tzutil_get_info_by_name(const char* name, const DateTime* dt, TzutilTzInfo* out);
/* Every zone at dt, sorted by offset (west to east) and then by name; free with tzutil_info_list_free. */
TzutilTzInfoList tzutil_compile_zone_list(const DateTime* dt);
void tzutil_info_list_free(const TzutilTzInfoList* list);
/* The abbreviation, cut to size with its terminator. */
void tzutil_get_abbr(const TzutilTzInfo* info, char* buf, size_t size);

#ifdef __cplusplus
}
#endif
