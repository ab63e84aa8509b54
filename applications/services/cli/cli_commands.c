#include "cli_commands.h"

#include <stdio.h>

#include "kelo_check.h"
#include "kelo_record.h"
#include "vantrel_app_tables.h"
#include "version.h"

void cli_on_system_start(void) {
    CliRegistry* registry = cli_registry_alloc();
    cli_commands_init(registry);
    kelo_record_create(RECORD_CLI, registry);
    cli_command_update_debug_mode();
}

void cli_commands_init(CliRegistry* registry) {
    kelo_check(registry);
    cli_registry_add_command(registry, "device_info", CliCommandFlagParallelSafe, cli_command_device_info, NULL);
    cli_registry_add_command(registry, "sysctl", CliCommandFlagParallelSafe, cli_command_sysctl, NULL);
    cli_registry_add_command(registry, "display", CliCommandFlagParallelSafe, cli_command_display, NULL);
    cli_registry_add_command(registry, "light_sensor", CliCommandFlagParallelSafe, cli_command_light_sensor, NULL);
    cli_registry_add_command(registry, "audio", CliCommandFlagParallelSafe, cli_command_audio, NULL);
    cli_registry_add_command(registry, "sl_cli", CliCommandFlagParallelSafe | CliCommandFlagExclusive,
                             cli_command_sl_cli, NULL);
    for(size_t i = 0; i < VANTREL_CLI_COMMANDS_COUNT; i++) {
        const VantrelInternalCommandApplication* row = &VANTREL_CLI_COMMANDS[i];
        cli_registry_add_command_ex(registry, row->name, (CliCommandFlag)row->flags, row->callback, NULL,
                                    row->stack_size);
    }
}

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
