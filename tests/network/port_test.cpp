// lwIP's OS layer in virtual time: semaphores, mailboxes, mutexes, threads, the per-thread netconn
// semaphore, the core-lock check and the diagnostic output.
#include <gtest/gtest.h>

#include <kelo_kernel.h>
#include <kelo_log.h>
#include <memmgr.h>
#include <network.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "firmware_fixture.h"
#include "kernel_fixture.h"
#include "lwip/err.h"
#include "lwip/pbuf.h"
#include "lwip/stats.h"
#include "lwip/sys.h"
#include "lwip/tcpip.h"

namespace {

// Each run is a fresh scheduler: peers spawned in it take the kernel fixture's slots afresh. The
// protection mutex is made once per process, as the stack's start does.
void run(std::function<void()> body) {
    kernel_fixture::used_slots = 1;
    firmware_fixture::run([&body] {
        static bool port_ready = false;
        if (!port_ready) sys_init();
        port_ready = true;
        body();
    });
}

// Time the calling thread spent in call, in kernel ticks.
template <typename Call>
uint32_t ticks_of(Call call) {
    const uint32_t before = kelo_get_tick();
    call();
    return kelo_get_tick() - before;
}

TEST(SysSemaphore, InitialCountsAndTimeOuts) {
    struct Case {
        u8_t count;
        u32_t timeout_ms;
        u32_t result;
        uint32_t waited;
    };
    const Case cases[] = {
        {1, 10, 1, 0},                  // taken at once
        {0, 10, SYS_ARCH_TIMEOUT, 10},  // times out after the time given, all bits set
        {0, 1, SYS_ARCH_TIMEOUT, 1},
    };
    run([&] {
        for (const Case& c : cases) {
            sys_sem_t sem = nullptr;
            ASSERT_EQ(sys_sem_new(&sem, c.count), ERR_OK);
            ASSERT_TRUE(sys_sem_valid(&sem));
            u32_t result = 0;
            EXPECT_EQ(ticks_of([&] { result = sys_arch_sem_wait(&sem, c.timeout_ms); }), c.waited);
            EXPECT_EQ(result, c.result) << "count " << int(c.count);
            sys_sem_free(&sem);
            EXPECT_FALSE(sys_sem_valid(&sem));
        }
        // 0 waits without limit: a peer gives the semaphore after 50 ms.
        sys_sem_t sem = nullptr;
        sys_sem_new(&sem, 0);
        kernel_fixture::spawn("Giver", 16, [&] {
            kelo_delay_tick(50);
            sys_sem_signal(&sem);
        });
        u32_t result = 0;
        EXPECT_EQ(ticks_of([&] { result = sys_arch_sem_wait(&sem, 0); }), 50u);
        EXPECT_EQ(result, 1u);
        sys_sem_free(&sem);
    });
}

TEST(SysSemaphoreDeathTest, CountAboveOneIsABrokenContract) {
    EXPECT_DEATH(run([] {
                     sys_sem_t sem = nullptr;
                     sys_sem_new(&sem, 2);
                 }),
                 "kelo_check failed");
}

TEST(SysMailbox, PostFetchAndTheirEmptyAndFullCases) {
    run([] {
        int a = 0, b = 0, c = 0;
        const STAT_COUNTER failed_before = lwip_stats.sys.mbox.err;
        const STAT_COUNTER used_before = lwip_stats.sys.mbox.used;
        sys_mbox_t box = nullptr;
        ASSERT_EQ(sys_mbox_new(&box, 2), ERR_OK);
        EXPECT_EQ(lwip_stats.sys.mbox.used, used_before + 1);

        sys_mbox_post(&box, &a);
        EXPECT_EQ(sys_mbox_trypost(&box, &b), ERR_OK);
        EXPECT_EQ(sys_mbox_trypost(&box, &c), ERR_MEM);  // full: refused at once and counted
        EXPECT_EQ(lwip_stats.sys.mbox.err, failed_before + 1);

        void* msg = nullptr;
        EXPECT_EQ(sys_arch_mbox_fetch(&box, &msg, 10), 1u);
        EXPECT_EQ(msg, &a);
        EXPECT_EQ(sys_arch_mbox_tryfetch(&box, &msg), 0u);
        EXPECT_EQ(msg, &b);

        msg = &c;
        EXPECT_EQ(sys_arch_mbox_tryfetch(&box, &msg), SYS_MBOX_EMPTY);
        EXPECT_EQ(msg, nullptr);
        msg = &c;
        u32_t result = 0;
        EXPECT_EQ(ticks_of([&] { result = sys_arch_mbox_fetch(&box, &msg, 20); }), 20u);
        EXPECT_EQ(result, SYS_ARCH_TIMEOUT);
        EXPECT_EQ(msg, nullptr);

        // A NULL message pointer takes the message and drops it.
        sys_mbox_post(&box, &a);
        EXPECT_EQ(sys_arch_mbox_fetch(&box, nullptr, 10), 1u);
        EXPECT_EQ(sys_arch_mbox_tryfetch(&box, nullptr), SYS_MBOX_EMPTY);

        // 0 waits without limit.
        kernel_fixture::spawn("Poster", 16, [&] {
            kelo_delay_tick(30);
            sys_mbox_post(&box, &c);
        });
        EXPECT_EQ(ticks_of([&] { result = sys_arch_mbox_fetch(&box, &msg, 0); }), 30u);
        EXPECT_EQ(msg, &c);

        sys_mbox_free(&box);
        EXPECT_FALSE(sys_mbox_valid(&box));
        EXPECT_EQ(lwip_stats.sys.mbox.used, used_before);
        EXPECT_GE(lwip_stats.sys.mbox.max, used_before + 1);
    });
}

TEST(SysMutex, CountsAndRefusesAHandleInUse) {
    run([] {
        const STAT_COUNTER used_before = lwip_stats.sys.mutex.used;
        sys_mutex_t mutex = nullptr;
        ASSERT_EQ(sys_mutex_new(&mutex), ERR_OK);
        EXPECT_EQ(lwip_stats.sys.mutex.used, used_before + 1);
        sys_mutex_lock(&mutex);
        // Normal, not recursive: another thread waits until it is given.
        std::atomic<bool> taken{false};
        kernel_fixture::spawn("Taker", 16, [&] {
            sys_mutex_lock(&mutex);
            taken = true;
            sys_mutex_unlock(&mutex);
        });
        kelo_delay_ms(5);
        EXPECT_FALSE(taken);
        sys_mutex_unlock(&mutex);
        kelo_delay_ms(5);
        EXPECT_TRUE(taken);
        sys_mutex_free(&mutex);
        EXPECT_EQ(lwip_stats.sys.mutex.used, used_before);
    });
    EXPECT_DEATH(run([] {
                     sys_mutex_t mutex = nullptr;
                     sys_mutex_new(&mutex);
                     sys_mutex_new(&mutex);
                 }),
                 "kelo_check failed");
}

TEST(SysThread, RunsItsFunctionAndFreesItself) {
    run([] {
        std::atomic<int> ran{0};
        // The first thread record of a process also allocates lasting kernel bookkeeping; measure a second.
        for (int round = 0; round < 2; round++) {
            const size_t free_before = memmgr_get_free_heap();
            sys_thread_t thread = sys_thread_new(
                "Worker", [](void* arg) { ++*static_cast<std::atomic<int>*>(arg); }, &ran, 2048, 3);
            EXPECT_NE(thread, nullptr);
            kelo_delay_ms(20);  // it runs, ends, and the background thread removes it
            EXPECT_EQ(ran, round + 1);
            if (round == 1) {
                EXPECT_EQ(memmgr_get_free_heap(), free_before);
            }
        }
    });
}

TEST(SysProtect, NestsInOneThreadAndHoldsOthersOff) {
    run([] {
        sys_prot_t outer = sys_arch_protect();
        sys_prot_t inner = sys_arch_protect();
        EXPECT_EQ(outer, 1);
        std::atomic<bool> entered{false};
        kernel_fixture::spawn("Other", 17, [&] {
            sys_prot_t p = sys_arch_protect();
            entered = true;
            sys_arch_unprotect(p);
        });
        sys_arch_unprotect(inner);
        kelo_delay_ms(2);
        EXPECT_FALSE(entered);
        sys_arch_unprotect(outer);
        kelo_delay_ms(2);
        EXPECT_TRUE(entered);
        // sys_now is the kernel tick in milliseconds.
        const u32_t now = sys_now();
        kelo_delay_tick(25);
        EXPECT_EQ(sys_now() - now, 25u);
    });
}

TEST(SysProtectDeathTest, ASecondInitIsABrokenContract) {
    EXPECT_DEATH(run([] { sys_init(); }), "kelo_check failed");  // run made the first
}

TEST(NetconnSemaphore, InitKeepsDeinitFreesAndAnotherInitIsFresh) {
    run([] {
        EXPECT_EQ(sys_arch_netconn_sem_get(), nullptr);
        const STAT_COUNTER used_before = lwip_stats.sys.sem.used;
        network_init_current_thread(nullptr);
        sys_sem_t* first = sys_arch_netconn_sem_get();
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(sys_arch_sem_wait(first, 1), SYS_ARCH_TIMEOUT);  // created with count 0
        network_init_current_thread(nullptr);
        EXPECT_EQ(sys_arch_netconn_sem_get(), first);  // a second init keeps it
        EXPECT_EQ(lwip_stats.sys.sem.used, used_before + 1);

        sys_sem_signal(first);  // left given: a reused one would be taken at once
        network_deinit_current_thread(nullptr);
        EXPECT_EQ(sys_arch_netconn_sem_get(), nullptr);
        EXPECT_EQ(lwip_stats.sys.sem.used, used_before);
        network_deinit_current_thread(nullptr);  // none left: nothing to do

        network_init_current_thread(nullptr);
        sys_sem_t* second = sys_arch_netconn_sem_get();
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(sys_arch_sem_wait(second, 1), SYS_ARCH_TIMEOUT);
        // Each thread has its own.
        sys_sem_t* other = nullptr;
        kernel_fixture::spawn("Other", 17, [&] { other = sys_arch_netconn_sem_get(); });
        kelo_delay_ms(1);
        EXPECT_EQ(other, nullptr);
        network_deinit_current_thread(nullptr);
    });
}

// The core-lock check. The stack thread's mark lasts for the process, so every case that sets it runs
// in a death test's child.
TEST(CoreLockCheckDeathTest, FromAnInterruptAndWithoutTheLockOnceTheStackRuns) {
    run([] {
        sys_check_core_locking();  // before the stack thread marked itself: any thread passes
    });
    EXPECT_DEATH(run([] { kernel_fixture::interrupt([] { sys_check_core_locking(); }); }),
                 "Function called from an ISR");
    EXPECT_DEATH(run([] {
                     sys_mark_tcpip_thread();
                     sys_check_core_locking();
                 }),
                 "Function called without core lock");
    // The lock held by another thread is not enough.
    EXPECT_DEATH(run([] {
                     sys_mutex_new(&lock_tcpip_core);
                     sys_mark_tcpip_thread();
                     kernel_fixture::spawn("Holder", 17, [] {
                         LOCK_TCPIP_CORE();
                         kelo_delay_ms(100);
                     });
                     kelo_delay_ms(1);
                     sys_check_core_locking();
                 }),
                 "Function called without core lock");
    run([] {
        if (!sys_mutex_valid(&lock_tcpip_core)) sys_mutex_new(&lock_tcpip_core);
        sys_mark_tcpip_thread();
        LOCK_TCPIP_CORE();
        sys_check_core_locking();  // the owner passes
        UNLOCK_TCPIP_CORE();
    });
}

// The stack's own assertions end in the crash routine with their message.
TEST(LwipAssertDeathTest, CrashesWithTheStacksMessage) {
    EXPECT_DEATH(run([] { pbuf_alloc(PBUF_RAW, 16, static_cast<pbuf_type>(0x55)); }),
                 "\\[CRASH\\]\\[Test\\] pbuf_alloc: erroneous type");
}

std::mutex g_log_mutex;
std::string g_log;

void capture_log(const uint8_t* data, size_t size, void*) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log.append(reinterpret_cast<const char*>(data), size);
}

