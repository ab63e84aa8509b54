/* "date" and "timezone": the clock and the zone through the time service. */
#include <stdio.h>

#include "cli_commands.h"
#include "datetime.h"
#include "kelo_hal_rtc.h"
#include "kelo_record.h"
#include "time_service.h"
#include "utz.h"

/* The format must hold exactly one %s, as it goes straight to printf; the callers pass literals
   only. */
static void cli_command_rtc_print_local(Time* time, const char* format) {
    LocalTime local = time_get_local_time(time);
    char text[DATETIME_TIMESTAMP_TEXT_SIZE];
    datetime_format_timestamp(&local, text);
    printf(format, text);
}

void cli_command_rtc_date(PipeSide* pipe, KeloString* args, void* context) {
    (void)pipe;
    (void)context;
    Time* time = kelo_record_open(RECORD_TIME);
    if(kelo_string_size(args) == 0) {
        cli_command_rtc_print_local(time, "%s");
    } else {
        /* The parser is given only the dt part, so the milliseconds are set to zero here. The
           clock is written only if the parser accepted the text. */
        DateTimeMs utc = {.millis = 0};
        /* The parser takes years the clock cannot hold (from 2100 on): those are refused as well. */
        if(!datetime_parse_timestamp(kelo_string_get_cstr(args), &utc.dt) || !kelo_hal_rtc_set_datetime(&utc)) {
            printf("Invalid datetime format, use ISO 8601 timestamp");
        } else {
            /* The time is read back through the time service and shown in local time, so it may
               differ from the text that was typed. */
            cli_command_rtc_print_local(time, "New datetime is: %s");
        }
    }
    kelo_record_close(RECORD_TIME);
}

void cli_command_rtc_timezone(PipeSide* pipe, KeloString* args, void* context) {
    (void)pipe;
    (void)context;
    Time* time = kelo_record_open(RECORD_TIME);
    TimeSettings settings;
    /* The current settings are loaded first because they are saved as a whole: only the zone is
       replaced, and the other fields go back unchanged. */
    time_get_settings(time, &settings);
    if(kelo_string_size(args) == 0) {
        printf("%s", settings.timezone.name);
    } else if(utz_get_zone_by_name(kelo_string_get_cstr(args), &settings.timezone)) {
        if(time_set_settings(time, &settings)) {
            printf("Timezone set OK, new timezone: %s", settings.timezone.name);
        } else {
            printf("Error saving timezone");
        }
    } else {
        puts("Invalid timezone. Possible values:");
        /* The names are walked with the library's own step function, and its count ends the loop. */
        const char* name = utz_zone_names;
        for(uint16_t i = 0; i < utz_num_zone_names; i++) {
            puts(name);
            name = utz_next_zone_name(name);
        }
    }
    kelo_record_close(RECORD_TIME);
}
