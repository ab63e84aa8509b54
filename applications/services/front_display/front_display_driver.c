/*
 * Turns frames into a two-bit-wide serial stream and sends it by DMA in step with the row scan.
 * Sending a frame encodes it into spi_buf, whole or just the changed pixels, and arms the DMA
 * channel without starting it; the scan's timer interrupt starts it at the sync point, and the
 * completion interrupt counts the first transfers, then switches the rows on, then calls the
 * update callback. The static led_driver is shared by the caller and these interrupts. The order
 * is init, then start with the scan timer running, then frames; a new brightness shows from the
 * next frame sent.
 */
#include "front_display_driver.h"

#include <chip.h>
#include <kelo_hal_bus.h>
#include <kelo_hal_dma.h>
#include <kelo_hal_gpio.h>
#include <kelo_hal_interrupt.h>
#include <kelo_hal_resources.h>
#include <math.h>
#include <string.h>

#include "front_display_scan.h"
#include "kelo_check.h"
#include "kelo_kernel.h"

/* 4 bytes for the preactive word and 3 groups of 3 words at 4 bytes each: 4 + 36 = 40. */
#define FRONT_DISPLAY_REG_WRITE_SIZE 40U
#define FRONT_DISPLAY_START_FRAMES 10U
#define FRONT_DISPLAY_VSYNC_FRAMES 9U
/* In pairs of bits this is 10 10 10 00: LE high for three clocks, the length of LedDriverCmdVsync,
   then one clock low, with the data line low throughout. */
#define FRONT_DISPLAY_VSYNC_BYTE 0xA8U
#define FRONT_DISPLAY_OCTOSPI_DMA_REQUEST 40U

typedef struct {
    uint8_t spi_buf[FRONT_DISPLAY_STREAM_SIZE];
    uint16_t gamma_lut[256];
    uint16_t index_lut[FRONT_DISPLAY_TRANSFERS * 3];
    uint16_t slot_of_pixel[FRONT_DISPLAY_WIDTH * FRONT_DISPLAY_HEIGHT]; /* index_lut the other way round */
    /* The frame spi_buf holds encoded with gamma_lut, while spi_buf_holds_frame: a frame sent after it
     * encodes only the pixels that changed (an animation moves a few per frame). */
    uint8_t encoded_frame[FRONT_DISPLAY_FRAME_SIZE];
    /* Cleared when spi_buf is used for something else or gamma_lut changes, since comparing raw
       pixels then says nothing about the encoded bytes. */
    bool spi_buf_holds_frame;
    uint32_t dma_channel;
    volatile uint32_t refresh_count;
    volatile uint32_t vsync_count;
    FrontDisplayCallback load_done_callback;
    void* callback_context;
} FrontDisplayDriver;

static FrontDisplayDriver led_driver;

/* Nibble b3 b2 b1 b0 to the even bits of a byte: the data line's half of four clocks. */
static const uint8_t interleave_lut[16] = {
    0x00, 0x01, 0x04, 0x05, 0x10, 0x11, 0x14, 0x15, 0x40, 0x41, 0x44, 0x45, 0x50, 0x51, 0x54, 0x55,
};

/* A byte to the data line's half of its eight clocks: two stream bytes, the high nibble's first. */
#define LED_DRIVER_NIBBLE(n) (uint8_t)(((n)&1U) | (((n)&2U) << 1) | (((n)&4U) << 2) | (((n)&8U) << 3))
#define LED_DRIVER_SPREAD(b) \
    { LED_DRIVER_NIBBLE((b) >> 4), LED_DRIVER_NIBBLE((b)&15U) }
#define LED_DRIVER_SPREAD4(b) \
    LED_DRIVER_SPREAD(b), LED_DRIVER_SPREAD((b) + 1U), LED_DRIVER_SPREAD((b) + 2U), LED_DRIVER_SPREAD((b) + 3U)
#define LED_DRIVER_SPREAD16(b) \
    LED_DRIVER_SPREAD4(b), LED_DRIVER_SPREAD4((b) + 4U), LED_DRIVER_SPREAD4((b) + 8U), LED_DRIVER_SPREAD4((b) + 12U)
