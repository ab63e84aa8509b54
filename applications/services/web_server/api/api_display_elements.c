/* The draw request's JSON: the body's members and the elements, into the canvas application's records. */
#include <cjson/cJSON.h>
#include <float.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "api_assets.h"
#include "api_display.h"
#include "api_path.h"
#include "color.h"
#include "json_limit.h"
#include "kelo_check.h"

#define API_DISPLAY_STOCK_IMAGES "/ext/shared/images"
#define API_DISPLAY_STOCK_ANIMATIONS "/ext/shared/animations"
#define API_DISPLAY_SECTION_DEFAULT "default"

#define API_DISPLAY_COUNT(table) (sizeof(table) / sizeof((table)[0]))

/* Index = Align; the default alignment has no name, so a client always names one. */
static const char* const alignments[] = {
    NULL, "top_left", "top_mid", "top_right", "bottom_left", "bottom_mid", "bottom_right", "mid_left", "mid_right",
    "center",
};
/* This table and font_paths are parallel: the index found for a name here picks the path there.
   "big", index 3, gives CANVAS_FONT_BOLD_10. Add or move entries in both together. */
static const char* const font_names[] = {"small", "medium", "medium_condensed", "big"};
static const char* const font_paths[] = {CANVAS_FONT_REGULAR_5, CANVAS_FONT_REGULAR_7, CANVAS_FONT_CONDENSED_7,
                                         CANVAS_FONT_BOLD_10};
/* Index = CountdownDirection and CountdownShowHour. */
static const char* const direction_lut[] = {"time_left", "time_since"};
static const char* const hours_lut[] = {"always", "when_non_zero"};

static const Color api_display_white = {.b = 0xFF, .g = 0xFF, .r = 0xFF, .a = 0xFF};

/* NULL entries are skipped, so a table can hold an index that no client text reaches. The index is
   written only on a match, and the comparison is case-sensitive. */
static bool api_display_name_find(const char* const* names, size_t count, const char* name, size_t* index) {
    for(size_t i = 0; i < count; i++) {
        if(names[i] && strcmp(names[i], name) == 0) {
            *index = i;
            return true;
        }
    }
    return false;
}

/* The index of the name, 0 when none matches. */
static size_t api_display_name_index(const char* const* names, size_t count, const char* name) {
    size_t index = 0;
    return api_display_name_find(names, count, name, &index) ? index : 0;
}

/* JSON numbers are doubles of any size: saturated, then truncated toward zero. */
static int64_t api_display_number_to_i64(double value) {
    if(isnan(value)) return 0;
    /* As a double this constant rounds up to 2^63, one more than INT64_MAX, so the test must be
       >=: converting 2^63 itself to int64_t would be undefined. Large inputs such as 1e300 end
       here too. */
    if(value >= 9223372036854775807.0) return INT64_MAX;
    if(value <= -9223372036854775808.0) return INT64_MIN;
    return (int64_t)value;
}

/* Bounds are inclusive. Callers saturate to 64 bits first and then narrow with this, so the final
   cast to the field's type cannot wrap. */
static int64_t api_display_clamp(int64_t value, int64_t low, int64_t high) {
    return value < low ? low : value > high ? high : value;
}

/* Leading blanks, an optional sign and the digits up to the first other character, saturated at the
 * 64-bit limits; no digit gives 0. */
static int64_t api_display_decimal(const char* text) {
    return (int64_t)strtoll(text, NULL, 10);
}

static char* api_display_strdup(const char* text) {
    char* copy = strdup(text);
    kelo_check(copy);
    return copy;
}

static char* api_display_path_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

/* Formats twice: the first pass only measures, the second writes into a block of exactly that
   length plus the terminator. The caller owns the block and frees it. */
static char* api_display_path_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int length = vsnprintf(NULL, 0, format, args);
    va_end(args);
    kelo_check(length >= 0);
    char* path = malloc((size_t)length + 1U);
    kelo_check(path);
    /* The first vsnprintf used up the argument list, so it has to be started again. */
    va_start(args, format);
    vsnprintf(path, (size_t)length + 1U, format, args);
    va_end(args);
    return path;
}

/* The member as a string: false when it is there but no string. */
static bool api_display_optional_string(const cJSON* object, const char* key, const char** out) {
    /* The text returned belongs to the JSON tree and dies with it, so whatever an element keeps
       must be copied. An explicit null counts as present and not a string, and is refused. */
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    *out = NULL;
    if(!item) return true;
    if(!cJSON_IsString(item)) return false;
    *out = item->valuestring;
    return true;
}

