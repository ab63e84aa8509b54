/*
 * Checks an update bundle before it is installed, and tells the boot-time loader which one to take.
 *
 * update_config_load reads the manifest at a path, prefixes its paths with the manifest's folder and
 * checks the format version, the hardware target and the CRC-32 of the updater stage. The pointer
 * file names the manifest to install: the path's bytes, no terminator, no line end.
 *
 * Everything runs on the caller's thread through the storage service. A NULL config, storage or path
 * is a broken contract (crash).
 */
#pragma once

#include <stdbool.h>

#include "storage.h"
#include "update_manifest.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UPDATE_CONFIG_POINTER_FILE "/ext/.sys_update.txt"

typedef enum {
    UpdateConfigValidationOK = 0,
    UpdateConfigValidationManifestPathInvalid = 1,
    UpdateConfigValidationManifestFolderNotFound = 2,
    UpdateConfigValidationManifestInvalid = 3,
    UpdateConfigValidationStageMissing = 4,
    UpdateConfigValidationStageIntegrityError = 5,
    UpdateConfigValidationManifestPointerCreateError = 6,
    UpdateConfigValidationManifestPointerCheckError = 7,
    UpdateConfigValidationTargetMismatch = 8,
    UpdateConfigValidationOutdatedManifestVersion = 9,
    UpdateConfigValidationUnspecifiedError = 10,
} UpdateConfigValidation;

typedef struct UpdateConfig UpdateConfig;

/* "Unknown error code" from 11 on. */
const char* update_config_validation_get_error_str(UpdateConfigValidation validation);

/* Opens the record "storage". */
UpdateConfig* update_config_alloc(void);
void update_config_free(UpdateConfig* config);

/* Reads and checks the bundle whose manifest is at manifest_path; logs every failure (tag
 * "Updater"). Answers OK, ManifestPathInvalid, ManifestInvalid (also for a path that leaves the
 * bundle's folder), StageMissing, StageIntegrityError, TargetMismatch or OutdatedManifestVersion. */
UpdateConfigValidation update_config_load(UpdateConfig* config, const char* manifest_path);
/* The manifest of the last load, paths prefixed; owned by the config. */
UpdateManifest* update_config_get_manifest(UpdateConfig* config);

/* Replaces the pointer file with manifest_path; false (with a log line) when no file is at that path
 * (nothing is then created) or the pointer could not be written and closed whole. */
bool update_config_write_pointer_file(Storage* storage, const char* manifest_path);

#ifdef __cplusplus
}
#endif
