// Random numbers, insomnia and the memory region.
#include <kelo_hal_memory.h>
#include <kelo_hal_power.h>
#include <kelo_hal_random.h>

#include <cstring>

#include "hal_fixture.h"

namespace {

using hal_test::boot_early;
using hal_test::run_in_thread;

// The values are thrown away because any number is a valid one; what counts is that each read
// returns after the injected error instead of hanging or halting.
TEST(Random, RecoversFromSeedAndClockErrors) {
    boot_early();
    run_in_thread([] {
        kelo_hal_random_init();
        chip_rng_host_inject_seed_error();
        (void)kelo_hal_random_get();
        chip_rng_host_inject_clock_error();
        (void)kelo_hal_random_get();
        EXPECT_EQ(chip_rng.CR & CHIP_RNG_CR_RNGEN, 0u); // off outside a read

        uint8_t buffer[8];
        // The pattern marks bytes not yet written. Seven is no multiple of four, so storing a
        // second whole 32-bit word would overwrite the eighth byte.
        std::memset(buffer, 0xA5, sizeof(buffer));
        kelo_hal_random_fill_buf(buffer, 7);
        EXPECT_EQ(buffer[7], 0xA5); // seven bytes written, not eight
    });
}

TEST(Random, EmptyFillFailsTheCheck) {
    EXPECT_EXIT(
        {
            boot_early();
            run_in_thread([] {
                // Initialised first, so that the length of zero is the one thing left to refuse.
                kelo_hal_random_init();
                uint8_t byte;
                kelo_hal_random_fill_buf(&byte, 0);
            });
        },
        testing::ExitedWithCode(RtosHostExitHalt), "kelo_check failed");
}

TEST(Power, InsomniaCountsHoldersUpTo255) {
    boot_early();
    EXPECT_TRUE(kelo_hal_power_sleep_available());
    // Fills the count to its limit. One more must halt: an eight-bit count would wrap from 255 to
    // 0 and allow sleep while holders remain.
    for(int i = 0; i < 255; i++) kelo_hal_power_insomnia_enter();
    EXPECT_FALSE(kelo_hal_power_sleep_available());
    // The extra enter happens in a child process, so the count here stays at 255 and exactly 255
    // exits bring it back to 0.
    EXPECT_EXIT(kelo_hal_power_insomnia_enter(), testing::ExitedWithCode(RtosHostExitHalt), "kelo_check failed");
    for(int i = 0; i < 255; i++) kelo_hal_power_insomnia_exit();
    EXPECT_TRUE(kelo_hal_power_sleep_available());
    // An exit without a holder is refused too, as the count must not pass below 0.
    EXPECT_EXIT(kelo_hal_power_insomnia_exit(), testing::ExitedWithCode(RtosHostExitHalt), "kelo_check failed");
}

TEST(Memory, OneHeapRegionAndNoPool) {
    const KeloHalMemoryRegion* heap = kelo_hal_memory_get_region(KeloHalMemoryRegionIdHeap);
    EXPECT_EQ(heap->size_bytes, 2272680u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(heap->start) % 8, 0u);
    // With no pool behind it, the allocator answers null and a free size of 0 instead of halting;
    // asking for region 1, by contrast, does halt.
    EXPECT_EQ(kelo_hal_memory_alloc(16), nullptr);
    EXPECT_EQ(kelo_hal_memory_get_free(), 0u);
    EXPECT_EQ(kelo_hal_memory_get_heap_track_mode(), KeloHalMemoryHeapTrackModeNone);
    EXPECT_EXIT(kelo_hal_memory_get_region(1), testing::ExitedWithCode(RtosHostExitHalt), "kelo_check failed");
}

} // namespace
