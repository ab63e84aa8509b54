/* The "loader" command: opens applications through the desktop and stops the running one. */
#include <stdio.h>

#include "cli.h"
#include "desktop.h"
#include "kelo_record.h"
#include "kelo_string.h"
#include "loader.h"

/* Both a missing and an unknown subcommand end here. */
static void loader_cli_print_usage(void) {
    printf("Usage:\r\n");
    printf("loader <cmd> <args>\r\n");
    printf("Cmd list:\r\n");
    printf("\topen <Application Name:string>\t - Open application by name\r\n");
    printf("\tkill\t - Kill the current application\r\n");
}

/* Takes the name off the front of args and passes the rest on as the application's arguments. The
   name may be quoted, so one with spaces stays whole: "My App" file.txt gives the name My App and
   the arguments file.txt. */
static void loader_cli_open(KeloString* args) {
    KeloString* name = kelo_string_alloc();
    /* A quoted but empty name counts as no name. */
    if(!args_read_probably_quoted_string_and_trim(args, name) || kelo_string_empty(name)) {
        printf("No application provided\r\n");
        kelo_string_free(name);
        return;
    }
    /* A remainder of nothing but blanks becomes empty here and is then passed on as NULL. */
    kelo_string_trim(args, " \n\r\t");
    Desktop* desktop = kelo_record_open(RECORD_DESKTOP);
    if(!desktop_replace_current_app(desktop, kelo_string_get_cstr(name),
                                    kelo_string_empty(args) ? NULL : kelo_string_get_cstr(args))) {
        printf("Failed to launch %s\r\n", kelo_string_get_cstr(name));
    }
    kelo_record_close(RECORD_DESKTOP);
    kelo_string_free(name);
}

/* Ok means that the application took the Exit signal; it may still be shutting down when the
   message appears. */
static void loader_cli_kill(void) {
    Loader* loader = kelo_record_open(RECORD_LOADER);
    switch(loader_stop(loader)) {
    case LoaderStatusOk:
        printf("App stopped successfully\r\n");
        break;
    case LoaderStatusErrorAppNotRunning:
        printf("No app running\r\n");
        break;
    case LoaderStatusErrorNoSignalHandler:
        printf("Failed to stop: update app to support signals\r\n");
        break;
    default:
        printf("Failed to stop: unexpected loader status\r\n");
        break;
    }
    kelo_record_close(RECORD_LOADER);
}

/* Reading the first word removes it from args, so loader_cli_open finds the name at the front. */
void loader_cli_command(PipeSide* pipe, KeloString* args, void* context) {
    (void)pipe;
    (void)context;
    KeloString* cmd = kelo_string_alloc();
    if(!args_read_string_and_trim(args, cmd)) {
        loader_cli_print_usage();
    } else if(kelo_string_cmp_str(cmd, "open") == 0) {
        loader_cli_open(args);
    } else if(kelo_string_cmp_str(cmd, "kill") == 0) {
        loader_cli_kill();
    } else {
        loader_cli_print_usage();
    }
    kelo_string_free(cmd);
}
