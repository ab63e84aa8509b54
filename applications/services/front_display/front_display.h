/*
 * Front display service: owns the LED matrix (frames from the GUI, brightness, the blanking fade, the
 * display power line). Record "front_display"; thread "FrontDisplaySrv".
 *
 * Frames are 72 x 16 pixels of three bytes (blue, green, red), row-major. A NULL instance or frame is
 * a broken contract (crash).
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_FRONT_DISPLAY "front_display"

typedef struct FrontDisplaySrv FrontDisplaySrv;

typedef struct {
    uint8_t val; /* percent, 0..100 */
} FrontDisplayBrightness;

/* Returns once the service has copied the frame (not once it is shown). */
void front_display_draw(FrontDisplaySrv* instance, const uint8_t* frame_buffer);
/* Do not wait for the service. */
void front_display_set_brightness(FrontDisplaySrv* instance, FrontDisplayBrightness brightness);
void front_display_set_blanked(FrontDisplaySrv* instance, bool is_blanked);
/* The fade's brightness while blanked or fading, else the brightness set. */
uint8_t front_display_get_brightness(const FrontDisplaySrv* instance);

int32_t front_display_srv(void* context);

#ifdef __cplusplus
}
#endif
