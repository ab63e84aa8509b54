/*
 * Holds the handlers behind many of the built-in commands, from device information and system
 * switches to the co-processor's shell, pins, factory reset and one-time-programmable memory. A
 * handler that takes arguments reads them word by word off the front of args, and the answers go
 * to the session through standard output. Records are opened for the length of one command and
 * closed before it returns. The stored debug flag is the state the commands share: sysctl changes
 * it, and the registry is then brought into line with it. The reset and the programming of memory
 * ask for confirmation before they act.
 */
#include "cli_commands.h"

#include <chip_flash_ctrl.h>
#include <stdio.h>
#include <string.h>

#include "cli_intercom.h"
#include "factory_reset.h"
#include "hex.h"
#include "kelo_check.h"
#include "kelo_hal_flash.h"
#include "kelo_hal_gpio.h"
#include "kelo_hal_i2c.h"
#include "kelo_hal_info.h"
#include "kelo_hal_light_sensor.h"
#include "kelo_hal_nvm.h"
#include "kelo_hal_resources.h"
#include "kelo_kernel.h"
#include "kelo_record.h"
#include "memmgr.h"
#include "sl_info.h"
#include "storage.h"

#define CLI_DEVICE_NAME "DAVO Dav"

static const CliCommandFlag cli_debug_command_flags = CliCommandFlagParallelSafe;

/* Makes the registry match the stored flag, at start-up and after each "sysctl debug", so a change
   needs no restart. It takes the registry from the record, which must have been created before the
   first call. */
void cli_command_update_debug_mode(void) {
    CliRegistry* registry = kelo_record_open(RECORD_CLI);
    if(kelo_hal_nvm_is_flag_set(KeloHalNvmFlagDebug)) {
        cli_registry_add_command(registry, "gpio", cli_debug_command_flags, cli_command_gpio, NULL);
        cli_registry_add_command(registry, "factory_reset", cli_debug_command_flags, cli_command_factory_reset, NULL);
        cli_registry_add_command(registry, "otp", cli_debug_command_flags, cli_command_otp, NULL);
    } else {
        cli_registry_delete_command(registry, "gpio");
        cli_registry_delete_command(registry, "factory_reset");
        cli_registry_delete_command(registry, "otp");
    }
    kelo_record_close(RECORD_CLI);
}

void cli_command_echo(PipeSide* pipe, KeloString* args, void* context) {
    printf("%s\r\n", kelo_string_get_cstr(args));
}

/* The modulo steps leave in each unit what the larger one did not take: 93784 seconds print as 01d
   02h 03m 04s. Parts of a second are dropped by the division. */
void cli_command_uptime(PipeSide* pipe, KeloString* args, void* context) {
    unsigned long seconds = (unsigned long)(kelo_get_tick() / kelo_kernel_get_tick_frequency());
    printf("Uptime: %02lud %02luh %02lum %02lus", seconds / 86400UL, (seconds / 3600UL) % 24UL, (seconds / 60UL) % 60UL,
           seconds % 60UL);
}

void cli_command_free(PipeSide* pipe, KeloString* args, void* context) {
    printf("Free heap size: %zu\r\n", memmgr_get_free_heap());
    printf("Total heap size: %zu\r\n", memmgr_get_total_heap());
    printf("Minimum heap size: %zu\r\n", memmgr_get_minimum_free_heap());
    printf("Maximum heap block: %zu\r\n", memmgr_heap_get_max_free_block());
    printf("Pool free: %zu\r\n", memmgr_pool_get_free());
    printf("Maximum pool block: %zu\r\n", memmgr_pool_get_max_block());
}

void cli_command_free_blocks(PipeSide* pipe, KeloString* args, void* context) {
    memmgr_heap_printf_free_blocks();
}

/* Has the shape of the callback that both information sources below expect. Plain lines need no
   closing mark, so last is not used, nor is context. */
static void cli_device_info_line(const char* key, const char* value, bool last, void* context) {
    printf("%-30s: %s\r\n", key, value);
}

void cli_command_device_info(PipeSide* pipe, KeloString* args, void* context) {
    cli_device_info_line("name", CLI_DEVICE_NAME, false, NULL);
    kelo_hal_info_get(cli_device_info_line, '_', NULL);
    SlInfo* sl_info = kelo_record_open(SL_INFO_RECORD);
    /* The co-processor's values are printed by the callback during this call. If it fails, the
       device's own lines are already out and the status line says "error", so a reader should look
       at that line before relying on the co-processor's values. */
    bool available = sl_info_get_values(sl_info, cli_device_info_line, NULL) == SlInfoStatusOk;
    kelo_record_close(SL_INFO_RECORD);
    cli_device_info_line("sl_intercom_status", available ? "ok" : "error", true, NULL);
}

