/*
 * Setting provider: a typed settings record kept in a versioned JSON file of the program's own data
 * folder.
 *
 * The caller describes its C record once, as a constant tree of SettingProviderSetting rows (a name,
 * a type, the type's interface record and the field's offset), allocates a provider for one file,
 * makes one load, save or reset call with the root of the tree and its record, and frees it:
 *
 *   SettingProvider* provider = setting_provider_alloc("/data/settings.json", 1, NULL, 0);
 *   setting_provider_load(provider, &my_root, &my_record);
 *   setting_provider_free(provider);
 *
 * The file is {"version": N, "values": {...}}, formatted with tabs; a nameless struct or union puts its
 * members straight into the enclosing object. Load takes every valid stored value and the setting's
 * default for the rest, and rewrites the file when it had to default or correct anything; a missing,
 * unreadable or malformed file (or one larger than 64 KiB), a newer version, or a missing or failing
 * migration gives all defaults. Save writes exactly the members of the tree, or nothing when a value
 * is invalid. Member names match without regard to ASCII case.
 *
 * A rewrite goes through a temporary beside the file (safe_file.h), so a power cut leaves the old or
 * the new settings, never an empty file: load takes a complete temporary when the file is missing or
 * invalid, and drops stale ones.
 *
 * The path resolves at alloc with the calling thread's application id, and the provider is used by
 * that thread only. Broken contracts crash: NULL arguments, a version below 1, migrations NULL with a
 * count, bad descriptors or interface records.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <cjson/cJSON.h>

#include "kelo_string.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SettingProvider SettingProvider;

typedef struct {
    int target_version;
    /* Turns the held document from target_version - 1 into target_version: typically a load with the
     * old tree, a conversion of the record, and a save with the new tree (both work on the held
     * document and never touch the file). */
    bool (*migrate_callback)(SettingProvider* provider);
} SettingProviderMigration;

typedef enum {
    SettingProviderSettingTypeBool = 0,
    SettingProviderSettingTypeInt = 1,
    SettingProviderSettingTypeFloat = 2,
    SettingProviderSettingTypeString = 3,
    SettingProviderSettingTypeCustom = 4,
    SettingProviderSettingTypeEnum = 5,
    SettingProviderSettingTypeUnion = 6,
    SettingProviderSettingTypeStruct = 7,
    SettingProviderSettingTypeRaw = 8,
    SettingProviderSettingTypesCount = 9,
} SettingProviderSettingType;

typedef struct SettingProviderSetting SettingProviderSetting;
struct SettingProviderSetting {
    const char* name;      /* the JSON member; NULL only for Struct and Union */
    const void* interface; /* the type's interface record below, never NULL */
    const void* context;   /* free for the caller's callbacks (for example a {min, max} pair) */
    size_t field_offset;   /* of the value within the record (or struct or union value) handed in */
    SettingProviderSettingType type;
};

/* ---- interface records, one per type ---- */

typedef struct {
    bool default_value;
} SettingProviderBoolInterface; /* field: bool */

typedef struct {
    bool (*is_valid_callback)(const SettingProviderSetting* setting, int value); /* NULL: any */
    int default_value;
} SettingProviderIntInterface; /* field: int32_t */

typedef struct {
    bool (*is_valid_callback)(const SettingProviderSetting* setting, float value); /* NULL: any */
    float default_value;
} SettingProviderFloatInterface; /* field: float */

typedef struct {
    bool (*is_valid_callback)(const SettingProviderSetting* setting, const char* value); /* NULL: any */
    const char* default_value;
    size_t max_size;              /* of the field; a text is valid only if shorter */
} SettingProviderStringInterface; /* field: char[max_size] */

typedef struct {
    const char* const* string_map; /* the JSON name of each value, indexed by the value */
    int string_map_length;
    size_t type_size;          /* 1 to 4: the width of the unsigned little-endian field */
    const void* default_value; /* a value of type_size bytes */
} SettingProviderEnumInterface;

typedef struct {
    bool (*is_valid_callback)(const SettingProviderSetting* setting, const void* value); /* NULL: any */
    bool (*serialize_callback)(const SettingProviderSetting* setting, const void* value, KeloString* text);
    bool (*deserialize_callback)(const SettingProviderSetting* setting, const char* text, void* value);
    const void* default_value;
    size_t default_value_size;    /* bytes of the caller's value type */
} SettingProviderCustomInterface; /* stored as a JSON string */

typedef struct {
    bool (*is_valid_callback)(const SettingProviderSetting* setting, const void* value); /* NULL: any */
    /* Fills the given empty object. */
    bool (*serialize_callback)(const SettingProviderSetting* setting, const void* value, cJSON* object);
    bool (*deserialize_callback)(const SettingProviderSetting* setting, const cJSON* json, void* value);
    const void* default_value;
    size_t default_value_size;
} SettingProviderRawInterface; /* stored as the JSON node the callbacks make */

typedef struct {
    bool (*is_valid_callback)(const SettingProviderSetting* setting, const void* value); /* NULL: any */
    const SettingProviderSetting* inner_settings; /* offsets relative to the struct's value */
    size_t inner_settings_count;
} SettingProviderStructInterface;

typedef struct {
    const SettingProviderSetting* tag_setting;    /* an Enum; its offset locates the tag in the value */
    const SettingProviderSetting* inner_settings; /* one variant per tag value, indexed by the tag */
} SettingProviderUnionInterface;

/* ---- the provider ---- */

SettingProvider* setting_provider_alloc(const char* file_path, int settings_version,
                                        const SettingProviderMigration* migrations, size_t migrations_count);
void setting_provider_free(SettingProvider* provider);

/* Fills the record from the file, with defaults where values are missing or invalid; true unless a
 * needed rewrite of the file failed. */
bool setting_provider_load(SettingProvider* provider, const SettingProviderSetting* root, void* record);
/* Writes the record as the whole file; true if every value was valid and the file was written. */
bool setting_provider_save(SettingProvider* provider, const SettingProviderSetting* root, const void* record);
/* Every setting to its default, in the record (unless NULL) and in a freshly written file. */
bool setting_provider_reset(SettingProvider* provider, const SettingProviderSetting* root, void* record);

/* One load or save of a file without migrations: alloc, the call, free. */
bool setting_provider_load_file(const char* file_path, int settings_version, const SettingProviderSetting* root,
                                void* record);
bool setting_provider_save_file(const char* file_path, int settings_version, const SettingProviderSetting* root,
                                const void* record);

/* ---- per-setting dispatch (also used by the Struct and Union types) ---- */

bool setting_provider_internal_validate(const SettingProviderSetting* setting, const void* record);
bool setting_provider_internal_save(cJSON* node, const SettingProviderSetting* setting, const void* record);
/* True when the document was changed (a value fell back or was reset to its default). */
bool setting_provider_internal_load(cJSON* node, const SettingProviderSetting* setting, void* record);
void setting_provider_internal_reset(cJSON* node, const SettingProviderSetting* setting, void* record);

#ifdef __cplusplus
}
#endif
