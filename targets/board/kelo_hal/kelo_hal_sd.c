/* SD/MMC card driver over SDMMC1 with its internal DMA. */
#include "kelo_hal_sd.h"

#include <chip.h>
#include <chip_sdmmc.h>
#include <kelo_check.h>
#include <kelo_event_flag.h>
#include <kelo_kernel.h>
#include <kelo_log.h>
#include <string.h>

#include "kelo_hal_bus.h"
#include "kelo_hal_clock.h"
#include "kelo_hal_cortex.h"
#include "kelo_hal_interrupt.h"
#include "kelo_hal_resources.h"

/* Brings up an MMC or SD card on SDMMC1 and moves 512-byte blocks with the controller's own DMA.
   Initialisation starts at a slow clock, tries the MMC commands first and the SD ones after, and
   decodes the card's registers into one shared description that later accesses use for range
   checks and addressing. A transfer programs the data path, sends the command and waits for an
   event that the interrupt handler raises through one shared context, so a single transfer can run
   at a time. A failed transfer marks the card as not alive, and the next access initialises it
   again under a short time budget. */
#define TAG "KeloHalSDMMC"

#define SD_BLOCK_SIZE 512u
#define SD_MAX_TRIES 65535u
#define SD_WAIT_5S_US 5000000u
/* Whole budget of an initialisation inside an access, the card's supply wait included. */
#define SD_REINIT_BUDGET_US 300000u
/* Counted in periods of the card clock, so the real time depends on the speed in use: at 25 MHz it
   is 0.2 s, at 50 MHz 0.1 s. */
#define SD_DATA_TIMEOUT_CLOCKS 5000000u
/* Twice the wanted clock, because the controller divides by 2 x divider. A 160 MHz kernel clock
   gives a divider of 200 and a card clock of 160 MHz / 400 = 400 kHz, the limit for card
   identification. */
#define SD_INIT_DIVIDER_HZ 800000u

/* These values go straight into the WAITRESP field of the command register. The variant without
   CRC is for the operating-conditions answers, whose CRC field carries no real checksum. */
#define SD_RESP_NONE 0u
#define SD_RESP_SHORT 1u
#define SD_RESP_SHORT_NO_CRC 2u
#define SD_RESP_LONG 3u

#define SD_STATUS_READY_FOR_DATA (1u << 8)
#define SD_STATUS_SWITCH_ERROR (1u << 7)
#define SD_STATUS_LOCKED (1u << 25)
/* Bits 25 (locked) and 7 (switch error) are left out on purpose of this mask's users: neither
   fails a command by itself. They are tested separately, in sdmmc_config_wide_bus_operation and
   sdmmc_mmc_wait_switch. */
#define SD_STATUS_ERROR_BITS 0xFDF90008u

#define SD_DATA_IRQS                                                                                       \
    (CHIP_SDMMC_STA_DCRCFAIL | CHIP_SDMMC_STA_DTIMEOUT | CHIP_SDMMC_STA_DATAEND | CHIP_SDMMC_STA_RXOVERR | \
     CHIP_SDMMC_STA_TXUNDERR)
#define SD_CMD_FLAGS \
    (CHIP_SDMMC_STA_CCRCFAIL | CHIP_SDMMC_STA_CTIMEOUT | CHIP_SDMMC_STA_CMDREND | CHIP_SDMMC_STA_CMDSENT)
#define SD_DATA_ERRORS \
    (CHIP_SDMMC_STA_DCRCFAIL | CHIP_SDMMC_STA_DTIMEOUT | CHIP_SDMMC_STA_RXOVERR | CHIP_SDMMC_STA_TXUNDERR)

/* A running transfer has the Enabled bit plus one of the four direction bits. The Multi ones tell
   the interrupt handler that the card needs a stop command at the end; 0 means that nothing is
   running. */
enum {
    SdMmcDmaStateEnabled = 1,
    SdMmcDmaStateRxMulti = 2,
    SdMmcDmaStateRxSingle = 4,
    SdMmcDmaStateTxMulti = 8,
    SdMmcDmaStateTxSingle = 16,
};

enum {
    SdMmcDmaEventComplete = 1,
    SdMmcDmaEventError = 2,
};

/* Card-specific data, decoded per the SD and MMC layouts. */
typedef struct {
    uint8_t csd_structure;
    uint8_t spec_version;
    uint8_t taac;
    uint8_t nsac;
    uint8_t max_bus_clk_frec;
    uint16_t card_comd_classes;
    uint8_t rd_block_len;
    uint8_t part_block_read;
    uint8_t wr_block_misalignment;
    uint8_t rd_block_misalignment;
    uint8_t dsr_impl;
    uint32_t device_size;
    uint8_t max_rd_current_vdd_min;
    uint8_t max_rd_current_vdd_max;
    uint8_t max_wr_current_vdd_min;
    uint8_t max_wr_current_vdd_max;
    uint8_t device_size_mul;
    uint8_t erase_gr_size;
    uint8_t erase_gr_mul;
    uint8_t wr_protect_grsize;
    uint8_t wr_protect_gr_enable;
    uint8_t wr_speed_fact;
    uint8_t max_wr_bl_length;
    uint8_t write_bl_partial;
    uint8_t file_format_group;
    uint8_t copy_flag;
    uint8_t perm_wr_protect;
    uint8_t temp_wr_protect;
    uint8_t file_format;
    uint8_t ecc;
    uint8_t csd_crc;
} CardCSD;

typedef struct {
    uint8_t data_bus_width;
    uint8_t secured_mode;
    uint16_t card_type;
    uint32_t protected_area_size;
    uint8_t speed_class;
    uint8_t performance_move;
    uint8_t allocation_unit_size;
    uint16_t erase_size;
    uint8_t erase_timeout;
    uint8_t erase_offset;
    uint8_t uhs_speed_grade;
    uint8_t uhs_allocation_unit_size;
    uint8_t video_speed_class;
} CardStatus;

typedef struct {
    uint8_t bytes[512];
} CardExtendedCSDRegister;

/* Byte offsets into the 512-byte extended CSD. The switch commands further down carry the same
   offsets in hexadecimal: 0xB7 is 183, 0xB9 is 185 and 0xBB is 187. */
#define EXT_CSD_BUS_WIDTH 183
#define EXT_CSD_HS_TIMING 185
#define EXT_CSD_POWER_CLASS 187
#define EXT_CSD_REV 192
#define EXT_CSD_DEVICE_TYPE 196
#define EXT_CSD_PWR_CL_52_195 200
#define EXT_CSD_PWR_CL_26_195 201
#define EXT_CSD_SEC_COUNT 212
#define EXT_CSD_PWR_CL_DDR52_195 238

/* Everything known about the one card. card_rca is stored unshifted and moved to the upper 16 bits
   of an argument where it is used. cid and csd_raw keep the answer words in the order received,
   bits 127..96 first, which is what bits128 expects. */
typedef struct {
    CardCSD csd;
    CardStatus status;
    KeloHalSdInfo info;
    uint32_t card_rca;
    bool card_alive;
    CardExtendedCSDRegister ext_csd_reg;
    /* Not part of the card's report: set once an initialisation succeeded, so a card that failed a
     * transfer is initialised again on its next access. */
    bool card_initialised;
    uint32_t cid[4];
    uint32_t csd_raw[4];
} SdMmc;

/* Shared between the calling code and the interrupt handler. Completion is reported through event
   when that object exists, otherwise through event_flags, which is volatile because the waiting
   loop polls it while the handler sets it. */
typedef struct {
    uint8_t* rx_buffer;
    uint32_t rx_size;
    const uint8_t* tx_buffer;
    uint32_t tx_size;
    uint32_t state;
    uint32_t error;
    KeloEventFlag* event;
    volatile uint32_t event_flags;
} SdMmcDmaContext;

static SdMmc sd_mmc;
static SdMmcDmaContext sd_dma;

static ChipSdmmc* const sd = CHIP_SDMMC1;

/* Set while an access initialises the card again: every wait and retry loop of the initialisation
 * ends when it runs out, so a card that answers but never becomes ready cannot hold a file-system
 * call for the 5 s waits or 65,535 tries a start-up initialisation allows. */
static bool sd_budgeted;
static KeloHalCortexTimer sd_budget;

static bool sdmmc_budget_spent(void) {
    return sd_budgeted && kelo_hal_cortex_timer_is_expired(sd_budget);
}

static bool sdmmc_out_of_time(KeloHalCortexTimer timer) {
    return kelo_hal_cortex_timer_is_expired(timer) || sdmmc_budget_spent();
}

/* ---- controller helpers ---- */

static uint32_t sdmmc_kernel_clock(void) {
    return kelo_hal_clock_get_freq(KeloHalClockHwSdMmc12);
}

/* Mirrors the hardware rule that a divider of 0 passes the kernel clock through undivided and any
   other value divides by twice itself. */
