/* The preparation of an installation: the bundle's checks, the session file and the pointer file. */
#include <stdlib.h>
#include <string.h>

#include "json_config.h"
#include "kelo_check.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "update_config.h"
#include "updater_i.h"
#include "updater_rps.h"

/* A charge equal to the minimum is enough. Below it, the debug flag and a USB connection are both
   needed to go on; one of them alone does not help. */
UpdaterStatus updater_allowance_rule(uint8_t charge_percent, bool debug_flag, bool usb_connected) {
    if(charge_percent < UPDATER_MIN_BATTERY_PERCENT && !(debug_flag && usb_connected)) return UpdaterStatusBatteryLow;
    return UpdaterStatusOk;
}

/* One row ties a text value reported by the co-processor to one manifest security bit.
   unless_matches turns the comparison round. */
typedef struct {
    const char* key;
    const char* value;   /* the bit is set when the value equals this text... */
    bool unless_matches; /* ...or, when set, when it differs from it */
    uint32_t bit;
} UpdaterSecurityMapping;

/* The sl_nwp_encrypt row is the inverted one: its bit is set for any reported value except "none".
   The other rows need exactly "true", in lower case. */
static const UpdaterSecurityMapping sl_security_mappings[] = {
    {"sl_nwp_signature", "true", false, UpdateManifestSecurityFlagNwpSigned},
    {"sl_m4_signature", "true", false, UpdateManifestSecurityFlagM4Signed},
    {"sl_nwp_encrypt", "none", true, UpdateManifestSecurityFlagNwpEncrypted},
    {"sl_m4_encrypt", "true", false, UpdateManifestSecurityFlagM4Encrypted},
};

/* Mask for the low four bits. Manifest flags above them take no part in the comparison. */
#define UPDATER_SECURITY_COMPARED_BITS 0xFU

/* Returns false only if the information is not ready yet. Bits from earlier rows may already be in
   flags then, so the caller must use them only after true. */
bool updater_device_security_flags(SlInfo* sl_info, uint32_t* flags) {
    kelo_check(sl_info);
    kelo_check(flags);
    *flags = 0;
    for(size_t i = 0; i < sizeof(sl_security_mappings) / sizeof(sl_security_mappings[0]); i++) {
        const UpdaterSecurityMapping* mapping = &sl_security_mappings[i];
        const char* value = NULL;
        SlInfoStatus status = sl_info_get_value(sl_info, mapping->key, &value);
        if(status == SlInfoStatusNotReady) return false;
        if(status != SlInfoStatusOk) continue; /* a key the co-processor does not report sets no bit */
        /* The two booleans differ exactly when the bit is due. For sl_nwp_encrypt the value "none"
           gives true != true, so the bit stays clear, while another value gives false != true and
           sets it. For sl_m4_encrypt the value "true" gives true != false and sets it. */
        if((strcmp(value, mapping->value) == 0) != mapping->unless_matches) *flags |= mapping->bit;
    }
    return true;
}

UpdaterStatus updater_check_security(SlInfo* sl_info, uint32_t manifest_flags) {
    uint32_t device_flags = 0;
    if(!updater_device_security_flags(sl_info, &device_flags)) {
        kelo_log_print_format(KeloLogLevelWarn, UPDATER_TAG, "SL info not ready, skipping security check");
        return UpdaterStatusOk;
    }
    /* The XOR leaves the bits that differ, in either direction. Manifest 0x13 and device 0x03 give
       0x10, which the mask clears, so they match. Manifest 0x01 and device 0x03 give 0x02, a
       mismatch: a bit the device has and the manifest lacks is refused too. */
    if((manifest_flags ^ device_flags) & UPDATER_SECURITY_COMPARED_BITS) {
        kelo_log_print_format(KeloLogLevelError, UPDATER_TAG, "Security mismatch: manifest=0x%lx, device=0x%lx",
                              (unsigned long)manifest_flags, (unsigned long)device_flags);
        return UpdaterStatusInstallationPrepareSecurityMismatch;
    }
    kelo_log_print_format(KeloLogLevelInfo, UPDATER_TAG, "Security flags OK (0x%lx)", (unsigned long)device_flags);
    return UpdaterStatusOk;
}

