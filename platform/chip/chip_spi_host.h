/*
 * Host side of SPI1: the device on the bus. Only platform/board, sim/ and tests/ include this header.
 * The sink gets the bytes the controller sends while its clock and data pins are in the controller's
 * alternate function, in order, on the simulated CPU under the chip lock: a run of bytes at once when
 * they were sent with the same pins and settings (nothing between them could change either).
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*ChipSpiHostSink)(const uint8_t* bytes, size_t count, void* context);

/* NULL: the bytes go nowhere. */
void chip_spi_host_attach(ChipSpiHostSink sink, void* context);

#ifdef __cplusplus
}
#endif
