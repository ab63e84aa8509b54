/*
 * The graphics library's file-system driver over the storage service: drive letter "C", the library's
 * default drive, so that plain storage paths ("/ext/...") and the same paths behind "C:" reach the
 * card. Files are only ever opened, never created: a missing file fails for every mode. A read or
 * write reports the count done; a storage call's failure is the library's hardware error.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Opens "storage" and registers the driver; once, after lv_init. */
void lv_storage_driver_init(void);

#ifdef __cplusplus
}
#endif
