/*
 * Copies the whole backup area between a caller's buffer and the far end of an intercom channel.
 * The calling thread sends one request at a time and sleeps on a semaphore until the link's
 * receive thread stores an answer and releases it. Data frames wake nobody: they gather in a
 * stream buffer, which the read polls. A run must be allocated before a read or write, and only
 * one may exist at a time, because the receive routine finds it through a global guarded by a
 * lock.
 */
#include "crypto_backup.h"

#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "intercom.h"
#include "kelo_check.h"
#include "kelo_kernel.h"
#include "kelo_log.h"
#include "kelo_mutex.h"
#include "kelo_record.h"
#include "kelo_semaphore.h"
#include "kelo_stream_buffer.h"

#define TAG "CryptoBackup"

#define CRYPTO_BACKUP_ANSWER_TIMEOUT_MS 15000U
#define CRYPTO_BACKUP_COLLECT_TIMEOUT_MS 15000U
#define CRYPTO_BACKUP_COLLECT_POLL_MS 100U
/* A link that never takes a request must not hold the command for ever. */
#define CRYPTO_BACKUP_REQUEST_TIMEOUT_MS 1000U
/* The link's receive thread carries every channel: it waits no longer than this for room. */
#define CRYPTO_BACKUP_RX_WAIT_MS 100U
/* Whole chunks only: the area size must be a multiple of the chunk size, or the tail would never
   be written. */
#define CRYPTO_BACKUP_CHUNKS (CRYPTO_BACKUP_AREA_SIZE / CRYPTO_BACKUP_CHUNK_SIZE)

#define RED "\x1b[31m"
#define RESET "\x1b[0m"

/* The command and the semaphore together form the answer slot; the byte count is changed under the
   run lock. */
struct CryptoBackup {
    IntercomChannel* channel;
    KeloStreamBuffer* rx_buffer;
    atomic_int cmd; /* the last answer */
    KeloSemaphore* access_semaphore;
    size_t received; /* data bytes taken into rx_buffer in this read */
};

/* The run the channel's frames belong to; NULL between runs. The receive routine holds the lock
 * while it uses the run, so a run ends only when no frame is being handed to it. */
static _Atomic(KeloMutex*) crypto_backup_lock;
static CryptoBackup* crypto_backup_current;
/* Counts over all runs and is not reset when one ends. */
static atomic_uint crypto_backup_dropped;

/* Creates the lock on first use, from whichever thread comes first. Two threads may both allocate
   one, but the exchange publishes a single mutex. The loser frees its own and returns the
   winner's, which the failed exchange has written into the local variable. */
static KeloMutex* crypto_backup_get_lock(void) {
    KeloMutex* lock = atomic_load(&crypto_backup_lock);
    if(lock) return lock;
    KeloMutex* fresh = kelo_mutex_alloc(KeloMutexTypeNormal);
    if(atomic_compare_exchange_strong(&crypto_backup_lock, &lock, fresh)) return fresh;
    kelo_mutex_free(fresh);
    return lock;
}

/* The waiting caller is not told of a drop: lost data shows up later as a short read, a lost
   answer as a timeout. */
static void crypto_backup_drop(const char* why, uint32_t value) {
    atomic_fetch_add(&crypto_backup_dropped, 1);
    kelo_log_print_format(KeloLogLevelError, TAG, "Frame dropped: %s (%lu)", why, (unsigned long)value);
}

uint32_t crypto_backup_get_dropped_frames(void) {
    return atomic_load(&crypto_backup_dropped);
}

