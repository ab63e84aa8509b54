// The body of POST /api/display/draw comes from any client and is not NUL-terminated. Whatever it holds,
// the parser either refuses it with one of the draw's texts, holding nothing, or fills elements the
// canvas application accepts: known types, displays and alignments, every text it needs, a known font,
// and never both a timeout and an end time.
#include <api_display.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

bool known_font(const char* path) {
    for (const char* font : {CANVAS_FONT_REGULAR_5, CANVAS_FONT_REGULAR_7, CANVAS_FONT_CONDENSED_7, CANVAS_FONT_BOLD_10})
        if (std::strcmp(path, font) == 0) return true;
    return false;
}

void check(const CanvasElement& element) {
    if (!element.id || element.type >= CanvasElementTypeMax || element.display >= GuiDisplayIdMax) abort();
    if (element.align > AlignCenter || (element.timeout != 0 && element.display_until >= 1)) abort();
    switch (element.type) {
    case CanvasElementTypeImage:
        if (!element.image.file_path) abort();
        break;
    case CanvasElementTypeAnimPlayer:
        if (!element.anim_player.file_path || !element.anim_player.section) abort();
        break;
    case CanvasElementTypeText:
        if (!element.text.text_str || !element.text.font_path || !known_font(element.text.font_path)) abort();
        break;
    case CanvasElementTypeCountdown:
        if (element.countdown.direction >= CountdownDirectionMAX || element.countdown.hours >= CountdownShowHourMAX)
            abort();
        break;
    case CanvasElementTypeMax:
        abort();
    }
    // Client text never climbs out of the upload folder.
    const char* path = element.type == CanvasElementTypeImage        ? element.image.file_path
                       : element.type == CanvasElementTypeAnimPlayer ? element.anim_player.file_path
                                                                     : nullptr;
    if (path && std::strstr(path, "/../")) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> copy(data, data + size);
    ApiDisplayDraw draw;
    const char* error = api_display_draw_parse(mg_str_n(copy.data(), copy.size()), &draw);
    if (error) {
        if (draw.application_name || canvas_elements_array_size(&draw.elements) != 0) abort();
        return 0;
    }
    if (!draw.application_name || draw.priority < 1 || draw.priority > 100) abort();
    if (canvas_elements_array_size(&draw.elements) == 0) abort();
    for (size_t i = 0; i < canvas_elements_array_size(&draw.elements); i++)
        check(*canvas_elements_array_get(&draw.elements, i));
    api_display_draw_clear(&draw);
    return 0;
}