static uint32_t sdmmc_card_clock(void) {
    uint32_t div = chip_field_get(chip_reg_read(&sd->CLKCR), CHIP_SDMMC_CLKCR_CLKDIV);
    return div == 0 ? sdmmc_kernel_clock() : sdmmc_kernel_clock() / (2u * div);
}

static void sdmmc_clear_static_flags(void) {
    chip_reg_write(&sd->ICR, CHIP_SDMMC_STA_STATIC_FLAGS);
}

/* Touches only the fields named in the mask, so the high-speed and DDR bits keep their setting.
   Hardware flow control stays on: it pauses the card clock when the FIFO cannot keep up. Power
   save stops the clock between commands, so it must be off while a card still needs idle clocks. */
static void sdmmc_configure(bool power_save, uint32_t widbus, uint32_t divider) {
    uint32_t clkcr = chip_field_make(CHIP_SDMMC_CLKCR_CLKDIV, divider) | CHIP_SDMMC_CLKCR_HWFC_EN |
                     chip_field_make(CHIP_SDMMC_CLKCR_WIDBUS, widbus);
    if(power_save) clkcr |= CHIP_SDMMC_CLKCR_PWRSAV;
    chip_reg_modify(&sd->CLKCR,
                    CHIP_SDMMC_CLKCR_CLKDIV | CHIP_SDMMC_CLKCR_HWFC_EN | CHIP_SDMMC_CLKCR_WIDBUS |
                        CHIP_SDMMC_CLKCR_PWRSAV | CHIP_SDMMC_CLKCR_NEGEDGE,
                    clkcr);
}

/* Reduces the card's status to one code, and the first match from the top wins: a status with bits
   31 and 22 set gives the address error, not the illegal command. Error bits without a line of
   their own, such as 19, end as the general error. */
static uint32_t sdmmc_r1_error(uint32_t status) {
    if(!(status & SD_STATUS_ERROR_BITS)) return KeloHalSdErrorNone;
    if(status & (1u << 31)) return KeloHalSdErrorAddrOutOfRange;
    if(status & (1u << 30)) return KeloHalSdErrorAddrMisaligned;
    if(status & (1u << 29)) return KeloHalSdErrorBlockLenErr;
    if(status & (1u << 26)) return KeloHalSdErrorWriteProtViolation;
    if(status & (1u << 24)) return KeloHalSdErrorLockUnlockFailed;
    if(status & (1u << 23)) return KeloHalSdErrorComCrcFailed;
    if(status & (1u << 22)) return KeloHalSdErrorIllegalCmd;
    if(status & (1u << 21)) return KeloHalSdErrorCardEccFailed;
    if(status & (1u << 20)) return KeloHalSdErrorCcErr;
    return KeloHalSdErrorGeneralUnknownErr;
}

/* Sends one command and waits for its answer. flags: CMDTRANS / CMDSTOP. */
static uint32_t sdmmc_cmd(uint32_t index, uint32_t argument, uint32_t response_kind, uint32_t flags) {
    /* The argument has to be in place first, because writing the command register with CPSMEN set
       sends the command at once. */
    chip_reg_write(&sd->ARGR, argument);
    chip_reg_write(&sd->CMDR, (index & CHIP_SDMMC_CMDR_CMDINDEX) |
                                  chip_field_make(CHIP_SDMMC_CMDR_WAITRESP, response_kind) | flags |
                                  CHIP_SDMMC_CMDR_CPSMEN);
    KeloHalCortexTimer timer = kelo_hal_cortex_timer_get(SD_WAIT_5S_US);
    uint32_t star;
    while(!((star = chip_reg_read(&sd->STAR)) & SD_CMD_FLAGS)) {
        if(sdmmc_out_of_time(timer)) return KeloHalSdErrorTimeout;
    }
    /* The flags are latched. Left set, they would end the next command's wait before its own
       answer had arrived. */
    chip_reg_write(&sd->ICR, SD_CMD_FLAGS);
    if(star & CHIP_SDMMC_STA_CTIMEOUT) return KeloHalSdErrorTimeout;
    if(star & CHIP_SDMMC_STA_CCRCFAIL) return KeloHalSdErrorComCrcFailed;
    /* The SD answers to commands 3 and 8 are not card status words, so the error bits must not be
       looked for in them. Command 8 echoes 0x1AA, for example, which has bit 3 set and would be
       taken for an error. Long answers and those without a CRC are skipped for the same reason. */
    if(response_kind == SD_RESP_SHORT && index != 3 && index != 8) return sdmmc_r1_error(chip_reg_read(&sd->RESP1));
    return KeloHalSdErrorNone;
}

static uint32_t sdmmc_resp(uint32_t n) {
    const volatile uint32_t* regs[4] = {&sd->RESP1, &sd->RESP2, &sd->RESP3, &sd->RESP4};
    return chip_reg_read(regs[n]);
}

/* Bits hi..lo of a 128-bit register held as four words, bits 127..96 first. */
static uint32_t bits128(const uint32_t reg[4], uint32_t hi, uint32_t lo) {
    uint32_t value = 0;
    /* The decrement sits in the test so that the unsigned counter can end at bit 0. For bits
       73..62, bit 73 is bit 9 of reg[1] and bit 63 is bit 31 of reg[2], so a field may span two
       words. A field wider than 32 bits would lose its upper part. */
    for(uint32_t bit = hi + 1; bit-- > lo;) {
        value = (value << 1) | ((reg[3 - bit / 32] >> (bit % 32)) & 1u);
    }
    return value;
}

/* Reads a small data block into bytes through the receive FIFO (no DMA). */
static uint32_t sdmmc_read_fifo_block(uint32_t cmd, uint32_t argument, uint8_t* out, uint32_t size,
                                      uint32_t block_pow2) {
    /* The data path is set up before the command goes out, since the card may begin sending soon
       after its answer. DCTRL is cleared first so the new length and time-out are not written into
       an active setting. block_pow2 is the exponent of the block size: 3 for 8 bytes, 6 for 64, 9
       for 512. */
    chip_reg_write(&sd->DCTRL, 0);
    chip_reg_write(&sd->DTIMER, SD_DATA_TIMEOUT_CLOCKS);
    chip_reg_write(&sd->DLENR, size);
    chip_reg_write(&sd->DCTRL, chip_field_make(CHIP_SDMMC_DCTRL_DBLOCKSIZE, block_pow2) | CHIP_SDMMC_DCTRL_DTDIR);
    uint32_t error = sdmmc_cmd(cmd, argument, SD_RESP_SHORT, CHIP_SDMMC_CMDR_CMDTRANS);
    if(error != KeloHalSdErrorNone) {
        chip_reg_write(&sd->DCTRL, CHIP_SDMMC_DCTRL_FIFORST);
        return error;
    }
    KeloHalCortexTimer timer = kelo_hal_cortex_timer_get(SD_WAIT_5S_US);
    uint32_t got = 0;
    for(;;) {
        uint32_t star = chip_reg_read(&sd->STAR);
        if(star & SD_DATA_ERRORS) {
            sdmmc_clear_static_flags();
            chip_reg_write(&sd->DCTRL, CHIP_SDMMC_DCTRL_FIFORST);
            if(star & CHIP_SDMMC_STA_DCRCFAIL) return KeloHalSdErrorDataCrcFail;
            if(star & CHIP_SDMMC_STA_DTIMEOUT) return KeloHalSdErrorDataTimeout;
            return KeloHalSdErrorRxOverrun;
        }
        uint32_t words = 0;
        /* While data is arriving, half the FIFO is read at a time. A shorter tail never raises
           that flag, so after the end of data the rest is taken word by word until the FIFO is
           empty, and that is the normal way out of the loop. */
        if(star & CHIP_SDMMC_STA_RXFIFOHF) {
            words = CHIP_SDMMC_FIFO_WORDS / 2;
        } else if((star & CHIP_SDMMC_STA_DATAEND) && !(star & CHIP_SDMMC_STA_RXFIFOE)) {
            words = 1;
        } else if(star & CHIP_SDMMC_STA_DATAEND) {
            break;
        }
        for(uint32_t i = 0; i < words; i++) {
            uint32_t word = chip_reg_read(&sd->FIFO);
            for(uint32_t b = 0; b < 4; b++) {
                /* The first byte received is in the lowest bits of the word. Surplus bytes are
                   still taken from the FIFO but dropped, so out is never written past size. */
                if(got < size) out[got++] = (uint8_t)(word >> (8 * b));
            }
        }
        if(sdmmc_out_of_time(timer)) {
            kelo_log_print_format(KeloLogLevelError, TAG, "SDMMC_ReadFIFO failed with timeout");
            chip_reg_write(&sd->DCTRL, CHIP_SDMMC_DCTRL_FIFORST);
            return KeloHalSdErrorTimeout;
        }
    }
    sdmmc_clear_static_flags();
    /* An end of data with too few bytes counts as a failure, so a caller never decodes a partly
       filled buffer. */
    return got == size ? KeloHalSdErrorNone : KeloHalSdErrorDataTimeout;
}

