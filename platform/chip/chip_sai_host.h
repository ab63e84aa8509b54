/*
 * Host side of SAI1 block A: the device on the audio link. Only platform/board, sim/ and tests/
 * include this header. The sink gets each frame as it is played, on the simulated CPU under the chip
 * lock: the slot values in slot order (16-bit data sign-extended).
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*ChipSaiHostSink)(const int32_t* slots, uint32_t slot_count, void* context);

/* NULL: frames go nowhere. */
void chip_sai_host_attach(ChipSaiHostSink sink, void* context);

/* The programmed frame rate in Hz (rounded down); 0 while the block has no kernel clock. */
uint32_t chip_sai_host_frame_rate(void);

#ifdef __cplusplus
}
#endif
