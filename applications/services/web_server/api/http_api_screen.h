/*
 * The API's "screen" endpoint: GET /api/screen?display=0 (front) or 1 (back) answers with the display's
 * raw frame as the screen streamer copies it (front 3456 bytes B, G, R per pixel; back 6400 bytes L4,
 * left pixel in the low nibble), in standard Base64 followed by "\r\n". The Content-Type line says
 * "image/bmp" as clients expect, though the body is Base64 text and no bitmap file.
 * Another "display" value, or none, gets 400 "Wrong display"; another method 405 with Allow GET.
 * Runs in the "WebSrv" thread; reads the display under the GUI lock.
 */
#pragma once

#include <mg_net.h>
#include <stdbool.h>

#include "http_handler.h"
#include "kelo_string.h"
#include "web_server.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HTTP_API_SCREEN_HEADERS WEB_SERVER_HEADERS_CORS "Content-Type: image/bmp\r\n"

/* The route's callback; takes only an empty rest. */
bool http_api_screen_request(KeloString* rest, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm,
                             void* context);

#ifdef __cplusplus
}
#endif
