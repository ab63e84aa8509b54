/*
 * The build's version record: filled in by the build from git (commit, branch, date, dirty flag,
 * repository address) and kept in read-only memory. Every getter takes a record, and a NULL record
 * means the running build's own.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VERSION_MAGIC 0xBE40U

typedef struct {
    uint16_t magic; /* VERSION_MAGIC */
    uint8_t major;
    uint8_t minor;
    const char* git_hash; /* 8 hexadecimal digits */
    const char* git_branch;
    const char* build_date; /* YYYY-MM-DD */
    const char* version;    /* "r" and the build number */
    uint8_t target;         /* hardware target of the build */
    bool build_is_dirty;    /* the tree had uncommitted changes */
    const char* firmware_origin;
    const char* git_origin; /* repository address */
} Version;

/* The running firmware's record. */
const Version* version_get(void);

const char* version_get_githash(const Version* v);
const char* version_get_gitbranch(const Version* v);
/* Always "0". */
const char* version_get_gitbranchnum(const Version* v);
const char* version_get_builddate(const Version* v);
const char* version_get_version(const Version* v);
uint8_t version_get_target(const Version* v);
bool version_get_dirty_flag(const Version* v);
const char* version_get_firmware_origin(const Version* v);
const char* version_get_git_origin(const Version* v);

#ifdef __cplusplus
}
#endif
