/*
 * Moves settings between a JSON file, one cJSON document held by the provider, and the caller's
 * record. Load reads and checks the file, runs the migrations it needs, hands the values object to
 * the per-setting dispatch and writes the file back if anything changed; save and reset begin with
 * an empty document instead. A held json_root marks a load in progress, so a load, save or reset
 * called from a migration works on that document and leaves the file to the outer load. The
 * dispatch functions near the end choose the type's actions and apply the field offset.
 */
#include <stdlib.h>
#include <string.h>

#include "cjson_heap.h"
#include "json_limit.h"
#include "kelo_check.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "safe_file.h"
#include "setting_provider_i.h"
#include "storage.h"

#define TAG SETTING_PROVIDER_TAG

/* json_root owns the whole tree. json_version and json_values are borrowed pointers into it, so
   they go stale whenever the tree is replaced. */
struct SettingProvider {
    Storage* storage;
    KeloString* file_path;
    /* Borrowed from the caller and read during a load, so the table must outlive the provider. */
    const SettingProviderMigration* migrations;
    size_t migrations_count;
    int settings_version;
    cJSON* json_root; /* held only while a load (and the migrations inside it) runs */
    cJSON* json_version;
    cJSON* json_values;
};

/* Ok means the document changed and must be rewritten, Skipped that the versions already matched,
   Failure that the load goes on with defaults. */
typedef enum {
    MigrationResultOk = 0,
    MigrationResultSkipped = 1,
    MigrationResultFailure = 2,
} MigrationResult;

SettingProvider* setting_provider_alloc(const char* file_path, int settings_version,
                                        const SettingProviderMigration* migrations, size_t migrations_count) {
    kelo_check(file_path);
    kelo_check(settings_version >= 1);
    kelo_check(migrations || migrations_count == 0);
    cjson_heap_install();
    SettingProvider* provider = malloc(sizeof(SettingProvider));
    provider->storage = kelo_record_open(RECORD_STORAGE);
    provider->file_path = kelo_string_alloc_set_str(file_path);
    storage_common_resolve_path_and_ensure_app_directory(provider->storage, provider->file_path);
    provider->migrations = migrations;
    provider->migrations_count = migrations_count;
    provider->settings_version = settings_version;
    return provider;
}

void setting_provider_free(SettingProvider* provider) {
    kelo_check(provider);
    /* A held document means a load is still on the stack; a migration callback that frees the
       provider stops here. */
    kelo_check(!provider->json_root);
    kelo_record_close(RECORD_STORAGE);
    kelo_string_free(provider->file_path);
    free(provider);
}

/* Frees the tree and clears the pointers into it. Clearing json_root also ends the nested state:
   left set, it would make the next load skip the file and the next save skip the write.
   cJSON_Delete accepts NULL, so this works with nothing held. */
static void setting_provider_drop_document(SettingProvider* provider) {
    cJSON_Delete(provider->json_root);
    provider->json_root = NULL;
    provider->json_version = NULL;
    provider->json_values = NULL;
}

/* Leaves an empty values object at the supported version. A load run on it finds no stored members
   and so fills in the defaults, which spares the callers a separate path for them. */
static void setting_provider_fresh_document(SettingProvider* provider) {
    kelo_log_print_format(KeloLogLevelTrace, TAG, "Resetting settings JSON structure...");
    setting_provider_drop_document(provider);
    provider->json_root = cJSON_CreateObject();
    provider->json_version = cJSON_AddNumberToObject(provider->json_root, "version", provider->settings_version);
    provider->json_values = cJSON_AddObjectToObject(provider->json_root, "values");
}

