/*
 * Calendar and time-zone arithmetic: dates become day counts since 1970 and back, and shifts and
 * comparisons work on plain minute or second counts. utz_get_zone_by_name finds a zone's record in
 * the generated tables and links it through zone->src. utz_get_current_offset needs that link and
 * a UTC date-time to choose between standard and daylight time. The offset it fills in goes to
 * utz_udatetime_add for local time, or to utz_udatetime_sub for the way back.
 */
#include "utz.h"

#include <string.h>

#include "utz_tables.h"

/* Days since 1970-01-01 of a proleptic Gregorian date (any year). */
static int64_t days_from_civil(int32_t year, uint32_t month, uint32_t day) {
    /* Years are counted from March, so the leap day comes last and shifts no later month: January
       2024 belongs to year 2023. */
    year -= month <= 2;
    const int32_t era = (year >= 0 ? year : year - 399) / 400;
    const uint32_t year_of_era = (uint32_t)(year - era * 400);
    const uint32_t shifted_month = month > 2 ? month - 3 : month + 9; /* March is 0 */
    const uint32_t day_of_year = (153 * shifted_month + 2) / 5 + day - 1;
    const uint32_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return (int64_t)era * 146097 + (int64_t)day_of_era - 719468;
}

static utz_date_t civil_from_days(int64_t days) {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const uint32_t day_of_era = (uint32_t)(days - era * 146097);
    /* Leap days are taken out before dividing by 365; day 1460, a 29 February, would otherwise
       count as year 4 instead of 3. */
    const uint32_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const uint32_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const uint32_t mp = (5 * day_of_year + 2) / 153;
    const uint32_t day = day_of_year - (153 * mp + 2) / 5 + 1;
    const uint32_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = (int64_t)year_of_era + era * 400 + (month <= 2);
    return utz_date_init((uint16_t)year, (uint8_t)month, (uint8_t)day);
}

static uint8_t days_in_month(uint16_t year, uint8_t month) {
    static const uint8_t days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return (uint8_t)(days[month - 1] + (month == 2 && leap));
}

static int32_t offset_minutes(const utz_offset_t* offset) {
    return (int32_t)offset->hours * 60 + offset->minutes;
}

static utz_offset_t offset_from_minutes(int32_t minutes) {
    const uint32_t magnitude = (uint32_t)(minutes < 0 ? -minutes : minutes);
    return utz_offset_init(minutes < 0, (uint8_t)(magnitude / 60), (uint8_t)(magnitude % 60));
}

/* The weekday runs from 1 for Monday to 7 for Sunday; adding 7 before the second modulo keeps day
   counts before 1970 from giving a negative one. */
utz_date_t utz_date_init(uint16_t year, uint8_t month, uint8_t day) {
    const int64_t days = days_from_civil(year, month, day);
    /* 1970-01-01 was a Thursday (4). */
    const int64_t weekday = ((days % 7) + 7 + 3) % 7 + 1;
    utz_date_t date = {year, month, day, (uint8_t)weekday};
    return date;
}

bool utz_date_init_checked(uint16_t year, uint8_t month, uint8_t day, utz_date_t* out) {
    /* The month is tested before days_in_month, which uses it as an array index. On failure out is
       left untouched. */
    if(year < 2000 || year > 2255 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) {
        return false;
    }
    *out = utz_date_init(year, month, day);
    return true;
}

bool utz_time_init_checked(uint8_t hour, uint8_t minute, uint8_t second, utz_time_t* out) {
    if(hour > 23 || minute > 59 || second > 59) {
        return false;
    }
    out->hour = hour;
    out->minute = minute;
    out->second = second;
    return true;
}

/* Only the hours field carries the sign. For negative 3:30 total is -210, h becomes -4 and the
   minutes field 30, which offset_minutes turns back into -210. */
utz_offset_t utz_offset_init(bool negative, uint8_t hours, uint8_t minutes) {
    int32_t total = (int32_t)hours * 60 + minutes;
    if(negative) {
        total = -total;
    }
    /* Floor division keeps the minutes field in 0 to 59. */
    const int32_t h = total >= 0 ? total / 60 : -((-total + 59) / 60);
    utz_offset_t offset = {(uint8_t)(total - h * 60), (int8_t)h};
    return offset;
}

int utz_offset_cmp(const utz_offset_t* a, const utz_offset_t* b) {
    const int32_t difference = offset_minutes(a) - offset_minutes(b);
    return (difference > 0) - (difference < 0);
}

/* Moves a date-time by whole minutes; the date carries by as many days as needed, so the time part
 * always stays in range. */
