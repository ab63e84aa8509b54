// Random number generator.
#include <cstring>
#include <random>

#include "chip.h"
#include "chip_host.h"
#include "chip_model.h"

extern "C" {
// Hands out words from a pseudo-random generator through DR and recomputes the status register
// after each access or injected error. Only the two interrupt flags in SR carry over; the
// current-error and ready bits follow from them, the enable bit and the count of words left to
// discard. Injected errors wait in pending flags until RNGEN is set, then latch into SR.
ChipRng chip_rng;
}

namespace chip {
namespace {

constexpr uint32_t kSeedRecoveryReads = 12;

std::mt19937 g_generator{std::random_device{}()};
bool g_seed_error_pending = false;
bool g_clock_error_pending = false;
bool g_failed = false;          // a noise source that has died: every recovery ends in a new seed error
uint32_t g_recovery_reads = 0;  // words still to discard before a seed error is over

void rng_update() {
    uint32_t sr = chip_rng.SR & (CHIP_RNG_SR_CEIS | CHIP_RNG_SR_SEIS);
    bool on = chip_rng.CR & CHIP_RNG_CR_RNGEN;
    // Must run before the pending test below, so that a failed source raises its next error in the
    // same pass that finds the last recovery finished.
    if (on && g_failed && g_recovery_reads == 0 && !(sr & CHIP_RNG_SR_SEIS)) g_seed_error_pending = true;
    if (on && g_seed_error_pending) {
        g_seed_error_pending = false;
        g_recovery_reads = kSeedRecoveryReads;
        sr |= CHIP_RNG_SR_SEIS;
    }
    if (on && g_clock_error_pending) {
        g_clock_error_pending = false;
        sr |= CHIP_RNG_SR_CEIS;
    }
    bool seed_error = g_recovery_reads > 0;
    bool clock_error = sr & CHIP_RNG_SR_CEIS;
    if (seed_error) sr |= CHIP_RNG_SR_SECS;
    if (clock_error) sr |= CHIP_RNG_SR_CECS;
    if (on && !seed_error && !clock_error) sr |= CHIP_RNG_SR_DRDY;
    chip_rng.SR = sr;
}

void rng_read(uint32_t offset) {
    if (offset == offsetof(ChipRng, DR)) {
        // The discarding reads of the recovery count once the seed-error flag was cleared.
        if (g_recovery_reads > 0 && !(chip_rng.SR & CHIP_RNG_SR_SEIS)) g_recovery_reads--;
        // The count has already dropped here: with RNGEN set and no clock error, recovery reads
        // one to eleven return 0 and the twelfth already returns a generated word.
        bool ready = (chip_rng.CR & CHIP_RNG_CR_RNGEN) && g_recovery_reads == 0 && !(chip_rng.SR & CHIP_RNG_SR_CEIS);
        chip_rng.DR = ready ? static_cast<uint32_t>(g_generator()) : 0;
    }
    rng_update();
}

void rng_write(uint32_t offset, uint32_t old_value) {
    if (offset == offsetof(ChipRng, SR)) {
        // Only the two interrupt flags are writable, and only to 0.
        uint32_t keep = old_value & ~(CHIP_RNG_SR_CEIS | CHIP_RNG_SR_SEIS);
        // A flag survives only if it was set and is written as 1: from 0x60, writing 0x20 clears
        // SEIS and keeps CEIS.
        chip_rng.SR = keep | (old_value & chip_rng.SR & (CHIP_RNG_SR_CEIS | CHIP_RNG_SR_SEIS));
    } else if (offset == offsetof(ChipRng, DR)) {
        chip_rng.DR = old_value;
    }
    rng_update();
}

void rng_reset_fn() { rng_reset(); }

ModelRegistration rng_model(&chip_rng, sizeof(chip_rng), {rng_read, rng_write, rng_reset_fn});

}  // namespace

// The generator keeps its state, so a seeded sequence continues across a reset.
void rng_reset() {
    std::memset(&chip_rng, 0, sizeof(chip_rng));
    g_seed_error_pending = false;
    g_clock_error_pending = false;
    g_failed = false;
    g_recovery_reads = 0;
}

}  // namespace chip

extern "C" {

void chip_rng_host_inject_seed_error(void) {
    chip::HostAccess access;
    chip::g_seed_error_pending = true;
    chip::rng_update();
}

void chip_rng_host_inject_clock_error(void) {
    chip::HostAccess access;
    chip::g_clock_error_pending = true;
    chip::rng_update();
}

void chip_rng_host_seed(uint32_t seed) {
    chip::HostAccess access;
    chip::g_generator.seed(seed);
}

// Passing false does not cut short a recovery under way; it only stops further errors from
// following it.
void chip_rng_host_set_failed(bool failed) {
    chip::HostAccess access;
    chip::g_failed = failed;
    chip::rng_update();
}

}  // extern "C"
