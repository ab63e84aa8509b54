/* The timer's JSON documents over cJSON. */
#include <inttypes.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "cjson_heap.h"
#include "json_limit.h"
#include "kelo_check.h"
#include "nolt_timer_json.h"


/* Turns timer snapshots and profiles into JSON text and back by building or walking a cJSON tree.
   The functions that take or return text call cjson_heap_install, create or parse a root object,
   pass it to the writers or readers, and delete the tree before they return. Small getters look up
   one key by exact name and type and report a bad one as false, so the readers can chain them and
   stop at the first failure. Mode and type names come from tables whose index is the stored value,
   and both directions use the same table. */
static const char* const nolt_timer_common_mode_names[NoltTimerModeMax] = {"INFINITE", "SIMPLE", "INTERVAL"};
/* The index is the numeric snapshot type. With NOT_STARTED in front, a mode name sits one place
   later than in the mode table: SIMPLE is 1 there and 2 here, so an index from one table must not
   be used with the other. */
static const char* const snapshot_type_values[NoltTimerSnapshotTypeMax] = {"NOT_STARTED", "INFINITE", "SIMPLE",
                                                                           "INTERVAL"};

/* Numbers from outside are saturated into the field's range: the validity rules then reject them,
 * and no conversion is undefined. */
static uint32_t nolt_timer_json_to_u32(const cJSON* item) {
    double v = item->valuedouble;
    /* NaN needs its own test because every comparison with it is false, so it would otherwise
       reach the cast. Negative numbers end as 0, and a fraction such as 0.5 passes here but is
       truncated to 0 by the cast. */
    if(isnan(v) || v <= 0) return 0;
    /* The limit is exact as a double, so only values strictly below it reach the cast: 5000000000
       becomes 4294967295, while 1500.9 becomes 1500. */
    if(v >= 4294967295.0) return UINT32_MAX;
    return (uint32_t)v;
}

static int32_t nolt_timer_json_to_i32(const cJSON* item) {
    double v = item->valuedouble;
    if(isnan(v)) return 0;
    /* Both limits are exact as doubles, so the final cast sees only values strictly between them.
       It truncates toward zero: -3.7 gives -3. */
    if(v <= -2147483648.0) return INT32_MIN;
    if(v >= 2147483647.0) return INT32_MAX;
    return (int32_t)v;
}

static const cJSON* nolt_timer_json_get(const cJSON* object, const char* key, int type) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    /* cJSON keeps the kind of a value as one bit in the low byte and its flags above it, hence the
       0xFF. The type argument is a mask and may accept several kinds at once. A key that holds
       null or another kind gives NULL, just like a missing key. */
    if(!item || (item->type & 0xFF & type) == 0) return NULL;
    return item;
}

static bool nolt_timer_json_get_u32(const cJSON* object, const char* key, uint32_t* out) {
    const cJSON* item = nolt_timer_json_get(object, key, cJSON_Number);
    /* On failure *out keeps its earlier value, so a caller has to look at the result before using
       it. */
    if(!item) return false;
    *out = nolt_timer_json_to_u32(item);
    return true;
}

/* A timestamp is read only as an integer of the signed 64-bit range, exactly as written: a saturated
 * or rounded one would outrank every later snapshot or profile. */
static bool nolt_timer_json_get_timestamp(const cJSON* object, const char* key, int64_t* out) {
    const cJSON* item = nolt_timer_json_get(object, key, cJSON_Number);
    /* The && keeps a NULL item from being passed on when the key is missing or is not a number. */
    return item && json_limit_get_int64(item, out);
}

/* Written as the integer itself: a double would round it (and print large ones with an exponent). */
static void nolt_timer_json_add_timestamp(cJSON* object, const char* key, int64_t timestamp) {
    /* The longest value, -9223372036854775808, takes 20 characters and a NUL, so 24 bytes hold
       every int64_t. */
    char text[24];
    snprintf(text, sizeof(text), "%" PRId64, timestamp);
    /* Raw text goes into the document without quotes, so the reader meets a JSON number and its
       cJSON_Number test passes. */
    cJSON_AddRawToObject(object, key, text);
}

