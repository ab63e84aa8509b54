/*
 * Conversions go through a day count: a civil date becomes days since 1970 and is scaled to
 * seconds, and the way back clamps the time, splits it into days and seconds and rebuilds the date
 * by arithmetic alone, without looping over years. The millisecond variants wrap the second-based
 * ones. Formatting prints a stored local time with its offset, while parsing walks one cursor
 * through date, time and offset and stores the UTC result only once the whole text has been
 * accepted. Nothing here keeps state between calls.
 */
#include "datetime.h"

#include <stdio.h>

#include "kelo_check.h"

_Static_assert(sizeof(time_t) == 8, "Unix time must be 64 bits wide (dates past 2038)");

static const uint16_t days_per_year[2] = {365, 366};
static const uint8_t days_per_month[2][12] = {
    {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};

#define SECONDS_PER_DAY 86400

bool datetime_is_leap_year(uint16_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

uint16_t datetime_get_days_per_year(uint16_t year) {
    /* The bool serves as the index: false picks 365, true picks 366. */
    return days_per_year[datetime_is_leap_year(year)];
}

uint8_t datetime_get_days_per_month(bool leap_year, uint8_t month) {
    return days_per_month[leap_year][month - 1];
}

/* Days from 1970-01-01 to a civil date, in constant time (counted in 400-year eras of 146097 days, the
 * year starting in March so the leap day comes last). Defined for years from 1 on. */
static int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
    /* January and February count as months 10 and 11 of the previous year. For 1970-01-01 this
       gives year 1969, era 4, year_of_era 369, day_of_year 306 and day_of_era 135080; 4 * 146097 +
       135080 - 719468 is 0. */
    year -= month <= 2U ? 1 : 0;
    const int64_t era = year / 400;
    const int64_t year_of_era = year - era * 400;
    const int64_t day_of_year = (153 * (month > 2U ? month - 3U : month + 9U) + 2U) / 5U + day - 1U;
    const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

/* The latest second the date fields hold: 65535-12-31T23:59:59. */
#define DATETIME_LAST_TIMESTAMP \
    ((time_t)(days_from_civil(UINT16_MAX, 12U, 31U) * SECONDS_PER_DAY + SECONDS_PER_DAY - 1))

time_t datetime_datetime_to_timestamp(const DateTime* datetime) {
    kelo_check(datetime);
    const int64_t days = days_from_civil(datetime->year, datetime->month, datetime->dayofmonth);
    /* The time fields are simply added, so 23:59:60 gives the next day's midnight. */
    return (time_t)(days * SECONDS_PER_DAY + (int64_t)datetime->hour * 3600 + datetime->minute * 60 + datetime->second);
}

time_t datetime_datetime_to_timestamp_ms(const DateTimeMs* datetime) {
    kelo_check(datetime);
    return datetime_datetime_to_timestamp(&datetime->dt) * 1000 + datetime->millis;
}

DateTime datetime_timestamp_to_datetime(time_t timestamp) {
    /* Outside input may carry any 64-bit value: what the year field cannot hold gives its last second,
     * as a time before 1970 gives the epoch. */
    if(timestamp < 0) {
        timestamp = 0;
    } else if(timestamp > DATETIME_LAST_TIMESTAMP) {
        timestamp = DATETIME_LAST_TIMESTAMP;
    }
    /* Adding 719468 moves the start of the count from 1970-01-01 to 0000-03-01, where an era
       begins. */
    const int64_t days = timestamp / SECONDS_PER_DAY + 719468;
    const int64_t rest = timestamp % SECONDS_PER_DAY;
    /* The inverse of days_from_civil. */
    const int64_t era = days / 146097;
    const int64_t day_of_era = days - era * 146097;
    /* The corrections take out the leap days before the division by 365; the last one keeps the
       final day of an era in year 399. Traced for 951782400 (2000-02-29): days 730484, era 4,
       day_of_era 146096, year_of_era 399, day_of_year 365 and march_month 11, which give day 29,
       month 2 and year 2000. */
    const int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const int64_t march_month = (5 * day_of_year + 2) / 153;
    const uint8_t day = (uint8_t)(day_of_year - (153 * march_month + 2) / 5 + 1);
    const uint8_t month = (uint8_t)(march_month < 10 ? march_month + 3 : march_month - 9);
    const uint16_t year = (uint16_t)(year_of_era + era * 400 + (month <= 2 ? 1 : 0));
    DateTime datetime = {0};
    datetime.date = utz_date_init(year, month, day);
    datetime.hour = (uint8_t)(rest / 3600);
    datetime.minute = (uint8_t)(rest / 60 % 60);
    datetime.second = (uint8_t)(rest % 60);
    return datetime;
}

DateTimeMs datetime_timestamp_ms_to_datetime(time_t timestamp_ms) {
    if(timestamp_ms < 0) {
        /* Clamped before the split, since the remainder of a negative number is negative in C and
           would not fit millis. */
        timestamp_ms = 0;
    }
    DateTimeMs datetime = {0};
    datetime.dt = datetime_timestamp_to_datetime(timestamp_ms / 1000);
    /* Past the last second the date and time are already clamped, so the milliseconds are pinned
       to 999 to match. */
    datetime.millis = timestamp_ms / 1000 > DATETIME_LAST_TIMESTAMP ? 999U : (uint16_t)(timestamp_ms % 1000);
    return datetime;
}

void datetime_format_offset(const utz_offset_t* offset, char* buf) {
    kelo_check(offset);
    kelo_check(buf);
    uint8_t hours;
    uint8_t minutes;
    if(offset->hours >= 0) {
        hours = (uint8_t)offset->hours;
        minutes = offset->minutes;
    } else if(offset->minutes != 0) {
        /* A negative offset is held as hours rounded down plus minutes counted forward: hours -4
           with minutes 15 means -3:45. Printing needs the magnitude, so this gives 4 - 1 = 3 hours
           and 60 - 15 = 45 minutes. */
        hours = (uint8_t)(-offset->hours - 1);
        minutes = (uint8_t)(60 - offset->minutes);
    } else {
        hours = (uint8_t)(-offset->hours);
        minutes = 0;
    }
    snprintf(buf, DATETIME_OFFSET_TEXT_SIZE, "%c%02hhu:%02hhu", offset->hours >= 0 ? '+' : '-', hours, minutes);
}

void datetime_format_timestamp(const LocalTime* local_time, char* buf) {
    kelo_check(local_time);
    kelo_check(buf);
    char offset[DATETIME_OFFSET_TEXT_SIZE];
    datetime_format_offset(&local_time->offset, offset);
    const DateTime* dt = &local_time->dt;
    snprintf(buf, DATETIME_TIMESTAMP_TEXT_SIZE, "%04hu-%02hhu-%02hhuT%02hhu:%02hhu:%02hhu%6s", dt->year, dt->month,
             dt->dayofmonth, dt->hour, dt->minute, dt->second, offset);
}

/* Up to width decimal digits. A non-digit before width digits fails; the end of the text ends the
 * field early (no digits give 0). */
static bool parse_number(const char** cursor, unsigned width, uint16_t* value) {
    uint16_t result = 0;
    for(unsigned i = 0; i < width && **cursor != '\0'; i++, (*cursor)++) {
        const char c = **cursor;
        if(c < '0' || c > '9') {
            return false;
        }
        /* Callers ask for at most four digits, so the result stays within 9999 and cannot
           overflow. */
        result = (uint16_t)(result * 10 + (uint16_t)(c - '0'));
    }
    *value = result;
    return true;
}

/* Two fields with an optional separator between the first two, required between the last two
 * exactly when the first one was there. */
static bool parse_triplet(const char** cursor, unsigned first_width, char separator, uint16_t fields[3]) {
    if(!parse_number(cursor, first_width, &fields[0])) {
        return false;
    }
    const bool separated = **cursor == separator;
    if(separated) {
        (*cursor)++;
    }
    if(!parse_number(cursor, 2, &fields[1])) {
        return false;
    }
    /* Mixed forms such as 2025-0301 and 202503-01 are refused here. */
    if((**cursor == separator) != separated) {
        return false;
    }
    if(separated) {
        (*cursor)++;
    }
    return parse_number(cursor, 2, &fields[2]);
}

bool datetime_parse_timestamp(const char* text, DateTime* result) {
    kelo_check(text);
    kelo_check(result);
    const char* cursor = text;

    uint16_t date[3];
    DateTime local = {0};
    /* Month and day have at most two digits, so the casts to uint8_t lose nothing. */
    if(!parse_triplet(&cursor, 4, '-', date) ||
       !utz_date_init_checked(date[0], (uint8_t)date[1], (uint8_t)date[2], &local.date)) {
        return false;
    }
    if(*cursor != 'T') {
        return false;
    }
    cursor++;
    uint16_t time[3];
    if(!parse_triplet(&cursor, 2, ':', time) ||
       !utz_time_init_checked((uint8_t)time[0], (uint8_t)time[1], (uint8_t)time[2], &local.time)) {
        return false;
    }

    utz_offset_t offset;
    if(*cursor == 'Z') {
        cursor++;
        offset = utz_offset_init(false, 0, 0);
    } else if(*cursor == '+' || *cursor == '-') {
        const bool negative = *cursor == '-';
        cursor++;
        uint16_t hours;
        uint16_t minutes = 0;
        if(!parse_number(&cursor, 2, &hours)) {
            return false;
        }
        if(*cursor == ':') {
            cursor++;
        }
        /* Minutes stay 0 when the text ends after the hours, which allows +hh; parse_number
           accepting an early end allows +h. */
        if(*cursor != '\0' && !parse_number(&cursor, 2, &minutes)) {
            return false;
        }
        /* The sign goes into the offset, which is then subtracted from the local time:
           14:05:09+01:00 gives 13:05:09 UTC. */
        offset = utz_offset_init(negative, (uint8_t)hours, (uint8_t)minutes);
    } else {
        return false;
    }
    /* Anything left after the zone makes the whole text invalid. */
    if(*cursor != '\0') {
        return false;
    }
    *result = utz_udatetime_sub(&local, &offset);
    return true;
}
