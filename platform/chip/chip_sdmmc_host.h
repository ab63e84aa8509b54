/*
 * Host side of the SD/MMC controller: the card on its bus. Only platform/board, sim/ and tests/
 * include this header.
 *
 * The card is a table of calls made on the simulated CPU under the chip lock. command() answers one
 * command; data() moves the data block of the last data command (to_card: a write). Without a card every command times
 * out.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    ChipSdmmcHostAnswerOk = 0,
    ChipSdmmcHostAnswerNone = 1,     /* no response: command time-out */
    ChipSdmmcHostAnswerCrcError = 2, /* response with a bad CRC */
} ChipSdmmcHostAnswer;

typedef enum {
    ChipSdmmcHostDataOk = 0,
    ChipSdmmcHostDataTimeout = 1,
    ChipSdmmcHostDataCrcError = 2,
} ChipSdmmcHostData;

/* The controller's settings as the card sees them. */
typedef struct {
    uint32_t clock_hz;  /* card clock */
    uint32_t bus_width; /* 1, 4 or 8 */
    bool ddr;
} ChipSdmmcHostBus;

typedef struct {
    /* response: response[0] is the short answer; a long answer fills all four, bits 127..96 first. */
    ChipSdmmcHostAnswer (*command)(void* context, uint32_t index, uint32_t argument, uint32_t response[4]);
    /* How long after its command the pending data transfer of size bytes completes (0: at once). */
    uint64_t (*data_delay_ns)(void* context, uint32_t size);
    /* Moves size bytes of the pending data command when the transfer completes. A read fills buffer,
     * a write takes it. */
    ChipSdmmcHostData (*data)(void* context, bool to_card, uint8_t* buffer, uint32_t size);
    /* A data transfer was aborted before it completed. */
    void (*abort)(void* context);
} ChipSdmmcHostCard;

/* NULL card: nothing on the bus. */
void chip_sdmmc_host_attach_card(const ChipSdmmcHostCard* card, void* context);
ChipSdmmcHostBus chip_sdmmc_host_bus(void);

#ifdef __cplusplus
}
#endif