static uint32_t sdmmc_send_status(uint32_t* status) {
    uint32_t error = sdmmc_cmd(13, sd_mmc.card_rca << 16, SD_RESP_SHORT, 0);
    if(error != KeloHalSdErrorNone) {
        kelo_log_print_format(KeloLogLevelError, TAG, "sdmmc_send_status failed with error 0x%08x", (unsigned)error);
        return error;
    }
    *status = chip_reg_read(&sd->RESP1);
    return KeloHalSdErrorNone;
}

/* The state is in bits 12..9 of the status: 0x900 gives 4, the transfer state of the SD standard.
   state is left untouched when the card does not answer. */
static bool sdmmc_get_card_state(SdCardState* state) {
    uint32_t status = 0;
    if(sdmmc_send_status(&status) != KeloHalSdErrorNone) return false;
    *state = (SdCardState)((status >> 9) & 0xFu);
    return true;
}

/* A failed status query does not end the wait, it is simply repeated until time runs out. The time
   is tested after the query, so the card is asked at least once even with a time-out of 0. */
static bool sdmmc_wait_for_transfer_state(uint32_t timeout_us) {
    KeloHalCortexTimer timer = kelo_hal_cortex_timer_get(timeout_us);
    for(;;) {
        SdCardState state;
        if(sdmmc_get_card_state(&state) && state == SdCardStateTransfer) return true;
        if(sdmmc_out_of_time(timer)) {
            kelo_log_print_format(KeloLogLevelError, TAG, "sdmmc_get_card_state failed");
            return false;
        }
    }
}

/* ---- decoding ---- */

static void sdmmc_decode_csd(void) {
    /* Needs info.type to be set already, because the layout depends on it. High-capacity SD cards
       have one wide size field and no multiplier or current limits, and MMC divides bits 46..32
       differently from SD. */
    const uint32_t* r = sd_mmc.csd_raw;
    CardCSD* c = &sd_mmc.csd;
    bool sd_v2 = (sd_mmc.info.type == KeloHalSdTypeHCXC);
    c->csd_structure = (uint8_t)bits128(r, 127, 126);
    c->spec_version = (uint8_t)bits128(r, 125, 122);
    c->taac = (uint8_t)bits128(r, 119, 112);
    c->nsac = (uint8_t)bits128(r, 111, 104);
    c->max_bus_clk_frec = (uint8_t)bits128(r, 103, 96);
    c->card_comd_classes = (uint16_t)bits128(r, 95, 84);
    c->rd_block_len = (uint8_t)bits128(r, 83, 80);
    c->part_block_read = (uint8_t)bits128(r, 79, 79);
    c->wr_block_misalignment = (uint8_t)bits128(r, 78, 78);
    c->rd_block_misalignment = (uint8_t)bits128(r, 77, 77);
    c->dsr_impl = (uint8_t)bits128(r, 76, 76);
    if(sd_v2) {
        c->device_size = bits128(r, 69, 48);
        c->max_rd_current_vdd_min = c->max_rd_current_vdd_max = 0;
        c->max_wr_current_vdd_min = c->max_wr_current_vdd_max = 0;
        c->device_size_mul = 0;
    } else {
        c->device_size = bits128(r, 73, 62);
        c->max_rd_current_vdd_min = (uint8_t)bits128(r, 61, 59);
        c->max_rd_current_vdd_max = (uint8_t)bits128(r, 58, 56);
        c->max_wr_current_vdd_min = (uint8_t)bits128(r, 55, 53);
        c->max_wr_current_vdd_max = (uint8_t)bits128(r, 52, 50);
        c->device_size_mul = (uint8_t)bits128(r, 49, 47);
    }
    bool mmc = sd_mmc.info.type == KeloHalSdTypeMMCLowCapacity || sd_mmc.info.type == KeloHalSdTypeMMCHighCapacity;
    if(mmc) {
        c->erase_gr_size = (uint8_t)bits128(r, 46, 42);
        c->erase_gr_mul = (uint8_t)bits128(r, 41, 37);
        c->wr_protect_grsize = (uint8_t)bits128(r, 36, 32);
    } else {
        c->erase_gr_size = (uint8_t)bits128(r, 46, 46);
        c->erase_gr_mul = (uint8_t)bits128(r, 45, 39);
        c->wr_protect_grsize = (uint8_t)bits128(r, 38, 32);
    }
    c->wr_protect_gr_enable = (uint8_t)bits128(r, 31, 31);
    c->wr_speed_fact = (uint8_t)bits128(r, 28, 26);
    c->max_wr_bl_length = (uint8_t)bits128(r, 25, 22);
    c->write_bl_partial = (uint8_t)bits128(r, 21, 21);
    c->file_format_group = (uint8_t)bits128(r, 15, 15);
    c->copy_flag = (uint8_t)bits128(r, 14, 14);
    c->perm_wr_protect = (uint8_t)bits128(r, 13, 13);
    c->temp_wr_protect = (uint8_t)bits128(r, 12, 12);
    c->file_format = (uint8_t)bits128(r, 11, 10);
    c->ecc = (uint8_t)bits128(r, 9, 8);
    c->csd_crc = (uint8_t)bits128(r, 7, 1);
}

static const char hex_digits[] = "0123456789ABCDEF";

static void sdmmc_parse_info(void) {
    /* Runs after sdmmc_decode_csd, and for MMC also after the extended CSD was read, as the size
       and the date base come from there. */
    KeloHalSdInfo* info = &sd_mmc.info;
    const uint32_t* cid = sd_mmc.cid;
    const CardCSD* c = &sd_mmc.csd;
    info->logical_block_size = SD_BLOCK_SIZE;
    switch(info->type) {
    case KeloHalSdTypeHCXC:
        /* The size field counts units of 512 KiB, or 1,024 blocks, less one. A value of 15,159
           gives 15,160 x 1,024 = 15,523,840 blocks. */
        info->logical_block_count = (c->device_size + 1u) * 1024u;
        break;
    case KeloHalSdTypeMMCHighCapacity: {
        const uint8_t* e = &sd_mmc.ext_csd_reg.bytes[EXT_CSD_SEC_COUNT];
        /* The sector count is stored with its lowest byte first. It is assembled by hand, so
           neither the alignment nor the byte order of the processor matters. */
        info->logical_block_count =
            (uint32_t)e[0] | ((uint32_t)e[1] << 8) | ((uint32_t)e[2] << 16) | ((uint32_t)e[3] << 24);
        break;
    }
    case KeloHalSdTypeSC:
    case KeloHalSdTypeMMCLowCapacity: {
        /* Older cards give the size as (size + 1) x 2^(multiplier + 2) x block length. With size
           3,751, multiplier 7 and length exponent 10 that is 3,752 x 512 x 1,024 = 1,967,128,576
           bytes, or 3,842,048 blocks. The first factor is widened to 64 bits so the byte count
           cannot overflow on the way. */
        uint64_t bytes = (uint64_t)(c->device_size + 1u) * (1u << (c->device_size_mul + 2u)) * (1u << c->rd_block_len);
        info->logical_block_count = (uint32_t)(bytes / SD_BLOCK_SIZE);
        break;
    }
    default:
        kelo_crash("Unknown SD/MMC type");
    }
    memset(info->oem_id, 0, sizeof(info->oem_id));
    memset(info->product_name, 0, sizeof(info->product_name));
    info->manufacturer_id = (uint8_t)bits128(cid, 127, 120);
    if(info->type == KeloHalSdTypeMMCLowCapacity || info->type == KeloHalSdTypeMMCHighCapacity) {
        /* The MMC layout: 8-bit OEM id, six-character name, date with a 4-bit year. */
        uint32_t oid = bits128(cid, 111, 104);
        /* The id is a plain number here, not letters, so it is shown as two hexadecimal digits to
           fit the same two-character field: 0x15 becomes "15". */
        info->oem_id[0] = hex_digits[oid >> 4];
        info->oem_id[1] = hex_digits[oid & 0xFu];
        for(uint32_t i = 0; i < 6; i++) info->product_name[i] = (char)bits128(cid, 103 - 8 * i, 96 - 8 * i);
        uint32_t prv = bits128(cid, 55, 48);
        info->product_revision_major = (uint8_t)(prv >> 4);
        info->product_revision_minor = (uint8_t)(prv & 0xFu);
        info->product_serial_number = bits128(cid, 47, 16);
        info->manufacturing_month = (uint8_t)bits128(cid, 15, 12);
        uint32_t year = bits128(cid, 11, 8);
        /* Four bits hold just 16 years, so newer cards reuse them. With a revision above 4, values
           0 to 12 count from 2013 and 13 to 15 keep the old base: 3 means 2016, while 13 means
           2010. Cards of older revisions count from 1997 throughout. */
        bool new_base = sd_mmc.ext_csd_reg.bytes[EXT_CSD_REV] > 4 && year <= 12;
        info->manufacturing_year = (uint16_t)((new_base ? 2013u : 1997u) + year);
    } else {
        info->oem_id[0] = (char)bits128(cid, 119, 112);
        info->oem_id[1] = (char)bits128(cid, 111, 104);
        for(uint32_t i = 0; i < 5; i++) info->product_name[i] = (char)bits128(cid, 103 - 8 * i, 96 - 8 * i);
        uint32_t prv = bits128(cid, 63, 56);
        info->product_revision_major = (uint8_t)(prv >> 4);
        info->product_revision_minor = (uint8_t)(prv & 0xFu);
        info->product_serial_number = bits128(cid, 55, 24);
        info->manufacturing_month = (uint8_t)bits128(cid, 11, 8);
        info->manufacturing_year = (uint16_t)(2000u + bits128(cid, 19, 12));
    }
}

