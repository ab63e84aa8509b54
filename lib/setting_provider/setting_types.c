/* The nine setting types: how a record value is checked, written into the settings document, read
 * back and defaulted. */
#include <stdlib.h>
#include <string.h>

#include "kelo_check.h"
#include "kelo_log.h"
#include "setting_provider_i.h"

#define TAG SETTING_PROVIDER_TAG
#define ANONYMOUS "<anonymous>"

// Structs and unions may have a NULL name, which must not reach a %s. The dispatch requires a name
// of the other types, so those log setting->name directly.
static const char* setting_name(const SettingProviderSetting* setting) {
    return setting->name ? setting->name : ANONYMOUS;
}

/* ---- writing members ---- */

/* A member of the right kind keeps its place; otherwise the old one goes and a new one is appended. */
static void member_put(cJSON* node, const char* name, cJSON* item) {
    // Deleting comes first because a lookup returns the first match, and appending alone would
    // leave the old member ahead of the new one. The match ignores case, so a stored "Volume"
    // makes way for "volume". With no such member the call does nothing.
    cJSON_DeleteItemFromObject(node, name);
    cJSON_AddItemToObject(node, name, item);
}

// Updates a stored bool in place, so the member keeps its position and the spelling of its name.
static void member_set_bool(cJSON* node, const char* name, bool value) {
    cJSON* item = cJSON_GetObjectItem(node, name);
    if(cJSON_IsBool(item)) {
        // A cJSON bool is held in its type bits, so changing the value means swapping the True and
        // False bits. The mask keeps the other bits, such as the flag for a constant name, which a
        // plain assignment would lose.
        item->type = (item->type & ~(cJSON_True | cJSON_False)) | (value ? cJSON_True : cJSON_False);
    } else {
        member_put(node, name, cJSON_CreateBool(value));
    }
}

// Serves both int and float settings: a double holds any int32_t and any widened float exactly.
static void member_set_number(cJSON* node, const char* name, double value) {
    cJSON* item = cJSON_GetObjectItem(node, name);
    if(cJSON_IsNumber(item)) {
        // Going through cJSON_SetNumberValue keeps valueint and valuedouble in step; the int load
        // reads the first and the float load the second.
        cJSON_SetNumberValue(item, value);
    } else {
        member_put(node, name, cJSON_CreateNumber(value));
    }
}

static void member_set_string(cJSON* node, const char* name, const char* value) {
    cJSON* item = cJSON_GetObjectItem(node, name);
    // The second test does the work. cJSON_SetValuestring returns NULL when it cannot change the
    // item, and the member is then replaced like one of the wrong kind.
    if(!cJSON_IsString(item) || !cJSON_SetValuestring(item, value)) {
        member_put(node, name, cJSON_CreateString(value));
    }
}

/* A named composite replaces its member; a nameless one moves the object's members into the node. */
static void member_place_object(cJSON* node, const char* name, cJSON* object) {
    // The node owns the object from here on, so this path must not delete it.
    if(name) {
        member_put(node, name, object);
        return;
    }
    cJSON* item;
    // Takes the first child until none is left. Each detach unlinks the item, so stepping along
    // next pointers would not survive the move.
    while((item = object->child) != NULL) {
        cJSON_DetachItemViaPointer(object, item);
        /* The item keeps its own name; a same-named member of another case gives up its place. */
        cJSON* existing = cJSON_GetObjectItem(node, item->string);
        if(existing) {
            // The newcomer takes over the position of the old member, which is freed by the call.
            cJSON_ReplaceItemViaPointer(node, existing, item);
        } else {
            cJSON_AddItemToObject(node, item->string, item);
        }
    }
    // Only the empty shell is left to free, as its former members now belong to the node.
    cJSON_Delete(object);
}

/* The object a composite reads its members from: its member, or the node itself when nameless. */
static cJSON* member_object(cJSON* node, const char* name) {
    // A nameless composite shares the object of its parent, so the member names of the two must
    // differ by more than case.
    if(!name) return node;
    cJSON* item = cJSON_GetObjectItem(node, name);
    // A member of another kind counts as missing. NULL can therefore come back only for a named
    // composite, as the dispatch has already refused a NULL node.
    return cJSON_IsObject(item) ? item : NULL;
}

