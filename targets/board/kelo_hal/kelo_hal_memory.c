#include "kelo_hal_memory.h"

#include "kelo_check.h"

/* The heap: what the device's RAM leaves after static data and the 4 KiB main-stack reserve. */
#define KELO_HAL_MEMORY_HEAP_SIZE 2272680U

static uint8_t kelo_hal_memory_heap[KELO_HAL_MEMORY_HEAP_SIZE] __attribute__((aligned(8)));

static const KeloHalMemoryRegion kelo_hal_memory_regions[] = {
    {.start = kelo_hal_memory_heap, .size_bytes = KELO_HAL_MEMORY_HEAP_SIZE},
};

const KeloHalMemoryRegion* kelo_hal_memory_get_region(uint32_t index) {
    kelo_check(index < sizeof(kelo_hal_memory_regions) / sizeof(kelo_hal_memory_regions[0]));
    return &kelo_hal_memory_regions[index];
}

void* kelo_hal_memory_alloc(size_t size) {
    (void)size;
    return NULL;
}

size_t kelo_hal_memory_get_free(void) {
    return 0;
}

size_t kelo_hal_memory_max_pool_block(void) {
    return 0;
}

KeloHalMemoryHeapTrackMode kelo_hal_memory_get_heap_track_mode(void) {
    return KeloHalMemoryHeapTrackModeNone;
}