static bool nolt_timer_json_get_bool(const cJSON* object, const char* key, bool* out) {
    /* cJSON has separate kinds for true and false, so the mask has to name both. The number 1 or
       the string "true" is refused. */
    const cJSON* item = nolt_timer_json_get(object, key, cJSON_True | cJSON_False);
    if(!item) return false;
    *out = cJSON_IsTrue(item);
    return true;
}

/* Copies a string value cut to the field (size includes the NUL). */
static bool nolt_timer_json_get_string(const cJSON* object, const char* key, char* out, size_t size) {
    const cJSON* item = nolt_timer_json_get(object, key, cJSON_String);
    if(!item) return false;
    /* strncpy writes no NUL when the value has size - 1 or more bytes, so the next line sets it.
       With size 4, "abcdef" becomes "abc"; a shorter value has the rest of the field filled with
       zeros. */
    strncpy(out, item->valuestring, size - 1);
    out[size - 1] = '\0';
    return true;
}

/* Returns the position of an exact, case-sensitive match, which callers cast straight to the enum,
   or -1 for an unknown name. */
static int nolt_timer_json_index(const char* text, const char* const* names, int count) {
    for(int i = 0; i < count; i++) {
        if(strcmp(text, names[i]) == 0) return i;
    }
    return -1;
}

/* ---- pieces ---- */

void nolt_timer_common_serialize_app_config(cJSON* object, const NoltAppConfig* config) {
    /* The new object belongs to its parent at once, so deleting the root frees it too. */
    cJSON* app = cJSON_AddObjectToObject(object, "nolt_bar_settings");
    cJSON_AddStringToObject(app, "theme", config->theme_name);
    cJSON_AddBoolToObject(app, "show_work_phase_only", config->is_show_work_only_enabled);
    cJSON_AddBoolToObject(app, "trigger_smart_home", config->is_smart_home_enabled);
}

bool nolt_timer_common_deserialize_app_config(const cJSON* app, NoltAppConfig* config) {
    /* cJSON_IsObject is false for NULL, so callers can pass a lookup result without testing it
       first. */
    if(!cJSON_IsObject(app)) return false;
    /* The fields are filled in this order until one fails. If a flag is missing, the theme name
       has already been overwritten. */
    return nolt_timer_json_get_string(app, "theme", config->theme_name, sizeof(config->theme_name)) &&
           nolt_timer_json_get_bool(app, "show_work_phase_only", &config->is_show_work_only_enabled) &&
           nolt_timer_json_get_bool(app, "trigger_smart_home", &config->is_smart_home_enabled);
}

void nolt_timer_common_serialize_timer_mode(cJSON* object, NoltTimerMode mode) {
    /* The mode indexes the name table on the next line, so it has to be checked before that. */
    kelo_check(mode < NoltTimerModeMax);
    cJSON_AddStringToObject(object, "type", nolt_timer_common_mode_names[mode]);
}

bool nolt_timer_common_deserialize_timer_mode(const cJSON* object, NoltTimerMode* mode) {
    const cJSON* type = nolt_timer_json_get(object, "type", cJSON_String);
    if(!type) return false;
    int index = nolt_timer_json_index(type->valuestring, nolt_timer_common_mode_names, NoltTimerModeMax);
    /* *mode is written only for a known name; on failure it is left alone. */
    if(index < 0) return false;
    *mode = (NoltTimerMode)index;
    return true;
}

void nolt_timer_common_serialize_infinite_config(cJSON* object) {
    (void)object; /* the mode has no keys */
}

void nolt_timer_common_serialize_simple_config(cJSON* object, const NoltTimerSimpleConfig* config) {
    /* A 32-bit count is exact in the double cJSON stores, so it needs no raw text as a timestamp
       does. */
    cJSON_AddNumberToObject(object, "total_time_ms", config->total_time_ms);
}

