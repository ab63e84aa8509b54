/* The "matter" command: a shell of its own that drives the Matter switch by hand. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cli.h"
#include "cli_shell.h"
#include "kelo_check.h"
#include "kelo_record.h"
#include "matter_i.h"

/* Opens a nested shell over the Matter service, with commands that set the switch, its startup
   mode and the certification type, start pairing, count fabrics and reset. matter_cli_command
   builds one MatterCli, registers the commands, starts the shell and blocks until it ends. Two
   subscriptions made in matter_cli_alloc print service events into the running shell, so text
   reaches the user both from commands and from callbacks. The callbacks use the shell pointer,
   which is why the shell must exist before they are subscribed and be freed after they are
   removed. */
#define MATTER_CLI_FLAGS (CliCommandFlagParallelSafe | CliCommandFlagUseShellThread)
/* Ends in a carriage return alone because puts adds the line feed; the printf calls have to write
   both. */
#define MATTER_CLI_RESET_DONE "Done. Please do a manual hardware reset of both chips.\r"

/* Lives for one run of the command. Its address is the context of the shell's greeting, both
   subscriptions and every command, so it may be freed only after the shell has been joined. */
typedef struct {
    Matter* matter;
    CliRegistry* commands;
    CliShell* shell;
    KeloPubSubSubscription* subscription;
    KeloStateSub* switch_state_sub;
} MatterCli;

typedef struct {
    const char* label;
    const char* colour;
} MatterCliSwitchStateDesc;

/* Indexed by MatterSwitchState; the colours are the ANSI codes for yellow, red and green. */
static const MatterCliSwitchStateDesc switch_state_descs[MatterSwitchStateMax] = {
    [MatterSwitchStateUnknown] = {"UNKNOWN", "\x1b[33m"},
    [MatterSwitchStateOff] = {"OFF", "\x1b[31m"},
    [MatterSwitchStateOn] = {"ON", "\x1b[32m"},
};

/* The position of a name is its MatterSwitchStartupMode value, because the startup command casts
   the index directly. Reordering this list would change which mode a word sets. */
static const char* const startup_modes[MatterSwitchStartupModeMax] = {"OFF", "ON", "TOGGLE", "LAST"};

typedef struct {
    const char* arg;
    const char* help;
} MatterCliCertificationTypeDesc;

/* The arg text is what the user must type, and it can differ from the enum name: the Provisional
   type is selected with "certification". */
static const MatterCliCertificationTypeDesc certification_type_descs[MatterCertificationTypeMax] = {
    [MatterCertificationTypeProduction] = {"production", "for end users"},
    [MatterCertificationTypeDevelopment] = {"development", "for in-house development and testing"},
    [MatterCertificationTypeProvisional] = {"certification", "for performing certification testing"},
};

/* A new status above Failed would also need the bound in matter_cli_print_event raised, or its
   name would never be shown. */
static const char* const commissioning_status_names[] = {
    [MatterCommissioningStatusNeverStarted] = "",
    [MatterCommissioningStatusStarted] = "started",
    [MatterCommissioningStatusComplete] = "complete",
    [MatterCommissioningStatusFailed] = "failed",
};

/* Replaces whatever out held. The state must be below MatterSwitchStateMax, since it indexes the
   table. The closing escape resets the colour so that later shell text is not tinted. */
static void matter_cli_format_switch_state(KeloString* out, uint8_t state) {
    kelo_check(state < MatterSwitchStateMax);
    kelo_string_printf(out, "Switch: %s%s%s", switch_state_descs[state].colour, switch_state_descs[state].label,
                       "\x1b[0m");
}

static void matter_cli_motd(void* context) {
    MatterCli* cli = context;
    puts("\r");
    puts("\x1b[30m\x1b[107m   ↓  Matter  \x1b[0m\r");
    puts("\x1b[30m\x1b[107m  ↗ ↖ CLI     \x1b[0m\r");
    puts("\r");
    /* Read afresh here, so the greeting shows the state at the time it is printed rather than when
       the shell was allocated. */
    uint8_t state;
    kelo_state_get(matter_get_switch_state(cli->matter), &state);
    KeloString* text = kelo_string_alloc();
    matter_cli_format_switch_state(text, state);
    printf("  %s\r\n", kelo_string_get_cstr(text));
    kelo_string_free(text);
}

/* Notifications run on the Matter service thread: they only hand text to the shell. */
static void matter_cli_switch_state_callback(const void* value, void* context) {
    MatterCli* cli = context;
    KeloString* text = kelo_string_alloc();
    matter_cli_format_switch_state(text, *(const uint8_t*)value);
    cli_shell_notification_print(cli->shell, text);
    kelo_string_free(text);
}