/* The checked document of one file, or NULL (with the reason logged). */
static cJSON* setting_provider_read_document(SettingProvider* provider, const char* path) {
    char* text = NULL;
    size_t size = 0;
    switch(safe_file_read(provider->storage, path, &text, &size)) {
    case SafeFileOk:
        break;
    case SafeFileEmpty:
        kelo_log_print_format(KeloLogLevelWarn, TAG, "File is empty: \"%s\".", path);
        return NULL;
    case SafeFileTooLarge:
        kelo_log_print_format(KeloLogLevelWarn, TAG, "File is too large: \"%s\".", path);
        return NULL;
    case SafeFileShortRead:
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Failed to read file: \"%s\".", path);
        return NULL;
    default:
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Failed to open file for read: \"%s\".", path);
        return NULL;
    }
    /* Numbers keep their text: a raw setting may hold integers beyond a double's exact range. */
    cJSON* root = json_limit_parse_keeping_numbers(text, size);
    free(text);

    const char* problem = NULL;
    /* Covers a failed parse as well, since cJSON_IsObject is false for NULL. */
    if(!cJSON_IsObject(root)) {
        problem = "Missing or invalid JSON root object.";
    } else if(!cJSON_IsNumber(cJSON_GetObjectItem(root, "version"))) {
        /* Only the kind is checked here; the number itself is judged in setting_provider_migrate. */
        problem = "Missing or invalid \"version\" field.";
    } else if(!cJSON_IsObject(cJSON_GetObjectItem(root, "values"))) {
        problem = "Missing or invalid \"values\" field.";
    }
    if(problem) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "%s", problem);
        cJSON_Delete(root);
        return NULL;
    }
    return root;
}

/* Gives setting_provider_read_document the callback shape safe_file_recover takes, with the
   provider as context. A temporary thus has to pass the same checks as the file. */
static void* setting_provider_load_document(Storage* storage, const char* path, void* context) {
    (void)storage;
    return setting_provider_read_document(context, path);
}

/* The file's document, or that of the complete temporary of a rewrite cut short (then
 * *from_temporary is set, and the document must be written as the file). */
static cJSON* setting_provider_read_file(SettingProvider* provider, bool* from_temporary) {
    const char* path = kelo_string_get_cstr(provider->file_path);
    cJSON* root = setting_provider_read_document(provider, path);
    return safe_file_recover(provider->storage, path, root, setting_provider_load_document, provider, from_temporary);
}

/* Raises the document one version at a time. From a stored 1 to a supported 3 it runs the entry
   for 2 and then the entry for 3; an entry for 3 alone is not enough, as 2 is looked up first. A
   failure may follow steps that already changed the document, so the caller must discard it. */
static MigrationResult setting_provider_migrate(SettingProvider* provider) {
    /* Counted in a local from here on. A migration's save stamps its fresh document with the final
       version, so reading the member again after the first of two steps would skip the second. */
    int version = provider->json_version->valueint;
    const int target = provider->settings_version;
    if(version == target) {
        kelo_log_print_format(KeloLogLevelTrace, TAG, "Version is up to date: v.%d...", version);
        return MigrationResultSkipped;
    }
    if(version > target) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Stored version: v%d is newer than supported: v.%d.", version,
                              target);
        return MigrationResultFailure;
    }
    while(version < target) {
        const SettingProviderMigration* migration = NULL;
        /* The table may be in any order; of two entries for the same version the first is used. */
        for(size_t i = 0; i < provider->migrations_count; i++) {
            if(provider->migrations[i].target_version == version + 1) {
                migration = &provider->migrations[i];
                break;
            }
        }
        if(!migration) {
            kelo_log_print_format(KeloLogLevelWarn, TAG, "Missing migration from: v.%d to: v.%d.", version,
                                  version + 1);
            return MigrationResultFailure;
        }
        kelo_log_print_format(KeloLogLevelDebug, TAG, "Migrating from: v.%d to: v.%d...", version, version + 1);
        kelo_check(migration->migrate_callback);
        /* json_root is set during this call, which is what makes the callback's own load and save
           nested. */
        if(!migration->migrate_callback(provider)) {
            kelo_log_print_format(KeloLogLevelWarn, TAG, "Migration from: v.%d to: v.%d failed.", version, version + 1);
            return MigrationResultFailure;
        }
        version++;
    }
    /* A migration's save replaces the held document, so the version member is looked up again. */
    provider->json_version = cJSON_GetObjectItem(provider->json_root, "version");
    if(provider->json_version) {
        cJSON_SetNumberValue(provider->json_version, target);
    } else {
        provider->json_version = cJSON_AddNumberToObject(provider->json_root, "version", target);
    }
    return MigrationResultOk;
}

