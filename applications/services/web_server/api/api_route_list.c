/* A module's own route list and the forwarding callback of its row. */
#include "api_route_list.h"

#include <stdlib.h>

#include "kelo_check.h"

ApiRouteList* api_route_list_alloc(const HttpHandler* table, size_t count) {
    ApiRouteList* list = calloc(1, sizeof(ApiRouteList));
    /* A null table is accepted only with a count of 0, which gives an empty list. */
    kelo_check(list && (table || count == 0));
    for(size_t i = 0; i < count; i++) http_handler_add(&list->handlers, &table[i]);
    return list;
}

void api_route_list_free(void* context) {
    ApiRouteList* list = context;
    kelo_check(list);
    /* The handlers are embedded in list, so their rows are released before the struct itself. */
    http_handlers_free(&list->handlers);
    free(list);
}

bool api_route_list_callback(KeloString* rest, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm,
                             void* context) {
    /* Nothing checks the type: context must come from api_route_list_alloc. */
    ApiRouteList* list = context;
    kelo_check(list);
    return http_handle_request(rest, method, &list->handlers, c, hm);
}