/* ---- initialisation ---- */

static void kelo_hal_sdmmc_periph_init(void) {
    const GpioPin* pins[] = {&gpio_sd_card_d0, &gpio_sd_card_d1, &gpio_sd_card_d2,
                             &gpio_sd_card_d3, &gpio_sd_card_ck, &gpio_sd_card_cmd};
    for(size_t i = 0; i < sizeof(pins) / sizeof(pins[0]); i++) {
        kelo_hal_gpio_init_ex(pins[i], GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium, GpioAltFn12);
    }
    chip_reg_set_bits(&CHIP_RCC->CCIPR2, CHIP_RCC_CCIPR2_SDMMCSEL);
    kelo_hal_bus_enable(KeloHalBusSDMMC1);
}

/* No switch is operated here, the supply is merely given time to settle. During a repeated
   initialisation this takes 135 ms of the 300 ms budget and leaves about 165 ms for the commands. */
static void kelo_hal_sdmmc_card_enable_power(void) {
    kelo_delay_ms(135);
}

/* Puts the controller back to one data line and the slow clock, whatever speed an earlier attempt
   had reached. A card needs at least 74 clocks before its first command: at 400 kHz the delay is
   74,000,000 / 400,000 = 185 us. */
static void sdmmc_low_speed_start(void) {
    chip_reg_write(&sd->CLKCR, 0);
    sdmmc_configure(false, 0, sdmmc_kernel_clock() / SD_INIT_DIVIDER_HZ);
    chip_reg_write(&sd->POWER, CHIP_SDMMC_POWER_PWRCTRL_ON);
    kelo_delay_us(74000000u / sdmmc_card_clock());
}

/* Command 0 resets the card and command 1 is repeated until bit 31 reports the end of its
   power-up. SD cards do not take part in this, so the resulting error is the usual sign to go on
   with the SD sequence. */
static uint32_t sdmmc_mmc_power_on(void) {
    uint32_t error = sdmmc_cmd(0, 0, SD_RESP_NONE, 0);
    if(error != KeloHalSdErrorNone) return error;
    uint32_t ocr = 0;
    uint32_t tries = 0;
    while(!(ocr & (1u << 31))) {
        if(tries++ == SD_MAX_TRIES || sdmmc_budget_spent()) return KeloHalSdErrorInvalidVoltRange;
        if(sdmmc_cmd(1, 0xC0FF8000u, SD_RESP_SHORT_NO_CRC, 0) != KeloHalSdErrorNone) {
            return KeloHalSdErrorUnsupportedFeature;
        }
        ocr = chip_reg_read(&sd->RESP1);
    }
    /* The top byte holds the ready bit and the access mode. 0xC0 means ready and addressed by
       sector, while 0x80 means ready and addressed by byte. */
    if((ocr >> 24) == 0xC0u) {
        kelo_log_print_format(KeloLogLevelDebug, TAG, "Found high capacity MMC");
        sd_mmc.info.type = KeloHalSdTypeMMCHighCapacity;
    } else {
        kelo_log_print_format(KeloLogLevelDebug, TAG, "Found low capacity MMC");
        sd_mmc.info.type = KeloHalSdTypeMMCLowCapacity;
    }
    return KeloHalSdErrorNone;
}

static uint32_t sdmmc_mmc_read_ext_csd(void) {
    return sdmmc_read_fifo_block(8, sd_mmc.card_rca << 16, sd_mmc.ext_csd_reg.bytes, 512, 9);
}

/* A switch command is answered before the card has carried it out, so its status is polled until
   it is ready. The switch-error bit is tested first, because a card that refused the change
   becomes ready as well. */
static uint32_t sdmmc_mmc_wait_switch(uint32_t switch_error) {
    for(uint32_t tries = 0; tries < SD_MAX_TRIES && !sdmmc_budget_spent(); tries++) {
        uint32_t status = 0;
        uint32_t error = sdmmc_cmd(13, sd_mmc.card_rca << 16, SD_RESP_SHORT, 0);
        if(error != KeloHalSdErrorNone) return error;
        status = chip_reg_read(&sd->RESP1);
        if(status & SD_STATUS_SWITCH_ERROR) return switch_error;
        if(status & SD_STATUS_READY_FOR_DATA) return KeloHalSdErrorNone;
    }
    return KeloHalSdErrorTimeout;
}

static uint32_t sdmmc_mmc_switch(uint32_t argument, uint32_t switch_error) {
    uint32_t error = sdmmc_cmd(6, argument, SD_RESP_SHORT, 0);
    if(error != KeloHalSdErrorNone) return error;
    return sdmmc_mmc_wait_switch(switch_error);
}

typedef enum {
    SdMmcSpeedDefault,
    SdMmcSpeedHigh,
    SdMmcSpeedDdr,
} SdMmcSpeedMode;

/* Tells the card how much current it may draw before the bus gets wider or faster. The low half of
   the byte is for 4 lines, the high half for 8. With 0x53 on 4 lines the class is 3 and the
   argument 0x03BB0300, which writes 3 to byte 187. The register is then read again so that the
   next comparison sees the new class. */
static uint32_t sdmm_mmc_pwr_class_update(uint32_t widbus, SdMmcSpeedMode speed) {
    if(widbus == 0) return KeloHalSdErrorNone;
    const uint8_t* e = sd_mmc.ext_csd_reg.bytes;
    uint8_t classes = speed == SdMmcSpeedDdr    ? e[EXT_CSD_PWR_CL_DDR52_195]
                      : speed == SdMmcSpeedHigh ? e[EXT_CSD_PWR_CL_52_195]
                                                : e[EXT_CSD_PWR_CL_26_195];
    uint32_t wanted = widbus == 2 ? (uint32_t)(classes >> 4) : (uint32_t)(classes & 0xFu);
    if(wanted == (e[EXT_CSD_POWER_CLASS] & 0xFu)) return KeloHalSdErrorNone;
    uint32_t error = sdmmc_mmc_switch(0x03BB0000u + wanted * 256u, KeloHalSdErrorUnsupportedFeature);
    if(error != KeloHalSdErrorNone) return error;
    return sdmmc_mmc_read_ext_csd();
}

static uint32_t sdmmc_mmc_init_card(void) {
    if(chip_field_get(chip_reg_read(&sd->POWER), CHIP_SDMMC_POWER_PWRCTRL) != CHIP_SDMMC_POWER_PWRCTRL_ON) {
        return KeloHalSdErrorRequestNotApplicable;
    }
    /* The order follows the card's states: identify (2), assign an address (3), read the CSD (9),
       select (7). The CSD can be read only while the card is not selected, and the extended CSD
       only once it is, since that one arrives as a data block. */
    uint32_t error = sdmmc_cmd(2, 0, SD_RESP_LONG, 0);
    if(error != KeloHalSdErrorNone) return error;
    for(uint32_t i = 0; i < 4; i++) sd_mmc.cid[i] = sdmmc_resp(i);
    /* For MMC the host chooses the address, unlike SD, where the card does. Any value but 0 will
       do, as 0 is reserved for deselecting. */
    sd_mmc.card_rca = 2;
    error = sdmmc_cmd(3, sd_mmc.card_rca << 16, SD_RESP_SHORT, 0);
    if(error != KeloHalSdErrorNone) return error;
    error = sdmmc_cmd(9, sd_mmc.card_rca << 16, SD_RESP_LONG, 0);
    if(error != KeloHalSdErrorNone) return error;
    for(uint32_t i = 0; i < 4; i++) sd_mmc.csd_raw[i] = sdmmc_resp(i);
    error = sdmmc_cmd(7, sd_mmc.card_rca << 16, SD_RESP_SHORT, 0);
    if(error != KeloHalSdErrorNone) return error;
    uint32_t status;
    error = sdmmc_send_status(&status);
    if(error != KeloHalSdErrorNone) return error;
    error = sdmmc_mmc_read_ext_csd();
    if(error != KeloHalSdErrorNone) return error;
    sdmmc_decode_csd();
    sdmmc_parse_info();
    return sdmmc_send_status(&status);
}