#define LED_DRIVER_SPREAD64(b)                                                              \
    LED_DRIVER_SPREAD16(b), LED_DRIVER_SPREAD16((b) + 16U), LED_DRIVER_SPREAD16((b) + 32U), \
        LED_DRIVER_SPREAD16((b) + 48U)
/* Example: 0xA5 gives {0x44, 0x11}, from the nibbles 1010 and 0101, with the odd bits left clear
   for LE. */
static const uint8_t spread_lut[256][2] = {
    LED_DRIVER_SPREAD64(0U),
    LED_DRIVER_SPREAD64(64U),
    LED_DRIVER_SPREAD64(128U),
    LED_DRIVER_SPREAD64(192U),
};

/* One word per colour in the order red, green, blue; led_driver_write_reg sends them from the last
   to the first, which puts blue first as in a frame's pixels. */
static const uint16_t led_driver_cfg1[3] = {0x1730, 0x1730, 0x1730};
static const uint16_t led_driver_cfg2[3] = {0x7FFF, 0x73FF, 0x5FFF}; /* red, green, blue */
static const uint16_t led_driver_cfg3[3] = {0x41F7, 0x41F7, 0x41F7};
static const uint16_t led_driver_cfg4[3] = {0x4001, 0x4001, 0x4001};
static const uint16_t led_driver_zero[3] = {0, 0, 0};

/* The brightness is worked into the curve, so encoding needs a single lookup per colour byte. A
   brightness above 100 counts as 100; 50 gives a top value of 50 * 65535 / 100 = 32767. With gamma
   0.35 the exponent is about 2.86, so at full brightness input 128 gives roughly 9100, not half of
   65535. Entry 0 is 0, which led_driver_encode_pixel relies on. */
void front_display_gamma_lut_generate(uint16_t table[256], uint8_t brightness, float gamma) {
    uint32_t b = brightness > 100 ? 100 : brightness;
    uint32_t out_max = b * 65535U / 100U;
    for(uint32_t i = 0; i < 256; i++) {
        table[i] = (uint16_t)((float)out_max * powf((float)i / 255.0f, 1.0f / gamma));
    }
}

/* A transfer carries three pixels of one row, 24 columns apart. Slot 0 is row 15, column 48, so
   pixel 15 * 72 + 48 = 1128; slots 1 and 2 are columns 24 and 0 of that row. The last transfer,
   383, has c = 15 and q = 23: row 7, columns 71, 47 and 23. The 1152 slots cover the 72 x 16
   pixels once each, so the table can be inverted. */
void front_display_index_lut_generate(uint16_t table[FRONT_DISPLAY_TRANSFERS * 3]) {
    for(uint32_t t = 0; t < FRONT_DISPLAY_TRANSFERS * 3; t++) {
        uint32_t n = t / 3, p = t % 3, c = n % 16, q = n / 16;
        uint32_t y = c < 8 ? 15 - c : c - 8;
        uint32_t x = q + 48 - 24 * p;
        table[t] = (uint16_t)(y * FRONT_DISPLAY_WIDTH + x);
    }
}

/* command is 0 to 16; a larger one would wrap the start of the second loop and set no LE bit. With
   1 just clock 15 is marked, bit 0x02 of the last byte; with 4 the last byte gets 0xAA. The first
   loop overwrites the four bytes, so the marks must come second. */
void led_driver_encode_cmd_16(uint8_t out[4], uint16_t word, uint8_t command) {
    for(uint32_t k = 0; k < 4; k++) out[k] = interleave_lut[(word >> (12 - 4 * k)) & 0xF];
    /* LE is the odd bit of each clock: clock i of 16 is bit 7 - 2 (i mod 4) of byte i / 4. */
    for(uint32_t i = 16U - command; i < 16U; i++) out[i / 4] |= (uint8_t)(0x80U >> (2 * (i % 4)));
}

/* A word's four stream bytes without LE, as led_driver_encode_cmd_16 with no command. */
static inline void led_driver_encode_data_16(uint8_t* out, uint16_t word) {
    memcpy(out, spread_lut[word >> 8], 2);
    memcpy(out + 2, spread_lut[word & 0xFFU], 2);
}

