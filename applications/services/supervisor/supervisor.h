/*
 * Supervisor: watches the battery, the card's partitions and the co-processor link, and shows
 * full-screen warnings on both displays above everything else (the System layer). Some warnings lock
 * all input; some offer an action on OK (making the file system or formatting a partition, then a
 * reboot). It powers the device off after 30 s of critical battery and reboots on a serious link
 * error. Thread "Supervisor".
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t supervisor_start(void* context);

#ifdef __cplusplus
}
#endif