/* The object a composite's reset writes into: a new empty member, or the node itself. */
static cJSON* member_reset_object(cJSON* node, const char* name) {
    // Nothing is cleared in this case. The inner resets overwrite their own members and leave
    // those of the enclosing settings alone.
    if(!name) return node;
    cJSON* object = cJSON_CreateObject();
    // The old member goes with all it held, so names the tree doesn't know disappear on a reset.
    // The node owns the new object; the caller gets the pointer only to fill it.
    member_put(node, name, object);
    return object;
}

/* ---- bool ---- */

static bool setting_provider_internal_validate_type_bool(const SettingProviderSetting* setting, const void* value) {
    // Bool has no validity callback, so there is nothing to refuse.
    return true;
}

static bool setting_provider_internal_save_type_bool(cJSON* node, const SettingProviderSetting* setting,
                                                     const void* value) {
    member_set_bool(node, setting->name, *(const bool*)value);
    return true;
}

static SettingLoadResult setting_provider_internal_load_type_bool(cJSON* node, const SettingProviderSetting* setting,
                                                                  void* value) {
    cJSON* item = cJSON_GetObjectItem(node, setting->name);
    // Other kinds are not converted: a stored 1 or "true" is unusable, and the dispatch then puts
    // the default in its place.
    if(!cJSON_IsBool(item)) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Failed to load \"%s\" as bool.", setting->name);
        return SettingLoadResultFailure;
    }
    *(bool*)value = cJSON_IsTrue(item);
    return SettingLoadResultOk;
}

// As in the other resets below, the document gets the default in any case and the field only when
// value is not NULL.
static void setting_provider_internal_reset_type_bool(cJSON* node, const SettingProviderSetting* setting, void* value) {
    const SettingProviderBoolInterface* interface = setting->interface;
    kelo_log_print_format(KeloLogLevelTrace, TAG, "Loading default for \"%s\" bool: \"%s\"...", setting->name,
                          interface->default_value ? "true" : "false");
    member_set_bool(node, setting->name, interface->default_value);
    if(value) *(bool*)value = interface->default_value;
}

/* ---- int ---- */

static bool int_valid(const SettingProviderSetting* setting, int value) {
    const SettingProviderIntInterface* interface = setting->interface;
    // The setting is passed along so that one callback can serve several settings, taking its
    // limits from setting->context.
    return !interface->is_valid_callback || interface->is_valid_callback(setting, value);
}

static bool setting_provider_internal_validate_type_int(const SettingProviderSetting* setting, const void* value) {
    return int_valid(setting, *(const int32_t*)value);
}

static bool setting_provider_internal_save_type_int(cJSON* node, const SettingProviderSetting* setting,
                                                    const void* value) {
    int32_t number = *(const int32_t*)value;
    // A refused value leaves the node untouched, and the false return makes the enclosing struct,
    // union or whole save fail as well.
    if(!int_valid(setting, number)) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Invalid \"%s\" int save attempt with value: \"%d\".",
                              setting->name, (int)number);
        return false;
    }
    member_set_number(node, setting->name, number);
    return true;
}

static SettingLoadResult setting_provider_internal_load_type_int(cJSON* node, const SettingProviderSetting* setting,
                                                                 void* value) {
    cJSON* item = cJSON_GetObjectItem(node, setting->name);
    // cJSON has a single number kind, so a stored 2.5 passes this test too and is read through
    // valueint.
    if(!cJSON_IsNumber(item)) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Failed to load \"%s\" as int.", setting->name);
        return SettingLoadResultFailure;
    }
    int number = item->valueint;
    if(!int_valid(setting, number)) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Invalid \"%s\" int value: \"%d\".", setting->name, number);
        // The field has not been written yet; it gets its default when the dispatch answers this
        // result with a reset.
        return SettingLoadResultFailure;
    }
    *(int32_t*)value = number;
    return SettingLoadResultOk;
}

static void setting_provider_internal_reset_type_int(cJSON* node, const SettingProviderSetting* setting, void* value) {
    const SettingProviderIntInterface* interface = setting->interface;
    // The default must pass its own callback. Otherwise the reset would store a number that the
    // next load refuses again.
    kelo_check(int_valid(setting, interface->default_value));
    kelo_log_print_format(KeloLogLevelTrace, TAG, "Loading default for \"%s\" int: \"%d\"...", setting->name,
                          interface->default_value);
    member_set_number(node, setting->name, interface->default_value);
    if(value) *(int32_t*)value = interface->default_value;
}

/* ---- float ---- */

static bool float_valid(const SettingProviderSetting* setting, float value) {
    const SettingProviderFloatInterface* interface = setting->interface;
    return !interface->is_valid_callback || interface->is_valid_callback(setting, value);
}