/* Link receive thread. */
static void crypto_backup_rx(const void* data, size_t size, void* context) {
    (void)context;
    KeloMutex* lock = crypto_backup_get_lock();
    kelo_check(kelo_mutex_acquire(lock, KeloWaitForever) == KeloStatusOk);
    CryptoBackup* run = crypto_backup_current;
    if(run == NULL) {
        crypto_backup_drop("no run", (uint32_t)size);
    } else if(size != sizeof(CryptoBackupEvent)) {
        crypto_backup_drop("size", (uint32_t)size);
    } else {
        CryptoBackupEvent event;
        /* Copied into a local event because the raw frame need not be aligned for the struct; the
           size was checked to match exactly. */
        memcpy(&event, data, sizeof(event));
        switch(event.cmd) {
        /* The length comes from the frame, so it is limited twice: to one chunk, which bounds the
           access to the event's data, and to what is left of the area, which bounds the total for
           this read. */
        case CryptoBackupCmdRead:
            /* Data only: the answer to the Read request was its Ask. */
            if(event.data_size > CRYPTO_BACKUP_CHUNK_SIZE ||
               run->received + event.data_size > CRYPTO_BACKUP_AREA_SIZE) {
                crypto_backup_drop("data beyond the area", event.data_size);
                break;
            }
            /* This wait happens with the run lock held, so ending a run can be delayed by it. */
            if(kelo_stream_buffer_send(run->rx_buffer, event.data, event.data_size,
                                       kelo_ms_to_ticks(CRYPTO_BACKUP_RX_WAIT_MS)) != event.data_size) {
                crypto_backup_drop("no room", event.data_size);
                break;
            }
            run->received += event.data_size;
            break;
        /* Each of the three ends the caller's wait, but crypto_backup_request takes only Ask as an
           acknowledgement. */
        case CryptoBackupCmdWrite:
        case CryptoBackupCmdAsk:
        case CryptoBackupCmdNack:
            /* The answer is stored before the release, so the woken caller finds the new value. */
            atomic_store(&run->cmd, event.cmd);
            kelo_semaphore_release(run->access_semaphore);
            break;
        default:
            /* An unknown command does not release the semaphore; a caller waiting at that moment
               goes on waiting. */
            crypto_backup_drop("command", (uint32_t)event.cmd);
            break;
        }
    }
    kelo_mutex_release(lock);
}

CryptoBackup* crypto_backup_alloc(void) {
    CryptoBackup* crypto_backup = malloc(sizeof(CryptoBackup));
    crypto_backup->access_semaphore = kelo_semaphore_alloc(1, 0);
    /* Large enough for the whole area, since nothing is taken out until the read has been
       completed. */
    crypto_backup->rx_buffer = kelo_stream_buffer_alloc(CRYPTO_BACKUP_AREA_SIZE, 1);
    atomic_store(&crypto_backup->cmd, CryptoBackupCmdError);

    KeloMutex* lock = crypto_backup_get_lock();
    kelo_check(kelo_mutex_acquire(lock, KeloWaitForever) == KeloStatusOk);
    kelo_check(crypto_backup_current == NULL); /* one run at a time */
    crypto_backup_current = crypto_backup;
    kelo_mutex_release(lock);

    Intercom* intercom = kelo_record_open(INTERCOM_RECORD);
    /* Opened last: a frame may arrive as soon as the channel is open, and the buffer, semaphore
       and current run are then in place. */
    crypto_backup->channel = intercom_channel_open(intercom, IntercomChannelIdCryptoBackup, crypto_backup_rx, NULL);
    return crypto_backup;
}

/* Withdraws the run under the lock before freeing anything. Once the lock is released, the receive
   routine either has finished with the run or will find NULL. No read or write may still be going
   on. */
void crypto_backup_free(CryptoBackup* crypto_backup) {
    kelo_check(crypto_backup);
    KeloMutex* lock = crypto_backup_get_lock();
    kelo_check(kelo_mutex_acquire(lock, KeloWaitForever) == KeloStatusOk);
    kelo_check(crypto_backup_current == crypto_backup);
    crypto_backup_current = NULL;
    kelo_mutex_release(lock);

    kelo_record_close(INTERCOM_RECORD);
    kelo_stream_buffer_free(crypto_backup->rx_buffer);
    kelo_semaphore_free(crypto_backup->access_semaphore);
    free(crypto_backup);
}

