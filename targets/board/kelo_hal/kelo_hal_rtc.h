/*
 * Real-time clock: the chip's calendar, running from the 32.768 kHz crystal in the backup domain, in
 * UTC. A first-boot marker in backup register 0 tells a set clock from one that lost its supply; an
 * unset clock starts at 2026-01-01 00:00:00.
 *
 * Reading and setting are for threads only (a read may yield while the calendar's shadow registers
 * resynchronise); both run their register sequences inside critical sections, so a read never mixes
 * two seconds and a set is never interleaved with a read.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <time.h>

#include "datetime.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KELO_HAL_RTC_FIRST_BOOT_MARKER 4337U

/* Early stage: the LSE as the RTC's clock (resetting the backup domain when it was not), RTC and its
 * bus clock enabled. */
void kelo_hal_rtc_init_early(void);
void kelo_hal_rtc_deinit_early(void); /* nothing to undo */
/* Late stage: 24-hour format, prescalers 127 and 255, access for unprivileged and non-secure code,
 * and the default time on a first boot. */
void kelo_hal_rtc_init(void);

/* The two steps of the early stage. */
void kelo_hal_rtc_start_clock_and_switch(void);
void kelo_hal_rtc_clock_enable(void);

/* The calendar with its milliseconds (0 to 996, in steps of 1/256 s). A calendar that does not
 * resynchronise within a second crashes. */
DateTimeMs kelo_hal_rtc_get_datetime(void);

/* Sets the calendar; false, and nothing changed, when a field is out of range: years 2000 to 2099,
 * months 1 to 12, days within the month, day of week 1 to 7, hours 0 to 23, minutes and seconds 0 to
 * 59, milliseconds 0 to 999. NULL is a broken contract. */
bool kelo_hal_rtc_set_datetime(const DateTimeMs* datetime);

/* True once the calendar was set (kelo_hal_rtc_set_datetime) since this start of the firmware. */
bool kelo_hal_rtc_is_set_since_boot(void);

/* Unix time of the calendar, in seconds and in milliseconds. */
time_t kelo_hal_rtc_get_timestamp(void);
time_t kelo_hal_rtc_get_timestamp_ms(void);

#ifdef __cplusplus
}
#endif