static bool setting_provider_internal_validate_type_float(const SettingProviderSetting* setting, const void* value) {
    return float_valid(setting, *(const float*)value);
}

static bool setting_provider_internal_save_type_float(cJSON* node, const SettingProviderSetting* setting,
                                                      const void* value) {
    float number = *(const float*)value;
    if(!float_valid(setting, number)) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Invalid \"%s\" float save attempt with value: \"%.2f\".",
                              setting->name, (double)number);
        return false;
    }
    // Widening to double loses nothing, so the cast in the load can give back the same float. A
    // field of 0.1f is handed over as roughly 0.10000000149.
    member_set_number(node, setting->name, number);
    return true;
}

static SettingLoadResult setting_provider_internal_load_type_float(cJSON* node, const SettingProviderSetting* setting,
                                                                   void* value) {
    cJSON* item = cJSON_GetObjectItem(node, setting->name);
    if(!cJSON_IsNumber(item)) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Failed to load \"%s\" as float.", setting->name);
        return SettingLoadResultFailure;
    }
    // Narrowed before the check, so the callback judges the value the field will hold: a stored
    // 0.1 is checked as the float nearest to it.
    float number = (float)item->valuedouble;
    if(!float_valid(setting, number)) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Invalid \"%s\" float value: \"%.2f\".", setting->name,
                              (double)number);
        return SettingLoadResultFailure;
    }
    *(float*)value = number;
    return SettingLoadResultOk;
}

static void setting_provider_internal_reset_type_float(cJSON* node, const SettingProviderSetting* setting,
                                                       void* value) {
    const SettingProviderFloatInterface* interface = setting->interface;
    // Holds the default to the rule that a loaded value must meet, as for int.
    kelo_check(float_valid(setting, interface->default_value));
    kelo_log_print_format(KeloLogLevelTrace, TAG, "Loading default for \"%s\" float: \"%.2f\"...", setting->name,
                          (double)interface->default_value);
    member_set_number(node, setting->name, interface->default_value);
    if(value) *(float*)value = interface->default_value;
}

/* ---- string ---- */

static bool string_valid(const SettingProviderSetting* setting, const char* text) {
    const SettingProviderStringInterface* interface = setting->interface;
    // strnlen stops at max_size, so a field without a terminator is not read past its end. The
    // terminator needs a byte too: with max_size 8, seven characters pass and eight do not. A
    // max_size of 0 accepts nothing.
    if(strnlen(text, interface->max_size) >= interface->max_size) return false;
    return !interface->is_valid_callback || interface->is_valid_callback(setting, text);
}

static bool setting_provider_internal_validate_type_string(const SettingProviderSetting* setting, const void* value) {
    return string_valid(setting, value);
}

static bool setting_provider_internal_save_type_string(cJSON* node, const SettingProviderSetting* setting,
                                                       const void* value) {
    const SettingProviderStringInterface* interface = setting->interface;
    if(!string_valid(setting, value)) {
        /* The field may lack its terminator: print no more than it holds. */
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Invalid \"%s\" string save attempt with value: \"%.*s\".",
                              setting->name, (int)interface->max_size, (const char*)value);
        return false;
    }
    member_set_string(node, setting->name, value);
    return true;
}

static SettingLoadResult setting_provider_internal_load_type_string(cJSON* node, const SettingProviderSetting* setting,
                                                                    void* value) {
    cJSON* item = cJSON_GetObjectItem(node, setting->name);
    if(!cJSON_IsString(item)) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Failed to load \"%s\" as string.", setting->name);
        return SettingLoadResultFailure;
    }
    // This length check is also what makes the unbounded copy below fit the field.
    if(!string_valid(setting, item->valuestring)) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Invalid \"%s\" string value: \"%s\".", setting->name,
                              item->valuestring);
        return SettingLoadResultFailure;
    }
    // Copies the terminator but leaves the bytes after it as they were, so two records with equal
    // strings can still differ under memcmp.
    memcpy(value, item->valuestring, strlen(item->valuestring) + 1);
    return SettingLoadResultOk;
}

static void setting_provider_internal_reset_type_string(cJSON* node, const SettingProviderSetting* setting,
                                                        void* value) {
    const SettingProviderStringInterface* interface = setting->interface;
    kelo_check(interface->default_value);
    // Checks the default's length as well as its content, which bounds the copy into the field at
    // the end.
    kelo_check(string_valid(setting, interface->default_value));
    kelo_log_print_format(KeloLogLevelTrace, TAG, "Loading default for \"%s\" string: \"%s\"...", setting->name,
                          interface->default_value);
    member_set_string(node, setting->name, interface->default_value);
    if(value) memcpy(value, interface->default_value, strlen(interface->default_value) + 1);
}