void nolt_timer_common_serialize_interval_config(cJSON* object, const NoltTimerIntervalConfig* config) {
    cJSON_AddNumberToObject(object, "interval_work_ms", config->work_time_ms);
    cJSON_AddNumberToObject(object, "interval_rest_ms", config->rest_time_ms);
    cJSON_AddNumberToObject(object, "interval_work_cycles_count", config->cycles_count);
    cJSON_AddBoolToObject(object, "is_autostart_enabled", config->is_autostart_enabled);
}

bool nolt_timer_common_deserialize_simple_config(const cJSON* object, NoltTimerSimpleConfig* config) {
    return nolt_timer_json_get_u32(object, "total_time_ms", &config->total_time_ms);
}

bool nolt_timer_common_deserialize_interval_config(const cJSON* object, NoltTimerIntervalConfig* config) {
    return nolt_timer_json_get_u32(object, "interval_work_ms", &config->work_time_ms) &&
           nolt_timer_json_get_u32(object, "interval_rest_ms", &config->rest_time_ms) &&
           nolt_timer_json_get_u32(object, "interval_work_cycles_count", &config->cycles_count) &&
           nolt_timer_json_get_bool(object, "is_autostart_enabled", &config->is_autostart_enabled);
}

void nolt_timer_common_serialize_timer_config(cJSON* object, const NoltTimerConfig* config) {
    /* This call checks the mode before the switch runs, so the default branch stands for the
       interval mode alone. A new mode would need its own case here and in the reader. */
    nolt_timer_common_serialize_timer_mode(object, (NoltTimerMode)config->mode);
    switch(config->mode) {
    case NoltTimerModeInfinite:
        nolt_timer_common_serialize_infinite_config(object);
        break;
    case NoltTimerModeSimple:
        nolt_timer_common_serialize_simple_config(object, &config->simple);
        break;
    default:
        nolt_timer_common_serialize_interval_config(object, &config->interval);
        break;
    }
}

bool nolt_timer_common_deserialize_timer_config(const cJSON* object, NoltTimerConfig* config) {
    if(!cJSON_IsObject(object)) return false;
    NoltTimerMode mode;
    if(!nolt_timer_common_deserialize_timer_mode(object, &mode)) return false;
    /* The mode is stored before its keys are read, so after a false return config can hold the new
       mode without its values. */
    config->mode = (uint8_t)mode;
    switch(mode) {
    case NoltTimerModeSimple:
        return nolt_timer_common_deserialize_simple_config(object, &config->simple);
    case NoltTimerModeInterval:
        return nolt_timer_common_deserialize_interval_config(object, &config->interval);
    /* Only the infinite mode gets here, since an unknown name was refused above, and it has no
       keys to read. */
    default:
        return true;
    }
}

/* ---- snapshot ---- */

void nolt_timer_snapshot_serialize_raw(const NoltTimerSnapshot* s, cJSON* object) {
    kelo_check(s->type < NoltTimerSnapshotTypeMax);
    cJSON* body = cJSON_AddObjectToObject(object, "snapshot");
    cJSON_AddStringToObject(body, "type", snapshot_type_values[s->type]);
    /* A snapshot that has not started is written without card id and pause flag. The reader uses
       the same condition, so the two must change together. */
    if(s->type != NoltTimerSnapshotTypeNotStarted) {
        /* The id is copied so that its last byte can be forced to NUL: cJSON reads up to a NUL,
           and the snapshot itself is const. */
        char card_id[NOLT_TIMER_CARD_ID_SIZE];
        memcpy(card_id, s->common.card_id, sizeof(card_id));
        card_id[NOLT_TIMER_CARD_ID_SIZE - 1] = '\0';
        cJSON_AddStringToObject(body, "card_id", card_id);
        cJSON_AddBoolToObject(body, "is_paused", s->common.is_paused);
    }
    if(s->type == NoltTimerSnapshotTypeSimple) {
        cJSON_AddNumberToObject(body, "time_left_ms", s->simple.time_left_ms);
    } else if(s->type == NoltTimerSnapshotTypeInterval) {
        cJSON_AddNumberToObject(body, "current_interval", s->interval.state.index);
        cJSON_AddNumberToObject(body, "current_interval_time_total_ms", s->interval.state.time_total_ms);
        cJSON_AddNumberToObject(body, "current_interval_time_left_ms", s->interval.state.time_left_ms);
        cJSON* settings = cJSON_AddObjectToObject(body, "interval_settings");
        nolt_timer_common_serialize_timer_mode(settings, NoltTimerModeInterval);
        nolt_timer_common_serialize_interval_config(settings, &s->interval.config);
    }
    nolt_timer_common_serialize_app_config(body, &s->app_config);
    /* The timestamp goes beside "snapshot", not inside it, and the reader looks for it there. */
    nolt_timer_json_add_timestamp(object, "snapshot_timestamp_ms", s->timestamp_ms);
}

