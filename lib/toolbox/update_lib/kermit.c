/*
 * Drives a one-way file transfer as two coupled state machines: one assembles incoming bytes into
 * a packet, the other picks the next packet to send. kermit_start sends the first packet; after
 * that each transmission is made inside kermit_feed_serial_data, when a complete acknowledgement
 * has passed the sequence and checksum tests. At most one packet is therefore outstanding, which
 * lets all packets share one transmit buffer. A failed transfer can only be started again after
 * kermit_reset_state.
 */
#include "kermit.h"

#include <stdlib.h>
#include <string.h>

#include "kelo_check.h"
#include "kelo_log.h"

#define TAG "Kermit"

#define KERMIT_MARK 0x01U
#define KERMIT_EOL 0x0DU
#define KERMIT_QCTL '#'
#define KERMIT_SEND_INIT_SIZE 13U
#define KERMIT_FILE_NAME "FIRMWA.RPS"
/* MARK, LEN, SEQ, TYPE, LENX1, LENX2, HCHECK before the data; CHECK and the end after it. */
#define KERMIT_LONG_OVERHEAD 9U

typedef enum {
    KermitPacketTypeInit = 'S',
    KermitPacketTypeFile = 'F',
    KermitPacketTypeData = 'D',
    KermitPacketTypeEof = 'Z',
    KermitPacketTypeBreak = 'B',
    KermitPacketTypeAck = 'Y',
    KermitPacketTypeNak = 'N',
} KermitPacketType;

typedef struct {
    uint8_t* packet; /* data bytes of the packet being received, NULL when none is held */
    uint8_t type;
    kermit_packet_state_t state;
    uint8_t seq;
    uint8_t len;  /* data bytes of the packet */
    uint8_t fill; /* data bytes received so far */
    uint8_t checksum;
} kermit_rx_t;

struct kermit_t {
    uint32_t max_packet_length;
    uint32_t max_ext_packet_length;
    /* Number of the next packet to send, 0 to 63; the packet awaiting its acknowledgement has the
       one before. */
    uint8_t seq_counter;
    kermit_io_t io;
    void* io_context;
    kermit_rx_t rx;
    kermit_file_transfer_state_t file_transfer_state;
    uint8_t* read_buffer; /* image bytes of one data packet */
    uint8_t* tx_buffer;   /* one whole packet as it goes on the line */
};

static uint8_t kermit_tochar(uint32_t x) {
    return (uint8_t)(x + 32U);
}

static uint8_t kermit_unchar(uint8_t c) {
    return (uint8_t)(c - 32U);
}

/* Folds bits 6 and 7 of the sum back into the low six, so that they count too. An end-of-file
   packet with sequence 5 has the bytes 35, 37 and 90: sum 162, top bits 2, (162 + 2) & 63 = 36,
   sent as 68, 'D'. */
static uint8_t kermit_check1(const uint8_t* data, size_t size) {
    uint32_t sum = 0;
    for(size_t i = 0; i < size; i++) sum += data[i];
    return kermit_tochar((sum + ((sum & 0xC0U) >> 6)) & 0x3FU);
}

/* The image bytes the receiver's extended length allows per packet: every byte may take two, and
 * the length counts the check byte too. */
static size_t kermit_data_chunk(const kermit_t* kermit) {
    /* With 9024 this gives 4511 bytes, at most 9022 encoded plus the check byte, 9023 in all. The
       zero test keeps the unsigned subtraction from wrapping. */
    return kermit->max_ext_packet_length ? (kermit->max_ext_packet_length - 1U) / 2U : 0;
}