/* ---- enum ---- */

static const SettingProviderEnumInterface* enum_interface(const SettingProviderSetting* setting) {
    const SettingProviderEnumInterface* interface = setting->interface;
    // The limit of 4 keeps the shifts in enum_read and enum_write within 32 bits and lets the
    // union code use four-byte buffers for its tag.
    kelo_check(interface->type_size >= 1 && interface->type_size <= 4);
    kelo_check(interface->string_map);
    kelo_check(interface->string_map_length >= 1);
    return interface;
}

/* The field as an unsigned little-endian integer; a 4-byte field may hold a negative int. */
static int enum_read(const void* field, size_t size) {
    const uint8_t* bytes = field;
    uint32_t number = 0;
    // Byte i lands at bit 8 * i, so the bytes 02 01 read as 0x0102, which is 258. The cast before
    // the shift keeps the top byte of a 4-byte field out of the sign bit of an int.
    for(size_t i = 0; i < size; i++) number |= (uint32_t)bytes[i] << (8 * i);
    // Four bytes of FF come back as -1, while a single FF byte is 255. Callers therefore have to
    // test both ends of the range.
    return (int)number;
}

// The reverse of enum_read: 258 in a 2-byte field is written as 02 01. Higher bytes are cut off,
// so the number must fit the width; in one byte 258 would become 2.
static void enum_write(void* field, size_t size, int number) {
    uint8_t* bytes = field;
    for(size_t i = 0; i < size; i++) bytes[i] = (uint8_t)((uint32_t)number >> (8 * i));
}

// The index is not checked here. Callers have either tested it against string_map_length or are
// looping below that length. A NULL gap in the map is a broken descriptor and crashes.
static const char* enum_name(const SettingProviderEnumInterface* interface, int index) {
    const char* name = interface->string_map[index];
    kelo_check(name);
    return name;
}

static bool setting_provider_internal_validate_type_enum(const SettingProviderSetting* setting, const void* value) {
    const SettingProviderEnumInterface* interface = enum_interface(setting);
    int number = enum_read(value, interface->type_size);
    return number >= 0 && number < interface->string_map_length;
}

static bool setting_provider_internal_save_type_enum(cJSON* node, const SettingProviderSetting* setting,
                                                     const void* value) {
    const SettingProviderEnumInterface* interface = enum_interface(setting);
    int number = enum_read(value, interface->type_size);
    // Tested before enum_name indexes the map, since the field may hold any bit pattern.
    if(number < 0 || number >= interface->string_map_length) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Invalid \"%s\" enum save attempt with value: \"%d\".",
                              setting->name, number);
        return false;
    }
    // Storing the name and not the number means that renumbering the values leaves old files
    // readable, while renaming an entry makes them fall back to the default.
    member_set_string(node, setting->name, enum_name(interface, number));
    return true;
}

static SettingLoadResult setting_provider_internal_load_type_enum(cJSON* node, const SettingProviderSetting* setting,
                                                                  void* value) {
    const SettingProviderEnumInterface* interface = enum_interface(setting);
    cJSON* item = cJSON_GetObjectItem(node, setting->name);
    if(!cJSON_IsString(item)) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Failed to load \"%s\" as enum.", setting->name);
        return SettingLoadResultFailure;
    }
    // The comparison is exact, so case matters here although it doesn't in member names. Of two
    // equal names the lower index wins, and a NULL entry ahead of the match crashes the load.
    for(int i = 0; i < interface->string_map_length; i++) {
        if(strcmp(enum_name(interface, i), item->valuestring) == 0) {
            enum_write(value, interface->type_size, i);
            return SettingLoadResultOk;
        }
    }
    kelo_log_print_format(KeloLogLevelWarn, TAG, "Invalid \"%s\" enum value: \"%s\".", setting->name,
                          item->valuestring);
    return SettingLoadResultFailure;
}

static void setting_provider_internal_reset_type_enum(cJSON* node, const SettingProviderSetting* setting, void* value) {
    const SettingProviderEnumInterface* interface = enum_interface(setting);
    kelo_check(interface->default_value);
    // The default is given as type_size raw bytes, so it is decoded like a field and must pass the
    // same range test.
    int number = enum_read(interface->default_value, interface->type_size);
    kelo_check(number >= 0 && number < interface->string_map_length);
    const char* name = enum_name(interface, number);
    kelo_log_print_format(KeloLogLevelTrace, TAG, "Loading default for \"%s\" enum: \"%s\"...", setting->name, name);
    member_set_string(node, setting->name, name);
    if(value) enum_write(value, interface->type_size, number);
}

