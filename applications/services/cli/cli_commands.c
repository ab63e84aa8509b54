/*
 * Builds the main command registry at start-up and publishes it as a record. The fixed commands go
 * in first, then the rows of the generated table, and last the debug-mode commands if the debug
 * flag is set. That last step finds the registry through its record, so it can only follow the
 * publication.
 */
#include "cli_commands.h"

#include "kelo_check.h"
#include "kelo_record.h"
#include "vantrel_app_tables.h"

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
    /* Of the commands named here only this one is also exclusive. */
    cli_registry_add_command(registry, "sl_cli", CliCommandFlagParallelSafe | CliCommandFlagExclusive,
                             cli_command_sl_cli, NULL);
    cli_registry_add_command(registry, "date", CliCommandFlagParallelSafe, cli_command_rtc_date, NULL);
    cli_registry_add_command(registry, "timezone", CliCommandFlagParallelSafe, cli_command_rtc_timezone, NULL);
    /* Unlike the commands above, each table row brings its own stack size, hence the extended
       call. */
    for(size_t i = 0; i < VANTREL_CLI_COMMANDS_COUNT; i++) {
        const VantrelInternalCommandApplication* row = &VANTREL_CLI_COMMANDS[i];
        cli_registry_add_command_ex(registry, row->name, (CliCommandFlag)row->flags, row->callback, NULL,
                                    row->stack_size);
    }
}
