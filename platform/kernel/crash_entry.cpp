// The crash entry's second half (cpu.h): the frame the entry pushed, lowest address first.
#include "cpu.h"

#include <cstdlib>

namespace {

struct CrashFrame {
    uintptr_t r11;
    uintptr_t r10;
    uintptr_t r9;
    uintptr_t r8;
    uintptr_t rbp;
    uintptr_t rdi;
    uintptr_t rsi;
    uintptr_t rdx;
    uintptr_t rcx;
    uintptr_t rbx;
    uintptr_t rax;
    uintptr_t return_address;
};

}  // namespace

extern "C" void cpu_crash_frame_report(const void* saved, CpuCrashReport report) {
    const auto* frame = static_cast<const CrashFrame*>(saved);
    const uintptr_t registers[CPU_CRASH_REGISTER_COUNT] = {
        frame->rax,
        frame->rbx,
        frame->rcx,
        frame->rdx,
        frame->rsi,
        frame->rdi,
        frame->rbp,
        reinterpret_cast<uintptr_t>(&frame->return_address + 1),  // as before the call pushed its return address
        frame->r8,
        frame->r9,
        frame->r10,
        frame->r11,
        frame->return_address,
    };
    report(reinterpret_cast<const char*>(frame->rdi), registers);
    abort();  // a report must not return
}
