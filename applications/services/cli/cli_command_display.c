/* "display show <front|back> <path>" and "display brightness <0-100|auto>". */
#include <stdio.h>

#include "brightness_control.h"
#include "cli_commands.h"
#include "gui.h"
#include "image.h"
#include "kelo_kernel.h"
#include "kelo_record.h"
#include "storage.h"

/* Ctrl-C may go unnoticed for up to about this long. */
#define CLI_DISPLAY_POLL_MS 50U

static void cli_display_usage(void) {
    puts("Incorect arguments\r\nUsage: display <action> <action_args>\r\n");
    puts("Actions:\r");
    puts("\tshow <front|back> <path_file> - show image from path_file\r");
    puts("\tbrightness <0-100|auto> - set display brightness value or 'auto'\r");
}

/* The image stays on the System layer of that display until Ctrl-C or the end of the connection. */
static void cli_display_show(PipeSide* pipe, GuiDisplayId display, const char* path) {
    /* The storage record is needed only for this check, so it is closed before the wait below,
       which can last as long as the session. */
    Storage* storage = kelo_record_open(RECORD_STORAGE);
    bool exists = storage_file_exists(storage, path);
    kelo_record_close(RECORD_STORAGE);
    if(!exists) {
        printf("Error! File not found '%s'", path);
        return;
    }
    Gui* gui = kelo_record_open(RECORD_GUI);
    gui_lock(gui);
    /* The widget tree is changed only under the GUI lock. The lock is given back before the wait,
       since holding it until Ctrl-C would keep everyone else who takes it out. */
    Image* image = image_alloc(gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdSystem), display));
    bool shown = image_set_source(image, path);
    gui_unlock(gui);
    if(shown) {
        while(!cli_is_pipe_broken_or_is_etx_next_char(pipe)) kelo_delay_ms(CLI_DISPLAY_POLL_MS);
    } else {
        printf("Error! Unable to set '%s' as image source", path);
    }
    /* Reached after a refused source as well: the image was allocated and attached in either case,
       so it has to be freed, again under the lock. */
    gui_lock(gui);
    image_free(image);
    gui_unlock(gui);
    kelo_record_close(RECORD_GUI);
}

static void cli_display_brightness(KeloString* args) {
    BrightnessControl* brightness = kelo_record_open(RECORD_BRIGHTNESS_CONTROL);
    int value = 0;
    /* The whole remainder is compared, so "auto" followed by another word is not automatic mode
       and goes to the number parser. */
    if(kelo_string_equal_str(args, "auto")) {
        brightness_control_set_auto_brightness(brightness);
    } else if(args_read_int_and_trim(args, &value)) {
        /* Kept within the service's range here: the number must not wrap on its way to a byte. */
        if(value < 0) value = 0;
        /* For example 300 becomes 100, where a plain cast to a byte would give 44. */
        if(value > 100) value = 100;
        brightness_control_set_manual_brightness(brightness, value);
    } else {
        printf("Error! Unable to parse '%s' as brightness value ", kelo_string_get_cstr(args));
    }
    kelo_record_close(RECORD_BRIGHTNESS_CONTROL);
}

void cli_command_display(PipeSide* pipe, KeloString* args, void* context) {
    KeloString* action = kelo_string_alloc();
    KeloString* target = kelo_string_alloc();
    if(!args_read_string_and_trim(args, action)) {
        cli_display_usage();
    } else if(kelo_string_equal_str(action, "show")) {
        bool front = false;
        bool back = false;
        if(args_read_string_and_trim(args, target)) {
            front = kelo_string_equal_str(target, "front");
            back = kelo_string_equal_str(target, "back");
        }
        /* A missing target and an unknown one both leave the two flags false and end in the usage
           text. Otherwise two words have been taken off args by now, and what remains is the path. */
        if(front || back) {
            cli_display_show(pipe, front ? GuiDisplayIdFront : GuiDisplayIdBack, kelo_string_get_cstr(args));
        } else {
            cli_display_usage();
        }
    } else if(kelo_string_equal_str(action, "brightness")) {
        cli_display_brightness(args);
    } else {
        cli_display_usage();
    }
    kelo_string_free(target);
    kelo_string_free(action);
}