/* ---- custom ---- */

static bool setting_provider_internal_validate_type_custom(const SettingProviderSetting* setting, const void* value) {
    const SettingProviderCustomInterface* interface = setting->interface;
    // The callback gets the address of the value and must know its type, as nothing here does.
    return !interface->is_valid_callback || interface->is_valid_callback(setting, value);
}

static bool setting_provider_internal_save_type_custom(cJSON* node, const SettingProviderSetting* setting,
                                                       const void* value) {
    const SettingProviderCustomInterface* interface = setting->interface;
    kelo_check(interface->serialize_callback);
    KeloString* text = kelo_string_alloc();
    // Validation comes first and && skips the serializer when it fails, so the serializer is not
    // asked to write a value the callback refused.
    bool saved = setting_provider_internal_validate_type_custom(setting, value) &&
                 interface->serialize_callback(setting, value, text);
    if(saved) {
        member_set_string(node, setting->name, kelo_string_get_cstr(text));
    } else {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Invalid \"%s\" custom value save attempt.", setting->name);
    }
    // cJSON made its own copy of the text for the member, so the string is freed on both paths.
    kelo_string_free(text);
    return saved;
}

static SettingLoadResult setting_provider_internal_load_type_custom(cJSON* node, const SettingProviderSetting* setting,
                                                                    void* value) {
    const SettingProviderCustomInterface* interface = setting->interface;
    kelo_check(interface->deserialize_callback);
    cJSON* item = cJSON_GetObjectItem(node, setting->name);
    if(!cJSON_IsString(item)) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Failed to load \"%s\" as custom.", setting->name);
        return SettingLoadResultFailure;
    }
    // The deserializer writes straight into the field, so a value that is then refused is already
    // in the record. It is overwritten once the dispatch answers Failure with a reset.
    if(!interface->deserialize_callback(setting, item->valuestring, value) ||
       !setting_provider_internal_validate_type_custom(setting, value)) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Invalid \"%s\" custom value.", setting->name);
        return SettingLoadResultFailure;
    }
    return SettingLoadResultOk;
}

static void setting_provider_internal_reset_type_custom(cJSON* node, const SettingProviderSetting* setting,
                                                        void* value) {
    const SettingProviderCustomInterface* interface = setting->interface;
    // With a size of 0 the copy at the end would do nothing and leave the field's old value beside
    // a document that holds the default.
    kelo_check(interface->default_value_size);
    kelo_check(interface->serialize_callback);
    kelo_check(interface->default_value);
    KeloString* text = kelo_string_alloc();
    // The default goes through the same serializer as a save, so it is stored in the form the
    // deserializer reads. A serializer that refuses it crashes.
    kelo_check(interface->serialize_callback(setting, interface->default_value, text));
    kelo_log_print_format(KeloLogLevelTrace, TAG, "Loading default for \"%s\" custom: \"%s\"...", setting->name,
                          kelo_string_get_cstr(text));
    member_set_string(node, setting->name, kelo_string_get_cstr(text));
    kelo_string_free(text);
    // default_value_size must match the caller's field: a larger size would write into whatever
    // follows it.
    if(value) memcpy(value, interface->default_value, interface->default_value_size);
}

/* ---- raw ---- */

static bool setting_provider_internal_validate_type_raw(const SettingProviderSetting* setting, const void* value) {
    const SettingProviderRawInterface* interface = setting->interface;
    return !interface->is_valid_callback || interface->is_valid_callback(setting, value);
}

static bool setting_provider_internal_save_type_raw(cJSON* node, const SettingProviderSetting* setting,
                                                    const void* value) {
    const SettingProviderRawInterface* interface = setting->interface;
    kelo_check(interface->serialize_callback);
    // Filled on the side and attached only when complete, so a refused value leaves the node's old
    // member in place.
    cJSON* object = cJSON_CreateObject();
    if(!setting_provider_internal_validate_type_raw(setting, value) ||
       !interface->serialize_callback(setting, value, object)) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Invalid \"%s\" raw value save attempt.", setting->name);
        cJSON_Delete(object);
        return false;
    }
    // The member is replaced and not merged, so nothing of an earlier value lingers inside it.
    // Being appended anew, it also moves to the end of its parent.
    member_put(node, setting->name, object);
    return true;
}