/* True unless the radio image's version is exactly the one the co-processor runs. */
static bool updater_radio_stack_differs(Storage* storage, SlInfo* sl_info, const char* image_path) {
    const char* running = NULL;
    /* Without a known running version there is nothing to compare, so the radio image is treated
       as different and will be installed. */
    if(sl_info_get_value(sl_info, "sl_nwp_firmware", &running) != SlInfoStatusOk) return true;
    File* file = storage_file_alloc(storage);
    /* Stays true if the image cannot be opened or its version cannot be read, which again leads to
       installing it. */
    bool differs = true;
    UpdaterRpsFwVersion version;
    UpdaterRpsExtFwVersion ext_version;
    if(storage_file_open(file, image_path, FSAM_READ, FSOM_OPEN_EXISTING) &&
       updater_rps_read_version(file, &version, &ext_version)) {
        SlRpsNwpVersion nwp = sl_rps_nwp_version_make(&version, &ext_version);
        KeloString* text = kelo_string_alloc();
        /* The co-processor reports its version as text, so the image's version is brought into
           text form as well. The comparison is exact, so an older image counts as different just
           like a newer one. */
        sl_rps_format_nwp_version(text, &nwp);
        differs = !kelo_string_equal_str(text, running);
        kelo_log_print_format(KeloLogLevelInfo, UPDATER_TAG, "Radio stack in bundle %s, running %s",
                              kelo_string_get_cstr(text), running);
        kelo_string_free(text);
    }
    storage_file_free(file);
    return differs;
}

/* Decides which parts the session will update. A part is included when the manifest names a file
   for it; the radio stack must also differ from the running one, which spares a needless rewrite. */
UpdaterSessionConfig updater_session_config_compose(Storage* storage, SlInfo* sl_info, UpdateManifest* manifest) {
    kelo_check(storage);
    kelo_check(sl_info);
    kelo_check(manifest);
    /* Tested for being empty before the image is opened, so a bundle without a radio image does
       not touch the storage here. */
    const KeloString* radio = updater_manifest_get_path(manifest, UpdateManifestPath917Radio);
    return (UpdaterSessionConfig){
        .do_update_u5_firmware = !kelo_string_empty(updater_manifest_get_path(manifest, UpdateManifestPathDfu)),
        .do_update_917_firmware = !kelo_string_empty(updater_manifest_get_path(manifest, UpdateManifestPath917)),
        .do_update_917_radio_stack =
            !kelo_string_empty(radio) && updater_radio_stack_differs(storage, sl_info, kelo_string_get_cstr(radio)),
        .do_update_resources = !kelo_string_empty(updater_manifest_get_path(manifest, UpdateManifestPathResources)),
    };
}

bool updater_session_config_save(const UpdaterSessionConfig* config) {
    kelo_check(config);
    JsonConfig* json = json_config_alloc();
    /* Only JsonConfigStatusError stops the save. Other results of the open go on to the writes
       below. */
    if(json_config_open(json, UPDATER_SESSION_FILE) == JsonConfigStatusError) {
        json_config_free(json);
        return false;
    }
    json_config_write_bool(json, "do_update_u5_firmware", config->do_update_u5_firmware);
    json_config_write_bool(json, "do_update_917_firmware", config->do_update_917_firmware);
    json_config_write_bool(json, "do_update_917_radio_stack", config->do_update_917_radio_stack);
    json_config_write_bool(json, "do_update_resources", config->do_update_resources);
    /* The writes are not checked one by one. The status that json_config_free returns decides the
       result, so it must stay the last call on json. */
    return json_config_free(json) == JsonConfigStatusOk;
}

/* A file that is already gone counts as deleted, so this can be called whether or not a session
   was saved. */
bool updater_session_config_delete(Storage* storage) {
    kelo_check(storage);
    FS_Error error = storage_common_remove(storage, UPDATER_SESSION_FILE);
    return error == FSE_OK || error == FSE_NOT_EXIST;
}

/* The limits of the boot-time loader, which would otherwise refuse the bundle only after the reboot. */
static UpdaterStatus updater_check_loader_limits(Storage* storage, const char* manifest_path,
                                                 UpdateManifest* manifest) {
    FileInfo info;
    /* A failed stat is refused with the same status as an oversized manifest. info.size is read
       only after a successful stat. A manifest of exactly the maximum size passes. */
    if(storage_common_stat(storage, manifest_path, &info) != FSE_OK || info.size > UPDATER_LOADER_MANIFEST_MAX_SIZE) {
        kelo_log_print_format(KeloLogLevelError, UPDATER_TAG,
                              "Manifest %s is larger than the %u bytes the loader reads", manifest_path,
                              (unsigned)UPDATER_LOADER_MANIFEST_MAX_SIZE);
        return UpdaterStatusInstallationPrepareManifestInvalid;
    }
    const char* stage = kelo_string_get_cstr(updater_manifest_get_path(manifest, UpdateManifestPathStage));
    /* An empty stage is refused as well, since there would be nothing to start. */
    if(storage_common_stat(storage, stage, &info) != FSE_OK || info.size == 0 ||
       info.size > UPDATER_LOADER_STAGE_MAX_SIZE) {
        kelo_log_print_format(KeloLogLevelError, UPDATER_TAG, "Stage %s is not 1 to %u bytes long", stage,
                              (unsigned)UPDATER_LOADER_STAGE_MAX_SIZE);
        return UpdaterStatusInstallationPrepareManifestInvalid;
    }
    return UpdaterStatusOk;
}

