/*
 * Calendar time: conversions between UTC calendar records and Unix time, leap years and month
 * lengths, and the one text form of time the system exchanges, ISO 8601 with a UTC offset
 * (2025-03-01T14:05:09+01:00).
 *
 * Unix time is time_t (64 bits) seconds, or milliseconds for the _ms variants, from
 * 1970-01-01T00:00:00 UTC. The conversions are defined from 1970 on and take constant time; a negative
 * time gives 1970-01-01T00:00:00 and a time past what the year field holds gives 65535-12-31T23:59:59
 * (.999 for milliseconds).
 *
 * Pure functions; any thread may call them. NULL pointers are broken contracts.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <time.h>

#include "utz.h"

#ifdef __cplusplus
extern "C" {
#endif

/* UTC unless it sits in a LocalTime. */
typedef utz_datetime_t DateTime;

typedef struct {
    DateTime dt;
    uint16_t millis; /* 0 to 999 */
} DateTimeMs;

typedef struct {
    DateTime dt; /* local time */
    utz_offset_t offset;
} LocalTime;

#define DATETIME_OFFSET_TEXT_SIZE 8U     /* "+hh:mm" and its NUL, with room for three hour digits */
#define DATETIME_TIMESTAMP_TEXT_SIZE 27U /* 25 characters and the NUL, with room as above */

bool datetime_is_leap_year(uint16_t year);
uint16_t datetime_get_days_per_year(uint16_t year);
/* month 1 to 12. */
uint8_t datetime_get_days_per_month(bool leap_year, uint8_t month);

/* The day of week is ignored. */
time_t datetime_datetime_to_timestamp(const DateTime* datetime);
time_t datetime_datetime_to_timestamp_ms(const DateTimeMs* datetime);
DateTime datetime_timestamp_to_datetime(time_t timestamp);
DateTimeMs datetime_timestamp_ms_to_datetime(time_t timestamp_ms);

/* Sign, two hour digits, a colon and two minute digits; buf holds DATETIME_OFFSET_TEXT_SIZE bytes. */
void datetime_format_offset(const utz_offset_t* offset, char* buf);
/* The local date-time as stored and its offset; buf holds DATETIME_TIMESTAMP_TEXT_SIZE bytes. */
void datetime_format_timestamp(const LocalTime* local_time, char* buf);

/* Parses YYYY-MM-DDThh:mm:ss or YYYYMMDDThhmmss followed by Z or an offset (+hh:mm, +hhmm, +hh, +h)
 * and stores the UTC date-time. Years 2000 to 2255. False, result untouched, on any error. */
bool datetime_parse_timestamp(const char* text, DateTime* result);

#ifdef __cplusplus
}
#endif
