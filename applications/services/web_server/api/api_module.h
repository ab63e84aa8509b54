/*
 * An API module with a route table of its own: its context is an ApiModuleCtx, whose list holds the
 * module's rows in table order, and its root row only forwards the rest of the path to that list.
 * Everything runs in the "WebSrv" thread.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>

#include "http_handler.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    HttpHandlersList handlers; /* first, as every module context */
} ApiModuleCtx;

/* A context with the rows added (their own contexts made now). */
void* api_module_alloc(const HttpHandler* rows, size_t count);
void api_module_free(void* context);
/* The on_request and on_headers of a module's root row. */
bool api_module_request(KeloString* rest, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm,
                        void* context);
bool api_module_headers(KeloString* rest, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm,
                        void* context);

/* The URL-decoded query variable into buffer (size bytes, terminator included); false when it is
 * absent, longer than the buffer holds, malformed or holds a NUL. An empty value is true. */
bool api_module_query_var(struct mg_http_message* hm, const char* name, char* buffer, size_t size);
void api_module_reply_ok(struct mg_connection* c);
/* The standard error body; text goes out escaped. */
void api_module_reply_error(struct mg_connection* c, int status, const char* text);
/* A document built at run time, sent exactly as it stands. */
void api_module_reply_text(struct mg_connection* c, int status, const char* text);
/* A JSON document, indented; the document is freed. */
struct cJSON;
void api_module_reply_document(struct mg_connection* c, int status, struct cJSON* document);

#ifdef __cplusplus
}
#endif