char* nolt_timer_snapshot_serialize(const NoltTimerSnapshot* snapshot) {
    kelo_check(snapshot);
    cjson_heap_install();
    cJSON* root = cJSON_CreateObject();
    nolt_timer_snapshot_serialize_raw(snapshot, root);
    /* The text is an allocation of its own, so it outlives the tree deleted on the next line. */
    char* text = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    return text;
}

static bool nolt_timer_json_get_card_id(const cJSON* body, char* card_id) {
    const cJSON* item = nolt_timer_json_get(body, "card_id", cJSON_String);
    /* The length must match exactly, so copying one byte more brings the NUL along. An id that is
       too short or too long is refused, not cut as a title is. The characters themselves are not
       examined. */
    if(!item || strlen(item->valuestring) != NOLT_TIMER_CARD_ID_LENGTH) return false;
    memcpy(card_id, item->valuestring, NOLT_TIMER_CARD_ID_LENGTH + 1);
    return true;
}

bool nolt_timer_snapshot_deserialize_raw(NoltTimerSnapshot* s, const cJSON* object) {
    kelo_check(s);
    if(!cJSON_IsObject(object)) return false;
    const cJSON* body = nolt_timer_json_get(object, "snapshot", cJSON_Object);
    int64_t timestamp = 0;
    /* Both outer keys are tested before the record is cleared, so a failure up to here leaves *s
       as it was. Later failures leave it cleared and partly filled. */
    if(!body || !nolt_timer_json_get_timestamp(object, "snapshot_timestamp_ms", &timestamp)) return false;
    memset(s, 0, sizeof(*s));
    s->timestamp_ms = timestamp;

    const cJSON* type = nolt_timer_json_get(body, "type", cJSON_String);
    if(!type) return false;
    int index = nolt_timer_json_index(type->valuestring, snapshot_type_values, NoltTimerSnapshotTypeMax);
    if(index < 0) return false;
    s->type = (uint8_t)index;

    if(s->type != NoltTimerSnapshotTypeNotStarted) {
        if(!nolt_timer_json_get_card_id(body, s->common.card_id)) return false;
        if(!nolt_timer_json_get_bool(body, "is_paused", &s->common.is_paused)) return false;
    }
    if(s->type == NoltTimerSnapshotTypeSimple) {
        if(!nolt_timer_json_get_u32(body, "time_left_ms", &s->simple.time_left_ms)) return false;
    } else if(s->type == NoltTimerSnapshotTypeInterval) {
        NoltTimerIntervalState* state = &s->interval.state;
        if(!nolt_timer_json_get_u32(body, "current_interval", &state->index) ||
           !nolt_timer_json_get_u32(body, "current_interval_time_total_ms", &state->time_total_ms) ||
           !nolt_timer_json_get_u32(body, "current_interval_time_left_ms", &state->time_left_ms)) {
            return false;
        }
        const cJSON* settings = nolt_timer_json_get(body, "interval_settings", cJSON_Object);
        /* The settings object also carries a "type" key from the writer, but it is not read: the
           snapshot's own type has already chosen the interval form. */
        if(!settings || !nolt_timer_common_deserialize_interval_config(settings, &s->interval.config)) return false;
    }
    /* A temporary is used because the reader may fill the theme and then fail on a flag. That way
       the snapshot gets either a complete app config or the default, not a mixture. */
    NoltAppConfig app = {0};
    if(nolt_timer_common_deserialize_app_config(cJSON_GetObjectItemCaseSensitive(body, "nolt_bar_settings"), &app)) {
        s->app_config = app;
    } else {
        /* The only repair made on input: a snapshot without a usable app config keeps the default. */
        memset(&s->app_config, 0, sizeof(s->app_config));
        strcpy(s->app_config.theme_name, "nolt");
        s->app_config.is_smart_home_enabled = true;
        s->app_config.is_show_work_only_enabled = false;
    }
    return true;
}

