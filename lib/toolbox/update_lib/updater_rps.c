/*
 * Reads two separate 4-byte fields from a firmware image, merges them into one version and prints
 * that as text, so that an image can be compared with what the co-processor reports.
 */
#include "updater_rps.h"

#include "kelo_check.h"

#define UPDATER_RPS_VERSION_OFFSET 12U
#define UPDATER_RPS_EXT_VERSION_OFFSET 44U

/* The fields are read straight into the structs, so their size and member order must equal the
   bytes in the image. */
_Static_assert(sizeof(UpdaterRpsFwVersion) == 4, "the image's version field is 4 bytes");
_Static_assert(sizeof(UpdaterRpsExtFwVersion) == 4, "the image's extended version field is 4 bytes");

bool updater_rps_read_version(File* file, UpdaterRpsFwVersion* version, UpdaterRpsExtFwVersion* ext_version) {
    kelo_check(file);
    kelo_check(version);
    kelo_check(ext_version);
    /* Bytes 12 to 15, then 44 to 47. The chain stops at the first failure, when version may
       already be overwritten. */
    return storage_file_seek(file, UPDATER_RPS_VERSION_OFFSET, true) &&
           storage_file_read(file, version, sizeof(*version)) == sizeof(*version) &&
           storage_file_seek(file, UPDATER_RPS_EXT_VERSION_OFFSET, true) &&
           storage_file_read(file, ext_version, sizeof(*ext_version)) == sizeof(*ext_version);
}

SlRpsNwpVersion sl_rps_nwp_version_make(const UpdaterRpsFwVersion* version, const UpdaterRpsExtFwVersion* ext_version) {
    kelo_check(version);
    kelo_check(ext_version);
    return (SlRpsNwpVersion){
        .major = version->major,
        .minor = version->minor,
        .patch = ext_version->patch,
        .build = version->build,
        .security = version->security,
        .rom_id = ext_version->rom_id,
        .chip_id = ext_version->chip_id,
        .customer_id = ext_version->customer_id,
    };
}

void sl_rps_format_nwp_version(KeloString* out, const SlRpsNwpVersion* version) {
    kelo_check(out);
    kelo_check(version);
    /* Chip 0x19, ROM 0x17, version 2.10, security 0, patch 1, customer 0 and build 5 give
       "1917.2.10.0.1.0.5". */
    kelo_string_printf(out, "%x%x.%u.%u.%u.%u.%u.%u", version->chip_id, version->rom_id, version->major, version->minor,
                       version->security, version->patch, version->customer_id, version->build);
}