kermit_t* kermit_alloc(const kermit_io_t* io, void* context) {
    kelo_check(io);
    kelo_check(io->src_file_read && io->comms_send);
    kermit_t* kermit = malloc(sizeof(kermit_t));
    memset(kermit, 0, sizeof(*kermit));
    /* The function table is copied, so the caller's may go away; the context is kept as a bare
       pointer and must outlive the transfer. */
    kermit->io = *io;
    kermit->io_context = context;
    kermit->read_buffer = malloc(KERMIT_MAX_EXT_PACKET_LENGTH / 2U);
    kermit->tx_buffer = malloc(KERMIT_MAX_EXT_PACKET_LENGTH + KERMIT_LONG_OVERHEAD);
    kermit_reset_state(kermit);
    return kermit;
}

void kermit_free(kermit_t* kermit) {
    kelo_check(kermit);
    free(kermit->rx.packet);
    free(kermit->read_buffer);
    free(kermit->tx_buffer);
    free(kermit);
}

/* Frees a half-received packet before the memset would lose its pointer. The source file is not
   rewound, as the io functions offer no way to do so; the caller must do that before a new start. */
void kermit_reset_state(kermit_t* kermit) {
    kelo_check(kermit);
    kermit->seq_counter = 0;
    kermit->max_packet_length = KERMIT_MAX_PACKET_LENGTH;
    kermit->max_ext_packet_length = KERMIT_MAX_EXT_PACKET_LENGTH;
    free(kermit->rx.packet);
    memset(&kermit->rx, 0, sizeof(kermit->rx));
    kermit->rx.state = KERMIT_PACKET_STATE_WAIT_MARK;
    kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_IDLE;
}

/* Also true before kermit_start and after a failed transfer, so a loop on this alone would not end
   on an error; the false from the feeding call must end it. */
bool kermit_is_active(const kermit_t* kermit) {
    kelo_check(kermit);
    return kermit->file_transfer_state != KERMIT_FILE_TRANSFER_STATE_DONE;
}

/* ---- sending ---- */

static bool kermit_send(kermit_t* kermit, size_t size) {
    size_t sent = kermit->io.comms_send(kermit->io_context, kermit->tx_buffer, size);
    return sent == size;
}

static bool kermit_send_packet(kermit_t* kermit, uint8_t type, const uint8_t* data, size_t size) {
    /* LEN counts SEQ, TYPE and CHECK besides the data, hence the 3; at most 91 data bytes fit a
       packet of 94. */
    kelo_check(size <= KERMIT_MAX_PACKET_LENGTH - 3U);
    uint8_t* p = kermit->tx_buffer;
    p[0] = KERMIT_MARK;
    p[1] = kermit_tochar(size + 3U);
    p[2] = kermit_tochar(kermit->seq_counter);
    p[3] = type;
    if(size) memcpy(p + 4, data, size);
    p[4 + size] = kermit_check1(p + 1, 3U + size);
    p[5 + size] = KERMIT_EOL;
    kermit->seq_counter = (uint8_t)((kermit->seq_counter + 1U) % 64U);
    return kermit_send(kermit, 6U + size);
}

/* The data are already encoded in tx_buffer from offset 7. */
static bool kermit_send_long_packet(kermit_t* kermit, uint8_t type, size_t size) {
    uint8_t* p = kermit->tx_buffer;
    p[0] = KERMIT_MARK;
    /* LEN 0 marks the long format, whose length follows in base 95: 9022 encoded bytes plus the
       check make 9023, sent as 94 and 93. */
    p[1] = kermit_tochar(0);
    p[2] = kermit_tochar(kermit->seq_counter);
    p[3] = type;
    p[4] = kermit_tochar((size + 1U) / 95U);
    p[5] = kermit_tochar((size + 1U) % 95U);
    p[6] = kermit_check1(p + 1, 5U);
    p[7 + size] = kermit_check1(p + 1, 6U + size);
    p[8 + size] = KERMIT_EOL;
    kermit->seq_counter = (uint8_t)((kermit->seq_counter + 1U) % 64U);
    return kermit_send(kermit, 9U + size);
}