static const char* api_display_required_string(const cJSON* object, const char* key) {
    /* cJSON_IsString is false for NULL, so an absent member and one of another type both give NULL
       here. */
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsString(item) ? item->valuestring : NULL;
}

static bool api_display_optional_number(const cJSON* object, const char* key, bool* present, double* out) {
    /* The number is written only when the member is there and numeric. Callers share one variable
       between members, so they must look at present before using it, or they would see the
       previous member's value. */
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    *present = item != NULL;
    if(!item) return true;
    if(!cJSON_IsNumber(item)) return false;
    *out = item->valuedouble;
    return true;
}

static bool api_display_optional_bool(const cJSON* object, const char* key, bool* out) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    *out = false;
    if(!item) return true;
    if(!cJSON_IsBool(item)) return false;
    *out = cJSON_IsTrue(item);
    return true;
}

/* Absent: white; otherwise "#RRGGBBAA". */
static bool api_display_color(const cJSON* object, Color* out) {
    const char* text = NULL;
    if(!api_display_optional_string(object, "color", &text)) return false;
    *out = api_display_white;
    /* White is set first, so a missing member keeps it; a text that does not parse makes the
       element invalid instead of falling back to white. */
    return !text || color_parse_hexa_string(text, out);
}

/* Exactly one of "path" (below the client's own upload folder) and "stock_path" (only its last
 * component counts, in the stock folder). */
static char* api_display_file_path(const cJSON* object, const char* app_name, const char* stock_folder) {
    const char* path = NULL;
    const char* stock_path = NULL;
    /* The two negations are equal when both members are missing or both are given, and either case
       is refused. */
    if(!api_display_optional_string(object, "path", &path) ||
       !api_display_optional_string(object, "stock_path", &stock_path) || !path == !stock_path) {
        return NULL;
    }
    if(path) {
        /* Client text becomes a path: the name one component, the path without ".." parts. */
        if(!api_path_app_name_is_valid(app_name) || !mg_path_is_sane(mg_str(path))) return NULL;
        return api_display_path_printf("%s/%s/%s", API_ASSETS_ROOT, app_name, path);
    }
    /* The text needs at least one slash. For an image, "any/where/logo.png" becomes
       "/ext/shared/images/logo.png", while a bare "logo.png" is refused. */
    const char* slash = strrchr(stock_path, '/');
    if(!slash) return NULL;
    return api_display_path_printf("%s/%s", stock_folder, slash + 1);
}

static bool api_display_parse_text(const cJSON* object, CanvasElement* element, const char* app_name) {
    (void)app_name;
    CanvasElementText* text = &element->text;
    const char* content = api_display_required_string(object, "text");
    const char* font = api_display_required_string(object, "font");
    size_t font_index = 0;
    if(!content || !font || !api_display_name_find(font_names, API_DISPLAY_COUNT(font_names), font, &font_index)) {
        return false;
    }
    /* Both copies are stored in the element at once, so a failure in a later check leaves them
       where clearing the draw finds them. */
    text->text_str = api_display_strdup(content);
    text->font_path = api_display_strdup(font_paths[font_index]);
    if(!api_display_color(object, &text->color)) return false;

    bool present = false;
    double value = 0;
    if(!api_display_optional_number(object, "width", &present, &value)) return false;
    if(present) {
        /* Zero and negative widths are refused, whereas a missing width leaves the field at zero. */
        if(value < DBL_EPSILON) return false;
        text->width = (uint32_t)api_display_clamp(api_display_number_to_i64(value), 0, UINT32_MAX);
    }
    if(!api_display_optional_number(object, "scroll_rate", &present, &value)) return false;
    if(present) {
        /* Unlike the width, a rate of zero is accepted; only negative ones are refused. */
        if(value < -DBL_EPSILON) return false;
        text->scroll_rate_cpm = (uint32_t)api_display_clamp(api_display_number_to_i64(value), 0, UINT32_MAX);
    }
    return true;
}

static bool api_display_parse_image(const cJSON* object, CanvasElement* element, const char* app_name) {
    element->image.file_path = api_display_file_path(object, app_name, API_DISPLAY_STOCK_IMAGES);
    return element->image.file_path != NULL;
}

