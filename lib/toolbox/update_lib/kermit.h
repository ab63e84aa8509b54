/*
 * Kermit file sender for the co-processor's serial boot loader.
 *
 * Sends one file: Send-Init, a file header, long data packets, end of file and break, each packet
 * waiting for the receiver's acknowledgement. The caller moves bytes: it feeds everything the line
 * received to kermit_feed_serial_data, and the sender transmits and reads the file through its io
 * functions. Nothing is retransmitted: a NAK, a bad check or a packet out of sequence ends the transfer
 * with false, and the caller starts over. The receive side understands normal packets only.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KERMIT_MAX_PACKET_LENGTH 94U
#define KERMIT_MAX_EXT_PACKET_LENGTH 9024U

typedef struct {
    /* The next bytes of the file, at most length; 0 at its end. */
    size_t (*src_file_read)(void* context, uint8_t* buffer, size_t length);
    /* Puts the bytes on the line; returns how many were sent. */
    size_t (*comms_send)(void* context, const uint8_t* buffer, size_t length);
} kermit_io_t;

typedef enum {
    KERMIT_FILE_TRANSFER_STATE_IDLE = 0,
    KERMIT_FILE_TRANSFER_STATE_SYNC_PARAMS = 1,
    KERMIT_FILE_TRANSFER_STATE_SEND_FILE_NAME = 2,
    KERMIT_FILE_TRANSFER_STATE_SEND_FILE_DATA = 3,
    KERMIT_FILE_TRANSFER_STATE_SEND_FILE_EOF = 4,
    KERMIT_FILE_TRANSFER_STATE_SEND_BREAK = 5,
    KERMIT_FILE_TRANSFER_STATE_DONE = 6,
} kermit_file_transfer_state_t;

typedef enum {
    KERMIT_PACKET_STATE_ERROR = 0,
    KERMIT_PACKET_STATE_WAIT_MARK = 1,
    KERMIT_PACKET_STATE_WAIT_LEN = 2,
    KERMIT_PACKET_STATE_WAIT_SEQ = 3,
    KERMIT_PACKET_STATE_WAIT_TYPE = 4,
    KERMIT_PACKET_STATE_WAIT_CONTENTS = 5,
    KERMIT_PACKET_STATE_WAIT_CHECKSUM = 6,
    KERMIT_PACKET_STATE_WAIT_END = 7,
} kermit_packet_state_t;

typedef struct kermit_t kermit_t;

kermit_t* kermit_alloc(const kermit_io_t* io, void* context);
void kermit_free(kermit_t* kermit);
/* Sequence 0, lengths 94 and 9024, receiver waiting for a packet mark, transfer idle. */
void kermit_reset_state(kermit_t* kermit);
/* Sends the Send-Init packet; the transfer must be idle. False when the send falls short. */
bool kermit_start(kermit_t* kermit, uint8_t timeout_seconds);
/* Bytes from the line (length above 0); false as soon as one of them ends the transfer. */
bool kermit_feed_serial_data(kermit_t* kermit, const uint8_t* data, size_t length);
/* True until the receiver has acknowledged the break packet. */
bool kermit_is_active(const kermit_t* kermit);

#ifdef __cplusplus
}
#endif