/* The card is switched first (1 into byte 185) and the controller's clock raised after, so the
   card is never clocked faster than it has agreed to. At 160 MHz the divider is 160 / 104 + 1 = 2
   and the clock 40 MHz; the formula keeps the result below 52 MHz. */
static uint32_t sdmmc_mmc_high_speed(void) {
    uint32_t widbus = chip_field_get(chip_reg_read(&sd->CLKCR), CHIP_SDMMC_CLKCR_WIDBUS);
    uint32_t error = sdmm_mmc_pwr_class_update(widbus, SdMmcSpeedHigh);
    if(error != KeloHalSdErrorNone) return error;
    error = sdmmc_mmc_switch(0x03B90100u, KeloHalSdErrorUnsupportedFeature);
    if(error != KeloHalSdErrorNone) return error;
    uint32_t kernel = sdmmc_kernel_clock();
    uint32_t divider = kernel > 52000000u ? kernel / 104000000u + 1u : 0u;
    sdmmc_configure(true, widbus, divider);
    chip_reg_set_bits(&sd->CLKCR, CHIP_SDMMC_CLKCR_BUSSPEED);
    return KeloHalSdErrorNone;
}

static uint32_t sdmmc_mmc_ddr_mode(void) {
    uint32_t clkcr = chip_reg_read(&sd->CLKCR);
    /* Double data rate builds on the high-speed timing, so it is refused until
       sdmmc_mmc_high_speed has set that bit. */
    if(!(clkcr & CHIP_SDMMC_CLKCR_BUSSPEED)) return KeloHalSdErrorRequestNotApplicable;
    uint32_t widbus = chip_field_get(clkcr, CHIP_SDMMC_CLKCR_WIDBUS);
    uint32_t error = sdmm_mmc_pwr_class_update(widbus, SdMmcSpeedDdr);
    if(error != KeloHalSdErrorNone) return error;
    /* Writes the bus width (byte 183) in its double-rate form: 6 for 8 lines, 5 for 4 lines. The
       controller follows once the card has accepted, otherwise the two would sample data
       differently. */
    error = sdmmc_mmc_switch(widbus == 2 ? 0x03B70600u : 0x03B70500u, KeloHalSdErrorUnsupportedFeature);
    if(error != KeloHalSdErrorNone) return error;
    chip_reg_set_bits(&sd->CLKCR, CHIP_SDMMC_CLKCR_DDR);
    return KeloHalSdErrorNone;
}

/* Moves to 4 data lines: power class, then the card, then the controller. From here on
   sdmm_mmc_pwr_class_update no longer returns early, since the width field is not 0 any more. */
static uint32_t sdmmc_mmc_wide_bus_mode(void) {
    uint32_t error = sdmm_mmc_pwr_class_update(1, SdMmcSpeedDefault);
    if(error != KeloHalSdErrorNone) return error;
    error = sdmmc_mmc_switch(0x03B70100u, KeloHalSdErrorGeneralUnknownErr);
    if(error != KeloHalSdErrorNone) return error;
    chip_reg_modify(&sd->CLKCR, CHIP_SDMMC_CLKCR_WIDBUS, chip_field_make(CHIP_SDMMC_CLKCR_WIDBUS, 1));
    return KeloHalSdErrorNone;
}

static uint32_t sdmmc_mmc_config_speed_bus_mode(void) {
    uint32_t clkcr = chip_reg_read(&sd->CLKCR);
    uint8_t device_type = sd_mmc.ext_csd_reg.bytes[EXT_CSD_DEVICE_TYPE];
    uint32_t error = KeloHalSdErrorNone;
    /* Bit 2 of the device type announces double data rate and bit 1 plain high speed. Double rate
       also needs a divided clock, so with a kernel clock of 52 MHz or less, where the divider is
       0, the card stays at the single rate. */
    if(chip_field_get(clkcr, CHIP_SDMMC_CLKCR_WIDBUS) != 0 && (device_type & 0x4u)) {
        error = sdmmc_mmc_high_speed();
        if(error == KeloHalSdErrorNone && chip_field_get(chip_reg_read(&sd->CLKCR), CHIP_SDMMC_CLKCR_CLKDIV) != 0) {
            error = sdmmc_mmc_ddr_mode();
        }
    } else if(device_type & 0x2u) {
        error = sdmmc_mmc_high_speed();
    }
    if(error != KeloHalSdErrorNone) return error;
    return sdmmc_wait_for_transfer_state(SD_WAIT_5S_US) ? KeloHalSdErrorNone : KeloHalSdErrorTimeout;
}

static bool sdmmc_init_mmc(void) {
    sdmmc_low_speed_start();
    uint32_t error = sdmmc_mmc_power_on();
    if(error != KeloHalSdErrorNone) {
        kelo_log_print_format(KeloLogLevelError, TAG, "sdmmc_mmc_power_on failed with error 0x%08x", (unsigned)error);
        return false;
    }
    /* Each stage needs the one before: selecting and reading the card requires it to be powered
       up, and the width and speed changes use the extended CSD fetched here. */
    error = sdmmc_mmc_init_card();
    if(error != KeloHalSdErrorNone) {
        kelo_log_print_format(KeloLogLevelError, TAG, "sdmmc_mmc_init_card failed with error 0x%08x", (unsigned)error);
        return false;
    }
    error = sdmmc_cmd(16, SD_BLOCK_SIZE, SD_RESP_SHORT, 0);
    if(error != KeloHalSdErrorNone) {
        kelo_log_print_format(KeloLogLevelError, TAG, "SDMMC_CmdBlockLength failed with error 0x%08x", (unsigned)error);
        return false;
    }
    if(sdmmc_mmc_wide_bus_mode() != KeloHalSdErrorNone) {
        kelo_log_print_format(KeloLogLevelError, TAG, "sdmmc_mmc_wide_bus_mode failed");
        return false;
    }
    if(sdmmc_mmc_config_speed_bus_mode() != KeloHalSdErrorNone) {
        kelo_log_print_format(KeloLogLevelError, TAG, "sdmmc_mmc_config_speed_bus_mode failed");
        return false;
    }
    return true;
}

static uint32_t sdmmc_power_on(void) {
    uint32_t error = sdmmc_cmd(0, 0, SD_RESP_NONE, 0);
    if(error != KeloHalSdErrorNone) return error;
    /* The argument asks for the 2.7 to 3.6 V range (0x1) with the check pattern 0xAA. Cards of
       version 1 do not know this command and may be left in an error state, hence the second reset
       in that branch. */
    if(sdmmc_cmd(8, 0x1AAu, SD_RESP_SHORT, 0) != KeloHalSdErrorNone) {
        kelo_log_print_format(KeloLogLevelDebug, TAG, "No response to CMD8, assume SD card v1.x");
        sd_mmc.info.version = KeloHalSdVersion1;
        error = sdmmc_cmd(0, 0, SD_RESP_NONE, 0);
        if(error != KeloHalSdErrorNone) return error;
    } else {
        kelo_log_print_format(KeloLogLevelDebug, TAG, "Response to CMD8, assume SD card v2.x");
        sd_mmc.info.version = KeloHalSdVersion2;
        if(sdmmc_cmd(55, 0, SD_RESP_SHORT, 0) != KeloHalSdErrorNone) return KeloHalSdErrorUnsupportedFeature;
    }
    uint32_t ocr = 0;
    uint32_t tries = 0;
    while(!(ocr & (1u << 31))) {
        if(tries++ == SD_MAX_TRIES || sdmmc_budget_spent()) return KeloHalSdErrorInvalidVoltRange;
        /* Command 41 is an application command and counts as one only directly after command 55,
           so the pair is repeated on every try. The address is 0 because the card has none yet. */
        error = sdmmc_cmd(55, 0, SD_RESP_SHORT, 0);
        if(error != KeloHalSdErrorNone) return error;
        /* Bit 30 of the argument says that the host can handle high-capacity cards; without it
           such a card would never report ready. In the answer the same bit tells whether the card
           is one. */
        error = sdmmc_cmd(41, 0xC1100000u, SD_RESP_SHORT_NO_CRC, 0);
        if(error != KeloHalSdErrorNone) return error;
        ocr = chip_reg_read(&sd->RESP1);
    }
    sd_mmc.info.type = (ocr & (1u << 30)) ? KeloHalSdTypeHCXC : KeloHalSdTypeSC;
    return KeloHalSdErrorNone;
}

