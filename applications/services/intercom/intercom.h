/*
 * The link to the network co-processor: one serial line (USART1, 11,250,000 baud, RTS/CTS, DMA both
 * ways) carrying fixed 1024-byte checked frames, multiplexed into eleven channels and a meta channel.
 *
 * The service ("IntercomSrv", record "intercom") resets the co-processor, waits for its presence on
 * CTS, runs the hash-echo handshake and then carries frames until the first error; every error status
 * is final (the device is rebooted by whoever watches the state). Users open the record once and keep
 * it.
 *
 * - intercom_channel_open binds a receive callback to a channel and announces the channel to the peer.
 *   It waits until the link is up (for ever if it never comes up).
 * - intercom_tx sends once the peer has declared the channel ready; each chunk of up to 1019 bytes is
 *   one frame, delivered to the peer as a separate payload.
 * - Receive callbacks run on the link's receive thread "IntercomRxSrv", once per frame; the data
 *   pointer is valid until the callback returns, and the link receives nothing more until it has. They
 *   must copy or queue and return.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kelo_state.h"

#ifdef __cplusplus
extern "C" {
#endif

#define INTERCOM_RECORD "intercom"

/* The link state, the value of intercom_get_state (one byte). */
typedef enum {
    IntercomStatusOk = 0,           /* synchronised; frames flow */
    IntercomStatusUnknown = 1,      /* start-up pending */
    IntercomStatusErrorSync = 2,    /* presence detection or handshake failed */
    IntercomStatusErrorFraming = 3, /* a received frame failed validation */
    IntercomStatusErrorTimeout = 4, /* a frame was not transmitted within 1000 ms */
} IntercomStatus;

typedef enum {
    IntercomChannelIdInput = 0,
    IntercomChannelIdWifiControl = 1,
    IntercomChannelIdWifiData = 2,
    IntercomChannelIdStatusLights = 3,
    IntercomChannelIdCli = 4,
    IntercomChannelIdBle = 5,
    IntercomChannelIdCryptoBackup = 6,
    IntercomChannelIdTlsCrypto = 7,
    IntercomChannelIdMatter = 8,
    IntercomChannelIdSlInfo = 9,
    IntercomChannelIdDebug = 10,
    IntercomChannelIdMax = 11, /* the link's own meta channel on the wire; cannot be opened */
} IntercomChannelId;

/* Log names of the channels, by number (11 entries). */
extern const char* const intercom_channel_names[IntercomChannelIdMax];

/* The wire frame: every frame on the line, both ways, is exactly this, little-endian. */
#define INTERCOM_FRAME_SIZE 1024U
#define INTERCOM_FRAME_DATA_MAX 1019U

typedef struct __attribute__((packed)) {
    uint8_t channel_id;
    uint16_t data_size;
    /* Bytes after data_size keep what the previous frame left; the check does not cover them. */
    uint8_t data[INTERCOM_FRAME_DATA_MAX];
    uint16_t check;
} IntercomFrame;

#ifdef __cplusplus
static_assert(sizeof(IntercomFrame) == INTERCOM_FRAME_SIZE, "one 1024-byte frame");
#else
_Static_assert(sizeof(IntercomFrame) == INTERCOM_FRAME_SIZE, "one 1024-byte frame");
#endif

typedef enum {
    IntercomMetaFrameTypeChannelReady = 0,
    IntercomMetaFrameTypeHeartbeat = 1,
} IntercomMetaFrameType;

/* The payload of a meta frame (channel 11, always 2 bytes). */
typedef struct __attribute__((packed)) {
    uint8_t type;       /* IntercomMetaFrameType */
    uint8_t channel_id; /* ChannelReady: the channel the sender is ready to receive on; Heartbeat: 0 */
} IntercomMetaFrame;

#ifdef __cplusplus
static_assert(sizeof(IntercomMetaFrame) == 2, "2 bytes");
#else
_Static_assert(sizeof(IntercomMetaFrame) == 2, "2 bytes");
#endif

/* CRC-16, polynomial 0x0007, initial 0, no reflection, no final XOR ("123456789" gives 0xEF6F). */
uint16_t intercom_crc16(const void* data, size_t size);

/* Fills channel, size, payload and check of a frame (size at most 1019). The rest of the data area
 * is left as it was. */
void intercom_frame_fill(IntercomFrame* frame, uint8_t channel_id, const void* data, size_t data_size);
/* True when data_size is at most 1019 and the check matches. */
bool intercom_frame_is_valid(const IntercomFrame* frame);

typedef struct Intercom Intercom;
typedef struct IntercomChannel IntercomChannel;

/* Called on the receive thread once per frame of the channel, data_size 0..1019. */
typedef void (*IntercomRxCallback)(const void* data, size_t data_size, void* context);

/* The service entry of the service table. Never returns. */
int32_t intercom_srv(void* context);

/* KeloState of one IntercomStatus byte; subscribers get every status written, in the writer's thread. */
KeloState* intercom_get_state(Intercom* intercom);

/* channel_id 0..10 (else crash). Stores callback and context (either may be NULL), announces the
 * channel to the peer (ChannelReady), waiting without limit for the transmitter. Opening again
 * replaces the callback and announces the channel again. */
IntercomChannel* intercom_channel_open(Intercom* intercom, IntercomChannelId channel_id, IntercomRxCallback rx_callback,
                                       void* context);

/* Sends data as frames of up to 1019 bytes once the peer has declared the channel ready; returns the
 * bytes handed to the line (0 when the channel was not ready within timeout_ms). KeloWaitForever
 * waits without limit at every step. A NULL channel or data, or size 0, crashes. */
size_t intercom_tx(IntercomChannel* channel, const void* data, size_t data_size, uint32_t timeout_ms);

/* Quiets the link around a flash of the co-processor: a frame already handed over waits, later sends
 * wait (or time out) until the resume, and nothing is received, so the co-processor may be reset and
 * held in its boot loader meanwhile without a link error. Returns once the line is quiet; false (and
 * nothing paused) when the link is not up. Not from the link's own threads or its callbacks. */
bool intercom_pause(Intercom* intercom);
/* After a successful pause: restarts the co-processor into its firmware and synchronises as at boot
 * (presence, handshake), announces every opened channel again and lets the waiting frames go. A
 * failed synchronisation ends in IntercomStatusErrorSync, as at boot. */
void intercom_resume(Intercom* intercom);

/* Frames the link dropped because they passed the check but broke the protocol (a channel of 12 or
 * more, a bad meta frame). */
uint32_t intercom_get_dropped_frames(Intercom* intercom);

#ifdef __cplusplus
}
#endif
