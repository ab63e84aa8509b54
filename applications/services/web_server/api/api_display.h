/*
 * The "display" module of the HTTP API: drawing on the displays through the canvas application, and
 * the display brightness.
 *
 *   POST   draw        a JSON body of elements for the canvas ("application_name", "priority" 1..100,
 *                      "elements"); the canvas is started through the desktop when it does not run
 *   DELETE draw        query "application_name" (optional): clears the canvas for that owner, or for
 *                      whoever owns it
 *   GET    brightness  {"value":"auto"} or {"value":"<percent>"}
 *   POST   brightness  query "value": "auto" or a percentage 0..100
 *
 * Everything runs in the "WebSrv" thread; a draw blocks it until the canvas has answered, and at most
 * API_DISPLAY_CANVAS_WAIT_MS for the canvas to appear.
 */
#pragma once

#include <mg_net.h>
#include <stdbool.h>
#include <stdint.h>

#include "canvas_element.h"

#ifdef __cplusplus
extern "C" {
#endif

/* How long a draw waits for the canvas application's record after asking for it. */
#define API_DISPLAY_CANVAS_WAIT_MS 5000U
#define API_DISPLAY_PRIORITY_DEFAULT 50U

/* A parsed draw request; every text is the record's own. */
typedef struct {
    char* application_name;
    uint32_t priority; /* 1..100 */
    CanvasElementsArray elements;
} ApiDisplayDraw;

/* Parses a draw body (not NUL-terminated). NULL when it parsed: draw is filled and the caller clears
 * it. Otherwise the text of the 400 reply, and draw holds nothing. */
const char* api_display_draw_parse(struct mg_str body, ApiDisplayDraw* draw);
/* Frees the draw's texts and elements; it may be cleared again. */
void api_display_draw_clear(ApiDisplayDraw* draw);
/* An element is drawn at all: no end, or an end later than now (RTC seconds). */
bool api_display_element_is_visible(const CanvasElement* element, int64_t now);

/* The module's route list (api_module.h). */
void* api_display_alloc(void);

#ifdef __cplusplus
}
#endif
