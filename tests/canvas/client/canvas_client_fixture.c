/*
 * Turns one command line into a drawing or clearing request to the canvas application and prints
 * the answer for a scenario to match. A show builds its element array while the arguments are
 * parsed, so a bad argument ends in the usage text before the desktop is asked for anything. The
 * canvas, the desktop and the loader are reached through records, held just for the request. After
 * either request the loader's priority is printed while the canvas record is still open.
 */
#include "canvas_client_fixture.h"

#include <stdio.h>
#include <string.h>

#include "canvas_app.h"
#include "cli.h"
#include "desktop.h"
#include "kelo_record.h"
#include "loader.h"

/* Every element goes 10 s after it was last drawn. */
#define CANVAS_CLIENT_TIMEOUT_S 10U

static const Color canvas_client_white = {.b = 0xFF, .g = 0xFF, .r = 0xFF, .a = 0xFF};

/* Fills in what both kinds of element share. The caller adds the fields of its own type through
   the returned pointer, and does so before it pushes another element. */
static CanvasElement* canvas_client_push(CanvasElementsArray* array, const char* id, CanvasElementType type,
                                         GuiDisplayId display, Align align, int16_t x, int16_t y) {
    CanvasElement* element = canvas_elements_array_push_new(array);
    element->id = strdup(id);
    element->type = type;
    element->display = display;
    element->align = align;
    element->x = x;
    element->y = y;
    element->timeout = CANVAS_CLIENT_TIMEOUT_S;
    return element;
}

static void canvas_client_text(CanvasElementsArray* array, const char* id, GuiDisplayId display, int16_t x, int16_t y,
                               const char* text) {
    CanvasElement* element = canvas_client_push(array, id, CanvasElementTypeText, display, AlignCenter, x, y);
    element->text.text_str = strdup(text);
    element->text.font_path = strdup(CANVAS_FONT_BOLD_10);
    element->text.color = canvas_client_white;
}

/* An unknown scene name returns false with nothing pushed, and the caller then prints the usage.
   In the front scene both elements have y = 8 as their vertical middle, so image and text stand on
   one line. */
static bool canvas_client_scene(CanvasElementsArray* array, const char* scene) {
    if(strcmp(scene, "front") == 0) {
        CanvasElement* image =
            canvas_client_push(array, "icon", CanvasElementTypeImage, GuiDisplayIdFront, AlignLeftMid, 2, 8);
        image->image.file_path = strdup("/ext/shared/images/checkmark_front_8x8.image");
        canvas_client_text(array, "hello", GuiDisplayIdFront, 40, 8, "HELLO");
        return true;
    }
    if(strcmp(scene, "back") == 0) {
        canvas_client_text(array, "note", GuiDisplayIdBack, 74, 40, "BACK");
        return true;
    }
    return false;
}

/* As the drawing endpoints do: the desktop starts the canvas, whose record then appears. */
static CanvasApp* canvas_client_open(void) {
    if(!kelo_record_exists(RECORD_CANVAS)) {
        Desktop* desktop = kelo_record_open(RECORD_DESKTOP);
        bool queued = desktop_replace_current_app(desktop, "canvas", "");
        kelo_record_close(RECORD_DESKTOP);
        /* Opening the canvas record after a refused start could wait for a record that never
           comes, so the caller gets NULL. On success the caller has to close RECORD_CANVAS. */
        if(!queued) return NULL;
    }
    return kelo_record_open(RECORD_CANVAS);
}

static void canvas_client_print_priority(void) {
    Loader* loader = kelo_record_open(RECORD_LOADER);
    printf("priority: %zu\r\n", loader_get_priority(loader));
    kelo_record_close(RECORD_LOADER);
}

void canvas_client_command(PipeSide* pipe, KeloString* args, void* context) {
    (void)pipe;
    (void)context;
    KeloString* action = kelo_string_alloc();
    KeloString* owner = kelo_string_alloc();
    KeloString* scene = kelo_string_alloc();
    int priority = 0;
    if(!args_read_string_and_trim(args, action)) {
        printf("usage: canvas_client show OWNER PRIORITY front|back | clear [OWNER]\r\n");
    } else if(strcmp(kelo_string_get_cstr(action), "show") == 0) {
        CanvasElementsArray array;
        canvas_elements_array_init(&array);
        /* The order of the tests is the order of the words, as each read takes one off args. A
           negative priority stops here, before the cast to uint32_t below could turn -1 into
           4294967295. */
        if(!args_read_string_and_trim(args, owner) || !args_read_int_and_trim(args, &priority) || priority < 0 ||
           !args_read_string_and_trim(args, scene) || !canvas_client_scene(&array, kelo_string_get_cstr(scene))) {
            printf("usage: canvas_client show OWNER PRIORITY front|back\r\n");
        } else {
            CanvasApp* canvas = canvas_client_open();
            if(canvas) {
                bool shown = canvas_show_elements(canvas, kelo_string_get_cstr(owner), (uint32_t)priority, &array);
                printf("shown: %d\r\n", shown);
                canvas_client_print_priority();
                kelo_record_close(RECORD_CANVAS);
            } else {
                printf("the canvas did not start\r\n");
            }
        }
        /* Reached from the usage branch too, since the array was set up before the arguments were
           read. */
        canvas_elements_array_clear(&array);
    } else if(strcmp(kelo_string_get_cstr(action), "clear") == 0) {
        bool has_owner = args_read_string_and_trim(args, owner);
        /* A clear does not start the canvas: without its record it just says so. "clear beta"
           passes that owner on, a bare "clear" passes NULL. */
        if(kelo_record_exists(RECORD_CANVAS)) {
            CanvasApp* canvas = kelo_record_open(RECORD_CANVAS);
            bool cleared = canvas_delete_elements(canvas, has_owner ? kelo_string_get_cstr(owner) : NULL);
            printf("cleared: %d\r\n", cleared);
            canvas_client_print_priority();
            kelo_record_close(RECORD_CANVAS);
        } else {
            printf("the canvas is not running\r\n");
        }
    } else {
        printf("usage: canvas_client show OWNER PRIORITY front|back | clear [OWNER]\r\n");
    }
    kelo_string_free(scene);
    kelo_string_free(owner);
    kelo_string_free(action);
}
