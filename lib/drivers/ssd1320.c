/* SSD1320 back OLED driver. */
#include "ssd1320.h"

#include <kelo_check.h>
#include <kelo_hal_resources.h>
#include <kelo_kernel.h>
#include <string.h>

#define SSD1320_SPI_TIMEOUT 100u
/* Must divide SSD1320_FRAME_SIZE evenly, because ssd1320_clear would leave out a remainder: 6400 /
   32 gives 200 pieces. */
#define SSD1320_CLEAR_PIECE 32u

/* The first record (0xAE) turns the display off and no later one turns it on; ssd1320_init does
   that itself once the RAM is cleared. */
const uint8_t display_init_table_ssd1320[66] = {
    0x00, 0xAE, 0x01, 0xD5, 0x22, 0x01, 0xA8, 0x4F, 0x01, 0xD3, 0x78, 0x01, 0xA2, 0x00, 0x00, 0xA1, 0x00,
    0xC0, 0x01, 0xDA, 0x32, 0x01, 0x81, 0x27, 0x01, 0xBC, 0x10, 0x01, 0xD9, 0x42, 0x01, 0xDB, 0x30, 0x01,
    0xAD, 0x10, 0x03, 0xD8, 0xD5, 0xF0, 0x21, 0x0F, 0xBE, 0x00, 0x02, 0x04, 0x06, 0x09, 0x0D, 0x11, 0x15,
    0x19, 0x1E, 0x24, 0x2A, 0x31, 0x38, 0x3F, 0x01, 0x20, 0x00, 0x00, 0xA4, 0x00, 0xA6, 0xFF,
};

/* Sent as commands before each frame, so its data starts at the window's first address wherever
   the previous transfer stopped. */
static const uint8_t ssd1320_window[6] = {0x21, 0x00, 0x4F, 0x22, 0x00, 0x9F};

void ssd1320_send_command(KeloHalSpiBusHandle* handle, uint8_t* command, size_t len) {
    kelo_hal_spi_acquire(handle);
    /* D/C only changes while this call holds the bus: another thread's frame cannot see it flip. */
    kelo_hal_gpio_write(&gpio_back_display_dc, false);
    kelo_hal_spi_bus_tx(handle, command, len, SSD1320_SPI_TIMEOUT);
    kelo_hal_spi_release(handle);
}

void ssd1320_send_init_sequence(const uint8_t* init_table, size_t table_len) {
    kelo_check(init_table);
    size_t at = 0;
    for(;;) {
        kelo_assert(at < table_len);
        uint8_t count = init_table[at];
        /* The two markers are tested before the length assert below, which would reject them as
           counts. */
        if(count == 0xFF) return;
        if(count == 0xFE) {
            kelo_assert(at + 1 < table_len);
            kelo_delay_ms(init_table[at + 1]);
            at += 2;
            continue;
        }
        /* count is one less than the number of bytes, so 15 is the most that fits command. */
        kelo_assert(count <= 15);
        kelo_assert(at + 1 + count < table_len);
        uint8_t command[16];
        memcpy(command, &init_table[at + 1], (size_t)count + 1);
        ssd1320_send_command(&kelo_hal_spi_bus_handle_back_display, command, (size_t)count + 1);
        /* Steps over the count byte and its count + 1 command bytes: 0x01, 0xD5, 0x22 sends two
           bytes and moves at by 3. */
        at += (size_t)count + 2;
    }
}

/* Returns with the bus still held and D/C high: the caller sends the pixel data next and must then
   release the bus. */
static void ssd1320_frame_begin(KeloHalSpiBusHandle* handle) {
    kelo_hal_spi_acquire(handle);
    kelo_hal_gpio_write(&gpio_back_display_dc, false);
    kelo_hal_spi_bus_tx(handle, ssd1320_window, sizeof(ssd1320_window), SSD1320_SPI_TIMEOUT);
    kelo_hal_gpio_write(&gpio_back_display_dc, true);
}

void ssd1320_clear(void) {
    KeloHalSpiBusHandle* handle = &kelo_hal_spi_bus_handle_back_display;
    static const uint8_t zeros[SSD1320_CLEAR_PIECE] = {0};
    ssd1320_frame_begin(handle);
    /* Small pieces keep the zero buffer at 32 bytes, and the single bus hold keeps other transfers
       out between them. */
    for(uint32_t i = 0; i < SSD1320_FRAME_SIZE / SSD1320_CLEAR_PIECE; i++) {
        kelo_hal_spi_bus_tx(handle, zeros, sizeof(zeros), SSD1320_SPI_TIMEOUT);
    }
    kelo_hal_spi_release(handle);
}

void ssd1320_draw(const uint8_t* buf) {
    kelo_check(buf);
    KeloHalSpiBusHandle* handle = &kelo_hal_spi_bus_handle_back_display;
    ssd1320_frame_begin(handle);
    kelo_hal_spi_bus_tx(handle, buf, SSD1320_FRAME_SIZE, SSD1320_SPI_TIMEOUT);
    kelo_hal_spi_release(handle);
}

/* Replaces the 0x27 that the init table sets; another ssd1320_init brings that value back. */
void ssd1320_set_contrast(uint8_t contrast) {
    uint8_t command[2] = {0x81, contrast};
    ssd1320_send_command(&kelo_hal_spi_bus_handle_back_display, command, sizeof(command));
}

void ssd1320_sleep_mode(bool sleep) {
    uint8_t command = sleep ? 0xAE : 0xAF;
    ssd1320_send_command(&kelo_hal_spi_bus_handle_back_display, &command, 1);
}

void ssd1320_init(void) {
    kelo_hal_gpio_init(&gpio_back_display_vcc_en, GpioModeOutputPushPull, GpioPullNo, GpioSpeedMedium);
    kelo_hal_gpio_write(&gpio_back_display_vcc_en, false);
    /* The level is set before the pin becomes an output, so D/C starts out high. */
    kelo_hal_gpio_write(&gpio_back_display_dc, true);
    kelo_hal_gpio_init(&gpio_back_display_dc, GpioModeOutputPushPull, GpioPullUp, GpioSpeedMedium);
    kelo_delay_ms(1);
    ssd1320_send_init_sequence(display_init_table_ssd1320, sizeof(display_init_table_ssd1320));
    /* Comes before vcc_en goes high and the display is turned on, so old RAM contents are not
       shown. */
    ssd1320_clear();
    kelo_hal_gpio_write(&gpio_back_display_vcc_en, true);
    kelo_delay_ms(5);
    ssd1320_sleep_mode(false);
    kelo_delay_ms(10);
}