static utz_datetime_t move_minutes(const utz_datetime_t* dt, int32_t delta) {
    int64_t minute_of_day = (int64_t)dt->hour * 60 + dt->minute + delta;
    /* Rounds down, so a time before midnight borrows a day: -30 gives a shift of -1 and leaves
       minute 1410, 23:30 of the day before. */
    int64_t day_shift = minute_of_day >= 0 ? minute_of_day / 1440 : -((-minute_of_day + 1439) / 1440);
    minute_of_day -= day_shift * 1440;
    utz_datetime_t result = *dt;
    if(day_shift != 0) {
        result.date = civil_from_days(days_from_civil(dt->year, dt->month, dt->dayofmonth) + day_shift);
    } else {
        /* Rebuilt even without a day change, so the weekday in the result comes from the date, not
           from what dt held. */
        result.date = utz_date_init(dt->year, dt->month, dt->dayofmonth);
    }
    result.hour = (uint8_t)(minute_of_day / 60);
    result.minute = (uint8_t)(minute_of_day % 60);
    return result;
}

utz_datetime_t utz_udatetime_sub(const utz_datetime_t* dt, const utz_offset_t* offset) {
    return move_minutes(dt, -offset_minutes(offset));
}

utz_datetime_t utz_udatetime_add(const utz_datetime_t* dt, const utz_offset_t* offset) {
    return move_minutes(dt, offset_minutes(offset));
}

/* Names lie back to back, each with its terminator. No end is detected here, so callers count up
   to utz_num_zone_names. */
const char* utz_next_zone_name(const char* name) {
    return name + strlen(name) + 1;
}

bool utz_get_zone_by_name(const char* name, utz_zone_t* zone) {
    const char* candidate = utz_zone_names;
    for(uint16_t i = 0; i < utz_num_zone_names; i++, candidate = utz_next_zone_name(candidate)) {
        if(strcmp(candidate, name) == 0) {
            /* A name's index is also that of its record. The offset stored below is the standard
               one, whatever the date. */
            const UtzZoneData* data = &utz_zone_data[i];
            zone->name = candidate;
            zone->offset = offset_from_minutes(data->std_offset);
            zone->rules = data->rules;
            zone->abbrev_formatter = data->abbrev_formatter;
            zone->src = data;
            return true;
        }
    }
    return false;
}

/* UTC seconds at which a yearly rule fires, given the offset (minutes) in force just before. */
static int64_t rule_utc(int32_t year, const UtzRuleDate* rule, int32_t offset_before) {
    const uint8_t first_sunday0 = utz_date_init((uint16_t)year, rule->month, 1).dayofweek % 7;
    /* For the second Sunday of March 2024, the 1st is a Friday (5), so the first Sunday is day 3
       and week 2 gives day 10. */
    uint32_t day = 1 + (uint32_t)((rule->weekday + 7 - first_sunday0) % 7) + (uint32_t)(rule->week - 1) * 7;
    const uint8_t month_days = days_in_month((uint16_t)year, rule->month);
    /* Week 5 may overshoot: for the last Sunday of October 2024 day starts at 34 and steps back to
       27. */
    while(day > month_days) {
        day -= 7;
    }
    return days_from_civil(year, rule->month, day) * 86400 + rule->time - (int64_t)offset_before * 60;
}

const char* utz_get_current_offset(const utz_zone_t* zone, const utz_datetime_t* utc, utz_offset_t* offset) {
    const UtzZoneData* data = zone->src;
    int32_t minutes = data->std_offset;
    const char* param = data->std_param;
    const UtzRules* rules = data->rules;
    if(rules != NULL) {
        const int64_t now = days_from_civil(utc->year, utc->month, utc->dayofmonth) * 86400 + utc->hour * 3600 +
                            utc->minute * 60 + utc->second;
        /* The latest change at or before now among those of the neighbouring years decides; one of
         * the previous year's always qualifies. */
        int64_t latest = INT64_MIN;
        bool in_dst = false;
        /* The year before matters early in a year: where daylight saving starts in October and
           ends in April, January is still ruled by last October's start. */
        for(int32_t year = (int32_t)utc->year - 1; year <= (int32_t)utc->year + 1; year++) {
            const int64_t start = rule_utc(year, &rules->start, data->std_offset);
            const int64_t end = rule_utc(year, &rules->end, rules->dst_offset);
            if(start <= now && start > latest) {
                latest = start;
                in_dst = true;
            }
            if(end <= now && end > latest) {
                latest = end;
                in_dst = false;
            }
        }
        if(in_dst) {
            minutes = rules->dst_offset;
            param = rules->dst_param;
        }
    }
    *offset = offset_from_minutes(minutes);
    return param;
}