static uint32_t sdmmc_init_card(void) {
    uint32_t error = sdmmc_cmd(2, 0, SD_RESP_LONG, 0);
    if(error != KeloHalSdErrorNone) return error;
    for(uint32_t i = 0; i < 4; i++) sd_mmc.cid[i] = sdmmc_resp(i);
    KeloHalCortexTimer timer = kelo_hal_cortex_timer_get(SD_WAIT_5S_US);
    uint32_t rca = 0;
    /* The card proposes its own address, which arrives in the upper half of the answer. 0 is not
       usable, since selecting address 0 deselects every card, so it is asked again until it offers
       something else. */
    while(rca == 0) {
        error = sdmmc_cmd(3, 0, SD_RESP_SHORT, 0);
        if(error != KeloHalSdErrorNone) return error;
        rca = chip_reg_read(&sd->RESP1) >> 16;
        if(rca == 0 && sdmmc_out_of_time(timer)) return KeloHalSdErrorTimeout;
    }
    sd_mmc.card_rca = rca;
    /* The CSD has to be fetched before command 7 selects the card, because a selected card no
       longer answers this command. */
    error = sdmmc_cmd(9, rca << 16, SD_RESP_LONG, 0);
    if(error != KeloHalSdErrorNone) return error;
    for(uint32_t i = 0; i < 4; i++) sd_mmc.csd_raw[i] = sdmmc_resp(i);
    sdmmc_decode_csd();
    sdmmc_parse_info();
    return sdmmc_cmd(7, rca << 16, SD_RESP_SHORT, 0);
}

static uint32_t sd_mmc_get_card_status(void) {
    /* The status arrives as one block of 64 bytes, so the block length is changed for it and set
       back to 512 at the end. An error in between leaves the length at 64, and the initialisation
       then fails as a whole. */
    uint32_t error = sdmmc_cmd(16, 64, SD_RESP_SHORT, 0);
    if(error != KeloHalSdErrorNone) return error;
    error = sdmmc_cmd(55, sd_mmc.card_rca << 16, SD_RESP_SHORT, 0);
    if(error != KeloHalSdErrorNone) return error;
    uint8_t s[64];
    error = sdmmc_read_fifo_block(13, 0, s, sizeof(s), 6);
    if(error != KeloHalSdErrorNone) return error;
    CardStatus* st = &sd_mmc.status;
    /* Unlike the FIFO words, the fields are big-endian: the first byte holds the highest bits.
       Byte 14 packs two of them, so 0x19 means speed grade 1 and allocation unit code 9. */
    st->data_bus_width = (uint8_t)(s[0] >> 6);
    st->secured_mode = (uint8_t)((s[0] >> 5) & 1u);
    st->card_type = (uint16_t)((s[2] << 8) | s[3]);
    st->protected_area_size = ((uint32_t)s[4] << 24) | ((uint32_t)s[5] << 16) | ((uint32_t)s[6] << 8) | s[7];
    st->speed_class = s[8];
    st->performance_move = s[9];
    st->allocation_unit_size = (uint8_t)(s[10] >> 4);
    st->erase_size = (uint16_t)((s[11] << 8) | s[12]);
    st->erase_timeout = (uint8_t)(s[13] >> 2);
    st->erase_offset = (uint8_t)(s[13] & 3u);
    st->uhs_speed_grade = (uint8_t)(s[14] >> 4);
    st->uhs_allocation_unit_size = (uint8_t)(s[14] & 0xFu);
    st->video_speed_class = s[15];
    return sdmmc_cmd(16, SD_BLOCK_SIZE, SD_RESP_SHORT, 0);
}

static uint32_t sdmmc_find_scr(uint8_t scr[8]) {
    /* Sets the block length to 8 for the register and leaves it there;
       sdmmc_config_wide_bus_operation restores 512. */
    uint32_t error = sdmmc_cmd(16, 8, SD_RESP_SHORT, 0);
    if(error != KeloHalSdErrorNone) return error;
    error = sdmmc_cmd(55, sd_mmc.card_rca << 16, SD_RESP_SHORT, 0);
    if(error != KeloHalSdErrorNone) return error;
    error = sdmmc_read_fifo_block(51, 0, scr, 8, 3);
    if(error != KeloHalSdErrorNone) {
        kelo_log_print_format(KeloLogLevelError, TAG, "SDMMC_CmdSendSCR failed with error 0x%08x", (unsigned)error);
    }
    return error;
}

static uint32_t sdmmc_config_wide_bus_operation(void) {
    uint32_t status = 0;
    uint32_t error = sdmmc_send_status(&status);
    if(error == KeloHalSdErrorNone && (status & SD_STATUS_LOCKED)) {
        kelo_log_print_format(KeloLogLevelError, TAG, "SD Card unlock failed");
        error = KeloHalSdErrorLockUnlockFailed;
    }
    if(error == KeloHalSdErrorNone) {
        uint8_t scr[8];
        error = sdmmc_find_scr(scr);
        if(error != KeloHalSdErrorNone) {
            kelo_log_print_format(KeloLogLevelError, TAG, "sdmmc_find_scr failed with error 0x%08x", (unsigned)error);
        } else if(!(scr[1] & 0x04u)) {
            error = KeloHalSdErrorRequestNotApplicable;
        } else {
            error = sdmmc_cmd(55, sd_mmc.card_rca << 16, SD_RESP_SHORT, 0);
            if(error == KeloHalSdErrorNone) error = sdmmc_cmd(6, 2, SD_RESP_SHORT, 0);
        }
    }
    uint32_t kernel = sdmmc_kernel_clock();
    uint32_t divider = 0;
    if(kernel >= 50000000u) {
        switch(sd_mmc.info.speed) {
        case KeloHalSdSpeedUltraHigh:
            divider = 0;
            break;
        case KeloHalSdSpeedHigh:
            divider = kernel <= 50000000u ? 0 : kernel / 100000000u;
            break;
        default:
            divider = kernel <= 25000000u ? 0 : kernel / 50000000u;
            break;
        }
    }
    sdmmc_configure(true, 1, divider);
    /* Sent whatever happened above, because reading the configuration register left the block
       length at 8. The earlier error takes precedence over one from this command. */
    uint32_t block_error = sdmmc_cmd(16, SD_BLOCK_SIZE, SD_RESP_SHORT, 0);
    if(error == KeloHalSdErrorNone) error = block_error;
    return error;
}

static bool sdmmc_init_sdcard(void) {
    sdmmc_low_speed_start();
    uint32_t error = sdmmc_power_on();
    if(error != KeloHalSdErrorNone) {
        kelo_log_print_format(KeloLogLevelError, TAG, "sdmmc_power_on failed with error 0x%08x", (unsigned)error);
        return false;
    }
    error = sdmmc_init_card();
    if(error != KeloHalSdErrorNone) {
        kelo_log_print_format(KeloLogLevelError, TAG, "sdmmc_init_card failed with error 0x%08x", (unsigned)error);
        return false;
    }
    error = sdmmc_cmd(16, SD_BLOCK_SIZE, SD_RESP_SHORT, 0);
    if(error != KeloHalSdErrorNone) {
        kelo_log_print_format(KeloLogLevelError, TAG, "SDMMC_CmdBlockLength failed with error 0x%08x", (unsigned)error);
        return false;
    }
    error = sd_mmc_get_card_status();
    if(error != KeloHalSdErrorNone) {
        kelo_log_print_format(KeloLogLevelError, TAG, "sd_mmc_get_card_status failed with error 0x%08x",
                              (unsigned)error);
        return false;
    }
    /* Has to come after sd_mmc_get_card_status, which supplies the two fields tested here, and
       before the bus set-up, which picks the clock from the speed. */
    if(sd_mmc.info.type == KeloHalSdTypeHCXC) {
        bool uhs = sd_mmc.status.uhs_speed_grade != 0 || sd_mmc.status.uhs_allocation_unit_size != 0;
        sd_mmc.info.speed = uhs ? KeloHalSdSpeedUltraHigh : KeloHalSdSpeedHigh;
    } else {
        sd_mmc.info.speed = KeloHalSdSpeedNormal;
    }
    error = sdmmc_config_wide_bus_operation();
    if(error != KeloHalSdErrorNone) {
        kelo_log_print_format(KeloLogLevelError, TAG, "sdmmc_config_wide_bus_operation failed with error 0x%08x",
                              (unsigned)error);
        return false;
    }
    return sdmmc_wait_for_transfer_state(SD_WAIT_5S_US);
}

/* With an RTOS a transfer waits on an event object, without one it polls the flags. It must run
   before kelo_hal_sdmmc_init_card, as it forgets any card initialised so far. */
void kelo_hal_sdmmc_init(bool have_rtos) {
    memset(&sd_dma, 0, sizeof(sd_dma));
    if(have_rtos) sd_dma.event = kelo_event_flag_alloc();
    sd_mmc.card_alive = false;
    sd_mmc.card_initialised = false;
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Init OK");
}