/* Writes all 12 bytes and so wipes a latch bit in them, which the callers set again afterwards.
   Black gives the same bytes as three lookups of entry 0 and is done without them. */
static void led_driver_encode_pixel(uint8_t* out, const uint8_t* pixel, const uint16_t* gamma_lut) {
    if(pixel[0] == 0 && pixel[1] == 0 && pixel[2] == 0) {
        memset(out, 0, 12);
        return;
    }
    for(uint32_t b = 0; b < 3; b++) led_driver_encode_data_16(out + 4 * b, gamma_lut[pixel[b]]);
}

void led_driver_encode_buffer(uint8_t* out, const uint8_t* frame, const uint16_t* gamma_lut,
                              const uint16_t* index_lut) {
    for(uint32_t n = 0; n < FRONT_DISPLAY_TRANSFERS; n++) {
        uint8_t* transfer = out + n * FRONT_DISPLAY_TRANSFER_SIZE;
        for(uint32_t p = 0; p < 3; p++) {
            led_driver_encode_pixel(transfer + 12 * p, frame + 3U * index_lut[n * 3 + p], gamma_lut);
        }
        /* The transfer's last clock latches it. */
        transfer[FRONT_DISPLAY_TRANSFER_SIZE - 1] |= 0x02;
    }
}

/* One pixel slot of a transfer (slot n * 3 + p: transfer n, place p), with the transfer's latch bit
 * when it is the last. */
static void led_driver_encode_slot(uint8_t* out, const uint8_t* frame, uint32_t slot, const uint16_t* gamma_lut,
                                   const uint16_t* index_lut) {
    uint8_t* transfer = out + (slot / 3) * FRONT_DISPLAY_TRANSFER_SIZE;
    led_driver_encode_pixel(transfer + 12 * (slot % 3), frame + 3U * index_lut[slot], gamma_lut);
    if(slot % 3 == 2) transfer[FRONT_DISPLAY_TRANSFER_SIZE - 1] |= 0x02;
}

/* The pixels of frame that differ from encoded_frame, encoded again into spi_buf: the same bytes as a
 * whole encode. Eight pixels (three 8-byte words) are compared at a time. */
static void led_driver_encode_changes(const uint8_t* frame) {
    const uint8_t* before = led_driver.encoded_frame;
    for(uint32_t at = 0; at < FRONT_DISPLAY_FRAME_SIZE; at += 24) {
        uint64_t a[3], b[3];
        memcpy(a, frame + at, sizeof(a));
        memcpy(b, before + at, sizeof(b));
        if(((a[0] ^ b[0]) | (a[1] ^ b[1]) | (a[2] ^ b[2])) == 0) continue;
        for(uint32_t byte = at; byte < at + 24; byte += 3) {
            if(frame[byte] == before[byte] && frame[byte + 1] == before[byte + 1] &&
               frame[byte + 2] == before[byte + 2]) {
                continue;
            }
            led_driver_encode_slot(led_driver.spi_buf, frame, led_driver.slot_of_pixel[byte / 3], led_driver.gamma_lut,
                                   led_driver.index_lut);
        }
    }
}

/* 3456 / 24 is 144 groups; a remainder would make the last group read past the end of both frames. */
_Static_assert(FRONT_DISPLAY_FRAME_SIZE % 24 == 0, "the frame is compared eight pixels at a time");

static void led_driver_encode_empty_buffer(uint8_t* out) {
    memset(out, 0, FRONT_DISPLAY_STREAM_SIZE);
    for(uint32_t n = 0; n < FRONT_DISPLAY_TRANSFERS; n++) out[n * FRONT_DISPLAY_TRANSFER_SIZE + 35] = 0x02;
}

static ChipDmaChannel* front_display_dma(void) {
    return &CHIP_GPDMA1->CH[led_driver.dma_channel];
}

/* Leaves the channel programmed but stopped; setting EN is left to led_driver_write_reg or, for a
   frame, to the scan interrupt. The address and the count are written anew for each transfer
   because the previous one has used them up. */
