/*
 * The "crypto_backup" command: copies the co-processor's user-data area into "/bkp/crypto_backup.bin",
 * writes the file back, compares the two, or removes the file. Every sub-command ends with "RET: 0"
 * or "RET: 1". The file goes to the backup partition, which is writable only while unlocked
 * ("sysctl storage_bkp_unlock 1" in debug mode).
 */
#pragma once

#include "cli.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CRYPTO_BACKUP_FILE_PATH "/bkp/crypto_backup.bin"

void crypto_backup_cli_command(PipeSide* pipe, KeloString* args, void* context);

#ifdef __cplusplus
}
#endif
