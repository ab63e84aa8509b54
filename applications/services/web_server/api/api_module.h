/*
 * An API module whose context is its own route list: the module's row in handlers_api_root makes the
 * list with its ctx_alloc and forwards the rest of the path to it at head and at message time.
 */
#pragma once

#include <mg_net.h>
#include <stdbool.h>
#include <stddef.h>

#include "http_handler.h"

#ifdef __cplusplus
extern "C" {
#endif

/* An HttpHandlersList with the rows added, in order. */
HttpHandlersList* api_module_list_alloc(const HttpHandler* rows, size_t count);
void api_module_list_free(void* list);
bool api_module_list_hdr_callback(KeloString* rest, HttpMethod method, struct mg_connection* c,
                                  struct mg_http_message* hm, void* list);
bool api_module_list_callback(KeloString* rest, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm,
                              void* list);

#ifdef __cplusplus
}
#endif