static void octospi_send_buf_prepare(const uint8_t* data, uint32_t length) {
    ChipDmaChannel* ch = front_display_dma();
    chip_reg_set_bits(&ch->CCR, CHIP_DMA_CCR_SUSP);
    chip_reg_set_bits(&ch->CCR, CHIP_DMA_CCR_RESET);
    chip_reg_write_address(&ch->CSAR, (uintptr_t)data);
    chip_reg_write_address(&ch->CDAR, (uintptr_t)&CHIP_OCTOSPI1->DR);
    chip_reg_modify(&ch->CBR1, CHIP_DMA_CBR1_BNDT, length);
}

/* Register writes go out by the stream DMA, polled. */
static void led_driver_write_reg(uint8_t command, const uint16_t data[3]) {
    uint8_t* buf = led_driver.spi_buf;
    led_driver.spi_buf_holds_frame = false;
    memset(buf, 0, FRONT_DISPLAY_REG_WRITE_SIZE);
    led_driver_encode_cmd_16(buf, 0, LedDriverCmdPreactive);
    /* The same three words go out three times, and LE marks the command in the last group, counted
       back from the end of its 48 clocks. A command of 12 falls wholly in the last word (le0 =
       12); 20 would give le0 = 16 and le1 = 4. */
    for(uint32_t group = 0; group < 3; group++) {
        bool last = group == 2;
        uint8_t* at = buf + 4 + 12 * group;
        uint8_t le2 = last && command > 32 ? (uint8_t)(command - 32) : 0;
        uint32_t upto32 = command < 32 ? command : 32;
        uint8_t le1 = last && upto32 > 16 ? (uint8_t)(upto32 - 16) : 0;
        uint8_t le0 = last ? (uint8_t)(command < 16 ? command : 16) : 0;
        led_driver_encode_cmd_16(at, data[2], le2);
        led_driver_encode_cmd_16(at + 4, data[1], le1);
        led_driver_encode_cmd_16(at + 8, data[0], le0);
    }
    ChipDmaChannel* ch = front_display_dma();
    octospi_send_buf_prepare(buf, FRONT_DISPLAY_REG_WRITE_SIZE);
    chip_reg_set_bits(&ch->CCR, CHIP_DMA_CCR_EN);
    /* spi_buf is filled again for the next register, so the transfer has to end before the return. */
    while(!(chip_reg_read(&ch->CSR) & CHIP_DMA_CSR_IDLEF)) {
    }
    chip_reg_write(&ch->CFCR, CHIP_DMA_CFCR_TCF);
}

static void octospi_dma_tc_irq(void* context) {
    (void)context;
    ChipDmaChannel* ch = front_display_dma();
    if(!(chip_reg_read(&ch->CCR) & CHIP_DMA_CCR_TCIE) || !(chip_reg_read(&ch->CSR) & CHIP_DMA_CSR_TCF)) return;
    /* One interrupt per armed transfer: front_display_driver_arm sets the enable bit again for the
       next one. */
    chip_reg_clear_bits(&ch->CCR, CHIP_DMA_CCR_TCIE);
    /* Counts 0 to 9 are the first ten transfers, with the rows dark; the eleventh finds 10,
       switches the rows on and makes it 11; from the twelfth on the callback runs, in interrupt
       context. */
    if(led_driver.refresh_count < FRONT_DISPLAY_START_FRAMES) {
        led_driver.refresh_count++;
    } else if(led_driver.refresh_count == FRONT_DISPLAY_START_FRAMES) {
        front_display_scan_output_enable(true);
        led_driver.refresh_count++;
    } else if(led_driver.load_done_callback) {
        led_driver.load_done_callback(led_driver.callback_context);
    }
}

