// Cost of a task hand-off in the host kernel, against the ways a simulated CPU can switch host
// contexts: a futex hand-off between two host threads on one core (what the kernel did before its tasks
// were fibers), the host library's swapcontext and the kernel's own fiber switch, which its tasks use.
// Also how fast virtual time runs for an idle system whose tick keeps running.
#include "cpu.h"
#include "fiber.h"
#include "rtos.h"
#include "rtos_host.h"

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <ucontext.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <semaphore>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
// Each run makes this many round trips, and report_round_trips divides by it, so every benchmark
// that reports through it must use the same count.
constexpr int kRoundTrips = 20000;

// Filled by report_round_trips and read by main once all benchmarks have run. If the library calls
// a benchmark several times, the last call's figure replaces the earlier ones.
std::map<std::string, double> g_round_trip_ns;

// The tasks and semaphores are created in this storage, so it must stay valid for as long as the
// scheduler runs. ping_task leaves its time in seconds for the benchmark to read.
struct PingPong {
    RtosTask ping_tcb, pong_tcb;
    uint32_t ping_stack[256], pong_stack[256];
    RtosSemaphore to_pong, to_ping;
    double seconds = 0;
};
PingPong g_pp;

// Never returns: the run is over when ping_task ends the scheduler, wherever this loop stands
// then.
void pong_task(void*) {
    for (;;) {
        rtos_semaphore_take(&g_pp.to_pong, RTOS_WAIT_FOREVER);
        rtos_semaphore_give(&g_pp.to_ping);
    }
}

// Each pass wakes pong_task and then blocks until it answers, so a round trip takes two hand-offs,
// 40000 in a run.
void ping_task(void*) {
    auto start = Clock::now();
    for (int i = 0; i < kRoundTrips; i++) {
        rtos_semaphore_give(&g_pp.to_pong);
        rtos_semaphore_take(&g_pp.to_ping, RTOS_WAIT_FOREVER);
    }
    // The time is stored before the scheduler ends, because the benchmark reads it as soon as
    // rtos_scheduler_start returns.
    g_pp.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    rtos_scheduler_end();
}

// The mean round trip of the runs, as the benchmark's counter and for the summary.
void report_round_trips(benchmark::State& state, const char* name, double total_seconds) {
    // For example, 0.2 s over 10 iterations is 0.02 s per iteration; divided by 20000 round trips
    // that is 1 microsecond, or 1000 ns.
    double ns = total_seconds / static_cast<double>(state.iterations()) / kRoundTrips * 1e9;
    state.counters["round_trip_ns"] = ns;
    g_round_trip_ns[name] = ns;
}

// Times kRoundTrips calls of round_trip per run.
template <typename RoundTrip>
void time_round_trips(benchmark::State& state, const char* name, RoundTrip round_trip) {
    double total = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        for (int i = 0; i < kRoundTrips; i++) round_trip();
        double s = std::chrono::duration<double>(Clock::now() - start).count();
        // The measured span is handed over by hand, which is why these benchmarks are registered
        // with UseManualTime.
        state.SetIterationTime(s);
        total += s;
    }
    report_round_trips(state, name, total);
}

void BM_KernelTaskSemaphorePingPong(benchmark::State& state) {
    rtos_host_set_time_mode(RtosHostTimeVirtual);
    double total = 0;
    for (auto _ : state) {
        // Semaphores and tasks are made anew for each run, so nothing carries over from the last
        // one, which stopped with pong_task still in its loop.
        rtos_semaphore_create_static(1, 0, &g_pp.to_pong);
        rtos_semaphore_create_static(1, 0, &g_pp.to_ping);
        rtos_task_create_static(pong_task, "pong", 256, nullptr, 10, g_pp.pong_stack, &g_pp.pong_tcb);
        rtos_task_create_static(ping_task, "ping", 256, nullptr, 10, g_pp.ping_stack, &g_pp.ping_tcb);
        rtos_scheduler_start();
        // Only the span timed inside ping_task counts; creating the tasks and starting and ending
        // the scheduler are left out.
        state.SetIterationTime(g_pp.seconds);
        total += g_pp.seconds;
    }
    report_round_trips(state, "kernel task semaphore", total);
}
BENCHMARK(BM_KernelTaskSemaphorePingPong)->UseManualTime()->Unit(benchmark::kMillisecond);

// Restricts the calling thread to one core. With both threads on core 0 they cannot run side by
// side, so each hand-off needs a context switch.
void pin_to(int core) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