static SettingLoadResult setting_provider_internal_load_type_raw(cJSON* node, const SettingProviderSetting* setting,
                                                                 void* value) {
    const SettingProviderRawInterface* interface = setting->interface;
    kelo_check(interface->deserialize_callback);
    cJSON* item = cJSON_GetObjectItem(node, setting->name);
    // Only presence is tested, because a raw setting may be of any JSON kind. The deserializer has
    // to check the kind itself before reading the item.
    if(!item) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Failed to load \"%s\" as raw.", setting->name);
        return SettingLoadResultFailure;
    }
    // As with custom, the field may already be written when this fails, and the reset by the
    // dispatch then puts the default over it.
    if(!interface->deserialize_callback(setting, item, value) ||
       !setting_provider_internal_validate_type_raw(setting, value)) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Invalid \"%s\" raw value.", setting->name);
        return SettingLoadResultFailure;
    }
    return SettingLoadResultOk;
}

static void setting_provider_internal_reset_type_raw(cJSON* node, const SettingProviderSetting* setting, void* value) {
    const SettingProviderRawInterface* interface = setting->interface;
    kelo_check(interface->default_value_size);
    kelo_check(interface->serialize_callback);
    kelo_check(interface->default_value);
    cJSON* object = cJSON_CreateObject();
    kelo_check(interface->serialize_callback(setting, interface->default_value, object));
    kelo_log_print_format(KeloLogLevelTrace, TAG, "Loading default for \"%s\" raw...", setting->name);
    // Hands the object over to the node, so there is nothing to free here.
    member_put(node, setting->name, object);
    if(value) memcpy(value, interface->default_value, interface->default_value_size);
}

/* ---- struct ---- */

static const SettingProviderStructInterface* struct_interface(const SettingProviderSetting* setting) {
    const SettingProviderStructInterface* interface = setting->interface;
    // A struct without members is allowed, and its table may then be NULL.
    kelo_check(interface->inner_settings || interface->inner_settings_count == 0);
    return interface;
}

// Asks only the struct's own callback, which can judge members against each other, for example
// that a minimum lies below a maximum. The members' own checks are made separately by the callers.
static bool struct_callback_valid(const SettingProviderSetting* setting, const void* value) {
    const SettingProviderStructInterface* interface = setting->interface;
    return !interface->is_valid_callback || interface->is_valid_callback(setting, value);
}

static bool setting_provider_internal_validate_type_struct(const SettingProviderSetting* setting, const void* value) {
    const SettingProviderStructInterface* interface = struct_interface(setting);
    // Members go first, so the struct's callback sees only values that have passed on their own.
    for(size_t i = 0; i < interface->inner_settings_count; i++) {
        if(!setting_provider_internal_validate(&interface->inner_settings[i], value)) return false;
    }
    return struct_callback_valid(setting, value);
}

static bool setting_provider_internal_save_type_struct(cJSON* node, const SettingProviderSetting* setting,
                                                       const void* value) {
    const SettingProviderStructInterface* interface = struct_interface(setting);
    // Here the callback runs before the members' own saves have checked them, so it may be shown a
    // member that is out of range.
    if(!struct_callback_valid(setting, value)) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Invalid \"%s\" struct save attempt.", setting_name(setting));
        return false;
    }
    // Members gather in a separate object. If the third of four is invalid, the two already
    // written are deleted with it and the node stays unchanged.
    cJSON* object = cJSON_CreateObject();
    for(size_t i = 0; i < interface->inner_settings_count; i++) {
        if(!setting_provider_internal_save(object, &interface->inner_settings[i], value)) {
            cJSON_Delete(object);
            return false;
        }
    }
    member_place_object(node, setting->name, object);
    return true;
}

static SettingLoadResult setting_provider_internal_load_type_struct(cJSON* node, const SettingProviderSetting* setting,
                                                                    void* value) {
    const SettingProviderStructInterface* interface = struct_interface(setting);
    cJSON* object = member_object(node, setting->name);
    if(!object) {
        // The name cannot be NULL at this point, because a nameless struct is given the node
        // itself.
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Failed to load \"%s\" as struct.", setting->name);
        return SettingLoadResultFailure;
    }
    bool changed = false;
    for(size_t i = 0; i < interface->inner_settings_count; i++) {
        // Each member is loaded even after another has changed, so this call must not end up
        // behind a short-circuit. A bad member is defaulted on its own by the dispatch, and its
        // neighbours keep their stored values.
        if(setting_provider_internal_load(object, &interface->inner_settings[i], value)) changed = true;
    }
    // By now the members are loaded or defaulted one by one. If together they break the struct's
    // rule, Failure makes the dispatch reset all of them, the good ones included.
    if(!struct_callback_valid(setting, value)) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Invalid \"%s\" struct value.", setting_name(setting));
        return SettingLoadResultFailure;
    }
    return changed ? SettingLoadResultFallback : SettingLoadResultOk;
}

