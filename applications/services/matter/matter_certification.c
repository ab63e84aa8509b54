/* Which certification declaration the stack starts with: the selection file and the card's files. */
#include <stdio.h>
#include <string.h>

#include "kelo_check.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "matter_i.h"
#include "storage.h"

/* Picks one of three declaration files on the card and loads it for the stack's start.
   matter_certification_read_config runs once while the service is set up: it reads the wanted type
   from the selection file, then looks for the first usable declaration from that type upwards.
   matter_certification_get_cd later reads the chosen file into the record that goes to the
   co-processor. matter_set_certification_config only rewrites the selection file, so a new choice
   has no effect on the running service. The storage record is opened and closed within each of
   these operations. */
#define TAG MATTER_CERT_TAG

/* Each name serves twice: as the text of the selection file and as the variable part of the
   declaration's path. Changing one therefore also changes which file is looked for. */
const char* const matter_certification_name_table[MatterCertificationTypeMax] = {
    [MatterCertificationTypeProduction] = "production",
    [MatterCertificationTypeDevelopment] = "dev",
    [MatterCertificationTypeProvisional] = "certification",
};

static void matter_certification_cd_path(MatterCertificationType type, char* path, size_t size) {
    snprintf(path, size, MATTER_CD_PATH_FORMAT, matter_certification_name_table[type]);
}

/* Writes wanted only on a match. An empty or unreadable file gives FsError and an unknown text
   BadConfig. */
static MatterStatus matter_certification_load_wanted_config(Storage* storage, uint8_t* wanted) {
    char text[MATTER_CD_SELECTION_MAX + 1];
    size_t length = storage_simply_read_entire_file(storage, MATTER_CD_SELECTION_PATH, text, sizeof(text));
    if(length == 0) return MatterStatusFsError;
    /* The end of the text counts as long as the name is shorter than the limit, so "dev" followed
       by a line break matches nothing. */
    for(uint8_t type = 0; type < MatterCertificationTypeMax; type++) {
        if(strncmp(text, matter_certification_name_table[type], MATTER_CD_SELECTION_MAX) == 0) {
            *wanted = type;
            return MatterStatusOk;
        }
    }
    return MatterStatusBadConfig;
}

/* Opens and is not empty. */
static bool matter_certification_cd_exists(Storage* storage, MatterCertificationType type) {
    char path[64];
    matter_certification_cd_path(type, path, sizeof(path));
    File* file = storage_file_alloc(storage);
    bool exists = storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING) && storage_file_size(file) > 0;
    storage_file_free(file);
    return exists;
}

static MatterStatus matter_certification_load_actual_config(Storage* storage, MatterCertificationConfig* config) {
    /* A lower type than the wanted one is never used in its place. */
    uint8_t first = config->wanted == MatterCertificationTypeMax ? MatterCertificationTypeProduction : config->wanted;
    /* With dev (1) wanted and only the certification file present, type 2 is used. With
       certification wanted and only dev present, nothing is found. Without a valid selection the
       search begins at production (0). */
    for(uint8_t type = first; type < MatterCertificationTypeMax; type++) {
        if(matter_certification_cd_exists(storage, (MatterCertificationType)type)) {
            config->actual = type;
            kelo_log_print_format(KeloLogLevelInfo, TAG, "Config loaded");
            return MatterStatusOk;
        }
    }
    kelo_log_print_format(KeloLogLevelError, TAG, "No certification data available");
    config->actual = MatterCertificationTypeMax;
    return MatterStatusFsError;
}

/* The result tells only whether a declaration was found; a missing or invalid selection is logged
   and does not count as a failure. After a failure actual is MatterCertificationTypeMax, which
   matter_init_backend_api_message_handler tests for. */
MatterStatus matter_certification_read_config(MatterCertificationConfig* config) {
    kelo_check(config);
    Storage* storage = kelo_record_open(RECORD_STORAGE);
    config->wanted = MatterCertificationTypeMax;
    if(matter_certification_load_wanted_config(storage, &config->wanted) != MatterStatusOk) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Certification type not configured or invalid, falling back");
        config->wanted = MatterCertificationTypeMax;
    }
    MatterStatus status = matter_certification_load_actual_config(storage, config);
    kelo_record_close(RECORD_STORAGE);
    return status;
}

MatterStatus matter_certification_get_cd(MatterCertificationType type, MatterCertificateDeclaration* cd) {
    kelo_check(type < MatterCertificationTypeMax);
    kelo_check(cd);
    char path[64];
    matter_certification_cd_path(type, path, sizeof(path));
    Storage* storage = kelo_record_open(RECORD_STORAGE);
    File* file = storage_file_alloc(storage);
    MatterStatus status = MatterStatusFsError;
    /* Set first, so that a file that is missing or too large leaves an empty declaration. */
    cd->length = 0;
    if(storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        /* The record holds 512 bytes: a cut declaration would be sent as if it were whole. */
        if(storage_file_size(file) > MATTER_CD_SIZE) {
            kelo_log_print_format(KeloLogLevelError, TAG, "Certification data file too large");
        } else {
            /* A file of exactly 512 bytes still fits and 513 is refused above, so the length
               cannot overflow the 16-bit field. */
            cd->length = (uint16_t)storage_file_read(file, cd->data, MATTER_CD_SIZE);
            if(cd->length == 0) {
                kelo_log_print_format(KeloLogLevelError, TAG, "Failed to read certification data file");
            } else {
                kelo_log_print_format(KeloLogLevelDebug, TAG, "Certification data file read success");
                status = MatterStatusOk;
            }
        }
    } else {
        kelo_log_print_format(KeloLogLevelError, TAG, "Failed to read certification data file");
    }
    /* Reached on every path, also when the file could not be opened. */
    storage_file_free(file);
    kelo_record_close(RECORD_STORAGE);
    return status;
}

/* matter is only checked for NULL; its cert_config keeps the values read at start-up. The work is
   done in the caller's thread and needs no turn. */
MatterStatus matter_set_certification_config(Matter* matter, MatterCertificationType type) {
    kelo_check(matter);
    kelo_check(type < MatterCertificationTypeMax);
    Storage* storage = kelo_record_open(RECORD_STORAGE);
    const char* name = matter_certification_name_table[type];
    /* The directory has to exist before the file can be written; if it cannot be made, the write
       is not tried. Only the letters of the name are stored, 3 bytes for "dev", without a
       terminator. */
    bool ok = storage_simply_mkdir(storage, MATTER_CD_SELECTION_DIR) &&
              storage_simply_write_entire_file(storage, MATTER_CD_SELECTION_PATH, name, strlen(name));
    kelo_record_close(RECORD_STORAGE);
    if(!ok) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Failed to set config");
        return MatterStatusFsError;
    }
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Config set successfully");
    return MatterStatusOk;
}
