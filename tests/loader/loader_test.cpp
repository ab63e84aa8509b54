// The loader over fixture application tables: lookup, start, stop by the Exit signal, its texts, its
// events, priorities, insomnia and the heap after many cycles.
#include <firmware_fixture.h>
#include <kelo_hal_power.h>
#include <kelo_kernel.h>
#include <kelo_log.h>
#include <kelo_pubsub.h>
#include <kelo_record.h>
#include <kelo_string.h>
#include <kelo_thread.h>
#include <memmgr.h>
#include <vantrel_app_tables.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture_apps.h"
#include "loader.h"

namespace {

// The two vectors grow together: events[i] was published by the thread named in threads[i].
struct Seen {
    std::vector<int> events;
    std::vector<std::string> threads; // who published each event
};

// The subscription calls this on the publishing thread, so the current thread's name is the
// publisher's.
void on_loader_event(const void* message, void* context) {
    auto* seen = static_cast<Seen*>(context);
    seen->events.push_back(static_cast<const LoaderEvent*>(message)->type);
    seen->threads.push_back(kelo_thread_get_name(kelo_thread_get_current_id()));
}

// The data comes with a length, and exactly that many bytes are appended; no terminator is looked
// for.
void capture_log(const uint8_t* data, size_t size, void* context) {
    static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), size);
}

// Runs the loader service and the body in virtual time, with the loader's events and log captured.
struct LoaderRun {
    Loader* loader = nullptr;
    Seen seen;
    std::string log;

    // The log handler is added before the service starts, and the subscription is made before the
    // body, so neither early log lines nor the first start's events are missed. The events and the
    // log live in this object, not in the run, so a test can still check them after run() returns.
    void run(const std::function<void(LoaderRun&)>& body) {
        // The fixture tables must come before the product's: the test names them first.
        ASSERT_EQ(VANTREL_SYSTEM_APPS_COUNT, 1u);
        firmware_fixture::run([&] {
            kelo_log_add_handler({capture_log, &log});
            KeloThread* service = kelo_thread_alloc_service("LoaderSrv", 2048, loader_srv, nullptr);
            kelo_thread_set_priority(service, KeloThreadPriorityNormal);
            kelo_thread_start(service);
            loader = static_cast<Loader*>(kelo_record_open(RECORD_LOADER));
            KeloPubSubSubscription* sub = kelo_pubsub_subscribe(loader_get_pubsub(loader), on_loader_event, &seen);
            body(*this);
            kelo_pubsub_unsubscribe(loader_get_pubsub(loader), sub);
            // The handler is named by the same pair of callback and context it was added with.
            kelo_log_remove_handler({capture_log, &log});
        });
    }

    // Stops the running application and waits for its end.
    void stop() {
        // loader_stop returns before the application has ended, so the end is taken from the event
        // count. With 2 events before the stop, the loop waits for a third, for at most 100 delays
        // of 1 ms; the check after it also fails if more than one arrived. A failed ASSERT leaves
        // only this method, not the test body.
        size_t before = seen.events.size();
        ASSERT_EQ(loader_stop(loader), LoaderStatusOk);
        for(int i = 0; i < 100 && seen.events.size() == before; i++) kelo_delay_ms(1);
        ASSERT_EQ(seen.events.size(), before + 1);
        EXPECT_EQ(seen.events.back(), LoaderEventTypeApplicationStopped);
    }
};

struct LookupCase {
    const char* name;
    const char* args;
    LoaderStatus status;
    const char* text;  // the error object's text
    // Null for a refused start, where no thread exists to compare with.
    const char* appid; // of the started thread
    const char* seen_args;
};

