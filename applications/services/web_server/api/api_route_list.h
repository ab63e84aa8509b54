/*
 * The context of an API module whose routes are a table of its own: the table's rows in a list, built
 * once, and the module row's callbacks, which forward the rest of the path to that list.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>

#include "http_handler.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A module context: its route list comes first, as the API root expects. */
typedef struct {
    HttpHandlersList handlers;
} ApiRouteList;

ApiRouteList* api_route_list_alloc(const HttpHandler* table, size_t count);
void api_route_list_free(void* context);
/* on_request of a module row: the rest of the path goes to the module's list. */
bool api_route_list_callback(KeloString* rest, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm,
                             void* context);

#ifdef __cplusplus
}
#endif
