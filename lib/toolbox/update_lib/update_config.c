/*
 * Checks an update bundle step by step and records which bundle to install. A load reads the
 * manifest, refuses paths that leave its folder, puts the folder in front of them, then compares
 * version and hardware target and at last the checksum of the stage file; the first failure ends
 * it and becomes the result. One file handle in the config serves the manifest and then the stage,
 * so each user closes it before the next opens. Writing the pointer file needs no config and
 * checks only that the manifest exists.
 */
#include "update_config.h"

#include <stdlib.h>
#include <string.h>

#include "crc32_calc.h"
#include "kelo_check.h"
#include "kelo_hal_version.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "path.h"

#define TAG "Updater"
#define UPDATE_CONFIG_MANIFEST_VERSION 1U

struct UpdateConfig {
    Storage* storage;
    File* file; /* the manifest, then the stage */
    UpdateManifest* manifest;
};

/* Indexed by the value of UpdateConfigValidation, so the order here must follow the enum and a new
   value needs its text at the same position. */
static const char* const update_config_validation_texts[] = {
    "OK",
    "Manifest path invalid",
    "Manifest folder not found",
    "Manifest invalid",
    "Stage missing",
    "Stage integrity error",
    "Manifest pointer create error",
    "Manifest pointer check error",
    "Target mismatch",
    "Outdated manifest version",
    "Unspecified error",
};

const char* update_config_validation_get_error_str(UpdateConfigValidation validation) {
    /* The cast turns a negative value into a huge one, so this single comparison guards both ends
       of the table. */
    if((size_t)validation >= sizeof(update_config_validation_texts) / sizeof(update_config_validation_texts[0])) {
        return "Unknown error code";
    }
    return update_config_validation_texts[validation];
}

UpdateConfig* update_config_alloc(void) {
    UpdateConfig* config = malloc(sizeof(UpdateConfig));
    config->storage = kelo_record_open(RECORD_STORAGE);
    config->file = storage_file_alloc(config->storage);
    config->manifest = updater_manifest_alloc();
    return config;
}

void update_config_free(UpdateConfig* config) {
    kelo_check(config);
    /* The file was allocated from the storage service, so it goes before the record is closed. */
    storage_file_free(config->file);
    updater_manifest_free(config->manifest);
    kelo_record_close(RECORD_STORAGE);
    free(config);
}

/* The same object serves every load, so a new load changes what an earlier caller still holds. It
   is freed with the config. */
UpdateManifest* update_config_get_manifest(UpdateConfig* config) {
    kelo_check(config);
    return config->manifest;
}

static UpdateConfigValidation update_config_read_manifest(UpdateConfig* config, const char* manifest_path) {
    if(!storage_file_open(config->file, manifest_path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        storage_file_close(config->file);
        kelo_log_print_format(KeloLogLevelError, TAG, "Failed to open manifest '%s'", manifest_path);
        return UpdateConfigValidationManifestPathInvalid;
    }
    bool read = updater_manifest_init_from_file(config->manifest, config->file);
    storage_file_close(config->file);
    if(!read) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Failed to read manifest '%s'", manifest_path);
        return UpdateConfigValidationManifestInvalid;
    }
    /* Looks at the paths as the manifest wrote them, before update_config_load puts the folder in
       front; a path that climbs out would otherwise lead the later steps to files outside the
       bundle. */
    if(!updater_manifest_paths_stay_inside(config->manifest)) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Manifest '%s' names a file outside its folder", manifest_path);
        return UpdateConfigValidationManifestInvalid;
    }
    return UpdateConfigValidationOK;
}

