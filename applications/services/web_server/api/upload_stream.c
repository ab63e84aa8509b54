/* Streamed uploads through a ".part" file. */
#include "upload_stream.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "http_handler.h"
#include "kelo_check.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "safe_file.h"
#include "web_server.h"

/* Writes a request body to a ".part" file in pieces and swaps it in for the target at the end.
   upload_stream_start installs the connection's callbacks, opens the file and feeds in the body
   bytes that came with the head; upload_stream_on_data then handles each later read until
   len_remain reaches zero, closes the file and answers. The shared state is the UploadStreamCtx,
   where a non-NULL file means that the body is still wanted. The context outlives the answer and
   is freed in upload_stream_on_close. */
static void upload_stream_reply_error(struct mg_connection* c, int status, const char* text) {
    mg_http_reply(c, status, WEB_SERVER_HEADERS, WEB_SERVER_BODY_ERROR, text);
}

void upload_stream_refuse(struct mg_connection* c, struct mg_http_message* hm) {
    upload_stream_reply_error(c, 400, "Bad Request");
    http_request_consume(c, hm);
}

void upload_stream_recover(Storage* storage) {
    kelo_check(storage);
    safe_file_replace_recover(storage, UPLOAD_STREAM_JOURNAL);
}

/* Closes the ".part" file; it replaces the target only when everything reached the card. */
static bool upload_stream_close_file(UploadStreamCtx* ctx, bool keep) {
    kelo_log_print_format(KeloLogLevelInfo, ctx->kind->tag, "%s", ctx->kind->closing);
    bool closed = storage_file_close(ctx->file);
    storage_file_free(ctx->file);
    /* NULL marks the upload as over: later data is dropped, and upload_stream_on_close does not
       close the file twice. */
    ctx->file = NULL;
    if(keep && closed) return safe_file_replace(ctx->storage, UPLOAD_STREAM_JOURNAL, ctx->part, ctx->target);
    storage_simply_remove(ctx->storage, ctx->part);
    return false;
}

static void upload_stream_fail(struct mg_connection* c, UploadStreamCtx* ctx) {
    kelo_log_print_format(KeloLogLevelError, ctx->kind->tag, "Failed to write file chunk");
    upload_stream_close_file(ctx, false);
    upload_stream_reply_error(c, 500, "Failed to write file chunk");
    /* The connection closes once the answer is sent; the context stays until then, as on_data may
       still run. */
    c->is_draining = true;
}

static void upload_stream_on_data(struct mg_connection* c, struct mg_iobuf* recv) {
    UploadStreamCtx* ctx = web_srv_connection_context(c)->context;
    if(ctx && ctx->file) {
        /* With 100 bytes expected and 150 received, 100 are written and the other 50 fall to the
           delete at the end. */
        size_t length = recv->len < ctx->len_remain ? recv->len : (size_t)ctx->len_remain;
        if(length > 0 && storage_file_write(ctx->file, recv->buf, length) != length) {
            upload_stream_fail(c, ctx);
        } else if(length > 0) {
            ctx->len_remain -= length;
            kelo_log_print_format(KeloLogLevelTrace, ctx->kind->tag, "Wrote %zu bytes to file, remaining %zu bytes",
                                  length, (size_t)ctx->len_remain);
        }
        /* The file is tested again because upload_stream_fail clears it. This also runs without
           new data, which is how Content-Length 0 completes. */
        if(ctx->file && ctx->len_remain == 0) {
            if(upload_stream_close_file(ctx, true)) {
                mg_http_reply(c, 200, WEB_SERVER_HEADERS, WEB_SERVER_BODY_OK);
            } else {
                upload_stream_reply_error(c, 500, "Failed to write file chunk");
            }
            c->is_draining = true;
        }
    }
    mg_iobuf_del(recv, 0, recv->len);
}

static void upload_stream_on_close(struct mg_connection* c) {
    ConnectionContext* context = web_srv_connection_context(c);
    UploadStreamCtx* ctx = context->context;
    if(ctx) {
        /* A file still open here means that the connection ended before the whole body came, so
           the ".part" file is discarded. */
        if(ctx->file) upload_stream_close_file(ctx, false);
        kelo_record_close(RECORD_STORAGE);
        free(ctx);
    }
    context->raw.on_data = NULL;
    context->on_close = NULL;
    context->context = NULL;
}

/* The parent folder, one level, unless it is the partition's root. */
static void upload_stream_make_parent(UploadStreamCtx* ctx) {
    char parent[UPLOAD_STREAM_TARGET_SIZE];
    snprintf(parent, sizeof(parent), "%s", ctx->target);
    char* slash = strrchr(parent, '/');
    if(!slash || slash == parent) return;
    *slash = '\0';
    /* A second slash means a folder below the root: "/data/a/b.bin" makes "/data/a", while
       "/data/b.bin" makes nothing. */
    if(strchr(parent + 1, '/')) storage_simply_mkdir(ctx->storage, parent);
}

static bool upload_stream_open(UploadStreamCtx* ctx) {
    /* All uploads share one journal, so an unfinished replace is settled before this upload can
       begin its own. */
    upload_stream_recover(ctx->storage);
    FileInfo info;
    if(storage_common_stat(ctx->storage, ctx->target, &info) == FSE_OK && file_info_is_dir(&info)) return false;
    upload_stream_make_parent(ctx);
    ctx->file = storage_file_alloc(ctx->storage);
    if(storage_file_open(ctx->file, ctx->part, FSAM_WRITE, FSOM_CREATE_ALWAYS)) return true;
    storage_file_close(ctx->file);
    storage_file_free(ctx->file);
    ctx->file = NULL;
    return false;
}

void upload_stream_start(struct mg_connection* c, struct mg_http_message* hm, const UploadStreamKind* kind,
                         const char* target, bool may_open) {
    /* The length check keeps both snprintf calls below from truncating: 127 characters plus
       ".part" and the terminator fill the 133 bytes of part exactly. */
    kelo_check(c && hm && kind && target && strlen(target) < UPLOAD_STREAM_TARGET_SIZE);
    long long length = mg_http_content_length(hm);
    if(length < 0) {
        upload_stream_refuse(c, hm);
        return;
    }
    kelo_log_print_format(KeloLogLevelInfo, kind->tag, "%s len = %llu path = %s", kind->head,
                          (unsigned long long)length, target);

    UploadStreamCtx* ctx = calloc(1, sizeof(UploadStreamCtx));
    kelo_check(ctx);
    ctx->len_remain = (uint64_t)length;
    ctx->kind = kind;
    ctx->storage = kelo_record_open(RECORD_STORAGE);
    snprintf(ctx->target, sizeof(ctx->target), "%s", target);
    snprintf(ctx->part, sizeof(ctx->part), "%s" UPLOAD_STREAM_PART_SUFFIX, target);
    ConnectionContext* context = web_srv_connection_context(c);
    /* The callbacks are set before the open is tried, so that a failed open also has its context
       and storage record released by upload_stream_on_close. */
    context->raw.on_data = upload_stream_on_data;
    context->on_close = upload_stream_on_close;
    context->context = ctx;

    if(!may_open || !upload_stream_open(ctx)) {
        upload_stream_reply_error(c, 500, "Failed to open file for writing");
        http_request_consume(c, hm);
        return;
    }
    /* The head goes first, so that c->recv starts with the body. hm points into that buffer and
       must not be read after this. */
    mg_iobuf_del(&c->recv, 0, hm->head.len);
    web_srv_take_over(c);
    upload_stream_on_data(c, &c->recv);
}