static void matter_cli_print_event(const void* message, void* context) {
    MatterCli* cli = context;
    const MatterEvent* event = message;
    /* Stays empty for event types not handled below, and the test before printing then drops them
       silently. */
    KeloString* text = kelo_string_alloc();
    if(event->type == MatterEventTypeCommissioning) {
        uint8_t status = event->commissioning.status;
        /* The status is checked before it indexes the table; a value above Failed gives an empty
           name, just as NeverStarted does. */
        const char* name = status <= MatterCommissioningStatusFailed ? commissioning_status_names[status] : "";
        kelo_string_printf(text, "Commissioning status: %s", name);
    } else if(event->type == MatterEventTypeFabricCountChanged) {
        kelo_string_printf(text, "Fabrics count: %zu", event->fabric_count);
    }
    if(!kelo_string_empty(text)) cli_shell_notification_print(cli->shell, text);
    kelo_string_free(text);
}

/* The first word compared without case with the table; false for a missing or other word. */
static bool matter_cli_read_choice(KeloString* args, const char* const* table, size_t count, size_t* out) {
    KeloString* word = kelo_string_alloc();
    bool found = false;
    if(args_read_string_and_trim(args, word)) {
        /* Stops at the first match and writes out only then, so callers must not read it after a
           false result. With {"OFF", "ON"}, the word "on" gives index 1. */
        for(size_t i = 0; i < count && !found; i++) {
            if(kelo_string_cmpi_str(word, table[i]) == 0) {
                *out = i;
                found = true;
            }
        }
    }
    kelo_string_free(word);
    return found;
}

static void matter_cli_cmd_switch(PipeSide* pipe, KeloString* args, void* context) {
    (void)pipe;
    MatterCli* cli = context;
    static const char* const states[] = {"OFF", "ON"};
    size_t choice;
    if(!matter_cli_read_choice(args, states, 2, &choice)) {
        puts("Usage: switch <state>\r");
        puts("  state: on|off\r");
        return;
    }
    /* The index is a position in the local list, not a MatterSwitchState, so it is mapped
       explicitly: 0 to Off, 1 to On. */
    matter_set_switch_state(cli->matter, choice ? MatterSwitchStateOn : MatterSwitchStateOff);
}

static void matter_cli_cmd_startup(PipeSide* pipe, KeloString* args, void* context) {
    (void)pipe;
    MatterCli* cli = context;
    size_t choice;
    if(!matter_cli_read_choice(args, startup_modes, MatterSwitchStartupModeMax, &choice)) {
        puts("Usage: startup <mode>\r");
        puts("  mode: off|on|toggle|last\r");
        return;
    }
    matter_set_switch_startup_mode(cli->matter, (MatterSwitchStartupMode)choice);
}

static void matter_cli_cmd_reset(PipeSide* pipe, KeloString* args, void* context) {
    (void)pipe;
    (void)args;
    MatterCli* cli = context;
    matter_factory_reset(cli->matter);
    puts(MATTER_CLI_RESET_DONE);
}

static void matter_cli_cmd_comm(PipeSide* pipe, KeloString* args, void* context) {
    (void)pipe;
    (void)args;
    MatterCli* cli = context;
    MatterCommissioningInfo info;
    /* The codes and the window length are printed only after an Ok status; on failure info is not
       read at all. */
    if(matter_enable_commissioning(cli->matter, &info) != MatterStatusOk) {
        printf("\x1b[31mfailed to enable commissioning\r\n\x1b[0m");
        return;
    }
    printf("Manual pairing code : %s\r\n", info.manual_code);
    printf("QR code payload     : %s\r\n", info.qr_code);
    printf("Ready to pair for   : %lu seconds\r\n", (unsigned long)info.window_duration_s);
}

static void matter_cli_cmd_fabrics(PipeSide* pipe, KeloString* args, void* context) {
    (void)pipe;
    (void)args;
    MatterCli* cli = context;
    MatterCommissionedFabrics fabrics;
    /* A failed query is reported apart from a count of zero, so an error is not mistaken for an
       uncommissioned device. */
    if(matter_get_commissioned_fabrics(cli->matter, &fabrics) != MatterStatusOk) {
        printf("\x1b[31mfailed to get fabrics\r\n\x1b[0m");
    } else if(fabrics.count > 0) {
        printf("device is commissioned to %lu fabrics\r\n", (unsigned long)fabrics.count);
    } else {
        puts("device is not commissioned to any fabric\r");
    }
}

