// The models' lock: recursive for its holder, exclusive between host threads, and a waiter is woken.
#include <chip_model.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Two takes need two releases: after the first unlock another thread must still be refused.
TEST(ModelLock, TheHolderTakesItAgainAndOthersOnlyOnceItIsLetGoWhole) {
    chip::ModelLock lock;
    lock.lock();
    ASSERT_TRUE(lock.try_lock());  // nested
    bool taken = true;
    // The attempt needs a thread of its own, because the holder itself would succeed. Joining at
    // once makes the result safe to read.
    std::thread([&] { taken = lock.try_lock(); }).join();
    EXPECT_FALSE(taken);
    lock.unlock();
    std::thread([&] { taken = lock.try_lock(); }).join();
    EXPECT_FALSE(taken) << "one level is still held";
    lock.unlock();
    std::thread([&] {
        taken = lock.try_lock();
        // Released by the thread that took it, since the lock belongs to its holder.
        if (taken) lock.unlock();
    }).join();
    EXPECT_TRUE(taken);
}

TEST(ModelLock, ThreadsThatWaitAreWokenAndNoIncrementIsLost) {
    chip::ModelLock lock;
    uint64_t count = 0;  // plain: only the lock keeps the threads apart
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            // Spinning until the flag is set makes the four threads start together and compete for
            // the lock.
            while (!go.load()) {
            }
            for (int i = 0; i < 100000; i++) {
                std::lock_guard<chip::ModelLock> outer(lock);
                std::lock_guard<chip::ModelLock> inner(lock);
                count++;
            }
        });
    }
    go.store(true);
    for (std::thread& t : threads) t.join();
    // Four threads times 100000 rounds; a smaller sum would mean that two of them were inside at
    // once.
    EXPECT_EQ(count, 400000u);
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

} // namespace
