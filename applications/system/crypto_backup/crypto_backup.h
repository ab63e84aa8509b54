/*
 * Key backup client: reads and writes the network co-processor's 20,480-byte user-data area over the
 * link channel CryptoBackup, in a request/answer protocol with 512-byte chunks.
 *
 * One client per run: crypto_backup_alloc opens the channel (waiting until the link is up) and makes
 * the client the channel's current run; crypto_backup_free ends the run. Frames that arrive between
 * runs are dropped, never handed to a freed client. One run at a time.
 *
 * Progress and error lines go to the calling thread's standard output. Every answer wait is limited
 * to 15000 ms, and so is the collection of the area's data.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CRYPTO_BACKUP_AREA_SIZE 20480U
#define CRYPTO_BACKUP_CHUNK_SIZE 512U

typedef enum {
    CryptoBackupCmdRead = 0,
    CryptoBackupCmdWrite = 1,
    CryptoBackupCmdNwpInit = 2,
    CryptoBackupCmdNwpDeinit = 3,
    CryptoBackupCmdUserDataWipe = 4,
    CryptoBackupCmdAsk = 5,
    CryptoBackupCmdNack = 6,
    CryptoBackupCmdError = -1,
} CryptoBackupCmd;

/* The payload in both directions, always 524 bytes, little-endian. */
typedef struct __attribute__((packed)) {
    int32_t cmd; /* CryptoBackupCmd */
    uint32_t address;
    uint32_t data_size;
    uint8_t data[CRYPTO_BACKUP_CHUNK_SIZE];
} CryptoBackupEvent;

#ifdef __cplusplus
static_assert(sizeof(CryptoBackupEvent) == 524, "524-byte record");
#else
_Static_assert(sizeof(CryptoBackupEvent) == 524, "524-byte record");
#endif

typedef struct CryptoBackup CryptoBackup;

/* Opens a run; a second run while one is open crashes. */
CryptoBackup* crypto_backup_alloc(void);
void crypto_backup_free(CryptoBackup* crypto_backup);

/* Copies the whole area into area (CRYPTO_BACKUP_AREA_SIZE bytes); false after printing why. */
bool crypto_backup_read_area(CryptoBackup* crypto_backup, uint8_t* area);
/* Wipes the area and writes it from area in 512-byte chunks; false after printing why. */
bool crypto_backup_write_area(CryptoBackup* crypto_backup, const uint8_t* area);

/* Frames on the channel that were dropped: outside a run, of a wrong size or command, or data that
 * did not fit the area. */
uint32_t crypto_backup_get_dropped_frames(void);

#ifdef __cplusplus
}
#endif
