/*
 * Runs one word of a console line as a backup job on a 20,480-byte image of the co-processor's
 * user data. The entry function looks the word up in a table, lends the chosen job a heap buffer
 * and turns its boolean into the printed return code. Jobs that move data combine the transfer
 * helpers, and the image passes between them in the lent buffer. A helper opens and releases what
 * it uses within one call, so no client, file or record stays open between steps.
 */
#include "crypto_backup_cli.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "crypto_backup.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "storage.h"

#define TAG "CryptoBackup"

#define GREEN "\x1b[32m"
#define RED "\x1b[31m"
#define RESET "\x1b[0m"

/* args holds what is left of the line after the sub-command's name; area is a scratch buffer of
   CRYPTO_BACKUP_AREA_SIZE bytes owned by the caller, whose content on entry means nothing. True
   becomes RET: 0, false RET: 1. */
typedef bool (*CryptoBackupCliCommand)(KeloString* args, uint8_t* area);

typedef struct {
    const char* name;
    const char* help;
    CryptoBackupCliCommand impl;
} CryptoBackupCliRow;

static bool crypto_backup_read_from_nwp(uint8_t* area) {
    CryptoBackup* client = crypto_backup_alloc();
    bool read = crypto_backup_read_area(client, area);
    crypto_backup_free(client);
    return read;
}

/* The write starts by wiping the area, so after false the co-processor may hold neither the old
   data nor the complete new data. */
static bool crypto_backup_write_to_nwp(const uint8_t* area) {
    CryptoBackup* client = crypto_backup_alloc();
    bool written = crypto_backup_write_area(client, area);
    crypto_backup_free(client);
    return written;
}

/* Succeeds on a full 20,480 bytes: a shorter file, say 20,000 bytes, gives a short count and
   false. Bytes beyond that size are not looked at. */
static bool crypto_backup_read_file(uint8_t* area) {
    Storage* storage = kelo_record_open(RECORD_STORAGE);
    File* file = storage_file_alloc(storage);
    bool read = false;
    if(!storage_file_open(file, CRYPTO_BACKUP_FILE_PATH, FSAM_READ, FSOM_OPEN_EXISTING)) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Failed to open file");
    } else if(storage_file_read(file, area, CRYPTO_BACKUP_AREA_SIZE) != CRYPTO_BACKUP_AREA_SIZE) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Failed to read data from file");
    } else {
        read = true;
    }
    storage_file_close(file);
    storage_file_free(file);
    kelo_record_close(RECORD_STORAGE);
    return read;
}

static bool crypto_backup_write_file(const uint8_t* area) {
    Storage* storage = kelo_record_open(RECORD_STORAGE);
    File* file = storage_file_alloc(storage);
    bool written = false;
    /* A backup that exists is never overwritten. */
    if(!storage_file_open(file, CRYPTO_BACKUP_FILE_PATH, FSAM_WRITE, FSOM_CREATE_NEW)) {
        /* The error is asked for while the file object still exists; it separates a refused
           overwrite from other causes. */
        if(storage_file_get_error(file) == FSE_EXIST) {
            kelo_log_print_format(KeloLogLevelError, TAG, "File already exists");
        } else {
            kelo_log_print_format(KeloLogLevelError, TAG, "Failed to create file: %s",
                                  storage_file_get_error_desc(file));
        }
    } else if(storage_file_write(file, area, CRYPTO_BACKUP_AREA_SIZE) != CRYPTO_BACKUP_AREA_SIZE) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Failed to write data to file");
    } else {
        written = true;
    }
    /* Reached after a failed open too, so every path releases in the same order: file closed, file
       freed, then the storage record it was allocated from. */
    storage_file_close(file);
    storage_file_free(file);
    kelo_record_close(RECORD_STORAGE);
    return written;
}

static bool crypto_backup_cli_create(KeloString* args, uint8_t* area) {
    /* No message here: the client has already printed why the read failed. */
    if(!crypto_backup_read_from_nwp(area)) return false;
    if(crypto_backup_write_file(area)) {
        printf(GREEN "Data successfully created to %s\r\n" RESET, CRYPTO_BACKUP_FILE_PATH);
        return true;
    }
    printf(RED "Error: Failed to create to %s\r\n" RESET, CRYPTO_BACKUP_FILE_PATH);
    return false;
}