static void front_display_octospi_init(void) {
    kelo_hal_bus_enable(KeloHalBusOCTOSPI1);
    kelo_hal_bus_enable(KeloHalBusOCTOSPIM);
    ChipOctospi* o = CHIP_OCTOSPI1;
    chip_reg_write(&o->DCR1, 0x021F0000U);
    chip_reg_write(&o->DCR2, chip_field_make(CHIP_OCTOSPI_DCR2_PRESCALER, 7));
    chip_reg_write(&o->DCR3, 0);
    chip_reg_write(&o->DCR4, 0);
    chip_reg_write(&o->DLR, 0xFFFFFFFFU);
    chip_reg_write(&o->CCR, 0x02000000U);
    chip_reg_write(&o->WCCR, 0x02000000U);
    chip_reg_write(&o->TCR, 0);
    chip_reg_write(&o->ABR, 0);
    chip_reg_set_bits(&o->CR, CHIP_OCTOSPI_CR_DMAEN);
    chip_reg_set_bits(&o->CR, CHIP_OCTOSPI_CR_EN);
    chip_reg_set_bits(&CHIP_OCTOSPIM->P1CR, CHIP_OCTOSPIM_PCR_CLKEN | CHIP_OCTOSPIM_PCR_DQSEN);
    /* D0 carries the data and D1 carries LE, hence the even stream bits for data and the odd ones
       for LE. */
    kelo_hal_gpio_init_ex(&gpio_front_display_sdi_ospi_d0, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium,
                          GpioAltFn10);
    kelo_hal_gpio_init_ex(&gpio_front_display_le_ospi_d1, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium,
                          GpioAltFn10);
    kelo_hal_gpio_init_ex(&gpio_front_display_dclk_ospi_clk, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium,
                          GpioAltFn10);
}

static void front_display_stream_dma_init(void) {
    kelo_check(kelo_hal_dma_allocate_gpdma_channel(&led_driver.dma_channel));
    ChipDmaChannel* ch = front_display_dma();
    chip_reg_write(&ch->CTR1, chip_field_make(CHIP_DMA_CTR1_SDW, CHIP_DMA_WIDTH_BYTE) | CHIP_DMA_CTR1_SINC |
                                  chip_field_make(CHIP_DMA_CTR1_SBL, 63) | CHIP_DMA_CTR1_SAP |
                                  chip_field_make(CHIP_DMA_CTR1_DDW, CHIP_DMA_WIDTH_BYTE) |
                                  chip_field_make(CHIP_DMA_CTR1_DBL, 63));
    chip_reg_write(&ch->CTR2, chip_field_make(CHIP_DMA_CTR2_REQSEL, FRONT_DISPLAY_OCTOSPI_DMA_REQUEST) |
                                  CHIP_DMA_CTR2_DREQ | CHIP_DMA_CTR2_BREQ);
    chip_reg_write(&ch->CCR, chip_field_make(CHIP_DMA_CCR_PRIO, 2) | CHIP_DMA_CCR_LAP);
    chip_reg_write_address(&ch->CDAR, (uintptr_t)&CHIP_OCTOSPI1->DR);
    kelo_hal_interrupt_set_isr_ex(kelo_hal_dma_get_gpdma_interrupt_id(led_driver.dma_channel),
                                  KeloHalInterruptPriorityHighest, octospi_dma_tc_irq, NULL);
}

void front_display_driver_init(uint8_t initial_brightness) {
    memset(&led_driver, 0, sizeof(led_driver));
    front_display_index_lut_generate(led_driver.index_lut);
    for(uint32_t slot = 0; slot < FRONT_DISPLAY_TRANSFERS * 3; slot++) {
        led_driver.slot_of_pixel[led_driver.index_lut[slot]] = (uint16_t)slot;
    }
    front_display_gamma_lut_generate(led_driver.gamma_lut, initial_brightness, FRONT_DISPLAY_GAMMA);
    front_display_octospi_init();
    front_display_stream_dma_init();
    led_driver_write_reg(LedDriverCmdWriteCfg1, led_driver_cfg1);
    led_driver_write_reg(LedDriverCmdWriteCfg2, led_driver_cfg2);
    led_driver_write_reg(LedDriverCmdWriteCfg3, led_driver_cfg3);
    led_driver_write_reg(LedDriverCmdWriteCfg4, led_driver_cfg4);
    led_driver_write_reg(LedDriverCmdEnOp, led_driver_zero);
}

