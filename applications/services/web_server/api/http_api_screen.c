/* The "screen" endpoint: one raw frame of either display, in Base64. */
#include "http_api_screen.h"

#include <mbedtls/base64.h>
#include <stdlib.h>

#include "gui.h"
#include "kelo_check.h"
#include "kelo_record.h"
#include "screen_streamer.h"
#include "web_server.h"

/* "0" or "1" and the terminator: a longer value does not fit and reads as absent. */
#define HTTP_API_SCREEN_DISPLAY_VAR_SIZE 2
/* Base64 turns each group of three bytes, the last one padded, into four characters, and one more
   byte holds the terminator. A 6400-byte frame makes 2134 groups, so 8536 characters and 8537
   bytes. */
#define HTTP_API_SCREEN_BASE64_SIZE (((SCREEN_STREAMER_FRAME_SIZE_MAX + 2u) / 3u) * 4u + 1u)

bool http_api_screen_request(KeloString* rest, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm,
                             void* context) {
    (void)context;
    /* Declining a longer path leaves it to later routes, since http_handle_request goes on after
       false. */
    if(!kelo_string_empty(rest)) return false;
    if(method != HttpMethodGet) {
        http_reply_405_method_not_allowed(c, HttpMethodGet);
        return true;
    }
    char value[HTTP_API_SCREEN_DISPLAY_VAR_SIZE];
    int length = mg_http_get_var(&hm->query, "display", value, sizeof(value));
    /* Only a one-character value passes, so an empty, absent or overlong one ("10") gets the same
       400 as "2". */
    if(length != 1 || (value[0] != '0' && value[0] != '1')) {
        mg_http_reply(c, 400, WEB_SERVER_HEADERS, WEB_SERVER_BODY_ERROR, "Wrong display");
        return true;
    }
    GuiDisplayId display = value[0] == '0' ? GuiDisplayIdFront : GuiDisplayIdBack;

    uint8_t* frame = malloc(SCREEN_STREAMER_FRAME_SIZE_MAX);
    unsigned char* text = malloc(HTTP_API_SCREEN_BASE64_SIZE);
    kelo_check(frame && text);
    Gui* gui = kelo_record_open(RECORD_GUI);
    size_t size = screen_streamer_read_display(gui, display, frame, SCREEN_STREAMER_FRAME_SIZE_MAX);
    kelo_record_close(RECORD_GUI);
    size_t text_length = 0;
    /* The size is that of the frame just read: 3456 bytes give 4608 characters. The encoder also
       writes the terminator that "%s" below needs. */
    kelo_check(mbedtls_base64_encode(text, HTTP_API_SCREEN_BASE64_SIZE, &text_length, frame, size) == 0);
    mg_http_reply(c, 200, HTTP_API_SCREEN_HEADERS, "%s\r\n", (const char*)text);
    free(text);
    free(frame);
    return true;
}