bool nolt_timer_snapshot_deserialize(NoltTimerSnapshot* snapshot, const char* text, size_t length) {
    kelo_check(snapshot);
    kelo_check(text);
    cjson_heap_install();
    cJSON* root = json_limit_parse_keeping_numbers(text, length);
    /* A parse that gives NULL needs no test of its own: the reader refuses it as not being an
       object, and cJSON_Delete accepts NULL. */
    bool ok = nolt_timer_snapshot_deserialize_raw(snapshot, root);
    cJSON_Delete(root);
    return ok;
}

/* ---- profile ---- */

char* nolt_timer_profile_serialize(const NoltTimerProfile* p) {
    kelo_check(p);
    cjson_heap_install();
    cJSON* root = cJSON_CreateObject();
    cJSON_AddNumberToObject(root, "sort_order", p->metadata.sort_order);
    /* Title and id are copied for the same reason as the card id of a snapshot: a field filled to
       its last byte still has to end in a NUL for cJSON. */
    char title[NOLT_TIMER_TITLE_SIZE];
    char card_id[NOLT_TIMER_CARD_ID_SIZE];
    memcpy(title, p->metadata.title, sizeof(title));
    title[sizeof(title) - 1] = '\0';
    memcpy(card_id, p->metadata.card_id, sizeof(card_id));
    card_id[sizeof(card_id) - 1] = '\0';
    cJSON_AddStringToObject(root, "title", title);
    cJSON_AddStringToObject(root, "id", card_id);
    nolt_timer_common_serialize_timer_config(cJSON_AddObjectToObject(root, "timer_settings"), &p->timer_config);
    nolt_timer_common_serialize_app_config(root, &p->app_config);
    nolt_timer_json_add_timestamp(root, "profile_timestamp_ms", p->timestamp_ms);
    char* text = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    return text;
}

static bool nolt_timer_profile_read(NoltTimerProfile* p, const cJSON* root) {
    if(!cJSON_IsObject(root)) return false;
    const cJSON* sort_order = nolt_timer_json_get(root, "sort_order", cJSON_Number);
    if(!sort_order) return false;
    p->metadata.sort_order = nolt_timer_json_to_i32(sort_order);
    /* Unlike in a snapshot, the id is cut to its field here and its length is not checked. */
    if(!nolt_timer_json_get_string(root, "title", p->metadata.title, sizeof(p->metadata.title)) ||
       !nolt_timer_json_get_string(root, "id", p->metadata.card_id, sizeof(p->metadata.card_id)) ||
       !nolt_timer_common_deserialize_timer_config(cJSON_GetObjectItemCaseSensitive(root, "timer_settings"),
                                                   &p->timer_config)) {
        return false;
    }
    const cJSON* app = cJSON_GetObjectItemCaseSensitive(root, "nolt_bar_settings");
    /* A missing or null app config gives a zeroed one. Anything else must be a complete object or
       the whole profile is refused, whereas a snapshot falls back to its default in that case. */
    if(!app || cJSON_IsNull(app)) {
        memset(&p->app_config, 0, sizeof(p->app_config));
    } else if(!nolt_timer_common_deserialize_app_config(app, &p->app_config)) {
        return false;
    }
    return nolt_timer_json_get_timestamp(root, "profile_timestamp_ms", &p->timestamp_ms);
}

bool nolt_timer_profile_deserialize(NoltTimerProfile* profile, const char* text, size_t length) {
    kelo_check(profile);
    kelo_check(text);
    cjson_heap_install();
    cJSON* root = json_limit_parse_keeping_numbers(text, length);
    bool ok = nolt_timer_profile_read(profile, root);
    cJSON_Delete(root);
    return ok;
}
