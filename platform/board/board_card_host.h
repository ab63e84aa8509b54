/*
 * The memory card on SDMMC1: an eMMC (the board's) or an SD card over a disk image file. Only sim/ and
 * tests/ include this header.
 *
 * The image is "card.img" in the state folder; a folder without one gets a new sparse image of the
 * chosen size, prepared as a factory prepares the card (or left blank, all zeros): a partition table
 * with a 256 MiB first partition and the rest as the second, both formatted by the FAT layer. An
 * existing image is never formatted again. Every written block goes to the file at once, so a later
 * process with the same folder sees it. The card answers the initialisation and
 * block commands of both card kinds; the eMMC is sector-addressed (high capacity) unless the options
 * ask for a byte-addressed one.
 *
 * Faults (each applies once, to the next matching event):
 * - command time-out: the next command of that index gets no answer;
 * - data CRC error: the next block read or write ends with a data CRC failure (written data is not
 *   stored);
 * - late completion: the next block read or write completes only after the given delay (unless
 *   aborted);
 * - power cut: after the given number of further written blocks the card loses power: blocks beyond
 *   are not stored and every command goes unanswered until power is restored;
 * - never ready (until cleared): the card powers up and answers every command but stays busy: its
 *   status shows it programming, never ready for data, and block commands are refused as illegal.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    BoardCardTypeEmmc = 0,
    BoardCardTypeSd = 1,
} BoardCardType;

typedef enum {
    BoardCardFormatBlank = 0, /* all zeros: no partition table */
    BoardCardFormatFat32 = 1, /* both partitions FAT32, readable by host tools */
    BoardCardFormatExfat = 2, /* both partitions exFAT */
} BoardCardFormat;

#define BOARD_CARD_DEFAULT_SIZE (64u * 1024u * 1024u)
/* The smallest card the factory layout fits: 256 MiB and a FAT32 second partition. */
#define BOARD_CARD_FORMATTED_MIN_SIZE (300u * 1024u * 1024u)

typedef struct {
    BoardCardType type;
    uint64_t size_bytes;    /* of a new image; a multiple of 512 KiB */
    bool byte_addressed;    /* low-capacity card addressed in bytes */
    BoardCardFormat format; /* of a new image */
    const char* bundle_dir; /* NULL, or the asset bundle a new formatted image gets (its "bkp" and "ext"
                               folders onto the two partitions) */
    const char* recovery_dir; /* NULL, or the recovery bundle folder a new formatted image carries in
                                 "/bkp/recovery" beside the bundle's own files there */
} BoardCardOptions;

/* eMMC, 64 MiB, sector-addressed, blank, no bundle. */
BoardCardOptions board_card_host_default_options(void);

/* Opens (or creates) the image in state_dir and puts the card on the bus. False when the file cannot
 * be opened or created, or a new image cannot be formatted (it is removed then). An existing image
 * keeps its size and content. Formatting links the FAT layer's physical drive 0 for the time it
 * takes, so a new formatted image is made before the firmware links its drives. */
bool board_card_host_open(const char* state_dir, const BoardCardOptions* options);
/* Takes the card off the bus and closes the image. */
void board_card_host_close(void);
/* Path of the open image ("" when none). */
const char* board_card_host_image_path(void);
uint32_t board_card_host_block_count(void);

void board_card_host_inject_command_timeout(uint32_t command_index);
void board_card_host_inject_data_crc_error(void);
void board_card_host_inject_late_completion(uint32_t delay_ms);
void board_card_host_inject_power_cut(uint32_t blocks);
void board_card_host_inject_never_ready(void);

/* The faults armed and not struck yet, as the inject calls above arm them. */
typedef struct {
    int32_t timeout_command; /* -1: none */
    bool crc_error;
    uint32_t late_ms;
    bool power_cut_armed;
    uint32_t power_cut_blocks;
    bool never_ready;
} BoardCardFaults;
BoardCardFaults board_card_host_faults(void);
void board_card_host_arm_faults(const BoardCardFaults* faults);
/* Block access for host-side programs that use the card directly (the update stage model): a power
 * cut counts these written blocks as those of the bus, and a card without power moves nothing. False
 * when the card has no power or no image, or the range lies outside it. */
bool board_card_host_read_blocks(uint32_t block, uint8_t* data, uint32_t count);
bool board_card_host_write_blocks(uint32_t block, const uint8_t* data, uint32_t count);
/* False from a power cut until power is restored. */
bool board_card_host_powered(void);

/* Blocks the card has stored since the image was opened (what a power cut counts). */
uint64_t board_card_host_written_blocks(void);
void board_card_host_power_restore(void);
void board_card_host_clear_faults(void);

/* Commands the card received since the last clear, oldest first (ACMDs as 0x40 + index). Returns the
 * number stored in indexes (at most max); total gives how many there were. */
size_t board_card_host_commands(uint32_t* indexes, size_t max, size_t* total);
void board_card_host_clear_commands(void);

/* The card's current bus view: clock, width, DDR as last used for a command, and high-speed timing
 * as switched in the card (eMMC). */
typedef struct {
    uint32_t clock_hz;
    uint32_t bus_width;
    bool ddr;
    bool high_speed_timing;
} BoardCardBus;
BoardCardBus board_card_host_bus(void);

#ifdef __cplusplus
}
#endif