// The second case passes an empty argument string and the application sees "(null)": the loader
// hands on NULL for it. "CLOCK" fails because names are compared with case.
TEST(Loader, FindsApplicationsByDisplayNameOrIdInTableOrder) {
    // clang-format off
    const LookupCase cases[] = {
        {"Clock",       nullptr, LoaderStatusOk,             "App started",                     "clock",         "(null)"},
        {"clock",       "",      LoaderStatusOk,             "App started",                     "clock",         "(null)"},
        {"CLOCK",       nullptr, LoaderStatusErrorUnknownApp, "Application \"CLOCK\" not found", nullptr,         nullptr},
        {"Fixture App", "-x",    LoaderStatusOk,             "App started",                     "fixture_app",   "-x"},
        {"fixture_app", "a b",   LoaderStatusOk,             "App started",                     "fixture_app",   "a b"},
        // The settings table is searched before the main table, whose row has "Twin" as its id.
        {"Twin",        nullptr, LoaderStatusOk,             "App started",                     "twin_settings", "(null)"},
        {"Twin Main",   nullptr, LoaderStatusOk,             "App started",                     "Twin",          "(null)"},
    };
    // clang-format on
    LoaderRun r;
    r.run([&](LoaderRun& r) {
        // One string serves all the cases, so each start must replace the text the last one left.
        KeloString* text = kelo_string_alloc();
        for(const LookupCase& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(loader_start(r.loader, c.name, c.args, text), c.status);
            EXPECT_STREQ(kelo_string_get_cstr(text), c.text);
            // A refused start leaves nothing running, and stop() would fail on it.
            if(c.status != LoaderStatusOk) continue;
            // The application fills fixture_app_seen on its own thread, which needs time to run
            // before the record is read.
            kelo_delay_ms(5);
            EXPECT_STREQ(fixture_app_seen.appid, c.appid);
            EXPECT_STREQ(fixture_app_seen.args, c.seen_args);
            r.stop();
        }
        kelo_string_free(text);
    });
    EXPECT_NE(r.log.find("[E][Loader] \x1b[0mStatus [3]: Application \"CLOCK\" not found"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("[I][Loader] \x1b[0mStarting Fixture App"), std::string::npos) << r.log;
}

TEST(Loader, ASecondStartWhileOneRunsIsRefusedAndLeavesItRunning) {
    LoaderRun r;
    r.run([&](LoaderRun& r) {
        ASSERT_EQ(loader_start(r.loader, "Clock", nullptr, nullptr), LoaderStatusOk);
        kelo_delay_ms(5);
        KeloString* text = kelo_string_alloc();
        EXPECT_EQ(loader_start(r.loader, "Fixture App", nullptr, text), LoaderStatusErrorAppStarted);
        EXPECT_STREQ(kelo_string_get_cstr(text), "Loader is locked, please close the \"Clock\" first");
        // Without an error object only the status is logged.
        EXPECT_EQ(loader_start(r.loader, "Nothing", nullptr, nullptr), LoaderStatusErrorAppStarted);
        EXPECT_TRUE(loader_get_application_name(r.loader, text));
        EXPECT_STREQ(kelo_string_get_cstr(text), "Clock");
        // Still 1, so neither refused start ran a fixture, and Clock has not ended.
        EXPECT_EQ(fixture_apps_running, 1);
        r.stop();
        EXPECT_FALSE(loader_get_application_name(r.loader, text));
        kelo_string_free(text);
    });
    // The line end right after "[1]" matters: an entry with a text goes on with a colon there, as
    // in "Status [3]: Application".
    EXPECT_NE(r.log.find("[E][Loader] \x1b[0mStatus [1]\r\n"), std::string::npos) << r.log;
}

TEST(Loader, StopsOnlyThroughTheExitSignal) {
    LoaderRun r;
    r.run([&](LoaderRun& r) {
        // With nothing running, a stop has a status of its own and a signal is answered with
        // false.
        EXPECT_EQ(loader_stop(r.loader), LoaderStatusErrorAppNotRunning);
        EXPECT_FALSE(loader_send_signal(r.loader, KeloSignalCustom, nullptr));
        ASSERT_EQ(loader_start(r.loader, "Stubborn", nullptr, nullptr), LoaderStatusOk);
        kelo_delay_ms(5);
        EXPECT_EQ(loader_stop(r.loader), LoaderStatusErrorNoSignalHandler);
        // A refused stop changes nothing in the loader, so asking again gives the same answer.
        EXPECT_EQ(loader_stop(r.loader), LoaderStatusErrorNoSignalHandler);
        kelo_delay_ms(50);
        EXPECT_EQ(fixture_apps_running, 1) << "the loader never kills a thread";
        // loader_send_signal hands back the callback's answer, and Stubborn accepts only the
        // custom signal.
        EXPECT_FALSE(loader_send_signal(r.loader, KeloSignalAboutToExit, nullptr));
        EXPECT_TRUE(loader_send_signal(r.loader, KeloSignalCustom, nullptr)); // the fixture ends itself
        // The second event is the stop, after the one before loading. The helper stop() is no use
        // here, as it needs loader_stop to succeed.
        for(int i = 0; i < 100 && r.seen.events.size() < 2; i++) kelo_delay_ms(1);
        EXPECT_EQ(fixture_apps_running, 0);
        EXPECT_EQ(loader_stop(r.loader), LoaderStatusErrorAppNotRunning);
    });
    EXPECT_NE(r.log.find("App returned: 3"), std::string::npos) << r.log;
}

// The application's thread ends while a request waits in the loader's queue: its task is gone before
// the loader hears of the end, and until then the application is named after its table row.
TEST(Loader, AnEndingApplicationIsNamedUntilItHasStopped) {
    LoaderRun r;
    r.run([&](LoaderRun& r) {
        // Above the service's priority, so this thread goes first when several wake in one tick.
        // The application first runs once this thread sleeps, so its own 10 ms delay and the one
        // below end in the same tick.
        kelo_thread_set_current_priority(KeloThreadPriorityHigh);
        ASSERT_EQ(loader_start(r.loader, "Clock", "brief", nullptr), LoaderStatusOk);
        // Wakes in the tick the application ends in, and asks first.
        kelo_delay_ms(10);
        KeloString* name = kelo_string_alloc();
        // Either answer is allowed here, as the end may or may not have been handled; but a name,
        // if given, must be the table's.
        if(loader_get_application_name(r.loader, name)) {
            EXPECT_STREQ(kelo_string_get_cstr(name), "Clock");
        }
        // Each delay lets the lower threads run, until the loader has handled the end and has no
        // name to give.
        for(int i = 0; i < 100 && loader_get_application_name(r.loader, name); i++) kelo_delay_ms(1);
        EXPECT_FALSE(loader_get_application_name(r.loader, name));
        kelo_string_free(name);
        kelo_thread_set_current_priority(KeloThreadPriorityNormal);
    });
}

TEST(Loader, PublishesBeforeLoadAndStoppedOnItsOwnThread) {
    LoaderRun r;
    r.run([&](LoaderRun& r) {
        ASSERT_EQ(loader_start(r.loader, "Fixture App", nullptr, nullptr), LoaderStatusOk);
        kelo_delay_ms(5);
        EXPECT_TRUE(loader_send_signal(r.loader, KeloSignalAboutToExit, nullptr));
        // Read with no delay in between: the callback has run by the time loader_send_signal
        // returns.
        EXPECT_EQ(fixture_app_seen.about_to_exit, 1);
        r.stop();
    });
    // The whole list is compared, so it also shows that the AboutToExit signal publishes no event.
    EXPECT_EQ(r.seen.events,
              (std::vector<int>{LoaderEventTypeApplicationBeforeLoad, LoaderEventTypeApplicationStopped}));
    // The end is reported after the application's task is gone, never from the ending thread, which
    // the loader joins.
    EXPECT_EQ(r.seen.threads, (std::vector<std::string>{"LoaderSrv", "LoaderSrv"}));
    EXPECT_NE(r.log.find("[I][Loader] \x1b[0mApp returned: 7\r\n"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("[I][Loader] \x1b[0mApplication stopped. Free heap: "), std::string::npos) << r.log;
}

TEST(Loader, OnlyTheRunningApplicationSetsItsPriority) {
    LoaderRun r;
    r.run([&](LoaderRun& r) {
        EXPECT_EQ(loader_get_priority(r.loader), 0u);
        ASSERT_EQ(loader_start(r.loader, "Clock", nullptr, nullptr), LoaderStatusOk);
        kelo_delay_ms(5);
        EXPECT_EQ(loader_get_priority(r.loader), 10u);
        EXPECT_FALSE(loader_set_priority(r.loader, 90)) << "the test thread is not the application";
        EXPECT_EQ(loader_get_priority(r.loader), 10u);
        r.stop();
        EXPECT_EQ(loader_get_priority(r.loader), 0u);
        ASSERT_EQ(loader_start(r.loader, "Fixture App", "prio", nullptr), LoaderStatusOk);
        // The application sets 42 from its own thread, so it must have run before the value is
        // read.
        kelo_delay_ms(5);
        EXPECT_TRUE(fixture_app_seen.priority_set);
        EXPECT_EQ(loader_get_priority(r.loader), 42u);
        r.stop();
        EXPECT_EQ(loader_get_priority(r.loader), 0u);
        ASSERT_EQ(loader_start(r.loader, "Fixture App", nullptr, nullptr), LoaderStatusOk);
        // The run before this one had set 42, so a value carried over would show here. Without
        // "prio" the fixture leaves its priority alone.
        EXPECT_EQ(loader_get_priority(r.loader), 10u) << "each start begins at 10";
        r.stop();
    });
}

TEST(Loader, HoldsInsomniaForApplicationsThatAreNotSleepSafe) {
    LoaderRun r;
    r.run([&](LoaderRun& r) {
        // The starting point for the rest: if sleep were already blocked, the checks below would
        // say nothing about the loader.
        ASSERT_TRUE(kelo_hal_power_sleep_available());
        ASSERT_EQ(loader_start(r.loader, "Clock", nullptr, nullptr), LoaderStatusOk);
        // Checked straight after the start, so the hold must be in place when loader_start
        // returns.
        EXPECT_FALSE(kelo_hal_power_sleep_available());
        r.stop();
        EXPECT_TRUE(kelo_hal_power_sleep_available());
        ASSERT_EQ(loader_start(r.loader, "Sleeper", nullptr, nullptr), LoaderStatusOk);
        EXPECT_TRUE(kelo_hal_power_sleep_available());
        r.stop();
        EXPECT_TRUE(kelo_hal_power_sleep_available());
    });
}

TEST(Loader, FiftyStartAndStopCyclesLeaveTheHeapAsItWas) {
    LoaderRun r;
    size_t before = 0, after = 0;
    r.run([&](LoaderRun& r) {
        // One cycle first: the loader's and the log's buffers settle.
        ASSERT_EQ(loader_start(r.loader, "Fixture App", "-x", nullptr), LoaderStatusOk);
        r.stop();
        before = memmgr_get_free_heap();
        for(int i = 0; i < 50; i++) {
            // The two remainders mix names and arguments: cycle 0 is "clock" without arguments, 1
            // "Fixture App" with, 2 "clock" with, 3 "Fixture App" without. All four pairs come up
            // in every six cycles.
            ASSERT_EQ(loader_start(r.loader, i % 2 ? "Fixture App" : "clock", i % 3 ? "args" : nullptr, nullptr),
                      LoaderStatusOk);
            r.stop();
        }
        // Taken inside the run and after a stop, like the first reading, so the service and the
        // subscription exist at both.
        after = memmgr_get_free_heap();
    });
    // Exact equality, with no tolerance: a block lost in each cycle would show 50 times over.
    EXPECT_EQ(after, before);
}

} // namespace