/* Runs the checks that write nothing first, and only then creates the session file and the pointer
   file. A bundle refused by a check therefore leaves neither behind. Keep new checks above the
   first write. */
static UpdaterStatus updater_prepare_checked(Storage* storage, const char* manifest_path, UpdateConfig* config) {
    UpdateConfigValidation validation = update_config_load(config, manifest_path);
    if(validation != UpdateConfigValidationOK) {
        kelo_log_print_format(KeloLogLevelError, UPDATER_TAG, "Failed to load updater configuration: %s",
                              update_config_validation_get_error_str(validation));
        return UpdaterStatusInstallationPrepareManifestInvalid;
    }
    /* Obtained from config and not freed here. It is used only while the caller still holds
       config. */
    UpdateManifest* manifest = update_config_get_manifest(config);
    UpdaterStatus status = updater_check_loader_limits(storage, manifest_path, manifest);
    if(status != UpdaterStatusOk) return status;

    SlInfo* sl_info = kelo_record_open(SL_INFO_RECORD);
    status = updater_check_security(sl_info, updater_manifest_get_security_flags(manifest));
    /* Zeroed so that it has a defined value when the security check fails and the composing is
       skipped. */
    UpdaterSessionConfig session = {0};
    /* Done before the record is closed, because composing asks sl_info for the running radio
       version. */
    if(status == UpdaterStatusOk) session = updater_session_config_compose(storage, sl_info, manifest);
    kelo_record_close(SL_INFO_RECORD);
    if(status != UpdaterStatusOk) return status;

    /* Checked before the session file is written, so there is nothing to undo on this path. */
    if(strlen(manifest_path) > UPDATER_LOADER_POINTER_MAX_LENGTH) {
        kelo_log_print_format(KeloLogLevelError, UPDATER_TAG,
                              "Manifest path is longer than the %u bytes the loader reads",
                              (unsigned)UPDATER_LOADER_POINTER_MAX_LENGTH);
        kelo_log_print_format(KeloLogLevelError, UPDATER_TAG, "Failed to set up pointer file");
        return UpdaterStatusInstallationPreparePointerSetupFailure;
    }
    /* Saved before the pointer file, so that a pointer is not set up without its session choices. */
    if(!updater_session_config_save(&session)) {
        kelo_log_print_format(KeloLogLevelError, UPDATER_TAG, "Failed to set up session config");
        return UpdaterStatusInstallationPrepareSessionConfigSetupFailure;
    }
    if(!update_config_write_pointer_file(storage, manifest_path)) {
        kelo_log_print_format(KeloLogLevelError, UPDATER_TAG, "Failed to set up pointer file");
        /* Takes back the session file, so that a failed preparation does not leave it without a
           matching pointer. */
        updater_session_config_delete(storage);
        return UpdaterStatusInstallationPreparePointerSetupFailure;
    }
    kelo_log_print_format(KeloLogLevelInfo, UPDATER_TAG, "Update bundle prepared for installation successfully");
    return UpdaterStatusOk;
}

UpdaterStatus updater_prepare_installation(Storage* storage, const char* manifest_path) {
    kelo_check(storage);
    kelo_check(manifest_path);
    /* Tested separately so that a missing manifest gets its own status instead of the general
       "invalid" one that a failed load gives. */
    if(!storage_file_exists(storage, manifest_path)) {
        kelo_log_print_format(KeloLogLevelError, UPDATER_TAG, "Manifest file not found: %s", manifest_path);
        return UpdaterStatusInstallationPrepareManifestNotFound;
    }
    UpdateConfig* config = update_config_alloc();
    UpdaterStatus status = updater_prepare_checked(storage, manifest_path, config);
    /* updater_prepare_checked has many early returns and frees nothing itself, so the config is
       allocated and released around it. */
    update_config_free(config);
    return status;
}