/* The last value covers both a request that could not be sent and one that got no answer in time. */
typedef enum {
    CryptoBackupAnswerAck,
    CryptoBackupAnswerRefused,
    CryptoBackupAnswerNone,
} CryptoBackupAnswer;

/* Sends a request (all other fields zero) and waits for its answer. */
static CryptoBackupAnswer crypto_backup_request(CryptoBackup* crypto_backup, CryptoBackupCmd cmd, uint32_t address,
                                                const uint8_t* chunk) {
    CryptoBackupEvent event;
    memset(&event, 0, sizeof(event));
    event.cmd = cmd;
    event.address = address;
    if(chunk) {
        event.data_size = CRYPTO_BACKUP_CHUNK_SIZE;
        memcpy(event.data, chunk, CRYPTO_BACKUP_CHUNK_SIZE);
    }
    /* A stale answer (one that came after its wait ended) must not answer this request. */
    kelo_semaphore_acquire(crypto_backup->access_semaphore, 0);
    if(intercom_tx(crypto_backup->channel, &event, sizeof(event), CRYPTO_BACKUP_REQUEST_TIMEOUT_MS) != sizeof(event)) {
        return CryptoBackupAnswerNone;
    }
    if(kelo_semaphore_acquire(crypto_backup->access_semaphore, kelo_ms_to_ticks(CRYPTO_BACKUP_ANSWER_TIMEOUT_MS)) !=
       KeloStatusOk) {
        return CryptoBackupAnswerNone;
    }
    /* Ask means acknowledged; a Write or Nack answer counts as refused. */
    return atomic_load(&crypto_backup->cmd) == CryptoBackupCmdAsk ? CryptoBackupAnswerAck : CryptoBackupAnswerRefused;
}

/* Sends a request and prints the failure; true when acknowledged. */
static bool crypto_backup_step(CryptoBackup* crypto_backup, CryptoBackupCmd cmd, uint32_t address, const uint8_t* chunk,
                               const char* prefix, const char* what) {
    /* The prefix is printed before the colour code and only on failure, so a caller can pass a
       line break to get off an unfinished progress line. */
    CryptoBackupAnswer answer = crypto_backup_request(crypto_backup, cmd, address, chunk);
    if(answer == CryptoBackupAnswerNone) {
        printf("%s" RED "Error: %s timeout\r\n" RESET, prefix, what);
    } else if(answer == CryptoBackupAnswerRefused) {
        printf("%s" RED "Error: %s failed\r\n" RESET, prefix, what);
    }
    return answer == CryptoBackupAnswerAck;
}

/* Requests the data, polls until the area is complete or the time is up, and copies it out at the
   end. The caller's buffer is left untouched when this returns false. */
