/*
 * Host side of SPI1: the device on the bus. Only platform/board, sim/ and tests/ include this header.
 * The sink gets each byte the controller sends while its clock and data pins are in the controller's
 * alternate function, on the simulated CPU under the chip lock.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*ChipSpiHostSink)(uint8_t byte, void* context);

/* NULL: the bytes go nowhere. */
void chip_spi_host_attach(ChipSpiHostSink sink, void* context);

#ifdef __cplusplus
}
#endif