void BM_HostThreadFutexPingPong(benchmark::State& state) {
    double total = 0;
    for (auto _ : state) {
        // Both start at zero, so the pong thread waits for the first release and the main thread
        // for each answer.
        std::binary_semaphore a{0}, b{0};
        std::thread pong([&] {
            pin_to(0);
            for (int i = 0; i < kRoundTrips; i++) {
                a.acquire();
                b.release();
            }
        });
        pin_to(0);
        auto start = Clock::now();
        for (int i = 0; i < kRoundTrips; i++) {
            a.release();
            b.acquire();
        }
        // Read before the join, so that the end of the thread is not part of the time.
        double s = std::chrono::duration<double>(Clock::now() - start).count();
        pong.join();
        state.SetIterationTime(s);
        total += s;
    }
    report_round_trips(state, "futex, one core", total);
}
BENCHMARK(BM_HostThreadFutexPingPong)->UseManualTime()->Unit(benchmark::kMillisecond);

ucontext_t g_main_ctx, g_fiber_ctx;
// Switches straight back each time it is entered, so a round trip is two calls of swapcontext. The
// first entry starts at the top; later ones resume inside the loop.
void fiber_body() {
    for (;;) swapcontext(&g_fiber_ctx, &g_main_ctx);
}

void BM_FiberSwitch(benchmark::State& state) {
    static char stack[64 * 1024];
    getcontext(&g_fiber_ctx);
    g_fiber_ctx.uc_stack.ss_sp = stack;
    g_fiber_ctx.uc_stack.ss_size = sizeof(stack);
    // With no successor context, a return from fiber_body would end the thread; its endless loop
    // keeps that from happening.
    g_fiber_ctx.uc_link = nullptr;
    makecontext(&g_fiber_ctx, fiber_body, 0);
    time_round_trips(state, "fiber swapcontext", [] { swapcontext(&g_main_ctx, &g_fiber_ctx); });
}
BENCHMARK(BM_FiberSwitch)->UseManualTime()->Unit(benchmark::kMillisecond);

kernel::Fiber g_thread_context, g_kernel_fiber;
void kernel_fiber_body(void*) {
    for (;;) kernel::fiber_switch(&g_kernel_fiber, &g_thread_context);
}

void BM_KernelFiberSwitch(benchmark::State& state) {
    // The static makes the fiber only once, even if the library calls this function repeatedly.
    // Later calls resume the fiber inside its loop, and a failed creation is remembered too.
    static const bool made = kernel::fiber_create(&g_kernel_fiber, 64 * 1024, kernel_fiber_body, nullptr);
    if (!made) {
        state.SkipWithError("no stack for the fiber");
        return;
    }
    time_round_trips(state, "fiber, the kernel's switch",
                     [] { kernel::fiber_switch(&g_thread_context, &g_kernel_fiber); });
}
BENCHMARK(BM_KernelFiberSwitch)->UseManualTime()->Unit(benchmark::kMillisecond);

RtosTask g_ticker_tcb;
uint32_t g_ticker_stack[256];
constexpr uint32_t kSimulatedSeconds = 20;
double g_virtual_ratio = 0;

void ticker_task(void*) {
    // An idle device still wakes at every tick of its busiest loop timer: one wake per millisecond.
    auto start = Clock::now();
    // 20 x 1000 delays of one tick make 20 simulated seconds at one tick per millisecond.
    for (uint32_t i = 0; i < kSimulatedSeconds * 1000; i++) rtos_task_delay(1);
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    // If those 20 seconds take 0.1 s of wall time, the ratio is 200.
    g_virtual_ratio = kSimulatedSeconds / wall;
    rtos_scheduler_end();
}

void BM_VirtualTimeIdleWithTick(benchmark::State& state) {
    rtos_host_set_time_mode(RtosHostTimeVirtual);
    for (auto _ : state) {
        rtos_task_create_static(ticker_task, "ticker", 256, nullptr, 10, g_ticker_stack, &g_ticker_tcb);
        rtos_scheduler_start();
    }
    state.counters["simulated_s_per_wall_s"] = g_virtual_ratio;
}
// One iteration is enough, as the run itself averages over 20000 wake-ups and g_virtual_ratio
// keeps only the latest run.
BENCHMARK(BM_VirtualTimeIdleWithTick)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // If a filter left the kernel benchmark out, this lookup adds an entry of zero, which is then
    // printed as a row too. The check for ns > 0 below keeps that row from dividing by zero.
    double kernel = g_round_trip_ns["kernel task semaphore"];
    printf("\nTask hand-off round trip, against references measured in this run:\n");
    for (const auto& [name, ns] : g_round_trip_ns) {
        // A ratio below 1 means the kernel's round trip is the faster: 300 ns against 3000 ns
        // prints 0.10.
        printf("  %-26s %9.0f ns   kernel/this = %.2f\n", name.c_str(), ns, ns > 0 ? kernel / ns : 0.0);
    }
    printf("Virtual time, idle system with a 1 ms wake-up: %.0f simulated seconds per wall second\n", g_virtual_ratio);
    return 0;
}
