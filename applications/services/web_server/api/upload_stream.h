/*
 * Streamed uploads: a request body written to a file as it arrives on the raw data path of the web
 * server, so the body never has to fit into memory (storage write, assets upload).
 *
 * The body goes to "<target>.part" beside the target; only when its last byte is written and the
 * file is closed does it replace the target, through the journal UPLOAD_STREAM_JOURNAL so that a power
 * cut during the replace leaves the old target or the new one whole once upload_stream_recover has
 * run. A failed write, a failed close and a connection that closes early remove the ".part" file, so
 * the previous target stays whole.
 *
 * A request without Content-Length is refused (400) before anything is touched; Content-Length 0
 * makes an empty file. Bytes beyond Content-Length are dropped. Everything runs in the "WebSrv" thread.
 */
#pragma once

#include <mg_net.h>
#include <stdbool.h>
#include <stdint.h>

#include "storage.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UPLOAD_STREAM_PART_SUFFIX ".part"
#define UPLOAD_STREAM_JOURNAL "/data/upload_replace.journal"
/* The longest target, terminator included. */
#define UPLOAD_STREAM_TARGET_SIZE 128

/* How one kind of upload logs. */
typedef struct {
    const char* tag;     /* "HttpStorage" */
    const char* head;    /* "Write": the head line "Write len = %u path = %s" */
    const char* closing; /* "Closing file after write data" */
} UploadStreamKind;

/* One per connection, in its ConnectionContext. */
typedef struct {
    uint64_t len_remain; /* body bytes still expected */
    File* file;          /* the open ".part" file, or NULL */
    Storage* storage;    /* record "storage", open while the context lives */
    const UploadStreamKind* kind;
    char target[UPLOAD_STREAM_TARGET_SIZE];
    char part[UPLOAD_STREAM_TARGET_SIZE + sizeof(UPLOAD_STREAM_PART_SUFFIX) - 1];
} UploadStreamCtx;

/* Finishes a replace that a power cut interrupted (the web server's first request, a read of the
 * storage module, the next upload: a card may also lose power alone and be mounted again); in the
 * "WebSrv" thread, whose data folder holds the journal. */
void upload_stream_recover(Storage* storage);

/* At head time, for a target the caller has checked: takes the connection over and streams the body.
 * may_open false: the target failed a later test, so no file is opened and the answer is 500 "Failed
 * to open file for writing" (as when the file cannot be opened). A target that is an existing folder
 * is never opened either. Longer targets than UPLOAD_STREAM_TARGET_SIZE allows are a broken contract. */
void upload_stream_start(struct mg_connection* c, struct mg_http_message* hm, const UploadStreamKind* kind,
                         const char* target, bool may_open);

/* Answers 400 "Bad Request" at head time and drains (a target that fails the caller's rule). */
void upload_stream_refuse(struct mg_connection* c, struct mg_http_message* hm);

#ifdef __cplusplus
}
#endif