static bool crypto_backup_cli_remove(KeloString* args, uint8_t* area) {
    /* The whole remaining argument must be Yes, so "remove", "remove yes" and "remove Yes now"
       print the warning and end with RET: 1. */
    if(!kelo_string_equal_str(args, "Yes")) {
        printf(RED "Deleting this file in the future may result in the device not functioning properly.\r\n" RESET);
        return false;
    }
    Storage* storage = kelo_record_open(RECORD_STORAGE);
    bool removed = storage_common_remove(storage, CRYPTO_BACKUP_FILE_PATH) == FSE_OK;
    kelo_record_close(RECORD_STORAGE);
    if(removed) {
        printf(GREEN "File %s removed successfully\r\n" RESET, CRYPTO_BACKUP_FILE_PATH);
        return true;
    }
    kelo_log_print_format(KeloLogLevelError, TAG, "Failed to delete file");
    printf(RED "Error: Failed to remove file %s\r\n" RESET, CRYPTO_BACKUP_FILE_PATH);
    return false;
}

static bool crypto_backup_cli_restore(KeloString* args, uint8_t* area) {
    /* The file is complete in memory before the co-processor is touched: a missing or short file
       ends here, ahead of the wipe. */
    if(!crypto_backup_read_file(area)) {
        printf(RED "Error: Failed to read data from %s\r\n" RESET, CRYPTO_BACKUP_FILE_PATH);
        return false;
    }
    if(crypto_backup_write_to_nwp(area)) {
        printf(GREEN "Data successfully restored to %s\r\n" RESET, CRYPTO_BACKUP_FILE_PATH);
        return true;
    }
    printf(RED "Error: Failed to restore data to %s\r\n" RESET, CRYPTO_BACKUP_FILE_PATH);
    return false;
}

static bool crypto_backup_cli_verify(KeloString* args, uint8_t* area) {
    if(!crypto_backup_read_from_nwp(area)) {
        printf(RED "Error: Failed to read user data\r\n" RESET);
        return false;
    }
    uint8_t* file = malloc(CRYPTO_BACKUP_AREA_SIZE);
    bool equal = false;
    if(!crypto_backup_read_file(file)) {
        printf(RED "Error: Failed to read data from file\r\n" RESET);
    } else if(memcmp(area, file, CRYPTO_BACKUP_AREA_SIZE) == 0) {
        printf(GREEN "Data verification successful to %s\r\n" RESET, CRYPTO_BACKUP_FILE_PATH);
        equal = true;
    } else {
        printf(RED "Error: Data verification failed to %s\r\n" RESET, CRYPTO_BACKUP_FILE_PATH);
    }
    free(file);
    return equal;
}

/* Lookup and usage text both walk this table, so a new sub-command needs a function and a row. */
static const CryptoBackupCliRow crypto_backup_cli_rows[] = {
    {"create", "create user_data NWP", crypto_backup_cli_create},
    {"remove", "remove user_data NWP", crypto_backup_cli_remove},
    {"restore", "restore user_data NWP", crypto_backup_cli_restore},
    {"verify", "verify user_data NWP", crypto_backup_cli_verify},
};

#define CRYPTO_BACKUP_CLI_ROWS (sizeof(crypto_backup_cli_rows) / sizeof(crypto_backup_cli_rows[0]))

static void crypto_backup_cli_usage(void) {
    printf("Usage:\r\n");
    printf("crypto_backup <cmd> <args>\r\n");
    printf("Cmd list:\r\n");
    for(size_t i = 0; i < CRYPTO_BACKUP_CLI_ROWS; i++) {
        const CryptoBackupCliRow* row = &crypto_backup_cli_rows[i];
        /* With tab stops every 8 columns, create ends at column 14 and restore at 15; two tabs
           take both to column 24, where the dash text starts. */
        printf("\t%s%s - %s\r\n", row->name, strlen(row->name) <= 8 ? "\t\t" : "\t", row->help);
    }
}

void crypto_backup_cli_command(PipeSide* pipe, KeloString* args, void* context) {
    KeloString* cmd = kelo_string_alloc();
    const CryptoBackupCliRow* row = NULL;
    if(args_read_string_and_trim(args, cmd)) {
        for(size_t i = 0; i < CRYPTO_BACKUP_CLI_ROWS; i++) {
            if(kelo_string_equal_str(cmd, crypto_backup_cli_rows[i].name)) row = &crypto_backup_cli_rows[i];
        }
    }
    /* A missing and an unknown word both end here, with the usage text and no RET line. */
    if(row == NULL) {
        crypto_backup_cli_usage();
    } else {
        uint8_t* area = malloc(CRYPTO_BACKUP_AREA_SIZE);
        bool ok = row->impl(args, area);
        free(area);
        printf("RET: %d\r\n", ok ? 0 : 1);
    }
    kelo_string_free(cmd);
}