// The struct's callback is not asked about the defaults. They have to satisfy it together, or each
// load would end in another reset and rewrite.
static void setting_provider_internal_reset_type_struct(cJSON* node, const SettingProviderSetting* setting,
                                                        void* value) {
    const SettingProviderStructInterface* interface = struct_interface(setting);
    kelo_log_print_format(KeloLogLevelTrace, TAG, "Loading default for \"%s\" struct...", setting_name(setting));
    cJSON* object = member_reset_object(node, setting->name);
    for(size_t i = 0; i < interface->inner_settings_count; i++) {
        // A NULL value is handed down unchanged, so the whole subtree can be reset in the document
        // alone.
        setting_provider_internal_reset(object, &interface->inner_settings[i], value);
    }
}

/* ---- union ---- */

static const SettingProviderUnionInterface* union_interface(const SettingProviderSetting* setting) {
    const SettingProviderUnionInterface* interface = setting->interface;
    // The table needs an entry for each name in the tag's map. Its length is not part of the
    // interface, so a table that is too short cannot be caught here.
    kelo_check(interface->inner_settings);
    kelo_check(interface->tag_setting);
    // The tag's interface pointer is untyped and is read as an enum interface from here on, so the
    // type has to be settled first.
    kelo_check(interface->tag_setting->type == SettingProviderSettingTypeEnum);
    kelo_check(interface->tag_setting->interface);
    // Called for its checks alone; the result is not needed.
    enum_interface(interface->tag_setting);
    return interface;
}

static const SettingProviderEnumInterface* union_tag_interface(const SettingProviderUnionInterface* interface) {
    return interface->tag_setting->interface;
}

/* The tag held in the union's value; -1 when out of range. */
static int union_tag(const SettingProviderUnionInterface* interface, const void* value) {
    const SettingProviderEnumInterface* tag = union_tag_interface(interface);
    // The tag's offset counts from the start of the union's value, not from the start of the
    // record.
    int number = enum_read((const uint8_t*)value + interface->tag_setting->field_offset, tag->type_size);
    return number >= 0 && number < tag->string_map_length ? number : -1;
}

static bool setting_provider_internal_validate_type_union(const SettingProviderSetting* setting, const void* value) {
    const SettingProviderUnionInterface* interface = union_interface(setting);
    int tag = union_tag(interface, value);
    // The && keeps a tag of -1 from being used as an index. The variant then applies its own
    // offset to the same value.
    return tag >= 0 && setting_provider_internal_validate(&interface->inner_settings[tag], value);
}

static bool setting_provider_internal_save_type_union(cJSON* node, const SettingProviderSetting* setting,
                                                      const void* value) {
    const SettingProviderUnionInterface* interface = union_interface(setting);
    cJSON* object = cJSON_CreateObject();
    // The tag is saved first, through the dispatch, and a number outside its map ends the save
    // before a variant is chosen.
    bool saved = setting_provider_internal_save(object, interface->tag_setting, value);
    if(saved) {
        // Cannot be -1 here, as the tag's save has just passed the same range test on the same
        // bytes.
        int tag = union_tag(interface, value);
        // Tag and variant share one object. A named variant becomes a member beside the tag and a
        // nameless struct puts its members there, so none of those may carry the tag's name.
        saved = setting_provider_internal_save(object, &interface->inner_settings[tag], value);
    }
    if(!saved) {
        cJSON_Delete(object);
        return false;
    }
    member_place_object(node, setting->name, object);
    return true;
}

