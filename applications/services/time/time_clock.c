/* The clock lines and checks of an update, apart from the threads so that tables can test them. */
#include <stdio.h>

#include "time_i.h"
#include "version.h"

bool time_answer_is_plausible(int64_t unix_ms) {
    char text[32];
    snprintf(text, sizeof(text), "%.10sT00:00:00Z", version_get_builddate(NULL));
    DateTime build_date;
    /* A build without a readable date sets no floor beyond the SNTP client's years. */
    if(!datetime_parse_timestamp(text, &build_date)) return true;
    return unix_ms >= (int64_t)datetime_datetime_to_timestamp(&build_date) * 1000;
}

void time_format_adjustment(int64_t old_ms, int64_t new_ms, char* buf, size_t size) {
    bool forward = new_ms >= old_ms;
    unsigned long long diff = forward ? (unsigned long long)(new_ms - old_ms) : (unsigned long long)(old_ms - new_ms);
    snprintf(buf, size, "RTC time adjusted by %c%llu.%03llu seconds", forward ? '+' : '-', diff / 1000ULL,
             diff % 1000ULL);
}
