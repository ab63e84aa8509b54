/* Module contexts with their own route list, and the reply forms the modules share. */
#include "api_module.h"

#include <cjson/cJSON.h>
#include <stdlib.h>
#include <string.h>

#include "kelo_check.h"
#include "web_server.h"

void* api_module_alloc(const HttpHandler* rows, size_t count) {
    ApiModuleCtx* ctx = calloc(1, sizeof(ApiModuleCtx));
    kelo_check(ctx);
    for(size_t i = 0; i < count; i++) {
        http_handler_add(&ctx->handlers, &rows[i]);
    }
    return ctx;
}

void api_module_free(void* context) {
    ApiModuleCtx* ctx = context;
    kelo_check(ctx);
    http_handlers_free(&ctx->handlers);
    free(ctx);
}

bool api_module_request(KeloString* rest, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm,
                        void* context) {
    ApiModuleCtx* ctx = context;
    kelo_check(ctx);
    return http_handle_request(rest, method, &ctx->handlers, c, hm);
}

bool api_module_headers(KeloString* rest, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm,
                        void* context) {
    ApiModuleCtx* ctx = context;
    kelo_check(ctx);
    return http_handle_headers(rest, method, &ctx->handlers, c, hm);
}

bool api_module_query_var(struct mg_http_message* hm, const char* name, char* buffer, size_t size) {
    kelo_check(hm && name && buffer && size > 0);
    if(hm->query.len == 0) return false;
    int n = mg_http_get_var(&hm->query, name, buffer, size);
    /* A decoded NUL would cut the text short of what the client sent. */
    return n >= 0 && strlen(buffer) == (size_t)n;
}

void api_module_reply_ok(struct mg_connection* c) {
    mg_http_reply(c, 200, WEB_SERVER_HEADERS, WEB_SERVER_BODY_OK);
}

void api_module_reply_error(struct mg_connection* c, int status, const char* text) {
    mg_http_reply(c, status, WEB_SERVER_HEADERS, "{\"error\":%m}\n", text);
}

void api_module_reply_text(struct mg_connection* c, int status, const char* text) {
    mg_http_reply(c, status, WEB_SERVER_HEADERS, "%s", text);
}

void api_module_reply_document(struct mg_connection* c, int status, struct cJSON* document) {
    char* text = cJSON_Print(document);
    kelo_check(text);
    api_module_reply_text(c, status, text);
    cJSON_free(text);
    cJSON_Delete(document);
}