static void cli_sysctl_usage(void) {
    puts("Usage:\r");
    puts("sysctl <cmd>\r");
    puts("Cmd list:\r");
    puts("\tdebug - enables or disables debug mode\r");
    /* Listed under the same condition under which the handler accepts it. */
    if(kelo_hal_nvm_is_flag_set(KeloHalNvmFlagDebug)) puts("\tstorage_bkp_unlock - locks or unlocks backup storage\r");
}

/* Once the command word is taken off, the whole remainder must be "0" or "1"; anything else prints
   the usage and changes no flag. */
void cli_command_sysctl(PipeSide* pipe, KeloString* args, void* context) {
    KeloString* cmd = kelo_string_alloc();
    if(!args_read_string_and_trim(args, cmd)) {
        cli_sysctl_usage();
    } else if(kelo_string_equal_str(cmd, "debug")) {
        if(kelo_string_equal_str(args, "0")) {
            kelo_hal_nvm_reset_flag(KeloHalNvmFlagDebug);
            printf("Debug disabled.");
        } else if(kelo_string_equal_str(args, "1")) {
            kelo_hal_nvm_set_flag(KeloHalNvmFlagDebug);
            printf("Debug enabled.");
        } else {
            cli_print_usage("sysctl debug", "<1|0>", kelo_string_get_cstr(args));
        }
        /* Must follow the flag change, since it reads the flag back from the stored record. After
           a wrong argument it runs too, with the flag as it was. */
        cli_command_update_debug_mode();
    } else if(kelo_string_equal_str(cmd, "storage_bkp_unlock") && kelo_hal_nvm_is_flag_set(KeloHalNvmFlagDebug)) {
        Storage* storage = kelo_record_open(RECORD_STORAGE);
        if(kelo_string_equal_str(args, "0")) {
            /* The argument answers "unlock?" while the call takes "read-only?", so the two are
               opposites: 0 passes true and 1 passes false. */
            storage_backup_set_readonly(storage, true);
            printf("Backup storage locked.");
        } else if(kelo_string_equal_str(args, "1")) {
            storage_backup_set_readonly(storage, false);
            printf("Backup storage unlocked.");
        } else {
            cli_print_usage("sysctl storage_bkp_unlock", "<1|0>", kelo_string_get_cstr(args));
        }
        kelo_record_close(RECORD_STORAGE);
    } else {
        cli_sysctl_usage();
    }
    kelo_string_free(cmd);
}

void cli_command_light_sensor(PipeSide* pipe, KeloString* args, void* context) {
    uint16_t data0 = 0;
    uint16_t data1 = 0;
    float lux = 0;
    KeloHalI2cBusHandle* handle = &kelo_hal_i2c_handle_1;
    /* The reads stop at the first failure, and nothing is printed unless all three succeeded, so
       no zero from the initial values can pass for a measurement. */
    if(kelo_hal_light_sensor_read_raw(handle, KeloHalLightSensorLightWavelength600nm, &data0) &&
       kelo_hal_light_sensor_read_raw(handle, KeloHalLightSensorLightWavelength840nm, &data1) &&
       kelo_hal_light_sensor_read_lux(handle, &lux)) {
        printf("data0: %d\r\n", data0);
        printf("data1: %d\r\n", data1);
        printf("lux  : %.2f\r\n", (double)lux);
    } else {
        puts("Error: Can't reach sensor via I2C.\r");
    }
}

/* Hands this session's pipe to the co-processor's command line and waits in the join until that
   ends. The join follows only a successful spawn, and the record stays open across it because the
   instance is in use all that time. */
void cli_command_sl_cli(PipeSide* pipe, KeloString* args, void* context) {
    CliIntercom* cli_intercom = kelo_record_open(CLI_INTERCOM_RECORD);
    CliIntercomSpawnStatus status = cli_intercom_spawn(cli_intercom, pipe, false);
    if(status == CliIntercomSpawnStatusOk) {
        cli_intercom_join(cli_intercom);
    } else {
        /* Every failure other than a taken channel is reported as a missing answer, so a new
           status value would need its own text here. */
        printf("\x1b[31mThe co-processor's command line is not available: %s\x1b[0m\r\n",
               status == CliIntercomSpawnStatusChannelTaken ? "it is in use" : "the co-processor did not answer");
    }
    kelo_record_close(CLI_INTERCOM_RECORD);
}

typedef struct {
    const char* name;
    const GpioPin* pin;
} CliGpio;

/* The pins that may be switched by name. Both the lookup and the printed pin list run over this
   table, so a new row is enough to add a pin. */
