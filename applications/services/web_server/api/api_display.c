/* The "display" module: drawing through the canvas application, and the display brightness. */
#include "api_display.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "api_module.h"
#include "brightness_control.h"
#include "canvas_app.h"
#include "desktop.h"
#include "kelo_hal_rtc.h"
#include "kelo_kernel.h"
#include "kelo_record.h"
#include "kelo_state.h"
#include "kelo_string.h"
#include "loader.h"
#include "web_server.h"

/* The name the loader reports for the running application, compared when elements are deleted. The
   identifier below is what the desktop takes to start or withdraw it, so the two are not
   interchangeable. */
#define API_DISPLAY_CANVAS_NAME "Canvas"
#define API_DISPLAY_CANVAS_APP_ID "canvas"
#define API_DISPLAY_CANVAS_POLL_MS 10U
/* Query buffers, terminator included. */
#define API_DISPLAY_OWNER_VAR_SIZE 64
/* Four characters and the terminator: just enough for "auto", and "100" fits too. */
#define API_DISPLAY_VALUE_VAR_SIZE 5

static const char* const api_display_canvas_failed = "Failed to load canvas app";

/* Whether the query names the variable at all, whatever its value. */
static bool api_display_query_names(const struct mg_http_message* hm, const char* name) {
    /* Walks the raw query pair by pair. A name without "=" counts as well, so
       "application_name&x=1" names the variable. After the last pair the cursor becomes NULL,
       which ends the loop, as does a query without a buffer. */
    const char* at = hm->query.buf;
    const char* end = hm->query.buf + hm->query.len;
    while(at && at < end) {
        const char* amp = memchr(at, '&', (size_t)(end - at));
        const char* stop = amp ? amp : end;
        const char* eq = memchr(at, '=', (size_t)(stop - at));
        if(mg_strcaseeq(mg_str_n(at, (size_t)((eq ? eq : stop) - at)), mg_str(name))) return true;
        at = amp ? amp + 1 : NULL;
    }
    return false;
}

/* The canvas application's record once it exists, waiting at most API_DISPLAY_CANVAS_WAIT_MS: a start
 * that fails, or a desktop that gives up, must not hold the server for good. */
static CanvasApp* api_display_canvas_open(void) {
    /* The elapsed time is an unsigned difference, so it stays right when the tick counter wraps:
       from 0xFFFFFFF0 to 0x10 is 32 ticks. A canvas that already runs is returned without any
       delay. The caller closes the record when the result is not NULL. */
    const uint32_t start = kelo_get_tick();
    while(!kelo_record_exists(RECORD_CANVAS)) {
        if(kelo_get_tick() - start >= kelo_ms_to_ticks(API_DISPLAY_CANVAS_WAIT_MS)) return NULL;
        kelo_delay_ms(API_DISPLAY_CANVAS_POLL_MS);
    }
    return kelo_record_open(RECORD_CANVAS);
}

static bool api_display_any_visible(const CanvasElementsArray* elements) {
    /* Read once, so that all elements are judged against the same moment. */
    const int64_t now = (int64_t)kelo_hal_rtc_get_timestamp();
    for(size_t i = 0; i < canvas_elements_array_size(elements); i++) {
        if(api_display_element_is_visible(canvas_elements_array_get(elements, i), now)) return true;
    }
    return false;
}

/* The draw flow after parsing: the running application's priority, the canvas's start, the elements. */
static void api_display_draw_show(struct mg_connection* c, const ApiDisplayDraw* draw) {
    Loader* loader = kelo_record_open(RECORD_LOADER);
    const size_t running_priority = loader_get_priority(loader);
    kelo_record_close(RECORD_LOADER);
    /* Equal priority is enough: against a running priority of 50, a draw with 50 goes on and one
       with 49 gets the 409. */
    if(draw->priority < running_priority) {
        api_module_reply_error(c, 409, "Not drawn due to low priority");
        return;
    }

    /* The check for something visible applies only when the canvas would have to be started. A
       running canvas is handed the elements even if they have all expired. */
    if(!kelo_record_exists(RECORD_CANVAS)) {
        /* Starting the canvas for nothing would only replace the running application. */
        if(!api_display_any_visible(&draw->elements)) {
            api_module_reply_error(c, 400, "Nothing to display");
            return;
        }
        Desktop* desktop = kelo_record_open(RECORD_DESKTOP);
        /* True says only that the request was accepted; the record appears later, which is what
           api_display_canvas_open waits for. The desktop record is closed before that wait, so it
           is not held for up to five seconds. */
        const bool queued = desktop_replace_current_app(desktop, API_DISPLAY_CANVAS_APP_ID, "");
        kelo_record_close(RECORD_DESKTOP);
        if(!queued) {
            api_module_reply_error(c, 503, api_display_canvas_failed);
            return;
        }
    }

    CanvasApp* canvas = api_display_canvas_open();
    if(!canvas) {
        /* Refused now: the canvas must not come up later, empty, when the desktop gets to it. */
        Desktop* desktop = kelo_record_open(RECORD_DESKTOP);
        desktop_withdraw_request(desktop, API_DISPLAY_CANVAS_APP_ID);
        kelo_record_close(RECORD_DESKTOP);
        api_module_reply_error(c, 503, api_display_canvas_failed);
        return;
    }
    /* The elements are passed as const and stay the draw's. The request handler clears them
       afterwards, whatever the canvas answered. */
    const bool shown = canvas_show_elements(canvas, draw->application_name, draw->priority, &draw->elements);
    kelo_record_close(RECORD_CANVAS);
    if(shown) {
        api_module_reply_ok(c);
    } else {
        api_module_reply_error(c, 400, "Bad Request");
    }
}