static SettingLoadResult setting_provider_internal_load_type_union(cJSON* node, const SettingProviderSetting* setting,
                                                                   void* value) {
    const SettingProviderUnionInterface* interface = union_interface(setting);
    const SettingProviderSetting* tag_setting = interface->tag_setting;
    const SettingProviderEnumInterface* tag_interface = union_tag_interface(interface);
    cJSON* object = member_object(node, setting->name);
    if(!object) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Failed to load \"%s\" as union.", setting->name);
        return SettingLoadResultFailure;
    }
    // A buffer of its own, wide enough for the widest enum, holds the tag while the variant's load
    // writes to the union's value.
    uint8_t tag_field[4] = {0};
    // The enum loader is called directly, so no offset is added to the buffer and a bad tag is not
    // defaulted by itself. That would pair the default tag with the stored members of another
    // variant; returning Failure resets the whole union.
    if(setting_provider_internal_load_type_enum(object, tag_setting, tag_field) != SettingLoadResultOk) {
        return SettingLoadResultFailure;
    }
    // In range for the variant table, because the enum loader only stores indexes of the tag's
    // map.
    int tag = enum_read(tag_field, tag_interface->type_size);
    // A bad member of the variant is defaulted inside this call, so the stored tag stays and the
    // union reports at most a Fallback.
    bool changed = setting_provider_internal_load(object, &interface->inner_settings[tag], value);
    /* After the variant: its members may share the tag's bytes in the caller's union. */
    enum_write((uint8_t*)value + tag_setting->field_offset, tag_interface->type_size, tag);
    return changed ? SettingLoadResultFallback : SettingLoadResultOk;
}

static void setting_provider_internal_reset_type_union(cJSON* node, const SettingProviderSetting* setting,
                                                       void* value) {
    const SettingProviderUnionInterface* interface = union_interface(setting);
    const SettingProviderSetting* tag_setting = interface->tag_setting;
    const SettingProviderEnumInterface* tag_interface = union_tag_interface(interface);
    kelo_log_print_format(KeloLogLevelTrace, TAG, "Loading default for \"%s\" union...", setting_name(setting));
    // For a named union the old object goes, and with it the members of whichever variant was
    // stored.
    cJSON* object = member_reset_object(node, setting->name);
    uint8_t tag_field[4] = {0};
    // Puts the default tag into both the object and the buffer. Reading it back from the buffer
    // lets the variant be chosen even when value is NULL.
    setting_provider_internal_reset_type_enum(object, tag_setting, tag_field);
    int tag = enum_read(tag_field, tag_interface->type_size);
    setting_provider_internal_reset(object, &interface->inner_settings[tag], value);
    // Written last, as in the load, so that the variant's defaults cannot overwrite the tag.
    if(value) enum_write((uint8_t*)value + tag_setting->field_offset, tag_interface->type_size, tag);
}

// clang-format off
const SettingTypeActions setting_type_actions[SettingProviderSettingTypesCount] = {
    [SettingProviderSettingTypeBool]   = {setting_provider_internal_validate_type_bool,   setting_provider_internal_save_type_bool,   setting_provider_internal_load_type_bool,   setting_provider_internal_reset_type_bool},
    [SettingProviderSettingTypeInt]    = {setting_provider_internal_validate_type_int,    setting_provider_internal_save_type_int,    setting_provider_internal_load_type_int,    setting_provider_internal_reset_type_int},
    [SettingProviderSettingTypeFloat]  = {setting_provider_internal_validate_type_float,  setting_provider_internal_save_type_float,  setting_provider_internal_load_type_float,  setting_provider_internal_reset_type_float},
    [SettingProviderSettingTypeString] = {setting_provider_internal_validate_type_string, setting_provider_internal_save_type_string, setting_provider_internal_load_type_string, setting_provider_internal_reset_type_string},
    [SettingProviderSettingTypeCustom] = {setting_provider_internal_validate_type_custom, setting_provider_internal_save_type_custom, setting_provider_internal_load_type_custom, setting_provider_internal_reset_type_custom},
    [SettingProviderSettingTypeEnum]   = {setting_provider_internal_validate_type_enum,   setting_provider_internal_save_type_enum,   setting_provider_internal_load_type_enum,   setting_provider_internal_reset_type_enum},
    [SettingProviderSettingTypeUnion]  = {setting_provider_internal_validate_type_union,  setting_provider_internal_save_type_union,  setting_provider_internal_load_type_union,  setting_provider_internal_reset_type_union},
    [SettingProviderSettingTypeStruct] = {setting_provider_internal_validate_type_struct, setting_provider_internal_save_type_struct, setting_provider_internal_load_type_struct, setting_provider_internal_reset_type_struct},
    [SettingProviderSettingTypeRaw]    = {setting_provider_internal_validate_type_raw,    setting_provider_internal_save_type_raw,    setting_provider_internal_load_type_raw,    setting_provider_internal_reset_type_raw},
};
// clang-format on