static const CliGpio gpios[] = {
    {"en_back_disp", &gpio_back_display_vcc_en},
    {"en_front_disp", &gpio_front_display_power_en},
    {"en_audio", &gpio_audio_en},
};

#define CLI_GPIO_COUNT (sizeof(gpios) / sizeof(gpios[0]))

void cli_command_gpio(PipeSide* pipe, KeloString* args, void* context) {
    KeloString* name = kelo_string_alloc();
    const CliGpio* gpio = NULL;
    int value = -1;
    if(args_read_string_and_trim(args, name)) {
        for(size_t i = 0; i < CLI_GPIO_COUNT; i++) {
            if(kelo_string_equal_str(name, gpios[i].name)) gpio = &gpios[i];
        }
    }
    /* The pin is tested first, so no value is read for an unknown name. A value other than 0 or 1
       is refused instead of being taken as "on", and -1 is the start value for the same reason. */
    if(gpio && args_read_int_and_trim(args, &value) && (value == 0 || value == 1)) {
        kelo_hal_gpio_write(gpio->pin, value == 1);
        printf("Pin %s => %u", gpio->name, (unsigned)value);
    } else {
        puts("Usage:\r");
        puts("gpio <pin_name> <0|1>\t - Set gpio value\r");
        printf("Pins: ");
        /* The separator is left out before the first name only: "en_back_disp, en_front_disp,
           en_audio". */
        for(size_t i = 0; i < CLI_GPIO_COUNT; i++) printf("%s%s", i ? ", " : "", gpios[i].name);
    }
    kelo_string_free(name);
}

static void cli_factory_reset_help(void) {
    puts("Usage: factory_reset [options]\r");
    puts("Options:\r");
    puts("  -s, --shipping-mode    Enter shipping mode after performing reset\r");
    puts("  -h, --help             Show this help message\r");
}

/* All words are read before anything is done, so the order of the options does not matter: "-s -h"
   shows the help and resets nothing. An unknown word counts as a request for help, which keeps a
   mistyped option from starting a reset. */
void cli_command_factory_reset(PipeSide* pipe, KeloString* args, void* context) {
    bool shipping_mode = false;
    bool help = false;
    KeloString* word = kelo_string_alloc();
    while(args_read_string_and_trim(args, word)) {
        if(kelo_string_equal_str(word, "-s") || kelo_string_equal_str(word, "--shipping-mode")) {
            shipping_mode = true;
        } else if(kelo_string_equal_str(word, "-h") || kelo_string_equal_str(word, "--help")) {
            help = true;
        } else {
            printf("Unknown argument: %s\r\n", kelo_string_get_cstr(word));
            help = true;
        }
    }
    kelo_string_free(word);
    if(help) {
        cli_factory_reset_help();
        return;
    }

    Updater* updater = kelo_record_open(RECORD_UPDATER);
    /* The session is started before the question is asked, so a refusal is reported without
       asking, and it is held until the reset returns or the user declines. Only a session that did
       start is stopped. */
    UpdaterStatus status = updater_session_start(updater);
    if(status != UpdaterStatusOk) {
        printf("Factory reset is not allowed: %s\r\n", updater_get_status_string(status));
    } else {
        puts("Warning! This will wipe all the data from the device! Are you sure? y/n\r");
        if(cli_confirm(pipe, "\r\nCancelled")) factory_reset_perform(updater, shipping_mode);
        updater_session_stop(updater);
    }
    kelo_record_close(RECORD_UPDATER);
}

/* Takes one word off args and matches it without regard to case. On false the block is left unset,
   so callers must not read it. */
static bool cli_otp_block(KeloString* args, KeloHalFlashOtpBlock* block) {
    KeloString* word = kelo_string_alloc();
    bool found = false;
    if(args_read_string_and_trim(args, word)) {
        static const char* const names[] = {"otp1", "otp2", "otp3", "otp4"};
        for(size_t i = 0; i < 4; i++) {
            /* Block values start at 1 and the array at 0: "otp3" is found at index 2 and gives
               block 3. */
            if(kelo_string_cmpi_str(word, names[i]) == 0) {
                *block = (KeloHalFlashOtpBlock)(i + 1);
                found = true;
            }
        }
    }
    kelo_string_free(word);
    return found;
}

