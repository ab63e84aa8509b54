// Settings files come from the card, where anything may have been written. Loading any document into
// a tree of every setting type must leave a record whose every value is valid (stored or defaulted),
// and that record must save again.
#include <cjson/cJSON.h>
#include <cjson_heap.h>
#include <kelo_log.h>
#include <setting_provider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Serves two settings: range, where from must not exceed to, and point, which stores x in from and
// y in to and has no order rule.
struct Span {
    int32_t from, to;
};
// Tagged union: kind is an index into kKinds and into kVariants, so 1 means minute holds the value
// and 2 means span does.
struct Schedule {
    uint16_t kind;
    union {
        int32_t minute;
        Span span;
    };
};
struct Record {
    bool on;
    int32_t level;
    float gain;
    char name[12];
    uint8_t mode;
    Span range;
    Schedule schedule;
    uint32_t colour;
    Span point;
};

bool level_valid(const SettingProviderSetting*, int value) { return value >= -5 && value <= 5; }
bool gain_valid(const SettingProviderSetting*, float value) { return value >= 0.0f && value <= 1.0f; }
// Only a space is refused, so an empty name passes.
bool name_valid(const SettingProviderSetting*, const char* text) { return strchr(text, ' ') == nullptr; }
// Judges the pair together, since each end alone accepts any integer. A from of 20 with the
// default to of 9 is refused.
bool span_valid(const SettingProviderSetting*, const void* value) {
    auto* span = static_cast<const Span*>(value);
    return span->from <= span->to;
}
// Anything above 0xFFFFFF would print more than six digits, which colour_in refuses to read back.
// The default 0x00FF00 becomes "#00FF00".
bool colour_out(const SettingProviderSetting*, const void* value, KeloString* text) {
    uint32_t colour = *static_cast<const uint32_t*>(value);
    if (colour > 0xFFFFFF) return false;
    kelo_string_printf(text, "#%06X", static_cast<unsigned>(colour));
    return true;
}
// The length and digit checks come first because strtoul alone would also take signs, leading
// blanks or a "0x" prefix. Six digits cap the result at 0xFFFFFF, which colour_out can always
// write.
bool colour_in(const SettingProviderSetting*, const char* text, void* value) {
    if (strlen(text) != 7 || text[0] != '#' || strspn(text + 1, "0123456789abcdefABCDEF") != 6) return false;
    *static_cast<uint32_t*>(value) = static_cast<uint32_t>(strtoul(text + 1, nullptr, 16));
    return true;
}
bool point_out(const SettingProviderSetting*, const void* value, cJSON* object) {
    auto* point = static_cast<const Span*>(value);
    cJSON_AddNumberToObject(object, "x", point->from);
    cJSON_AddNumberToObject(object, "y", point->to);
    return true;
}
// A missing x or y gives a null item, which cJSON_IsNumber rejects, and value is then left
// untouched. Fractions are cut by valueint, so 3.7 is stored as 3.
bool point_in(const SettingProviderSetting*, const cJSON* json, void* value) {
    const cJSON* x = cJSON_GetObjectItem(json, "x");
    const cJSON* y = cJSON_GetObjectItem(json, "y");
    if (!cJSON_IsNumber(x) || !cJSON_IsNumber(y)) return false;
    *static_cast<Span*>(value) = {x->valueint, y->valueint};
    return true;
}

const SettingProviderBoolInterface kOn = {true};
const SettingProviderIntInterface kLevel = {level_valid, 1};
const SettingProviderFloatInterface kGain = {gain_valid, 0.5f};
const SettingProviderStringInterface kName = {name_valid, "desk", 12};
const char* const kModes[] = {"off", "slow", "fast"};
// An index into kModes, here "fast". Its type has the same width as Record::mode and the size 1
// given in kMode.
const uint8_t kModeDefault = 2;
const SettingProviderEnumInterface kMode = {kModes, 3, 1, &kModeDefault};
const SettingProviderIntInterface kAny = {nullptr, 0};
const SettingProviderIntInterface kNine = {nullptr, 9};
// Offsets count from the start of Span. The defaults 0 and 9 together satisfy span_valid.
const SettingProviderSetting kSpanMembers[] = {
    {"from", &kAny, nullptr, offsetof(Span, from), SettingProviderSettingTypeInt},
    {"to", &kNine, nullptr, offsetof(Span, to), SettingProviderSettingTypeInt},
};
const SettingProviderStructInterface kSpan = {span_valid, kSpanMembers, 2};
const char* const kKinds[] = {"none", "fixed", "span"};
const uint16_t kKindDefault = 1;
const SettingProviderEnumInterface kKind = {kKinds, 3, 2, &kKindDefault};
const SettingProviderSetting kKindSetting = {"kind", &kKind, nullptr, offsetof(Schedule, kind),
                                             SettingProviderSettingTypeEnum};