void front_display_driver_deinit(void) {
    ChipDmaChannel* ch = front_display_dma();
    /* The channel stops before OCTOSPI1 loses its clock, so no transfer is left writing to its
       data register. */
    chip_reg_set_bits(&ch->CCR, CHIP_DMA_CCR_SUSP);
    chip_reg_write(&ch->CCR, CHIP_DMA_CCR_RESET);
    kelo_hal_dma_free_gpdma_channel(led_driver.dma_channel);
    kelo_hal_bus_reset(KeloHalBusOCTOSPI1);
    kelo_hal_bus_disable(KeloHalBusOCTOSPI1);
    kelo_hal_bus_disable(KeloHalBusOCTOSPIM);
    kelo_hal_gpio_init_simple(&gpio_front_display_sdi_ospi_d0, GpioModeInput);
    kelo_hal_gpio_init_simple(&gpio_front_display_le_ospi_d1, GpioModeInput);
    kelo_hal_gpio_init_simple(&gpio_front_display_dclk_ospi_clk, GpioModeInput);
}

static void front_display_driver_arm(void) {
    ChipDmaChannel* ch = front_display_dma();
    /* A sync armed before and not yet taken would start the channel half programmed, from the
     * last transfer's end address. */
    front_display_scan_data_sync_disable();
    /* An old completion flag left set would raise the interrupt as soon as TCIE is on, and count a
       transfer that has not run. */
    chip_reg_write(&ch->CFCR, CHIP_DMA_CFCR_TCF);
    chip_reg_set_bits(&ch->CCR, CHIP_DMA_CCR_TCIE);
    octospi_send_buf_prepare(led_driver.spi_buf, FRONT_DISPLAY_STREAM_SIZE);
    front_display_scan_data_sync_enable();
}

void front_display_driver_start(void) {
    led_driver_encode_empty_buffer(led_driver.spi_buf);
    led_driver.spi_buf_holds_frame = false;
    /* The transfers are started by the scan's timer interrupt, so without that timer running this
       loop does not end. When the tenth completes during the delay, the pass still arms one more,
       whose completion switches the rows on. */
    while(led_driver.refresh_count <= FRONT_DISPLAY_START_FRAMES - 1U) {
        kelo_delay_ms(5);
        front_display_driver_arm();
    }
}

void front_display_driver_send_frame(const uint8_t* frame) {
    if(led_driver.spi_buf_holds_frame) {
        led_driver_encode_changes(frame);
    } else {
        led_driver_encode_buffer(led_driver.spi_buf, frame, led_driver.gamma_lut, led_driver.index_lut);
        led_driver.spi_buf_holds_frame = true;
    }
    /* Copied after the encoding, which compares against the old copy; the caller's frame is not
       needed after this. */
    memcpy(led_driver.encoded_frame, frame, FRONT_DISPLAY_FRAME_SIZE);
    front_display_driver_arm();
}

void front_display_driver_set_brightness(uint8_t brightness) {
    uint16_t before[256];
    memcpy(before, led_driver.gamma_lut, sizeof(before));
    front_display_gamma_lut_generate(led_driver.gamma_lut, brightness, FRONT_DISPLAY_GAMMA);
    /* The tables are compared, not the percentages: 100 and 120 give the same table, and spi_buf
       stays usable for encoding changes. */
    if(memcmp(before, led_driver.gamma_lut, sizeof(before)) != 0) led_driver.spi_buf_holds_frame = false;
}

void front_display_driver_set_update_callback(FrontDisplayCallback callback, void* context) {
    led_driver.callback_context = context;
    led_driver.load_done_callback = callback;
}

/* Called ahead of front_display_driver_send_buf_start, so the byte goes out before the frame's
   data. Counts 0 to 9 pass: ten sync points get it, later ones do not. */
void front_display_driver_vsync_trig(void) {
    if(led_driver.vsync_count <= FRONT_DISPLAY_VSYNC_FRAMES) {
        chip_reg_write(&CHIP_OCTOSPI1->DR, FRONT_DISPLAY_VSYNC_BYTE);
        led_driver.vsync_count++;
    }
}

void front_display_driver_send_buf_start(void) {
    chip_reg_set_bits(&front_display_dma()->CCR, CHIP_DMA_CCR_EN);
}