/* Only while the canvas runs; a name that cannot be read is nobody's, so it clears nothing. */
static void api_display_draw_delete(struct mg_http_message* hm) {
    char owner[API_DISPLAY_OWNER_VAR_SIZE];
    const char* name = NULL;
    /* A failed read can mean an absent variable or one that does not fit or decode. Absent leaves
       name NULL, which clears for whoever owns the canvas, so the second test must keep an
       unreadable name from being taken for that. */
    if(api_module_query_var(hm, "application_name", owner, sizeof(owner))) {
        name = owner;
    } else if(api_display_query_names(hm, "application_name")) {
        return;
    }

    KeloString* running = kelo_string_alloc();
    Loader* loader = kelo_record_open(RECORD_LOADER);
    /* With no application running the result is false, and the comparison below is skipped. */
    const bool any = loader_get_application_name(loader, running);
    kelo_record_close(RECORD_LOADER);
    const bool canvas_runs = any && kelo_string_equal_str(running, API_DISPLAY_CANVAS_NAME);
    kelo_string_free(running);
    /* An application on its way in or out has no record to wait for. */
    if(!canvas_runs || !kelo_record_exists(RECORD_CANVAS)) return;

    CanvasApp* canvas = kelo_record_open(RECORD_CANVAS);
    canvas_delete_elements(canvas, name);
    kelo_record_close(RECORD_CANVAS);
}

static bool api_display_draw_request(KeloString* rest, HttpMethod method, struct mg_connection* c,
                                     struct mg_http_message* hm, void* context) {
    (void)context;
    if(!kelo_string_empty(rest)) return false;
    /* Deleting answers 200 even when nothing was cleared, for example because the canvas is not
       running. A method other than DELETE is treated as a draw, so adding one to the row's mask
       needs a branch here. */
    if(method == HttpMethodDelete) {
        api_display_draw_delete(hm);
        api_module_reply_ok(c);
        return true;
    }
    ApiDisplayDraw draw;
    /* On an error the parser has already released the draw, so only the success path below clears
       it. */
    const char* error = api_display_draw_parse(hm->body, &draw);
    if(error) {
        api_module_reply_error(c, 400, error);
        return true;
    }
    api_display_draw_show(c, &draw);
    api_display_draw_clear(&draw);
    return true;
}

static bool api_display_brightness_request(KeloString* rest, HttpMethod method, struct mg_connection* c,
                                           struct mg_http_message* hm, void* context) {
    (void)context;
    if(!kelo_string_empty(rest)) return false;
    if(method == HttpMethodGet) {
        BrightnessControl* control = kelo_record_open(RECORD_BRIGHTNESS_CONTROL);
        BrightnessControlState state;
        /* The state is copied into a local, so it can still be read after the record is closed. */
        kelo_state_get(brightness_control_get_state(control), &state);
        kelo_record_close(RECORD_BRIGHTNESS_CONTROL);
        if(state.mode == BrightnessControlBrightnessModeAuto) {
            mg_http_reply(c, 200, WEB_SERVER_HEADERS, "{%s}\n", "\"value\":\"auto\"");
        } else {
            mg_http_reply(c, 200, WEB_SERVER_HEADERS, "{\"value\":\"%u\"}\n", (unsigned)state.brightness_setting);
        }
        return true;
    }

    char text[API_DISPLAY_VALUE_VAR_SIZE];
    unsigned value = 0;
    const bool have = api_module_query_var(hm, "value", text, sizeof(text));
    const bool automatic = have && strcmp(text, "auto") == 0;
    /* The order matters: text is read only if the variable was found, and value is compared only
       if a number was scanned. A value of "101" is refused, and so is "-1", which the unsigned
       conversion turns into a huge number. "auto" must be in lower case. */
    if(!have || (!automatic && (sscanf(text, "%u", &value) != 1 || value > 100))) {
        api_module_reply_error(c, 400, "Bad Request");
        return true;
    }
    BrightnessControl* control = kelo_record_open(RECORD_BRIGHTNESS_CONTROL);
    if(automatic) {
        brightness_control_set_auto_brightness(control);
    } else {
        brightness_control_set_manual_brightness(control, (int)value);
    }
    kelo_record_close(RECORD_BRIGHTNESS_CONTROL);
    api_module_reply_ok(c);
    return true;
}

/* One handler serves both methods of a row and branches on the method itself. */
static const HttpHandler api_display_rows[] = {
    {.uri = "draw",
     .method = HttpMethodPost | HttpMethodDelete,
     .type = HttpHandlerCustom,
     .on_request = api_display_draw_request},
    {.uri = "brightness",
     .method = HttpMethodGet | HttpMethodPost,
     .type = HttpHandlerCustom,
     .on_request = api_display_brightness_request},
};

/* The count comes from the table, so a new row is passed on without a change here. */
void* api_display_alloc(void) {
    return api_module_alloc(api_display_rows, sizeof(api_display_rows) / sizeof(api_display_rows[0]));
}
