/*
 * Holds one constant record, filled at compile time from the stamp macros and fixed values, and
 * reads it out field by field. The field getters pass their argument through one helper that
 * replaces NULL with this record.
 */
#include "version.h"

#include <stddef.h>

#include "version_stamp.h"

#define VERSION_TARGET 1U

static const Version version = {
    .magic = VERSION_MAGIC,
    .major = 1,
    .minor = 1,
    .git_hash = VERSION_STAMP_GIT_HASH,
    .git_branch = VERSION_STAMP_GIT_BRANCH,
    .build_date = VERSION_STAMP_BUILD_DATE,
    .version = VERSION_STAMP_VERSION,
    .target = VERSION_TARGET,
    .build_is_dirty = VERSION_STAMP_DIRTY,
    .firmware_origin = "Official",
    .git_origin = VERSION_STAMP_GIT_ORIGIN,
};

/* The single place where NULL is resolved; a new getter that reads a field should go through it
   too. */
static const Version* own(const Version* v) {
    return v != NULL ? v : &version;
}

const Version* version_get(void) {
    /* Static storage: the pointer stays valid for the whole run and is not to be freed. */
    return &version;
}

const char* version_get_githash(const Version* v) {
    return own(v)->git_hash;
}

const char* version_get_gitbranch(const Version* v) {
    return own(v)->git_branch;
}

const char* version_get_gitbranchnum(const Version* v) {
    (void)v;
    return "0";
}

const char* version_get_builddate(const Version* v) {
    return own(v)->build_date;
}

const char* version_get_version(const Version* v) {
    return own(v)->version;
}

uint8_t version_get_target(const Version* v) {
    return own(v)->target;
}

bool version_get_dirty_flag(const Version* v) {
    return own(v)->build_is_dirty;
}

const char* version_get_firmware_origin(const Version* v) {
    return own(v)->firmware_origin;
}

const char* version_get_git_origin(const Version* v) {
    return own(v)->git_origin;
}
