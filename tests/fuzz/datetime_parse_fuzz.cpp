// The timestamp parser reads text from outside (HTTP bodies, the date command, time sync). Whatever it
// accepts must be a calendar value the rest of the system can use.
#include <datetime.h>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    DateTime result;
    if (datetime_parse_timestamp(text.c_str(), &result)) {
        if (result.month < 1 || result.month > 12 || result.dayofmonth < 1 || result.dayofweek < 1 ||
            result.dayofweek > 7 || result.hour > 23 || result.minute > 59 || result.second > 59) {
            abort();
        }
        uint8_t days = datetime_get_days_per_month(datetime_is_leap_year(result.year), result.month);
        if (result.dayofmonth > days) abort();
    }
    return 0;
}
