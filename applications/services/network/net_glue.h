/*
 * What the networking library and mbed TLS need from the system: the file table over the storage
 * service, the millisecond clock, the random source (also PSA's), mbed TLS's mutexes (kernel mutexes),
 * the log output and its level.
 *
 * The library's own port calls (mg_millis, mg_random, mg_log_prefix, mg_log) are declared in
 * mg_net.h; this module defines them.
 */
#pragma once

#include "mg_net.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The file table over the storage service: open for writing appends to an existing file (never
 * truncates), directories cannot be opened as files, paths are storage paths ("/ext/...", "/bkp/...",
 * or the calling thread's "/data" and "/assets"). */
extern const struct mg_fs mg_fs_vantrel;

const struct mg_fs* http_fs_get(void);

/* Sets the library's log level to Info and gives mbed TLS its mutexes (net_glue_tls_threading_init); the
 * network start-up hook calls it once the stack runs. */
void mg_init_early(void);

/* Gives mbed TLS the kernel's mutexes for its shared state. Thread context, before any TLS or PSA call of
 * the boot; its global mutexes are made anew at each call (one per boot: those of an earlier one are
 * left as they are). */
void net_glue_tls_threading_init(void);

#ifdef __cplusplus
}
#endif
