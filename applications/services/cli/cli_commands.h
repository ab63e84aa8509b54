/*
 * The main command registry (record "cli") and the command line's own commands.
 *
 * The start-up hook creates the registry, registers the commands below and every row of the
 * generated command table, and publishes the record. The debug-mode commands are present only while
 * the debug flag of the non-volatile record is set; "sysctl debug" adds and removes them.
 */
#pragma once

#include "cli.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The start-up hook. */
void cli_on_system_start(void);
/* The command line's own commands, then the generated table's rows. */
void cli_commands_init(CliRegistry* registry);
/* Adds the debug-mode commands while the debug flag is set, else removes them. */
void cli_command_update_debug_mode(void);
/* The banner of the main registry's shells; context is not used. */
void cli_main_motd(void* context);

void cli_command_device_info(PipeSide* pipe, KeloString* args, void* context);
void cli_command_sysctl(PipeSide* pipe, KeloString* args, void* context);
void cli_command_display(PipeSide* pipe, KeloString* args, void* context);
void cli_command_light_sensor(PipeSide* pipe, KeloString* args, void* context);
void cli_command_audio(PipeSide* pipe, KeloString* args, void* context);
void cli_command_sl_cli(PipeSide* pipe, KeloString* args, void* context);
void cli_command_rtc_date(PipeSide* pipe, KeloString* args, void* context);
void cli_command_rtc_timezone(PipeSide* pipe, KeloString* args, void* context);
void cli_command_free(PipeSide* pipe, KeloString* args, void* context);
void cli_command_log(PipeSide* pipe, KeloString* args, void* context);
void cli_command_free_blocks(PipeSide* pipe, KeloString* args, void* context);
void cli_command_echo(PipeSide* pipe, KeloString* args, void* context);
void cli_command_top(PipeSide* pipe, KeloString* args, void* context);
void cli_command_uptime(PipeSide* pipe, KeloString* args, void* context);
void cli_command_gpio(PipeSide* pipe, KeloString* args, void* context);
void cli_command_factory_reset(PipeSide* pipe, KeloString* args, void* context);
void cli_command_otp(PipeSide* pipe, KeloString* args, void* context);

#ifdef __cplusplus
}
#endif
