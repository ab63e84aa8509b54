/*
 * The manifest of an update bundle ("update.json"): a JSON object naming the bundle's files (paths
 * relative to the manifest's folder), its format version, hardware target and security flags.
 *
 * Every key is optional: a missing key, or one of another JSON type, gives the default (0 or "").
 * Numbers are truncated towards zero after a conversion to 64 bits that saturates (a value beyond
 * the 64-bit range gives its end of the range, NaN gives 0); "target" keeps the low byte of that
 * value, the 32-bit fields its low 32 bits.
 *
 * A NULL manifest, path or prefix where one is required is a broken contract (crash).
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kelo_string.h"
#include "storage.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A manifest file holds 1 to this many bytes. */
#define UPDATE_MANIFEST_MAX_SIZE 10240U

typedef enum {
    UpdateManifestSecurityFlagNwpSigned = 1,
    UpdateManifestSecurityFlagM4Signed = 2,
    UpdateManifestSecurityFlagNwpEncrypted = 4,
    UpdateManifestSecurityFlagM4Encrypted = 8,
    UpdateManifestSecurityFlagU5Encrypted = 16,
} UpdateManifestSecurityFlag;

typedef enum {
    UpdateManifestPathStage = 0,     /* "updater_stage" */
    UpdateManifestPathResources = 1, /* "updater_resources" */
    UpdateManifestPath917 = 2,       /* "updater_sil_fw" */
    UpdateManifestPath917Radio = 3,  /* "updater_sil_radio_fw" */
    UpdateManifestPathDfu = 4,       /* "updater_dfu" */
} UpdateManifestPath;

typedef struct UpdateManifest UpdateManifest;

/* Six empty strings and zero numbers. */
UpdateManifest* updater_manifest_alloc(void);
/* NULL is accepted. */
void updater_manifest_free(UpdateManifest* manifest);

/* False when json is NULL, size is 0 or the text is not JSON; otherwise every field is filled (a
 * JSON value that is not an object gives every default). */
bool updater_manifest_init_from_memory(UpdateManifest* manifest, const char* json, size_t size);
/* Reads the whole open file and parses it: false when its size is 0 or above
 * UPDATE_MANIFEST_MAX_SIZE, or fewer bytes than the size could be read. */
bool updater_manifest_init_from_file(UpdateManifest* manifest, File* open_file);

/* False when a path has a ".." component: a bundle names only files inside its own folder. */
bool updater_manifest_paths_stay_inside(const UpdateManifest* manifest);

/* Every non-empty path becomes prefix, "/" and the path; update_name is not touched. */
void updater_manifest_prefix_paths(UpdateManifest* manifest, const char* prefix);

/* NULL for a value outside UpdateManifestPath. */
KeloString* updater_manifest_get_path(UpdateManifest* manifest, UpdateManifestPath path);
const KeloString* updater_manifest_get_update_name(const UpdateManifest* manifest);
uint32_t updater_manifest_get_version(const UpdateManifest* manifest);
uint8_t updater_manifest_get_target(const UpdateManifest* manifest);
uint32_t updater_manifest_get_updater_stage_crc32(const UpdateManifest* manifest);
uint32_t updater_manifest_get_security_flags(const UpdateManifest* manifest);

#ifdef __cplusplus
}
#endif