static bool api_display_parse_animation(const cJSON* object, CanvasElement* element, const char* app_name) {
    CanvasElementAnimPlayer* anim = &element->anim_player;
    /* Stored before the remaining members are checked, so a failure below does not lose the
       allocated path. */
    anim->file_path = api_display_file_path(object, app_name, API_DISPLAY_STOCK_ANIMATIONS);
    if(!anim->file_path) return false;
    const char* section = NULL;
    bool loop = false;
    bool await_previous_end = false;
    if(!api_display_optional_string(object, "section", &section) ||
       !api_display_optional_bool(object, "loop", &loop) ||
       !api_display_optional_bool(object, "await_previous_end", &await_previous_end)) {
        return false;
    }
    anim->section = api_display_strdup(section ? section : API_DISPLAY_SECTION_DEFAULT);
    /* Independent bits: both, one or neither may be set, and missing members count as false. */
    anim->flags = (loop ? AnimFilePlayFlagLoop : 0) | (await_previous_end ? AnimFilePlayFlagFinishCurrent : 0);
    return true;
}

static bool api_display_parse_countdown(const cJSON* object, CanvasElement* element, const char* app_name) {
    (void)app_name;
    CanvasElementCountdown* countdown = &element->countdown;
    if(!api_display_color(object, &countdown->color)) return false;
    const char* timestamp = api_display_required_string(object, "timestamp");
    const char* direction = api_display_required_string(object, "direction");
    const char* hours = api_display_required_string(object, "show_hours");
    if(!timestamp || !direction || !hours) return false;
    countdown->timestamp = api_display_decimal(timestamp);
    /* Unknown names are not an error here: any other text for direction counts as "time_left", and
       for show_hours as "always". Only a missing or non-string member is refused. */
    countdown->direction =
        (CountdownDirection)api_display_name_index(direction_lut, API_DISPLAY_COUNT(direction_lut), direction);
    countdown->hours = (CountdownShowHour)api_display_name_index(hours_lut, API_DISPLAY_COUNT(hours_lut), hours);
    return true;
}

typedef bool (*ApiDisplayElementParser)(const cJSON* object, CanvasElement* element, const char* app_name);

/* Ties the client's type name to the tag stored in the element and to the parser that fills the
   matching part. A new type needs its row here. */
static const struct {
    const char* name;
    CanvasElementType type;
    ApiDisplayElementParser parse;
} element_parsers[] = {
    {"text", CanvasElementTypeText, api_display_parse_text},
    {"image", CanvasElementTypeImage, api_display_parse_image},
    {"animation", CanvasElementTypeAnimPlayer, api_display_parse_animation},
    {"countdown", CanvasElementTypeCountdown, api_display_parse_countdown},
};

/* Fills a zero-filled element; false at the first rule it breaks (what it holds is still the
 * element's, so clearing it frees everything). */
static bool api_display_parse_element(const cJSON* object, CanvasElement* element, const char* app_name) {
    if(!cJSON_IsObject(object)) return false;
    const char* id = api_display_required_string(object, "id");
    if(!id) return false;
    element->id = api_display_strdup(id);

    bool present = false;
    double value = 0;
    if(!api_display_optional_number(object, "timeout", &present, &value)) return false;
    /* Out-of-range values saturate instead of failing: -5 becomes 0, the same as no timeout, and
       1e12 becomes UINT32_MAX. */
    if(present) element->timeout = (uint32_t)api_display_clamp(api_display_number_to_i64(value), 0, UINT32_MAX);
    const char* text = NULL;
    if(!api_display_optional_string(object, "display_until", &text)) return false;
    if(text) element->display_until = api_display_decimal(text);
    /* A lifetime and an end time together leave the canvas no way to tell which one counts. */
    if(element->timeout > 0 && element->display_until >= 1) return false;

    if(!api_display_optional_number(object, "x", &present, &value)) return false;
    /* Clamped to the 16-bit field, so 70000 becomes 32767 instead of wrapping to another position. */
    if(present) element->x = (int16_t)api_display_clamp(api_display_number_to_i64(value), INT16_MIN, INT16_MAX);
    if(!api_display_optional_number(object, "y", &present, &value)) return false;
    if(present) element->y = (int16_t)api_display_clamp(api_display_number_to_i64(value), INT16_MIN, INT16_MAX);

    if(!api_display_optional_string(object, "align", &text)) return false;
    element->align = AlignDefault;
    if(text) {
        /* An unknown name gives index 0, which is AlignDefault, and is refused on the next line.
           This relies on entry 0 of the table being NULL, so that no text can match it. */
        element->align = (Align)api_display_name_index(alignments, API_DISPLAY_COUNT(alignments), text);
        if(element->align == AlignDefault) return false;
    }
    if(!api_display_optional_string(object, "display", &text)) return false;
    /* Front is the default; any given text other than "back" or "front" is refused. */
    element->display = GuiDisplayIdFront;
    if(text) {
        if(strcmp(text, "back") == 0) {
            element->display = GuiDisplayIdBack;
        } else if(strcmp(text, "front") != 0) {
            return false;
        }
    }

    const char* type = api_display_required_string(object, "type");
    if(!type) return false;
    for(size_t i = 0; i < API_DISPLAY_COUNT(element_parsers); i++) {
        if(strcmp(element_parsers[i].name, type) == 0) {
            /* The type first: clearing frees the texts of the type the element says it is. */
            element->type = element_parsers[i].type;
            return element_parsers[i].parse(object, element, app_name);
        }
    }
    return false;
}