/* One word of hexadecimal digits, an even count, at most max bytes; the count, or -1. */
static int cli_otp_data(KeloString* args, uint8_t* data, size_t max) {
    KeloString* word = kelo_string_alloc();
    int count = -1;
    /* The length is checked against max before any byte is stored, so data cannot be overrun. Two
       digits make one byte: six digits give a count of 3. */
    if(args_read_string_and_trim(args, word) && kelo_string_size(word) % 2 == 0 && kelo_string_size(word) / 2 <= max) {
        const char* text = kelo_string_get_cstr(word);
        count = (int)(kelo_string_size(word) / 2);
        for(int i = 0; i < count; i++) {
            int high = hex_digit_value(text[2 * i]);
            int low = hex_digit_value(text[2 * i + 1]);
            if(high < 0 || low < 0) {
                /* A bad digit may come after some bytes were already stored; -1 tells the caller
                   to ignore them all. */
                count = -1;
                break;
            }
            /* The first digit is the high half: "4f" gives 4 and 15, hence 0x4f. */
            data[i] = (uint8_t)(high << 4 | low);
        }
    }
    kelo_string_free(word);
    return count;
}

/* Dumping only reads. Programming passes through a chain of checks, syntax, length, magic and
   index, and each failure ends with its own message before the user is asked anything. */
void cli_command_otp(PipeSide* pipe, KeloString* args, void* context) {
    KeloString* cmd = kelo_string_alloc();
    KeloHalFlashOtpBlock block;
    if(!args_read_string_and_trim(args, cmd)) {
        puts("Usage:\r");
        puts("otp <cmd>\r");
        puts("Cmd list:\r");
        puts("\tdump - dump OTP content\r");
        puts("\tprogram - program OTP\r");
    } else if(kelo_string_cmpi_str(cmd, "dump") == 0) {
        if(cli_otp_block(args, &block)) {
            /* The block address is turned into a memory address and the bytes are read in place,
               without a buffer; volatile makes the compiler perform every read. */
            const volatile uint8_t* bytes =
                (const volatile uint8_t*)chip_otp_address(kelo_hal_flash_otp_get_block_address(block));
            for(size_t i = 0; i < KELO_HAL_FLASH_OTP_BLOCK_SIZE; i++) printf("%02x", bytes[i]);
            printf("\r\n");
        } else {
            puts("Usage:\r");
            puts("otp dump <OTP1/OTP2/OTP3/OTP4>\r");
        }
    } else if(kelo_string_cmpi_str(cmd, "program") == 0) {
        uint8_t data[KELO_HAL_FLASH_OTP_BLOCK_SIZE];
        int count = -1;
        /* The block name must be taken off args before the data word. If either is wrong the count
           stays or becomes -1, and one usage text covers both. */
        if(cli_otp_block(args, &block)) count = cli_otp_data(args, data, sizeof(data));
        if(count < 0) {
            puts("Usage:\r");
            puts("otp program <OTP1/OTP2/OTP3/OTP4> <data>\r");
        } else if(count < (int)sizeof(KeloHalFlashOtpHeader)) {
            /* The length has to be settled before the header bytes are looked at, because data is
               not initialised beyond the count. */
            printf("Error: Data too short for OTP header (min %zu bytes)\r\n", sizeof(KeloHalFlashOtpHeader));
        } else {
            /* The low byte comes first: bytes 34 12 in the typed data make 0x1234. */
            uint16_t magic = (uint16_t)(data[0] | data[1] << 8);
            if(magic != KELO_HAL_FLASH_OTP_MAGIC) {
                printf("Error: Invalid magic value 0x%04X, expected 0x%04X\r\n", magic, KELO_HAL_FLASH_OTP_MAGIC);
            } else if(data[2] != (uint8_t)block) {
                /* The data names the block it is meant for in its third byte. Data carrying 2 is
                   refused for otp3, so it cannot be burned into the wrong block by a slip in the
                   command. */
                printf("Error: OTP index mismatch - data contains index %d, but writing to OTP%d\r\n", data[2],
                       (int)block);
            } else {
                printf("OTP header validated: magic=0x%04X, index=%d, version=%d\r\n", magic, data[2], data[3]);
                puts("Warning! This operation is irreversible! Are you sure? y/n\r");
                /* Pushes the warning out before the wait for the answer, so the user sees what is
                   being confirmed. */
                fflush(stdout);
                if(cli_confirm(pipe, "\r\nCancelled.")) {
                    puts("Programming OTP...\r");
                    fflush(stdout);
                    /* Only the bytes that were typed are handed over, not the whole buffer, whose
                       rest was never set. */
                    puts(kelo_hal_flash_otp_program(block, data, (uint16_t)count) ? "Done\r" : "Programming error\r");
                }
            }
        }
    } else {
        puts("Usage:\r");
        puts("otp <cmd>\r");
        puts("Cmd list:\r");
        puts("\tdump - dump OTP content\r");
        puts("\tprogram - program OTP\r");
    }
    kelo_string_free(cmd);
}
