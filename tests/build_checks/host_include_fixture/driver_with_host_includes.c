/* Firmware code gone wrong, for the include check's test: it reaches past the platform layers. */
#include <pthread.h>
#include <stdint.h>

#include "chip_spi.h"
#include "chip_spi_host.h"
#include "rtos_host.h"
