// Battery calibration files come from the card. Whatever the parser accepts must be safe to estimate
// with: every bucket and point it may touch lies inside the curves it built.
#include <kelo_log.h>
#include <power.h>
#include <power_calibration.h>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        kelo_log_set_level(KeloLogLevelNone);  // refusals are logged; no log is set up here
        return true;
    }();
    (void)quiet;
    PowerBatCalibration* cal = power_bat_cal_parse(data, size, "/fuzz.bat_cal");
    if (!cal) return 0;
    if (cal->current_range == 0 || cal->percent_points < 4 || cal->current_points == 0) abort();
    for (int32_t ma : {-40000, -3000, -1, 0, 1, 2, 2999, 40000}) {
        int32_t percent = power_get_battery_charge(cal, 3700, ma);
        if (percent < 0 || percent > 100) abort();
    }
    power_bat_cal_free(cal);
    return 0;
}