/* Control bytes of both halves and DEL go as the prefix and their control form; the prefix doubles. */
static size_t kermit_encode(const uint8_t* in, size_t size, uint8_t* out) {
    size_t n = 0;
    for(size_t i = 0; i < size; i++) {
        uint8_t b = in[i];
        /* Matches 0x00 to 0x1F and 0x80 to 0x9F; flipping bit 6 makes 0x0D into '#' and 'M', and
           0x8D into '#' and 0xCD. */
        if((b & 0x60U) == 0) {
            out[n++] = KERMIT_QCTL;
            out[n++] = (uint8_t)(b ^ 0x40U);
        } else if(b == 0x7FU) {
            out[n++] = KERMIT_QCTL;
            out[n++] = 0x3FU;
        } else if(b == KERMIT_QCTL) {
            out[n++] = KERMIT_QCTL;
            out[n++] = KERMIT_QCTL;
        } else {
            out[n++] = b;
        }
    }
    return n;
}

static bool kermit_encode_file_data_packet(kermit_t* kermit) {
    size_t chunk = kermit_data_chunk(kermit);
    /* Must stop here: a read of 0 bytes would look like the end of the file and finish the
       transfer with nothing sent. */
    if(chunk == 0) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Max ext len too small: %lu",
                              (unsigned long)kermit->max_ext_packet_length);
        return false;
    }
    size_t got = kermit->io.src_file_read(kermit->io_context, kermit->read_buffer, chunk);
    kelo_check(got <= chunk);
    if(got == 0) {
        kelo_log_print_format(KeloLogLevelInfo, TAG, "EOF packet");
        kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_SEND_FILE_EOF;
        return kermit_send_packet(kermit, KermitPacketTypeEof, NULL, 0);
    }
    /* Offset 7 leaves room for the long header, which needs the encoded size and so is written
       after the data. */
    size_t size = kermit_encode(kermit->read_buffer, got, kermit->tx_buffer + 7);
    return kermit_send_long_packet(kermit, KermitPacketTypeData, size);
}

bool kermit_start(kermit_t* kermit, uint8_t timeout_seconds) {
    kelo_check(kermit);
    kelo_check(kermit->file_transfer_state == KERMIT_FILE_TRANSFER_STATE_IDLE);
    const uint8_t init[KERMIT_SEND_INIT_SIZE] = {
        kermit_tochar(KERMIT_MAX_PACKET_LENGTH),
        kermit_tochar(timeout_seconds),
        kermit_tochar(0), /* no padding */
        0x40,             /* padding character: NUL in control form */
        kermit_tochar(KERMIT_EOL),
        KERMIT_QCTL,
        'N',              /* no eighth-bit prefixing */
        '1',              /* type-1 block check */
        ' ',              /* no repeat counts */
        kermit_tochar(2), /* long packets */
        kermit_tochar(0), /* no sliding windows */
        kermit_tochar(KERMIT_MAX_EXT_PACKET_LENGTH / 95U),
        kermit_tochar(KERMIT_MAX_EXT_PACKET_LENGTH % 95U),
    };
    /* Set before sending, so a short send leaves the transfer no longer idle and a second
       kermit_start needs a reset first. */
    kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_SYNC_PARAMS;
    return kermit_send_packet(kermit, KermitPacketTypeInit, init, sizeof(init));
}

/* ---- receiving ---- */

static bool kermit_parse_params(kermit_t* kermit) {
    const uint8_t* data = kermit->rx.packet;
    /* Fields beyond the thirteenth are capabilities this sender does not use. */
    if(kermit->rx.len < KERMIT_SEND_INIT_SIZE) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Invalid ACK packet size: %ld", (long)kermit->rx.len);
        return false;
    }
    kermit->max_packet_length = kermit_unchar(data[0]);
    /* Fields holding 10 and 50 give 10 * 95 + 50 = 1000, so later data packets carry up to 499
       file bytes. Two spaces give 0, which kermit_encode_file_data_packet refuses. */
    uint32_t max_ext = (uint32_t)kermit_unchar(data[11]) * 95U + kermit_unchar(data[12]);
    /* Out-of-range field bytes could announce more than this sender's packet buffer holds. */
    kermit->max_ext_packet_length = max_ext < KERMIT_MAX_EXT_PACKET_LENGTH ? max_ext : KERMIT_MAX_EXT_PACKET_LENGTH;
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Established max len: %ld, max ext len: %ld",
                          (long)kermit->max_packet_length, (long)kermit->max_ext_packet_length);
    return true;
}

