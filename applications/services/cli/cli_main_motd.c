/* The banner of the main registry's shells, apart from the registry's set-up so that a transport
 * can show it without pulling in the command table. */
#include <stdio.h>

#include "cli_commands.h"
#include "version.h"

// clang-format off
void cli_main_motd(void* context) {
    printf("\x1b[38;2;255;130;0m\r\n"
           "  _______________________________________________________  \r\n"
           " /                                                       \\ \r\n"
           " |   \x1b[91m ___     _    __   __  ___  \x1b[38;2;255;130;0m                      | \r\n"
           " |   \x1b[91m|   \\   /_\\   \\ \\ / / / _ \\ \x1b[38;2;255;130;0m                      | \r\n"
           " |   \x1b[91m| |) | / _ \\   \\ V / | (_) |\x1b[38;2;255;130;0m    \x1b[92m> CLI\x1b[38;2;255;130;0m             | \r\n"
           " |   \x1b[91m|___/ /_/ \\_\\   \\_/   \\___/ \x1b[38;2;255;130;0m                      | \r\n"
           " \\___L___________________________________________J_______/ \r\n"
           "\r\n"
           "\x1b[97mWelcome to DAVO Dav \x1b[93mU5\x1b[97m Command Line Interface!\r\n"
           "Read the manual: [insert docs link here]\r\n"
           "Run `help` or `?` to list available commands\r\n\r\n\x1b[0m");
    const Version* version = version_get();
    if(version) {
        printf("Firmware version: %s %s (%s%s built on %s)\r\n", version_get_gitbranch(version),
            version_get_version(version), version_get_githash(version),
            version_get_dirty_flag(version) ? "-dirty" : "", version_get_builddate(version));
    }
}
// clang-format on