static UpdateConfigValidation update_config_check_stage(UpdateConfig* config) {
    const char* stage = kelo_string_get_cstr(updater_manifest_get_path(config->manifest, UpdateManifestPathStage));
    if(stage[0] == '\0') {
        kelo_log_print_format(KeloLogLevelError, TAG, "Stage path is empty in manifest");
        return UpdateConfigValidationStageMissing;
    }
    if(!storage_file_open(config->file, stage, FSAM_READ, FSOM_OPEN_EXISTING)) {
        storage_file_close(config->file);
        kelo_log_print_format(KeloLogLevelError, TAG, "Failed to open stage file %s", stage);
        return UpdateConfigValidationStageMissing;
    }
    /* The whole stage file is read for this, so update_config_load leaves it to the end. */
    uint32_t crc = crc32_calc_file(config->file, NULL, NULL);
    /* Closed before the comparison, so both results leave the handle free for the next load. */
    storage_file_close(config->file);
    uint32_t expected = updater_manifest_get_updater_stage_crc32(config->manifest);
    if(crc != expected) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Stage %s CRC mismatch: expected %08lX, got %08lX", stage,
                              (unsigned long)expected, (unsigned long)crc);
        return UpdateConfigValidationStageIntegrityError;
    }
    return UpdateConfigValidationOK;
}

UpdateConfigValidation update_config_load(UpdateConfig* config, const char* manifest_path) {
    kelo_check(config);
    kelo_check(manifest_path);
    UpdateConfigValidation result = update_config_read_manifest(config, manifest_path);
    if(result != UpdateConfigValidationOK) return result;

    /* For /ext/update/a/manifest the folder is /ext/update/a. Once prefixed, the config's manifest
       keeps the longer paths even if a later check fails. */
    KeloString* folder = kelo_string_alloc();
    path_extract_dirname(manifest_path, folder);
    updater_manifest_prefix_paths(config->manifest, kelo_string_get_cstr(folder));
    kelo_string_free(folder);
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Updater stage from manifest: %s",
                          kelo_string_get_cstr(updater_manifest_get_path(config->manifest, UpdateManifestPathStage)));

    /* A manifest that fails both tests is reported as outdated, not as made for another target.
       The test is for equality, so a newer version is refused as well. */
    uint32_t version = updater_manifest_get_version(config->manifest);
    if(version != UPDATE_CONFIG_MANIFEST_VERSION) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Manifest version mismatch: expected %d, got %lu",
                              (int)UPDATE_CONFIG_MANIFEST_VERSION, (unsigned long)version);
        return UpdateConfigValidationOutdatedManifestVersion;
    }
    uint8_t target = updater_manifest_get_target(config->manifest);
    uint8_t device_target = kelo_hal_version_get_hw_target();
    if(target != device_target) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Target mismatch: manifest for '%u', device is '%u'",
                              (unsigned)target, (unsigned)device_target);
        return UpdateConfigValidationTargetMismatch;
    }
    return update_config_check_stage(config);
}

bool update_config_write_pointer_file(Storage* storage, const char* manifest_path) {
    kelo_check(storage);
    kelo_check(manifest_path);
    kelo_log_print_format(KeloLogLevelDebug, TAG, "Saving '%s' to pointer file", manifest_path);
    /* Tested before the pointer file is opened, as opening with FSOM_CREATE_ALWAYS would already
       discard the former pointer. */
    if(!storage_file_exists(storage, manifest_path)) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Manifest path '%s' does not exist", manifest_path);
        return false;
    }
    File* file = storage_file_alloc(storage);
    bool ok = false;
    if(!storage_file_open(file, UPDATE_CONFIG_POINTER_FILE, FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Failed to open pointer file %s for writing: %s",
                              UPDATE_CONFIG_POINTER_FILE, storage_file_get_error_desc(file));
    } else {
        size_t length = strlen(manifest_path);
        /* Two separate flags make sure the close runs even after a short write; joined in one &&
           expression it would be skipped. */
        bool written = storage_file_write(file, manifest_path, length) == length;
        /* The bytes reach the card only with the close: a failed close is a failed write. */
        bool closed = storage_file_close(file);
        if(written && closed) {
            ok = true;
        } else {
            kelo_log_print_format(KeloLogLevelError, TAG, "Failed to write to pointer file %s: %s",
                                  UPDATE_CONFIG_POINTER_FILE, storage_file_get_error_desc(file));
        }
    }
    storage_file_free(file);
    return ok;
}