/* Reads the state as what the acknowledgement allows next. The file header goes out with the state
   already at SEND_FILE_DATA, so its acknowledgement and that of each data packet take the same
   branch; SEND_FILE_NAME is never entered. */
static bool kermit_process_ack(kermit_t* kermit) {
    switch(kermit->file_transfer_state) {
    case KERMIT_FILE_TRANSFER_STATE_SYNC_PARAMS:
        if(!kermit_parse_params(kermit)) return false;
        kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_SEND_FILE_DATA;
        return kermit_send_packet(kermit, KermitPacketTypeFile, (const uint8_t*)KERMIT_FILE_NAME,
                                  strlen(KERMIT_FILE_NAME));
    case KERMIT_FILE_TRANSFER_STATE_SEND_FILE_DATA:
        return kermit_encode_file_data_packet(kermit);
    case KERMIT_FILE_TRANSFER_STATE_SEND_FILE_EOF:
        kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_SEND_BREAK;
        return kermit_send_packet(kermit, KermitPacketTypeBreak, NULL, 0);
    case KERMIT_FILE_TRANSFER_STATE_SEND_BREAK:
        kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_DONE;
        kelo_log_print_format(KeloLogLevelInfo, TAG, "File transfer done");
        return true;
    default:
        kelo_log_print_format(KeloLogLevelError, TAG, "Invalid state for ACK packet: %d",
                              (int)kermit->file_transfer_state);
        return false;
    }
}

static bool kermit_process_packet(kermit_t* kermit) {
    kermit_rx_t* rx = &kermit->rx;
    /* The counter has already moved past the packet sent: after Send-Init with 0 it is 1, so the
       reply must carry 0; after 63 it is 0 again, which the modulo matches. */
    if((uint8_t)((rx->seq + 1U) % 64U) != kermit->seq_counter) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Broken sequencing");
        return false;
    }
    /* Rebuilds the header bytes from their decoded fields, since the raw ones were not kept; the
       arithmetic of kermit_check1 follows without its final shift by 32. */
    uint8_t head[3] = {kermit_tochar(rx->len + 3U), kermit_tochar(rx->seq), rx->type};
    uint32_t sum = (uint32_t)head[0] + head[1] + head[2];
    for(size_t i = 0; i < rx->len; i++) sum += rx->packet[i];
    uint8_t check = (uint8_t)((sum + ((sum & 0xC0U) >> 6)) & 0x3FU);
    if(check != rx->checksum) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Invalid checksum: %u != %u", (unsigned)rx->checksum,
                              (unsigned)check);
        return false;
    }
    switch(rx->type) {
    case KermitPacketTypeNak:
        kelo_log_print_format(KeloLogLevelError, TAG, "NAK received");
        return false;
    case KermitPacketTypeAck:
        return kermit_process_ack(kermit);
    default:
        kelo_log_print_format(KeloLogLevelError, TAG, "Unsupported packet type: '%c' (%02xh)", rx->type,
                              (unsigned)rx->type);
        return false;
    }
}

/* Framing failures leave the state at ERROR, where every further byte fails until
   kermit_reset_state. A false from kermit_process_packet instead returns to waiting for a mark. */