/* Returns NULL on success or the text for the reply. The checks run in order and the first failure
   wins, so a body with several mistakes reports just one. Whatever was stored before a failure is
   left for api_display_draw_parse to clear. */
static const char* api_display_draw_fill(const cJSON* root, ApiDisplayDraw* draw) {
    const char* name = api_display_required_string(root, "application_name");
    if(!name) return "Missing application_name";
    draw->application_name = api_display_strdup(name);

    bool present = false;
    double value = 0;
    if(!api_display_optional_number(root, "priority", &present, &value)) return "Bad Request";
    if(present) {
        /* Truncated before the limits are tested: 0.9 becomes 0 and is refused, while 100.9
           becomes 100 and is accepted. */
        int64_t priority = api_display_number_to_i64(value);
        if(priority < 1) return "Priority must be >= 1";
        if(priority > 100) return "Priority must be <= 100";
        draw->priority = (uint32_t)priority;
    }

    const cJSON* elements = cJSON_GetObjectItemCaseSensitive(root, "elements");
    if(!cJSON_IsArray(elements)) return "Missing or invalid elements array";
    const cJSON* item = NULL;
    cJSON_ArrayForEach(item, elements) {
        /* The element joins the array before it is parsed, so a half-filled one is released
           together with the rest. One bad element refuses the whole request. */
        CanvasElement* element = canvas_elements_array_push_new(&draw->elements);
        if(!api_display_parse_element(item, element, draw->application_name)) return "Bad Request";
    }
    if(canvas_elements_array_size(&draw->elements) == 0) return "Elements array is empty";
    return NULL;
}

const char* api_display_draw_parse(struct mg_str body, ApiDisplayDraw* draw) {
    kelo_check(draw);
    /* The draw is made valid and empty before anything can fail, so that clearing it on the error
       path works even if nothing was parsed. Earlier contents are overwritten without being freed. */
    memset(draw, 0, sizeof(*draw));
    canvas_elements_array_init(&draw->elements);
    draw->priority = API_DISPLAY_PRIORITY_DEFAULT;

    cJSON* root = body.len ? json_limit_parse(body.buf, body.len) : NULL;
    /* Anything but an object has no application name. */
    const char* error = cJSON_IsObject(root) ? api_display_draw_fill(root, draw) : "Missing application_name";
    /* Safe to delete at this point because the draw holds copies and the error texts are literals,
       not parts of the tree. For an empty or unparsable body root is NULL, which cJSON_Delete
       accepts. */
    cJSON_Delete(root);
    if(error) api_display_draw_clear(draw);
    return error;
}

void api_display_draw_clear(ApiDisplayDraw* draw) {
    kelo_check(draw);
    free(draw->application_name);
    /* Reset so that a second clear frees NULL, which does nothing. */
    draw->application_name = NULL;
    canvas_elements_array_clear(&draw->elements);
}

bool api_display_element_is_visible(const CanvasElement* element, int64_t now) {
    kelo_check(element);
    /* The end itself is already too late: with now at 1000, an end of 1000 is hidden and 1001 is
       visible. Zero, the value when the member is missing, and negative ends mean no end. */
    return element->display_until <= 0 || element->display_until > now;
}
