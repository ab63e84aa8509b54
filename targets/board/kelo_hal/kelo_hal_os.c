#include "kelo_hal_os.h"

#include "kelo_log.h"

#define TAG "KeloHalOs"

void kelo_hal_os_init(void) {
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Init OK");
}
