// Record registry: opening waits for the creator, holders guard destruction.
#include <gtest/gtest.h>

#include <kelo_kernel.h>
#include <kelo_record.h>

#include <string>

#include "kernel_fixture.h"

using kernel_fixture::run;
using kernel_fixture::spawn;

namespace {

// The registry is one global object, so it is created only if absent and kept for later tests.
// Records can outlive a test that leaves them behind, which is why the tests use different names.
void ensure_registry() {
    if(kelo_record == nullptr) {
        kelo_record_init();
    }
}

// Two openers ask for a record that is not there yet and block. One create must release both with
// the same pointer, and an open after that returns without waiting.
TEST(KeloRecord, OpenWaitsUntilCreateAndReleasesEveryWaiter) {
    run([] {
        ensure_registry();
        static int instance;
        // Static because the opener threads' lambdas do not capture; cleared below so that null
        // can stand for still waiting.
        static void* opened[2];
        opened[0] = opened[1] = nullptr;
        spawn("OpenerA", 17, [] { opened[0] = kelo_record_open("storage"); });
        spawn("OpenerB", 17, [] {
            // A copy in another buffer finds the same record.
            const std::string name = "storage";
            opened[1] = kelo_record_open(name.c_str());
        });
        // Relies on both openers having run up to their wait by the time spawn returns. Likewise,
        // the checks after create expect them to have woken without any delay here.
        EXPECT_EQ(opened[0], nullptr);
        EXPECT_EQ(opened[1], nullptr);
        // A name that is only waited for does not count as an existing record.
        EXPECT_FALSE(kelo_record_exists("storage"));

        kelo_record_create("storage", &instance);
        EXPECT_EQ(opened[0], &instance);
        EXPECT_EQ(opened[1], &instance);
        EXPECT_TRUE(kelo_record_exists("storage"));
        EXPECT_EQ(kelo_record_open("storage"), &instance); // at once now
    });
}

// A refused destroy returns false and leaves the record in place. Once the holder has closed it
// the destroy succeeds, and the name can then carry a different instance.
TEST(KeloRecord, DestroyOnlyWithoutHoldersThenTheNameIsFree) {
    run([] {
        ensure_registry();
        static int first, second;
        kelo_record_create("nolt_app", &first);
        EXPECT_EQ(kelo_record_open("nolt_app"), &first);
        EXPECT_FALSE(kelo_record_destroy("nolt_app"));
        EXPECT_TRUE(kelo_record_exists("nolt_app"));
        kelo_record_close("nolt_app");
        EXPECT_TRUE(kelo_record_destroy("nolt_app"));
        EXPECT_FALSE(kelo_record_exists("nolt_app"));

        kelo_record_create("nolt_app", &second);
        // Must yield the second instance; the first would mean that the old entry survived its
        // destruction.
        EXPECT_EQ(kelo_record_open("nolt_app"), &second);
        kelo_record_close("nolt_app");
        EXPECT_TRUE(kelo_record_destroy("nolt_app"));
    });
}

// An opener that waits already has a claim on the name, so destroy refuses although no record has
// been created. The opener is never served in this test.
TEST(KeloRecord, AWaitingOpenerCountsAsHolder) {
    run([] {
        ensure_registry();
        spawn("Opener", 17, [] { kelo_record_open("CANVAS"); });
        EXPECT_FALSE(kelo_record_exists("CANVAS"));
        EXPECT_FALSE(kelo_record_destroy("CANVAS"));
        // Created records, held or not, are not awaited; the name is cut to the buffer.
        static int instance;
        kelo_record_create("desktop", &instance);
        kelo_record_open("desktop");
        // Room for three characters and the terminator, so CANVAS comes back as CAN.
        char name[4];
        // The result counts the awaited records: one for CANVAS, none for desktop, which has been
        // created and is held.
        EXPECT_EQ(kelo_record_awaited(name, sizeof(name)), 1u);
        EXPECT_STREQ(name, "CAN");
        // The opener would wait for good, so the run is ended explicitly instead of by its threads
        // finishing.
        rtos_scheduler_end();
    });
}

struct RecordCrashCase {
    const char* name;
    void (*body)();
};

void PrintTo(const RecordCrashCase& c, std::ostream* out) {
    *out << c.name;
}

class KeloRecordCrash : public testing::TestWithParam<RecordCrashCase> {};

TEST_P(KeloRecordCrash, Crashes) {
    EXPECT_EXIT(run([] {
                    // Runs inside the child process, before the body, so that the crash comes from
                    // the broken contract and not from an absent registry.
                    ensure_registry();
                    GetParam().body();
                }),
                testing::ExitedWithCode(RtosHostExitHalt), "kelo_check failed");
}

INSTANTIATE_TEST_SUITE_P(Cases, KeloRecordCrash,
                         testing::Values(RecordCrashCase{"CreateTwice",
                                                         [] {
                                                             static int instance;
                                                             kelo_record_create("gui", &instance);
                                                             // A name can carry one record at a time; a second
                                                             // create crashes even with the same instance.
                                                             kelo_record_create("gui", &instance);
                                                         }},
                                         RecordCrashCase{"CloseUnknownName", [] { kelo_record_close("never"); }},
                                         RecordCrashCase{"CloseWithoutHolder",
                                                         [] {
                                                             static int instance;
                                                             kelo_record_create("power", &instance);
                                                             kelo_record_open("power");
                                                             kelo_record_close("power");
                                                             // One open allows one close. The first brings the
                                                             // holders to zero, and this one has no holder left
                                                             // to remove.
                                                             kelo_record_close("power");
                                                         }},
                                         RecordCrashCase{"DestroyUnknownName", [] { kelo_record_destroy("never"); }},
                                         RecordCrashCase{"NullName", [] { kelo_record_open(nullptr); }}),
                         [](const testing::TestParamInfo<RecordCrashCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
