/*
 * Builds a route list on the heap from a constant table and hands requests to it, at head and at
 * message time. The pointer from the alloc function is the context that both callbacks and the
 * free function expect back.
 */
#include "api_module.h"

#include <stdlib.h>

#include "kelo_check.h"

HttpHandlersList* api_module_list_alloc(const HttpHandler* rows, size_t count) {
    HttpHandlersList* list = calloc(1, sizeof(HttpHandlersList));
    kelo_check(list);
    for(size_t i = 0; i < count; i++) http_handler_add(list, &rows[i]);
    return list;
}

void api_module_list_free(void* list) {
    kelo_check(list);
    /* The list's contents go first, while the struct that leads to them still exists. */
    http_handlers_free(list);
    free(list);
}

bool api_module_list_hdr_callback(KeloString* rest, HttpMethod method, struct mg_connection* c,
                                  struct mg_http_message* hm, void* list) {
    kelo_check(list);
    return http_handle_headers(rest, method, list, c, hm);
}

bool api_module_list_callback(KeloString* rest, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm,
                              void* list) {
    kelo_check(list);
    return http_handle_request(rest, method, list, c, hm);
}