static bool kermit_feed_byte(kermit_t* kermit, uint8_t byte) {
    kermit_rx_t* rx = &kermit->rx;
    switch(rx->state) {
    case KERMIT_PACKET_STATE_WAIT_MARK:
        if(byte == KERMIT_MARK) rx->state = KERMIT_PACKET_STATE_WAIT_LEN;
        return true;
    case KERMIT_PACKET_STATE_WAIT_LEN: {
        uint8_t length = kermit_unchar(byte);
        if(length > kermit->max_packet_length) {
            kelo_log_print_format(KeloLogLevelError, TAG, "Invalid packet length: %u > %lu", (unsigned)length,
                                  (unsigned long)kermit->max_packet_length);
            rx->state = KERMIT_PACKET_STATE_ERROR;
            return false;
        }
        if(rx->packet) {
            kelo_log_print_format(KeloLogLevelError, TAG, "Packet already allocated but not processed");
            rx->state = KERMIT_PACKET_STATE_ERROR;
            return false;
        }
        /* Comes before the subtraction, which would wrap: a length of 0, the sign of a long
           packet, would give 253. */
        if(length < 3U) {
            kelo_log_print_format(KeloLogLevelError, TAG, "Invalid packet length: %u < 3", (unsigned)length);
            rx->state = KERMIT_PACKET_STATE_ERROR;
            return false;
        }
        rx->len = (uint8_t)(length - 3U);
        rx->fill = 0;
        /* malloc(0) may return NULL, which here means that no packet is held. */
        rx->packet = malloc(rx->len ? rx->len : 1U);
        rx->state = KERMIT_PACKET_STATE_WAIT_SEQ;
        return true;
    }
    case KERMIT_PACKET_STATE_WAIT_SEQ:
        rx->seq = kermit_unchar(byte);
        rx->state = KERMIT_PACKET_STATE_WAIT_TYPE;
        return true;
    case KERMIT_PACKET_STATE_WAIT_TYPE:
        rx->type = byte;
        /* An acknowledgement without data goes straight to its check; in the contents state the
           first byte would be stored and fill would run past len. */
        rx->state = rx->len ? KERMIT_PACKET_STATE_WAIT_CONTENTS : KERMIT_PACKET_STATE_WAIT_CHECKSUM;
        return true;
    case KERMIT_PACKET_STATE_WAIT_CONTENTS:
        /* A bare carriage return cannot be data, where control bytes go prefixed, so it shows a
           packet cut short. */
        if(byte == KERMIT_EOL) {
            kelo_log_print_format(KeloLogLevelError, TAG, "End of line inside a packet");
            rx->state = KERMIT_PACKET_STATE_ERROR;
            return false;
        }
        rx->packet[rx->fill++] = byte;
        if(rx->fill == rx->len) rx->state = KERMIT_PACKET_STATE_WAIT_CHECKSUM;
        return true;
    case KERMIT_PACKET_STATE_WAIT_CHECKSUM:
        rx->checksum = kermit_unchar(byte);
        rx->state = KERMIT_PACKET_STATE_WAIT_END;
        return true;
    case KERMIT_PACKET_STATE_WAIT_END: {
        if(byte != KERMIT_EOL) {
            kelo_log_print_format(KeloLogLevelError, TAG, "Invalid end of packet");
            rx->state = KERMIT_PACKET_STATE_ERROR;
            return false;
        }
        /* The reply is sent from inside this call while the packet is still held, so comms_send
           must not feed received bytes back before it returns. */
        bool result = kermit_process_packet(kermit);
        free(rx->packet);
        rx->packet = NULL;
        rx->state = KERMIT_PACKET_STATE_WAIT_MARK;
        return result;
    }
    default:
        kelo_log_print_format(KeloLogLevelError, TAG, "Error state");
        kelo_log_print_format(KeloLogLevelError, TAG, "Invalid state: %d", (int)rx->state);
        return false;
    }
}

bool kermit_feed_serial_data(kermit_t* kermit, const uint8_t* data, size_t length) {
    kelo_check(kermit);
    kelo_check(data);
    kelo_check(length > 0);
    for(size_t i = 0; i < length; i++) {
        if(!kermit_feed_byte(kermit, data[i])) return false;
    }
    return true;
}