bool crypto_backup_read_area(CryptoBackup* crypto_backup, uint8_t* area) {
    kelo_check(crypto_backup);
    kelo_check(area);
    /* The area's bytes are counted per read. */
    KeloMutex* lock = crypto_backup_get_lock();
    kelo_check(kelo_mutex_acquire(lock, KeloWaitForever) == KeloStatusOk);
    /* Count and buffer are reset together under the lock, as the receive thread changes both.
       Bytes left from an earlier read would otherwise count towards this one. */
    crypto_backup->received = 0;
    kelo_stream_buffer_reset(crypto_backup->rx_buffer);
    kelo_mutex_release(lock);

    if(!crypto_backup_step(crypto_backup, CryptoBackupCmdNwpInit, 0, NULL, "", "NWP initialization")) return false;
    if(!crypto_backup_step(crypto_backup, CryptoBackupCmdRead, 0, NULL, "", "User data read")) return false;

    uint32_t start = kelo_get_tick();
    uint32_t limit = kelo_ms_to_ticks(CRYPTO_BACKUP_COLLECT_TIMEOUT_MS);
    for(;;) {
        size_t held = kelo_stream_buffer_bytes_available(crypto_backup->rx_buffer);
        /* Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10
           gives 32 ticks. */
        uint32_t elapsed = kelo_get_tick() - start;
        /* Running out of time also just ends the loop, so the deinitialization is still requested;
           the shortage is reported after it. */
        if(held >= CRYPTO_BACKUP_AREA_SIZE || elapsed >= limit) break;
        /* The seconds are rounded down: 2.5 s into the 15 s limit, 12 s are shown. */
        printf("\rProgress: %d%%, timeout: %ld s ", (int)(held * 100 / CRYPTO_BACKUP_AREA_SIZE),
               (long)((limit - elapsed) / kelo_ms_to_ticks(1000)));
        /* The progress line has no line break, so a line-buffered output would hold it back. */
        fflush(stdout);
        kelo_delay_ms(CRYPTO_BACKUP_COLLECT_POLL_MS);
    }
    kelo_semaphore_acquire(crypto_backup->access_semaphore, 0);

    if(!crypto_backup_step(crypto_backup, CryptoBackupCmdNwpDeinit, 0, NULL, "\r\n", "NWP deinitialization")) {
        return false;
    }
    /* Counted afresh, because frames may still have come in after the loop ended. */
    size_t held = kelo_stream_buffer_bytes_available(crypto_backup->rx_buffer);
    if(held != CRYPTO_BACKUP_AREA_SIZE) {
        printf(RED "Error: Failed to receive all data, received only %d bytes\r\n" RESET, (int)held);
        return false;
    }
    printf("\rProgress: 100%% ");
    printf("\r\n");
    /* No waiting is needed with the full area held, and a shorter move crashes instead of
       returning a partial copy. */
    size_t moved = kelo_stream_buffer_receive(crypto_backup->rx_buffer, area, CRYPTO_BACKUP_AREA_SIZE, 0);
    kelo_check(moved == CRYPTO_BACKUP_AREA_SIZE);
    return true;
}

/* Sends the area in ascending order and waits for each chunk's answer before the next, so no more
   than one chunk is under way. */
bool crypto_backup_write_area(CryptoBackup* crypto_backup, const uint8_t* area) {
    kelo_check(crypto_backup);
    kelo_check(area);
    if(!crypto_backup_step(crypto_backup, CryptoBackupCmdNwpInit, 0, NULL, "", "NWP initialization")) return false;
    if(!crypto_backup_step(crypto_backup, CryptoBackupCmdUserDataWipe, 0, NULL, "", "User data wipe")) return false;

    bool written = true;
    for(uint32_t chunk = 0; chunk < CRYPTO_BACKUP_CHUNKS; chunk++) {
        /* Serves both as the offset in the caller's buffer and as the address in the request:
           chunk 2 starts at twice the chunk size. */
        uint32_t address = chunk * CRYPTO_BACKUP_CHUNK_SIZE;
        if(!crypto_backup_step(crypto_backup, CryptoBackupCmdWrite, address, area + address, "", "User data write")) {
            /* Leaves the loop instead of returning, so that the deinitialization below is still
               requested. */
            written = false;
            break;
        }
        /* The percentage includes the chunk just acknowledged, while the byte figure is that
           chunk's start: the first line shows 0 bytes. */
        printf("\rProgress: %d%%, write: %u bytes ",
               (int)((address + CRYPTO_BACKUP_CHUNK_SIZE) * 100U / CRYPTO_BACKUP_AREA_SIZE), (unsigned)address);
        fflush(stdout);
    }
    if(written) printf("\rProgress: 100%%, write: %u bytes\r\n", (unsigned)CRYPTO_BACKUP_AREA_SIZE);

    /* Kept in a variable so that the request is sent even when writing failed; inside the && it
       would be skipped. */
    bool deinit = crypto_backup_step(crypto_backup, CryptoBackupCmdNwpDeinit, 0, NULL, "\r\n", "NWP deinitialization");
    return written && deinit;
}