bool kelo_hal_sdmmc_init_card(void) {
    /* Cleared first, so a failure leaves the card marked as not alive. card_initialised keeps its
       value: a card that worked once is tried again on the next access, one that never did is not. */
    sd_mmc.card_alive = false;
    kelo_hal_sdmmc_periph_init();
    kelo_hal_sdmmc_card_enable_power();
    /* Every SD card fails this attempt, so the message below is normal for them. The SD sequence
       begins with a fresh slow start and a reset command, which undoes the effects of the MMC
       commands. */
    if(!sdmmc_init_mmc()) {
        kelo_log_print_format(KeloLogLevelError, TAG, "MMC init failed, trying SD card");
        if(!sdmmc_init_sdcard()) {
            kelo_log_print_format(KeloLogLevelError, TAG, "SD card init failed");
            return false;
        }
    }
    sd_mmc.card_alive = true;
    sd_mmc.card_initialised = true;
    return true;
}

/* One initialisation within SD_REINIT_BUDGET_US for a card that failed a transfer. */
static bool sdmmc_init_again(void) {
    kelo_log_print_format(KeloLogLevelWarn, TAG, "Card not alive, initialising it again");
    sd_budget = kelo_hal_cortex_timer_get(SD_REINIT_BUDGET_US);
    /* Raised after the timer is loaded, so no loop tests an old deadline, and dropped straight
       afterwards so that a start-up initialisation keeps its full waits. */
    sd_budgeted = true;
    bool ok = kelo_hal_sdmmc_init_card();
    sd_budgeted = false;
    return ok;
}

/* Hands out the description from the last decoding. It does not ask the card and says nothing
   about whether the card still responds. */
bool kelo_hal_sdmmc_get_card_info(KeloHalSdInfo* info) {
    kelo_check(info);
    *info = sd_mmc.info;
    return true;
}

bool kelo_hal_sd_alive(void) {
    return sd_mmc.card_alive;
}

/* ---- block transfers ---- */

static void sdmmc_raise(uint32_t event) {
    if(sd_dma.event) {
        kelo_event_flag_set(sd_dma.event, event);
    } else {
        sd_dma.event_flags |= event;
    }
}

static void sdmmc_irq_handler(void* context) {
    SdMmcDmaContext* ctx = context;
    /* A finished transfer and a failed one are handled apart. Both mask the data interrupts first
       and clear state before raising the event, so a woken caller finds the context idle and may
       start the next piece. */
    uint32_t star = chip_reg_read(&sd->STAR);
    if(star & CHIP_SDMMC_STA_DATAEND) {
        chip_reg_write(&sd->ICR, CHIP_SDMMC_STA_DATAEND);
        chip_reg_clear_bits(&sd->MASKR, SD_DATA_IRQS);
        chip_reg_clear_bits(&sd->CMDR, CHIP_SDMMC_CMDR_CMDTRANS);
        if(ctx->state & SdMmcDmaStateEnabled) {
            chip_reg_write(&sd->DLENR, 0);
            chip_reg_write(&sd->DCTRL, 0);
            chip_reg_write(&sd->IDMACTRL, 0);
            /* A transfer of several blocks is open-ended for the card, which goes on until it gets
               command 12. A single block ends by itself. If the stop fails, Error is raised ahead
               of Complete, and sdmmc_transfer treats a set Error bit as failure even with Complete
               beside it. */
            if(ctx->state & (SdMmcDmaStateRxMulti | SdMmcDmaStateTxMulti)) {
                uint32_t error = sdmmc_cmd(12, 0, SD_RESP_SHORT, CHIP_SDMMC_CMDR_CMDSTOP);
                if(error != KeloHalSdErrorNone) {
                    ctx->error |= error;
                    sdmmc_raise(SdMmcDmaEventError);
                }
            }
        }
        sdmmc_clear_static_flags();
        ctx->state = 0;
        sdmmc_raise(SdMmcDmaEventComplete);
        return;
    }
    uint32_t errors = 0;
    if(star & CHIP_SDMMC_STA_DCRCFAIL) errors |= KeloHalSdErrorDataCrcFail;
    if(star & CHIP_SDMMC_STA_DTIMEOUT) errors |= KeloHalSdErrorDataTimeout;
    if(star & CHIP_SDMMC_STA_RXOVERR) errors |= KeloHalSdErrorRxOverrun;
    if(star & CHIP_SDMMC_STA_TXUNDERR) errors |= KeloHalSdErrorTxUnderrun;
    /* None of the data flags is set, so the interrupt does not concern the transfer and its state
       stays as it is. */
    if(!errors) return;
    ctx->error |= errors;
    sdmmc_clear_static_flags();
    chip_reg_clear_bits(&sd->MASKR, SD_DATA_IRQS);
    chip_reg_clear_bits(&sd->CMDR, CHIP_SDMMC_CMDR_CMDTRANS);
    /* What is left in the FIFO is dropped and the card is told to stop, whatever the number of
       blocks. An error of that command is added to the recorded ones, so the log shows both. */
    chip_reg_set_bits(&sd->DCTRL, CHIP_SDMMC_DCTRL_FIFORST);
    ctx->error |= sdmmc_cmd(12, 0, SD_RESP_SHORT, CHIP_SDMMC_CMDR_CMDSTOP);
    chip_reg_write(&sd->ICR, CHIP_SDMMC_STA_DABORT);
    if((ctx->state & SdMmcDmaStateEnabled) && ctx->error) {
        chip_reg_write(&sd->IDMACTRL, 0);
        ctx->state = 0;
        sdmmc_raise(SdMmcDmaEventError);
    }
}

/* Waits for either event bit; 0 on time-out. */
static uint32_t kelo_hal_sdmmc_event_wait(uint32_t timeout_ms) {
    uint32_t bits = SdMmcDmaEventComplete | SdMmcDmaEventError;
    if(sd_dma.event) {
        uint32_t got = kelo_event_flag_wait(sd_dma.event, bits, KeloFlagWaitAny, timeout_ms);
        /* Time-out and any other wait error are reported alike as 0, which the caller takes for a
           time-out. */
        return (got & KeloFlagError) ? 0 : (got & bits);
    }
    /* The product is formed in 32 bits, so time-outs up to 4,294,967 ms can be expressed. */
    KeloHalCortexTimer timer = kelo_hal_cortex_timer_get(timeout_ms * 1000u);
    for(;;) {
        uint32_t seen = sd_dma.event_flags & bits;
        if(seen) {
            /* Takes back just the bits being returned; the other one stays for a later wait. */
            sd_dma.event_flags &= ~seen;
            return seen;
        }
        if(kelo_hal_cortex_timer_is_expired(timer)) return 0;
    }
}

/* Stops a data transfer that did not complete: nothing may land in memory after the caller's return. */
static void sdmmc_abort_data_path(void) {
    /* Interrupts are masked first so the handler cannot run on a half-dismantled transfer. The DMA
       is switched off before the stop command, whose result is ignored because the card may have
       stopped already. Events are cleared last, or a late one would pass for the completion of the
       next transfer. */
    chip_reg_clear_bits(&sd->MASKR, SD_DATA_IRQS);
    chip_reg_write(&sd->DCTRL, 0);
    chip_reg_write(&sd->IDMACTRL, 0);
    chip_reg_write(&sd->DLENR, 0);
    chip_reg_clear_bits(&sd->CMDR, CHIP_SDMMC_CMDR_CMDTRANS);
    (void)sdmmc_cmd(12, 0, SD_RESP_SHORT, CHIP_SDMMC_CMDR_CMDSTOP);
    chip_reg_write(&sd->DCTRL, CHIP_SDMMC_DCTRL_FIFORST);
    sdmmc_clear_static_flags();
    sd_dma.state = 0;
    sd_dma.event_flags = 0;
    if(sd_dma.event) kelo_event_flag_clear(sd_dma.event, SdMmcDmaEventComplete | SdMmcDmaEventError);
}

static uint32_t sdmmc_card_address(uint32_t block) {
    /* High-capacity cards count in blocks, the others in bytes: block 100 is sent as 100 or as
       51,200. The byte form fits in 32 bits for cards up to 4 GiB. */
    bool block_addressed = sd_mmc.info.type == KeloHalSdTypeHCXC || sd_mmc.info.type == KeloHalSdTypeMMCHighCapacity;
    return block_addressed ? block : block * SD_BLOCK_SIZE;
}

static void sdmmc_setup_data(const void* memory, uint32_t count, bool read) {
    uint64_t address_in_memory = (uint64_t)(uintptr_t)memory;
    /* The old setting is cleared before the new length is written, and the DMA is enabled before
       the command is sent, so the first data already finds its buffer. Block size exponent 9
       stands for 512 bytes. On a 32-bit processor the upper address word is 0. */
    chip_reg_write(&sd->DCTRL, 0);
    chip_reg_write(&sd->DTIMER, SD_DATA_TIMEOUT_CLOCKS);
    chip_reg_write(&sd->DLENR, count * SD_BLOCK_SIZE);
    chip_reg_write(&sd->DCTRL, chip_field_make(CHIP_SDMMC_DCTRL_DBLOCKSIZE, 9) | (read ? CHIP_SDMMC_DCTRL_DTDIR : 0));
    chip_reg_write(&sd->IDMABASE0, (uint32_t)address_in_memory);
    chip_reg_write(&sd->IDMABASE0_HI, (uint32_t)(address_in_memory >> 32));
    chip_reg_write(&sd->IDMACTRL, CHIP_SDMMC_IDMACTRL_IDMAEN);
}

