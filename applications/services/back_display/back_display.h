/*
 * Back display service: takes 8-bit grey frames, packs them to 4 bits into a double buffer and sends
 * the newest to the OLED at the rising edge of its frame signal (FR), so a frame is never torn;
 * applies the contrast and counts sleep requests. Record "back_display"; thread "BackDisplaySrv".
 *
 * A NULL instance or frame is a broken contract (crash).
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_BACK_DISPLAY "back_display"
#define BACK_DISPLAY_WIDTH 160U
#define BACK_DISPLAY_HEIGHT 80U
#define BACK_DISPLAY_PACKED_SIZE (BACK_DISPLAY_WIDTH * BACK_DISPLAY_HEIGHT / 2U)

typedef struct BackDisplaySrv BackDisplaySrv;

typedef struct {
    uint8_t val;
} BackDisplayContrast;

/* data: 160 x 80 grey bytes, row-major. Returns at once; the frame goes out at the next FR edge. */
void back_display_draw(BackDisplaySrv* instance, const uint8_t* data);
void back_display_set_contrast(BackDisplaySrv* instance, BackDisplayContrast contrast);
/* true adds a sleep request, false takes one back; the display sleeps while any is outstanding. A
 * wake without a matching sleep is refused (logged), so it cannot leave the display asleep. */
void back_display_sleep_mode(BackDisplaySrv* instance, bool sleep);
uint32_t back_display_get_width(void);
uint32_t back_display_get_height(void);
/* Two pixels a byte, the left (even) pixel in the low nibble: the top 4 bits of each grey value. */
void back_display_pack_l4(uint8_t* packed, const uint8_t* grey, uint32_t pixels);

int32_t back_display_srv(void* context);

#ifdef __cplusplus
}
#endif
