// The body of POST /api/update/autoupdate comes from any client and is not NUL-terminated. Whatever it
// holds, the parser either leaves the settings as they were or gives minutes of the day in range.
#include <api_update.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> copy(data, data + size);
    UpdaterSettings before{};
    before.autoupdate_interval_start = 61;
    before.autoupdate_interval_end = 1438;
    UpdaterSettings settings = before;
    bool parsed = api_update_parse_autoupdate_body(mg_str_n(copy.data(), copy.size()), &settings);
    if (!parsed && std::memcmp(&settings, &before, sizeof(settings)) != 0) abort();
    for (int32_t minute : {settings.autoupdate_interval_start, settings.autoupdate_interval_end}) {
        if (minute < 0 || minute > 1439) abort();
    }
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    int minute = api_update_parse_time(text.data());
    if (minute < -1 || minute > 1439) abort();
    return 0;
}