static bool sdmmc_read_blocks_dma(uint8_t* data, uint32_t block, uint32_t count) {
    if(((uintptr_t)data & 3u) != 0) kelo_crash("sdmmc_read_blocks_dma: data pointer is not aligned");
    sd_dma.rx_buffer = data;
    sd_dma.rx_size = count * SD_BLOCK_SIZE;
    sdmmc_setup_data(data, count, true);
    bool multi = count > 1;
    /* Set before the command, as the interrupt handler decides by these bits whether a stop
       command is due. If the command fails they stay set until sdmmc_transfer calls
       sdmmc_abort_data_path. */
    sd_dma.state = SdMmcDmaStateEnabled | (multi ? SdMmcDmaStateRxMulti : SdMmcDmaStateRxSingle);
    uint32_t error = sdmmc_cmd(multi ? 18 : 17, sdmmc_card_address(block), SD_RESP_SHORT, CHIP_SDMMC_CMDR_CMDTRANS);
    if(error != KeloHalSdErrorNone) {
        sdmmc_clear_static_flags();
        kelo_log_print_format(KeloLogLevelError, TAG, "SDMMC_CmdReadSingle/MultiBlock failed with error 0x%08x",
                              (unsigned)error);
        return false;
    }
    /* Enabled only after the command was accepted, so a failed command is reported by the return
       value and not by an event as well. Data that ended in the meantime is not missed: its flag
       is latched and raises the interrupt as soon as it is unmasked. */
    chip_reg_set_bits(&sd->MASKR, CHIP_SDMMC_STA_DCRCFAIL | CHIP_SDMMC_STA_DTIMEOUT | CHIP_SDMMC_STA_DATAEND |
                                      CHIP_SDMMC_STA_RXOVERR);
    return true;
}

static bool sdmmc_write_blocks_dma(const uint8_t* data, uint32_t block, uint32_t count) {
    if(((uintptr_t)data & 3u) != 0) kelo_crash("sdmmc_write_blocks_dma: data pointer is not aligned");
    sd_dma.tx_buffer = data;
    sd_dma.tx_size = count * SD_BLOCK_SIZE;
    /* Same sequence as for reading, with the underrun flag in place of the overrun flag. The
       memory must stay unchanged until the event arrives, since the DMA reads it directly. */
    sdmmc_setup_data(data, count, false);
    bool multi = count > 1;
    sd_dma.state = SdMmcDmaStateEnabled | (multi ? SdMmcDmaStateTxMulti : SdMmcDmaStateTxSingle);
    uint32_t error = sdmmc_cmd(multi ? 25 : 24, sdmmc_card_address(block), SD_RESP_SHORT, CHIP_SDMMC_CMDR_CMDTRANS);
    if(error != KeloHalSdErrorNone) {
        sdmmc_clear_static_flags();
        kelo_log_print_format(KeloLogLevelError, TAG, "sdmmc_write_blocks_dma failed with error 0x%08x",
                              (unsigned)error);
        return false;
    }
    chip_reg_set_bits(&sd->MASKR, CHIP_SDMMC_STA_DCRCFAIL | CHIP_SDMMC_STA_DTIMEOUT | CHIP_SDMMC_STA_DATAEND |
                                      CHIP_SDMMC_STA_TXUNDERR);
    return true;
}

static bool sdmmc_transfer(uint8_t* read_buffer, const uint8_t* write_buffer, uint32_t address, uint32_t count,
                           size_t timeout_ms) {
    /* Exactly one of the two buffers is given, and which one decides the direction. An empty
       request succeeds without touching the card, whatever the address. */
    bool read = read_buffer != NULL;
    if(count == 0) return true;
    /* In 64 bits: address + count must not wrap past the end of the card. */
    if((uint64_t)address + count > sd_mmc.info.logical_block_count) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Address out of range");
        return false;
    }
    /* A card that failed a transfer is brought back before it is used again. */
    if(!sd_mmc.card_alive && sd_mmc.card_initialised && !sdmmc_init_again()) return false;
    uintptr_t at = read ? (uintptr_t)read_buffer : (uintptr_t)write_buffer;
    bool aligned = (at & 3u) == 0;
    /* The DMA needs word-aligned memory. Other buffers go through this block, which is aligned by
       its type and takes 512 bytes of the caller's stack. */
    uint32_t bounce[SD_BLOCK_SIZE / 4];

    /* Leftovers are masked and cleared before the handler is attached, otherwise an old flag could
       fire it before a transfer exists. */
    chip_reg_clear_bits(&sd->MASKR, SD_DATA_IRQS);
    sdmmc_clear_static_flags();
    kelo_hal_interrupt_set_isr(KeloHalInterruptIdSdMmc1, sdmmc_irq_handler, &sd_dma);

    bool ok = true;
    while(count > 0) {
        /* An aligned request of 5 blocks is a single transfer; an unaligned one becomes 5
           transfers of one block through the bounce buffer. The time-out applies to each piece,
           not to the whole call. */
        uint32_t piece = aligned ? count : 1u;
        sd_dma.event_flags = 0;
        sd_dma.error = 0;
        if(sd_dma.event) kelo_event_flag_clear(sd_dma.event, SdMmcDmaEventComplete | SdMmcDmaEventError);
        bool started;
        if(read) {
            started = sdmmc_read_blocks_dma(aligned ? read_buffer : (uint8_t*)bounce, address, piece);
        } else {
            if(!aligned) memcpy(bounce, write_buffer, SD_BLOCK_SIZE);
            started = sdmmc_write_blocks_dma(aligned ? write_buffer : (const uint8_t*)bounce, address, piece);
        }
        if(!started) {
            kelo_log_print_format(KeloLogLevelError, TAG,
                                  read ? "sdmmc_read_blocks_dma call failed for %lu blocks at 0x%08lx"
                                       : "sdmmc_write_blocks_dma call failed for %lu blocks at 0x%08lx",
                                  (unsigned long)piece, (unsigned long)address);
            ok = false;
            break;
        }
        uint32_t event = kelo_hal_sdmmc_event_wait((uint32_t)timeout_ms);
        if(event == 0) {
            kelo_log_print_format(KeloLogLevelError, TAG, "DMA operation timeout for %lu blocks at 0x%08lx",
                                  (unsigned long)piece, (unsigned long)address);
            ok = false;
            break;
        }
        if(event & SdMmcDmaEventError) {
            kelo_log_print_format(KeloLogLevelError, TAG, "DMA operation error 0x%08x for %lu blocks at 0x%08lx",
                                  (unsigned)sd_dma.error, (unsigned long)piece, (unsigned long)address);
            ok = false;
            break;
        }
        /* The event says that the data has moved, not that the card is done: after a write it may
           still be programming. The next data command is accepted in the transfer state, so that
           is waited for here. */
        if(!sdmmc_wait_for_transfer_state((uint32_t)timeout_ms * 1000u)) {
            kelo_log_print_format(KeloLogLevelError, TAG,
                                  "sdmmc_wait_for_transfer_state failed after DMA for %lu blocks at 0x%08lx",
                                  (unsigned long)piece, (unsigned long)address);
        }
        if(read) {
            if(!aligned) memcpy(read_buffer, bounce, SD_BLOCK_SIZE);
            read_buffer += piece * SD_BLOCK_SIZE;
        } else {
            write_buffer += piece * SD_BLOCK_SIZE;
        }
        address += piece;
        count -= piece;
    }
    /* The data path is stopped while the handler is still attached and before the buffers go out
       of use. Pieces finished earlier stay read or written, so after a failure the caller cannot
       assume that nothing was transferred. */
    if(!ok) {
        sdmmc_abort_data_path();
        sd_mmc.card_alive = false;
    }
    kelo_hal_interrupt_set_isr(KeloHalInterruptIdSdMmc1, NULL, NULL);
    return ok;
}

bool kelo_hal_sdmmc_read_blocks(uint8_t* buffer, uint32_t address, uint32_t count, size_t timeout_ms) {
    kelo_check(buffer);
    return sdmmc_transfer(buffer, NULL, address, count, timeout_ms);
}

bool kelo_hal_sdmmc_write_blocks(const uint8_t* buffer, uint32_t address, uint32_t count, size_t timeout_ms) {
    kelo_check(buffer);
    return sdmmc_transfer(NULL, buffer, address, count, timeout_ms);
}

/* Unlike kelo_hal_sd_alive this may take time, as it revives a card that failed a transfer. A card
   that was never initialised gives false without an attempt. */
bool kelo_hal_sd_ensure_alive(void) {
    if(!sd_mmc.card_alive && sd_mmc.card_initialised) return sdmmc_init_again();
    return sd_mmc.card_alive;
}