/* Writes the held document as the file and drops it. */
static bool setting_provider_write(SettingProvider* provider) {
    const char* path = kelo_string_get_cstr(provider->file_path);
    /* Printed before the document is dropped, as the text is the only copy after that. */
    char* text = cJSON_Print(provider->json_root);
    /* Dropped whatever the write's outcome, so a failed write doesn't make the next call look
       nested. */
    setting_provider_drop_document(provider);
    SafeFileStatus status = safe_file_write(provider->storage, path, text, strlen(text));
    /* cJSON_Print allocated the text, so it goes back through cJSON_free. */
    cJSON_free(text);
    switch(status) {
    case SafeFileOk:
        return true;
    case SafeFileOpenFailed:
        kelo_log_print_format(KeloLogLevelError, TAG, "Failed to open file for write: \"%s\".", path);
        return false;
    case SafeFileReplaceFailed:
        kelo_log_print_format(KeloLogLevelError, TAG, "Failed to replace file: \"%s\".", path);
        return false;
    default:
        kelo_log_print_format(KeloLogLevelError, TAG, "Failed to write file: \"%s\".", path);
        return false;
    }
}

/* Collects the reasons for a rewrite in one flag and writes at most once, at the end: no usable
   document, a recovered temporary, a migration that ran or failed, or a setting that was defaulted
   or corrected. */
bool setting_provider_load(SettingProvider* provider, const SettingProviderSetting* root, void* record) {
    kelo_check(provider);
    kelo_check(record);
    kelo_log_print_format(KeloLogLevelTrace, TAG, "Loading, file: \"%s\"...",
                          kelo_string_get_cstr(provider->file_path));

    const bool nested = provider->json_root != NULL;
    bool rewrite = false;
    if(!nested) {
        bool from_temporary = false;
        /* Stored in the provider before the migrations run, because their callbacks find the
           document through it. */
        provider->json_root = setting_provider_read_file(provider, &from_temporary);
        if(!provider->json_root) {
            setting_provider_fresh_document(provider);
            rewrite = true;
        } else {
            rewrite = from_temporary;
            provider->json_version = cJSON_GetObjectItem(provider->json_root, "version");
            provider->json_values = cJSON_GetObjectItem(provider->json_root, "values");
            switch(setting_provider_migrate(provider)) {
            case MigrationResultSkipped:
                break;
            case MigrationResultOk:
                rewrite = true;
                break;
            default:
                /* Discards what earlier steps produced, so the record is not filled from a
                   half-migrated document. */
                setting_provider_fresh_document(provider);
                rewrite = true;
                break;
            }
            /* The migrations may have replaced the document. */
            provider->json_values = cJSON_GetObjectItem(provider->json_root, "values");
            /* The dispatch crashes on a NULL node, so a missing values object is replaced before
               it is used. */
            if(!cJSON_IsObject(provider->json_values)) {
                setting_provider_fresh_document(provider);
                rewrite = true;
            }
        }
    }

    if(setting_provider_internal_load(provider->json_values, root, record)) rewrite = true;

    /* Defaults put into the document here still reach the file, as the outer load rewrites it
       whether the migration succeeds or fails. */
    if(nested) return true;
    if(rewrite) return setting_provider_write(provider);
    setting_provider_drop_document(provider);
    return true;
}

/* Builds the complete document before touching the file, so an invalid value leaves the stored
   settings as they were. */
bool setting_provider_save(SettingProvider* provider, const SettingProviderSetting* root, const void* record) {
    kelo_check(provider);
    kelo_check(record);
    kelo_log_print_format(KeloLogLevelTrace, TAG, "Saving, file: \"%s\"...", kelo_string_get_cstr(provider->file_path));
    /* Inside a load (a migration) the document stays held for the load to go on with. */
    const bool nested = provider->json_root != NULL;
    setting_provider_fresh_document(provider);
    bool saved = setting_provider_internal_save(provider->json_values, root, record);
    /* After a nested failure the new document stays held. A callback that passes the failure on
       makes the outer load replace it with defaults. */
    if(nested) return saved;
    if(!saved) {
        setting_provider_drop_document(provider);
        return false;
    }
    return setting_provider_write(provider);
}