static const char* matter_cli_certification_arg(uint8_t type) {
    /* Values at or beyond MatterCertificationTypeMax have no table row and read as "(not set)". */
    return type < MatterCertificationTypeMax ? certification_type_descs[type].arg : "(not set)";
}

/* Shows the wanted and the actual type separately, as the configuration holds both and they need
   not agree. */
static void matter_cli_cmd_cd_print_usage(MatterCli* cli) {
    MatterCertificationConfig config;
    matter_get_certification_config(cli->matter, &config);
    printf("configured CD : %s\r\n", matter_cli_certification_arg(config.wanted));
    printf("effective  CD : %s\r\n", matter_cli_certification_arg(config.actual));
    puts("\r\nuse `cd <certificate_name>` to configure new CD\r");
    puts("\r\navailable CDs:\r");
    for(size_t i = 0; i < MatterCertificationTypeMax; i++) {
        printf("\t%s:\t%s\r\n", certification_type_descs[i].arg, certification_type_descs[i].help);
    }
}

static void matter_cli_cmd_cd(PipeSide* pipe, KeloString* args, void* context) {
    (void)pipe;
    MatterCli* cli = context;
    for(size_t i = 0; i < MatterCertificationTypeMax; i++) {
        /* The whole argument string must match exactly, including case, unlike the words of switch
           and startup. No argument, "Production" or extra text after the name all end in the usage
           text. */
        if(strcmp(kelo_string_get_cstr(args), certification_type_descs[i].arg) == 0) {
            if(matter_set_certification_config(cli->matter, (MatterCertificationType)i) == MatterStatusOk) {
                puts(MATTER_CLI_RESET_DONE);
            } else {
                printf("Failed to set configuration");
            }
            return;
        }
    }
    matter_cli_cmd_cd_print_usage(cli);
}

static MatterCli* matter_cli_alloc(PipeSide* pipe) {
    MatterCli* cli = malloc(sizeof(MatterCli));
    cli->matter = kelo_record_open(RECORD_MATTER);
    cli->commands = cli_registry_alloc();
    /* The registry is still empty here; matter_cli_command fills it before starting the shell. */
    cli->shell = cli_shell_alloc(matter_cli_motd, cli, pipe, cli->commands, NULL);
    cli_shell_set_prompt(cli->shell, "matter");
    /* From here on callbacks may run on the service thread, so cli->shell has to be set already. */
    cli->subscription = kelo_pubsub_subscribe(matter_get_pubsub(cli->matter), matter_cli_print_event, cli);
    cli->switch_state_sub =
        kelo_state_get_subscribe(matter_get_switch_state(cli->matter), NULL, matter_cli_switch_state_callback, cli);
    return cli;
}

static void matter_cli_free(MatterCli* cli) {
    /* Both subscriptions go first, while the shell they print to still exists. The record is
       closed after that because matter_get_pubsub needs the open service, and the registry
       outlives the shell that was given it. */
    kelo_pubsub_unsubscribe(matter_get_pubsub(cli->matter), cli->subscription);
    kelo_state_unsubscribe(cli->switch_state_sub);
    cli_shell_free(cli->shell);
    cli_registry_free(cli->commands);
    kelo_record_close(RECORD_MATTER);
    free(cli);
}

void matter_cli_command(PipeSide* pipe, KeloString* args, void* context) {
    (void)args;
    (void)context;
    MatterCli* cli = matter_cli_alloc(pipe);
    cli_registry_add_command(cli->commands, "switch", MATTER_CLI_FLAGS, matter_cli_cmd_switch, cli);
    cli_registry_add_command(cli->commands, "startup", MATTER_CLI_FLAGS, matter_cli_cmd_startup, cli);
    cli_registry_add_command(cli->commands, "reset", MATTER_CLI_FLAGS, matter_cli_cmd_reset, cli);
    cli_registry_add_command(cli->commands, "comm", MATTER_CLI_FLAGS, matter_cli_cmd_comm, cli);
    cli_registry_add_command(cli->commands, "fabrics", MATTER_CLI_FLAGS, matter_cli_cmd_fabrics, cli);
    cli_registry_add_command(cli->commands, "cd", MATTER_CLI_FLAGS, matter_cli_cmd_cd, cli);
    cli_shell_start(cli->shell);
    /* Blocks the calling command until the nested shell ends; only then is nothing left that uses
       cli. */
    cli_shell_join(cli->shell);
    matter_cli_free(cli);
}
