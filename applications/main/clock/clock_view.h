/*
 * Clock view: the local time on the front display, optionally with seconds, a meridian (12-hour
 * format) and the date (a calendar leaf with the day of the month, and "Jan, Mon" below the time).
 * Sized to its content; the fonts come from the font registry and go back to it when the view is
 * deleted. Under the GUI lock; every function crashes on a NULL view.
 */
#pragma once

#include <stdbool.h>

#include <datetime.h>
#include <time_service.h>
#include <widget.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CLOCK_VIEW_FONT_TIME "/ext/shared/fonts/nolt_bold_7.font"
#define CLOCK_VIEW_FONT_SMALL "/ext/shared/fonts/nolt_regular_5.font"
#define CLOCK_VIEW_FONT_DAY "/ext/shared/fonts/nolt_superscript_7.font"
#define CLOCK_VIEW_CALENDAR_IMAGE "/ext/apps_assets/clock/images/calendar_13x14.image"

typedef struct ClockView ClockView;

ClockView* clock_view_alloc(Widget* parent);
void clock_view_free(ClockView* view);
Widget* clock_view_get_base(ClockView* view);

/* Used from the next time set. */
void clock_view_set_show_seconds(ClockView* view, bool show);
/* Shows or hides the calendar leaf and the date line at once. */
void clock_view_set_show_date(ClockView* view, bool show);
/* 12h shows the meridian, 24h hides it; another value crashes. */
void clock_view_set_time_format(ClockView* view, TimeSettingTimeFormat format);
/* The local time to show. With the date shown, a month outside 1..12 or a day of week outside 1..7
 * crashes. */
void clock_view_set_date_time(ClockView* view, const DateTime* date_time);

#ifdef __cplusplus
}
#endif
