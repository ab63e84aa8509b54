/*
 * Resolves zones of the platform's tables to their offset and abbreviation at one moment. The list
 * builder walks the table's names, resolves each through the same lookup that callers use for a
 * single name, then sorts; abbreviations stay as format and parameter until they are printed.
 */
#include "tzutil.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kelo_check.h"
#include "kelo_log.h"

#define TAG "tzutil"

bool tzutil_get_info_by_name(const char* name, const DateTime* dt, TzutilTzInfo* out) {
    kelo_check(name);
    kelo_check(dt);
    kelo_check(out);
    utz_zone_t zone;
    if(!utz_get_zone_by_name(name, &zone)) return false;
    out->name = zone.name;
    out->abbr_formatter = zone.abbrev_formatter;
    out->abbr_param = utz_get_current_offset(&zone, dt, &out->offset);
    return true;
}

/* Equal offsets fall back to the name, since qsort is not stable and would otherwise leave such
   zones in an unspecified order. */
static int tzutil_info_compare(const void* a, const void* b) {
    const TzutilTzInfo* left = a;
    const TzutilTzInfo* right = b;
    int by_offset = utz_offset_cmp(&left->offset, &right->offset);
    return by_offset ? by_offset : strcmp(left->name, right->name);
}

TzutilTzInfoList tzutil_compile_zone_list(const DateTime* dt) {
    kelo_check(dt);
    TzutilTzInfoList list = {.entries = malloc(sizeof(TzutilTzInfo) * utz_num_zone_names), .count = 0};
    const char* name = utz_zone_names;
    for(uint16_t i = 0; i < utz_num_zone_names; i++, name = utz_next_zone_name(name)) {
        if(!tzutil_get_info_by_name(name, dt, &list.entries[list.count])) {
            kelo_log_print_format(KeloLogLevelError, TAG, "Cannot get zone %s", name);
            kelo_crash("Zone table broken");
        }
        list.count++;
    }
    qsort(list.entries, list.count, sizeof(TzutilTzInfo), tzutil_info_compare);
    return list;
}

/* Only the array is freed: the strings in the entries belong to the zone tables. */
void tzutil_info_list_free(const TzutilTzInfoList* list) {
    kelo_check(list);
    free(list->entries);
}

void tzutil_get_abbr(const TzutilTzInfo* info, char* buf, size_t size) {
    kelo_check(info);
    kelo_check(buf);
    snprintf(buf, size, info->abbr_formatter, info->abbr_param);
}