bool setting_provider_reset(SettingProvider* provider, const SettingProviderSetting* root, void* record) {
    kelo_check(provider);
    kelo_log_print_format(KeloLogLevelTrace, TAG, "Resetting, file: \"%s\"...",
                          kelo_string_get_cstr(provider->file_path));
    const bool nested = provider->json_root != NULL;
    setting_provider_fresh_document(provider);
    setting_provider_internal_reset(provider->json_values, root, record);
    if(nested) return true;
    return setting_provider_write(provider);
}

/* Checks the descriptor and picks the actions of its type. The four dispatch functions below all
   start here, so a bad descriptor crashes before its callbacks run. */
static const SettingTypeActions* setting_provider_actions(const SettingProviderSetting* setting) {
    kelo_check(setting);
    kelo_check(setting->interface);
    /* The cast turns a negative type into a large number, so one comparison guards both ends of
       the table. */
    kelo_check((unsigned)setting->type < SettingProviderSettingTypesCount);
    kelo_check(setting->name || setting->type == SettingProviderSettingTypeStruct ||
               setting->type == SettingProviderSettingTypeUnion);
    return &setting_type_actions[setting->type];
}

/* Offsets add up level by level: a struct at offset 8 is handed record + 8, and its member at
   offset 4 then works on record + 12. */
bool setting_provider_internal_validate(const SettingProviderSetting* setting, const void* record) {
    const SettingTypeActions* actions = setting_provider_actions(setting);
    kelo_check(record);
    return actions->validate(setting, (const uint8_t*)record + setting->field_offset);
}

bool setting_provider_internal_save(cJSON* node, const SettingProviderSetting* setting, const void* record) {
    const SettingTypeActions* actions = setting_provider_actions(setting);
    kelo_check(node);
    kelo_check(record);
    return actions->save(node, setting, (const uint8_t*)record + setting->field_offset);
}

/* Reduces the type's result to whether the document changed. A Failure is repaired on the spot by
   resetting member and field together, so the two agree afterwards. */
bool setting_provider_internal_load(cJSON* node, const SettingProviderSetting* setting, void* record) {
    const SettingTypeActions* actions = setting_provider_actions(setting);
    kelo_check(node);
    kelo_check(record);
    void* value = (uint8_t*)record + setting->field_offset;
    switch(actions->load(node, setting, value)) {
    case SettingLoadResultOk:
        return false;
    case SettingLoadResultFallback:
        return true;
    case SettingLoadResultFailure:
        actions->reset(node, setting, value);
        return true;
    default:
        kelo_crash("Unknown setting load result");
    }
}

void setting_provider_internal_reset(cJSON* node, const SettingProviderSetting* setting, void* record) {
    const SettingTypeActions* actions = setting_provider_actions(setting);
    kelo_check(node);
    /* Adding an offset of 12 to NULL would give a pointer the actions take for a real field, so
       NULL is passed on as it is. */
    actions->reset(node, setting, record ? (uint8_t*)record + setting->field_offset : NULL);
}

/* Without migrations a stored version other than settings_version ends in defaults and a rewrite:
   a file at 1 loaded as 2 has no entry for 2, and a file at 2 loaded as 1 is too new. */
bool setting_provider_load_file(const char* file_path, int settings_version, const SettingProviderSetting* root,
                                void* record) {
    SettingProvider* provider = setting_provider_alloc(file_path, settings_version, NULL, 0);
    bool loaded = setting_provider_load(provider, root, record);
    setting_provider_free(provider);
    return loaded;
}

/* The stored version is not looked at; a successful save replaces the file whatever it held. */
bool setting_provider_save_file(const char* file_path, int settings_version, const SettingProviderSetting* root,
                                const void* record) {
    SettingProvider* provider = setting_provider_alloc(file_path, settings_version, NULL, 0);
    bool saved = setting_provider_save(provider, root, record);
    setting_provider_free(provider);
    return saved;
}