const SettingProviderStructInterface kEmpty = {nullptr, nullptr, 0};
// Same two members as kSpanMembers, but with offsets from the start of Schedule, because the
// variant that uses them has offset 0.
const SettingProviderSetting kSpanInUnion[] = {
    {"from", &kAny, nullptr, offsetof(Schedule, span.from), SettingProviderSettingTypeInt},
    {"to", &kNine, nullptr, offsetof(Schedule, span.to), SettingProviderSettingTypeInt},
};
// Has no validator, so unlike range a span in the schedule may have from greater than to.
const SettingProviderStructInterface kUnionSpan = {nullptr, kSpanInUnion, 2};
// Must keep the order and number of kKinds, as no count is given here. "none" carries no value,
// hence the empty struct.
const SettingProviderSetting kVariants[] = {
    {nullptr, &kEmpty, nullptr, 0, SettingProviderSettingTypeStruct},
    {"minute", &kAny, nullptr, offsetof(Schedule, minute), SettingProviderSettingTypeInt},
    {"span", &kUnionSpan, nullptr, 0, SettingProviderSettingTypeStruct},
};
const SettingProviderUnionInterface kSchedule = {&kKindSetting, kVariants};
const uint32_t kColourDefault = 0x00FF00;
// No validator here: the limit on the colour is kept by the two conversion functions.
const SettingProviderCustomInterface kColour = {nullptr, colour_out, colour_in, &kColourDefault, sizeof(uint32_t)};
const Span kPointDefault = {3, 4};
const SettingProviderRawInterface kPoint = {nullptr, point_out, point_in, &kPointDefault, sizeof(Span)};

const SettingProviderSetting kMembers[] = {
    {"on", &kOn, nullptr, offsetof(Record, on), SettingProviderSettingTypeBool},
    {"level", &kLevel, nullptr, offsetof(Record, level), SettingProviderSettingTypeInt},
    {"gain", &kGain, nullptr, offsetof(Record, gain), SettingProviderSettingTypeFloat},
    {"name", &kName, nullptr, offsetof(Record, name), SettingProviderSettingTypeString},
    {"mode", &kMode, nullptr, offsetof(Record, mode), SettingProviderSettingTypeEnum},
    {"range", &kSpan, nullptr, offsetof(Record, range), SettingProviderSettingTypeStruct},
    {nullptr, &kSchedule, nullptr, offsetof(Record, schedule), SettingProviderSettingTypeUnion},
    {"colour", &kColour, nullptr, offsetof(Record, colour), SettingProviderSettingTypeCustom},
    {"point", &kPoint, nullptr, offsetof(Record, point), SettingProviderSettingTypeRaw},
};
// The count must follow kMembers when a setting is added or removed.
const SettingProviderStructInterface kRootInterface = {nullptr, kMembers, 9};
const SettingProviderSetting kRoot = {nullptr, &kRootInterface, nullptr, 0, SettingProviderSettingTypeStruct};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Runs once per process, ahead of the first cJSON call.
    static bool ready = [] {
        kelo_log_set_level(KeloLogLevelNone);
        cjson_heap_install();
        return true;
    }();
    (void)ready;
    cJSON* document = cJSON_ParseWithLength(reinterpret_cast<const char*>(data), size);
    cJSON* values = cJSON_GetObjectItem(document, "values");
    if (cJSON_IsObject(document) && cJSON_IsObject(values)) {
        Record record;
        memset(&record, 0xA5, sizeof(record));  // no value may come from what the record held before
        // The result is ignored, since arbitrary input may well need defaults.
        setting_provider_internal_load(values, &kRoot, &record);
        // A field left unwritten tends to show here: level would still be 0xA5A5A5A5, a negative
        // number far below -5.
        if (!setting_provider_internal_validate(&kRoot, &record)) abort();
        cJSON* saved = cJSON_CreateObject();
        if (!setting_provider_internal_save(saved, &kRoot, &record)) abort();
        // What was saved loads back unchanged.
        Record again;
        // A different fill from the first record, so leftover bytes cannot look the same in both.
        memset(&again, 0x5A, sizeof(again));
        // A true result aborts: values just saved must need no correction.
        if (setting_provider_internal_load(saved, &kRoot, &again)) abort();
        cJSON_Delete(saved);
    }
    // Also frees values, which belongs to document, and accepts the null left by a failed parse.
    cJSON_Delete(document);
    return 0;
}