TEST(LwipGlueLog, TrimsLineEndsAndDropsEmptyLines) {
    struct Case {
        const char* text;
        const char* logged;  // nullptr: no line
    };
    const Case cases[] = {
        {"tcp_input: packed\n", "tcp_input: packed"},
        {"\r\nboth ends\r\n", "both ends"},
        {"  spaces stay \r", "  spaces stay "},
        {"inner\nline", "inner\nline"},
        {"\r\n\n", nullptr},
        {"", nullptr},
    };
    const KeloLogHandler handler{capture_log, nullptr};
    run([&] {
        kelo_log_add_handler(handler);
        const KeloLogLevel level = kelo_log_get_level();
        kelo_log_set_level(KeloLogLevelDebug);
        for (const Case& c : cases) {
            {
                std::lock_guard<std::mutex> lock(g_log_mutex);
                g_log.clear();
            }
            lwip_glue_log("%s", c.text);
            std::lock_guard<std::mutex> lock(g_log_mutex);
            if (c.logged == nullptr) {
                EXPECT_EQ(g_log, "") << c.text;
            } else {
                EXPECT_NE(g_log.find(std::string("[D][LwipGlue] \x1b[0m") + c.logged + "\r\n"), std::string::npos)
                    << g_log;
            }
        }
        lwip_glue_log("%d of %s\n", 3, "pools");
        {
            std::lock_guard<std::mutex> lock(g_log_mutex);
            EXPECT_NE(g_log.find("[LwipGlue] \x1b[0m3 of pools\r\n"), std::string::npos) << g_log;
            g_log.clear();
        }
        // Below the log's level nothing is written.
        kelo_log_set_level(KeloLogLevelInfo);
        lwip_glue_log("quiet\n");
        {
            std::lock_guard<std::mutex> lock(g_log_mutex);
            EXPECT_EQ(g_log, "");
        }
        kelo_log_set_level(level);
        kelo_log_remove_handler(handler);
    });
}

}  // namespace
