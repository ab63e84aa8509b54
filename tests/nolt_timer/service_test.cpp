// The timer service on its own thread: requests through the public functions, the publication
// windows, profile newest-wins, the three files and the start-up with its catch-up.
#include <settings_fixture.h>
#include <storage_fixture.h>

#include <cstring>

#include "kelo_kernel.h"
#include "kelo_record.h"
#include "json_limit.h"
#include "kelo_thread.h"
#include "nolt_app_api.h"
#include "nolt_timer_json.h"
#include "timer_fixture.h"

namespace {

// The tick is read in record() at delivery, so the window tests can compare it with ticks their
// own thread took around a request.
struct Stamped {
    uint32_t tick;
    NoltTimerEvent event;
};

// What a test body gets to work with. events is filled by record() through the subscription made
// in run(), so bodies let time pass with kelo_delay_ms() before they count or read it.
struct Service {
    NoltTimer* timer = nullptr;
    Storage* storage = nullptr;
    std::vector<Stamped> events;

    size_t count(NoltTimerEventType type) const {
        size_t n = 0;
        for (const Stamped& e : events) n += e.event.type == type;
        return n;
    }
    // Returns copies, so the result stays valid when events grows or is cleared afterwards.
    std::vector<Stamped> of(NoltTimerEventType type) const {
        std::vector<Stamped> out;
        for (const Stamped& e : events) {
            if (e.event.type == type) out.push_back(e);
        }
        return out;
    }
    // Reads the card anew at every call: a result shows the file as it was then, and a later save
    // needs another call.
    std::optional<std::string> file(const std::string& name) const {
        return settings_fixture::read(storage, "/ext/apps_data/nolt_timer/" + name);
    }
};

// The file's JSON without white space.
std::string compact(const std::string& text) {
    // Malformed text gives a null document, which prints as null and ends as an empty string here;
    // cJSON accepts null in the print, free and delete calls below.
    cJSON* doc = cJSON_Parse(text.c_str());
    char* printed = cJSON_PrintUnformatted(doc);
    std::string out = printed ? printed : "";
    cJSON_free(printed);
    cJSON_Delete(doc);
    return out;
}

// The context is the Service passed at the subscription. The event is copied whole, so a test can
// look at it long after the callback has returned.
void record(const void* message, void* context) {
    static_cast<Service*>(context)->events.push_back({kelo_get_tick(), *static_cast<const NoltTimerEvent*>(message)});
}

// Hands the timer from the service's thread to run(), which polls it. It is set once the boot has
// returned, so a body can look at the files the boot wrote without waiting.
NoltTimer* g_started = nullptr;

// The service's start-up and loop (without the record and bridges), as thread "NoltTimer".
int32_t service_main(void*) {
    // The loop is not running yet at this point: requests made by a body are served once
    // kelo_event_loop_run() below has taken over the thread.
    NoltTimer* timer = nolt_timer_boot();
    g_started = timer;
    kelo_event_loop_run(timer->event_loop);
    return 0;
}

// Files written before the service starts (names under its data folder), then the body.
void run(const std::vector<std::pair<std::string, std::string>>& files, const std::function<void(Service&)>& body) {
    // Each call makes a new card, so no saved profile or state passes from one test to the next.
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    storage_fixture::run(card, [&](Storage* storage) {
        // The parent folder comes first because the data folder is created inside it.
        storage_simply_mkdir(storage, "/ext/apps_data");
        storage_simply_mkdir(storage, "/ext/apps_data/nolt_timer");
        // Written before the thread is started, because the boot reads these files; a file written
        // later would not take part in the start-up.
        for (const auto& [name, text] : files)
            settings_fixture::write(storage, "/ext/apps_data/nolt_timer/" + name, text);
        Service s;
        s.storage = storage;
        // The pointer left by an earlier test would end the wait below at once and hand the body a
        // timer of a run that is over.
        g_started = nullptr;
        KeloThread* thread = kelo_thread_alloc_ex("NoltTimer", 4096, service_main, nullptr);
        // The id equals the folder name under apps_data, where file() looks for what the service
        // saved.
        kelo_thread_set_appid(thread, "nolt_timer");
        kelo_thread_start(thread);
        while (!g_started) kelo_delay_ms(1);
        s.timer = g_started;
        // The subscription comes after the boot, so events holds nothing published before this
        // line. It keeps the address of s, which must therefore stay in place while the body runs.
        kelo_pubsub_subscribe(nolt_timer_get_pubsub(s.timer), record, &s);
        body(s);
    });
}

// Turns the built-in interval profile into a Simple one of the given length and leaves events
// empty, so a test's counts start with its own requests.
void use_simple_profile(Service& s, uint32_t total_ms) {
    NoltTimerPreset preset{};
    // The stored preset is read first so that its app config goes back unchanged and just the
    // timer config differs.
    nolt_timer_get_preset(s.timer, NoltTimerProfileIdNolt, &preset);
    preset.timer_config = NoltTimerConfig{};
    preset.timer_config.mode = NoltTimerModeSimple;
    preset.timer_config.simple.total_time_ms = total_ms;
    nolt_timer_set_preset(s.timer, NoltTimerProfileIdNolt, &preset);
    // Outlasts the 250 ms publication window, so the ProfileChanged event of this request has
    // arrived before the list is cleared and the next action meets a closed window.
    kelo_delay_ms(1000);
    s.events.clear();
}

// ---- publication windows ----

TEST(Windows, OneActionIsPublishedOnce) {
    // The wait is four windows long: a second, trailing publication of the same action would show
    // up in the count.
    run({}, [](Service& s) {
        nolt_timer_start(s.timer, NoltTimerProfileIdNolt);
        kelo_delay_ms(1000);
        EXPECT_EQ(s.count(NoltTimerEventTypeSnapshotCreated), 1u);
    });
}

// With the start at 0 ms, the pause at 50 ms and the resume at 100 ms, the start is published at
// once and the other two are merged into one publication at about 350 ms, which is 250 ms after
// the last action and not after the first.
TEST(Windows, ThreeActionsIn100MsGiveOneMoreAfterTheLastWithItsState) {
    run({}, [](Service& s) {
        nolt_timer_start(s.timer, NoltTimerProfileIdNolt);
        kelo_delay_ms(50);
        nolt_timer_toggle(s.timer);
        kelo_delay_ms(50);
        nolt_timer_toggle(s.timer);
        uint32_t third = kelo_get_tick();
        kelo_delay_ms(1000);
        std::vector<Stamped> snapshots = s.of(NoltTimerEventTypeSnapshotCreated);
        ASSERT_EQ(snapshots.size(), 2u);
        // The start was requested 100 ms before the third action; 2 ms are allowed for its
        // delivery.
        EXPECT_LE(snapshots[0].tick, third - 100 + 2);
        EXPECT_GE(snapshots[1].tick, third + 250);
        EXPECT_LE(snapshots[1].tick, third + 260);
        // Two toggles cancel out. A publication carrying the state of the second action would say
        // paused here.
        EXPECT_FALSE(snapshots[1].event.snapshot_created.snapshot.interval.common.is_paused);
    });
}

TEST(Windows, TwoActions300MsApartArePublishedEachAtOnce) {
    run({}, [](Service& s) {
        nolt_timer_start(s.timer, NoltTimerProfileIdNolt);
        // Longer than the 250 ms window, so the toggle finds it closed. Inside the window the
        // toggle's snapshot would come 250 ms late and miss the 2 ms bound below.
        kelo_delay_ms(300);
        uint32_t second = kelo_get_tick();
        nolt_timer_toggle(s.timer);
        kelo_delay_ms(1000);
        std::vector<Stamped> snapshots = s.of(NoltTimerEventTypeSnapshotCreated);
        ASSERT_EQ(snapshots.size(), 2u);
        EXPECT_LE(snapshots[1].tick, second + 2);
    });
}

// Merging works per profile: a change of one profile must not swallow the pending change of the
// other, though both fall in the same window.
TEST(Windows, TwoProfilesInOneWindowAreEachPublishedOnce) {
    run({}, [](Service& s) {
        NoltTimerPreset preset{};
        nolt_timer_get_preset(s.timer, NoltTimerProfileIdCustom, &preset);
        nolt_timer_set_preset(s.timer, NoltTimerProfileIdNolt, &preset);
        nolt_timer_set_preset(s.timer, NoltTimerProfileIdCustom, &preset);
        kelo_delay_ms(1000);
        std::vector<Stamped> profiles = s.of(NoltTimerEventTypeProfileChanged);
        ASSERT_EQ(profiles.size(), 2u);
        EXPECT_EQ(profiles[0].event.profile_changed.profile_id, NoltTimerProfileIdNolt);
        EXPECT_EQ(profiles[1].event.profile_changed.profile_id, NoltTimerProfileIdCustom);
        // The built-in profiles carry timestamp 0, so a positive value shows that setting a preset
        // stamps the profile with a new time.
        EXPECT_GT(profiles[0].event.profile_changed.profile.timestamp_ms, 0);
    });
}

// ---- profile newest-wins ----

NoltTimerProfile profile_at(int64_t timestamp) {
    // 1500000 ms are 25 minutes. The card id must be well formed, or the service would drop the
    // profile before it compares any timestamps.
    NoltTimerProfile p = timer_fixture::simple_profile(1500000);
    std::strcpy(p.metadata.card_id, timer_fixture::kCardId);
    std::strcpy(p.metadata.title, "Deep work");
    p.timestamp_ms = timestamp;
    return p;
}

TEST(Profiles, StaleIsAnsweredWithTheStoredOneOwnAndInvalidAreDropped) {
    run({}, [](Service& s) {
        int64_t now = nolt_timer_now_ms();
        // Five seconds in the past is still newer than the built-in profile's timestamp 0, so this
        // one is stored, saved and published. It leaves room for an older and a newer stamp in the
        // steps below.
        NoltTimerProfile newer = profile_at(now - 5000);
        nolt_timer_set_profile(s.timer, NoltTimerProfileIdCustom, &newer);
        kelo_delay_ms(1000);
        ASSERT_EQ(s.count(NoltTimerEventTypeProfileChanged), 1u);
        EXPECT_NE(s.file("settings_custom.json")->find("Deep work"), std::string::npos);

        s.events.clear();
        // The same timestamp with another title: an equal stamp counts as the service's own
        // profile coming back, so it is neither stored nor answered.
        NoltTimerProfile own = newer;
        std::strcpy(own.metadata.title, "Other");
        NoltTimerProfile invalid = profile_at(now);
        // x is no hexadecimal digit. The timestamp of this profile is the newest so far, so the
        // bad id is the reason it is dropped.
        invalid.metadata.card_id[3] = 'x';
        nolt_timer_set_profile(s.timer, NoltTimerProfileIdCustom, &own);
        nolt_timer_set_profile(s.timer, NoltTimerProfileIdCustom, &invalid);
        kelo_delay_ms(1000);
        EXPECT_EQ(s.count(NoltTimerEventTypeProfileChanged), 0u);

        // Older than the stored one (now - 9000 against now - 5000). It is answered by publishing
        // the stored profile, which lets the sender catch up.
        NoltTimerProfile stale = profile_at(now - 9000);
        nolt_timer_set_profile(s.timer, NoltTimerProfileIdCustom, &stale);
        kelo_delay_ms(1000);
        std::vector<Stamped> answers = s.of(NoltTimerEventTypeProfileChanged);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].event.profile_changed.profile.timestamp_ms, now - 5000);
        NoltTimerProfile stored{};
        nolt_timer_get_profile(s.timer, NoltTimerProfileIdCustom, &stored);
        // Tells the stored profile from the equal-stamped one titled "Other"; the stale one has
        // this title too, and the timestamp check above covers it.
        EXPECT_STREQ(stored.metadata.title, "Deep work");
    });
}

// Moves the clock away from its first-boot default and marks it as set, which decides whether a
// clamped profile is published again. The fatal assertion needs a function returning void and
// leaves just this function, not the calling test.
void set_clock() {
    DateTimeMs dt{};
    dt.dt = datetime_timestamp_to_datetime(1'797'000'000);  // December 2026
    dt.millis = 0;
    ASSERT_TRUE(kelo_hal_rtc_set_datetime(&dt));
}

TEST(Profiles, AFutureProfileIsClampedAndRepublishedOncePerWindowWithASetClock) {
    run({}, [](Service& s) {
        set_clock();
        int64_t now = nolt_timer_now_ms();
        // 86,400,000 ms are one day. The profile is taken with the clock's time in place of its
        // own.
        NoltTimerProfile future = profile_at(now + 86'400'000);
        nolt_timer_set_profile(s.timer, NoltTimerProfileIdNolt, &future);
        kelo_delay_ms(100);
        // The peer answers at once with its own copy again: stored, not republished.
        future.timestamp_ms++;
        // This falls into the window of the first republication. Answering it as well would let
        // two devices with different clocks send the profile back and forth without end.
        nolt_timer_set_profile(s.timer, NoltTimerProfileIdNolt, &future);
        kelo_delay_ms(1000);
        std::vector<Stamped> published = s.of(NoltTimerEventTypeProfileChanged);
        ASSERT_EQ(published.size(), 1u);
        int64_t clamped = published[0].event.profile_changed.profile.timestamp_ms;
        // The published stamp lies between the time read before the request and one second later,
        // far from the day ahead that was sent.
        EXPECT_GE(clamped, now);
        EXPECT_LT(clamped, now + 1000);
    });
}

TEST(Profiles, WithAClockNeverSetAClampedProfileIsStoredButNotRepublished) {
    run({}, [](Service& s) {
        // The same day-ahead stamp as in the test above, but without set_clock(), so the clock
        // still runs from its default.
        NoltTimerProfile future = profile_at(nolt_timer_now_ms() + 86'400'000);
        nolt_timer_set_profile(s.timer, NoltTimerProfileIdNolt, &future);
        kelo_delay_ms(1000);
        EXPECT_EQ(s.count(NoltTimerEventTypeProfileChanged), 0u);
        NoltTimerProfile stored{};
        nolt_timer_get_profile(s.timer, NoltTimerProfileIdNolt, &stored);
        EXPECT_STREQ(stored.metadata.title, "Deep work");
        // The stored stamp is the clock's. Kept a day ahead, it would make every change made here
        // during that day look older.
        EXPECT_LE(stored.timestamp_ms, nolt_timer_now_ms());
    });
}

// ---- files ----

TEST(Files, FirstStartWritesBothBuiltInProfiles) {
    run({}, [](Service& s) {
        std::optional<std::string> nolt = s.file("settings_nolt.json");
        std::optional<std::string> custom = s.file("settings_custom.json");
        ASSERT_TRUE(nolt && custom);
        // The tab after the colon belongs to cJSON's formatted output, so these searches depend on
        // the file being written that way.
        EXPECT_NE(nolt->find(R"("theme_name":	"nolt")"), std::string::npos) << *nolt;
        // The timer config is a string that itself holds JSON, hence the escaped quotes and no tab
        // inside it.
        EXPECT_NE(nolt->find(R"(\"interval_work_ms\":1200000)"), std::string::npos) << *nolt;
        // With timestamp 0 a built-in profile loses against any profile with a positive stamp.
        EXPECT_NE(nolt->find(R"("timestamp_ms":	"0")"), std::string::npos) << *nolt;
        EXPECT_NE(custom->find(R"({\"type\":\"INFINITE\"})"), std::string::npos) << *custom;
        // The provider writes the default state; nothing was adopted or published.
        std::optional<std::string> state = s.file("state.json");
        ASSERT_TRUE(state);
        // The inner snapshot object and its timestamp together form the document saved under
        // values.snapshot, which is why the key appears twice.
        EXPECT_EQ(compact(*state), R"({"version":1,"values":{"snapshot":{"snapshot":{"type":"NOT_STARTED",)"
                                   R"("nolt_bar_settings":{"theme":"","show_work_phase_only":false,)"
                                   R"("trigger_smart_home":false}},"snapshot_timestamp_ms":0}}})");
        // Twice the publication window, so an event still pending from the start-up would have
        // arrived.
        kelo_delay_ms(500);
        EXPECT_TRUE(s.events.empty());
    });
}

// name becomes the suffix of the test's name, so it must be unique and made of letters, digits or
// underscores.
struct BadFile {
    const char* name;
    const char* text;
};

class BadProfileFile : public testing::TestWithParam<BadFile> {};

TEST_P(BadProfileFile, IsReplacedWholeByTheBuiltInProfile) {
    // No wait is needed: the boot has already checked and replaced the file when the body begins.
    run({{"settings_custom.json", GetParam().text}}, [](Service& s) {
        NoltTimerProfile p{};
        nolt_timer_get_profile(s.timer, NoltTimerProfileIdCustom, &p);
        // PROFILE_FILE says "Mine", so "ZEN" shows that the good fields of a file with one bad
        // field are discarded too, and not merged with the defaults.
        EXPECT_STREQ(p.metadata.title, "ZEN");
        EXPECT_STREQ(p.app_config.theme_name, "keep_out");
        EXPECT_EQ(p.timer_config.mode, NoltTimerModeInfinite);
        EXPECT_NE(s.file("settings_custom.json")->find("ZEN"), std::string::npos);
    });
}

// A valid earlier save of a Simple profile, with one field changed by each case.
#define PROFILE_FILE(THEME, TIMER)                                                                           \
    "{\"version\":1,\"values\":{\"profile\":{\"app_config\":{\"theme_name\":\"" THEME                        \
    "\",\"is_smart_home_enabled\":true,\"is_show_work_only_enabled\":false},\"timer_config\":\"" TIMER       \
    "\",\"metadata\":{\"sort_order\":3,\"title\":\"Mine\",\"id\":\"0123abcd-4567-89ef-ABCD-0123456789ab\"}," \
    "\"timestamp_ms\":\"77\"},\"is_demo_mode_enabled\":false}}"

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, BadProfileFile, testing::Values(
    BadFile{"Corrupt",        "{\"version\":1,\"values\":{\"profile\":"},
    BadFile{"EmptyTheme",     PROFILE_FILE("", "{\\\"type\\\":\\\"SIMPLE\\\",\\\"total_time_ms\\\":60000}")},
    BadFile{"NoTimerConfig",  PROFILE_FILE("nolt", "{}")}),
    [](const testing::TestParamInfo<BadFile>& i) { return std::string(i.param.name); });
// clang-format on

TEST(Files, AValidEarlierSaveIsUsedUnchanged) {
    // The counterpart of the bad cases: the same text with a theme and a timer config that are
    // accepted. The theme is not one of the built-in names, and the old timestamp 77 is kept, not
    // renewed.
    run({{"settings_custom.json", PROFILE_FILE("mine", "{\\\"type\\\":\\\"SIMPLE\\\",\\\"total_time_ms\\\":60000}")}},
        [](Service& s) {
            NoltTimerProfile p{};
            nolt_timer_get_profile(s.timer, NoltTimerProfileIdCustom, &p);
            EXPECT_STREQ(p.metadata.title, "Mine");
            EXPECT_EQ(p.timer_config.mode, NoltTimerModeSimple);
            EXPECT_EQ(p.timer_config.simple.total_time_ms, 60000u);
            EXPECT_EQ(p.timestamp_ms, 77);
        });
}

// The timer's last known snapshot and the one in state.json, each as unformatted text.
void expect_saved_state_is_the_last_snapshot(Service& s) {
    NoltTimerSnapshot snapshot{};
    nolt_timer_get_snapshot(s.timer, &snapshot);
    // The serialized text is on the heap and belongs to the caller, who frees it with cJSON_free
    // like cJSON's own prints.
    char* text = nolt_timer_snapshot_serialize(&snapshot);
    std::optional<std::string> state = s.file("state.json");
    ASSERT_TRUE(state);
    cJSON* doc = cJSON_Parse(state->c_str());
    // Printing the parsed tree keeps the key order of the file, so both texts can be compared
    // directly. The timestamp passes through a double here, which is exact for millisecond times
    // of this size.
    char* saved = cJSON_PrintUnformatted(cJSON_GetObjectItem(cJSON_GetObjectItem(doc, "values"), "snapshot"));
    EXPECT_STREQ(saved, text);
    cJSON_free(saved);
    cJSON_free(text);
    cJSON_Delete(doc);
}

TEST(Files, APublishedSnapshotIsTheSavedState) {
    run({}, [](Service& s) {
        use_simple_profile(s, 600000);
        nolt_timer_start(s.timer, NoltTimerProfileIdNolt);
        // Lets the publication and the save of the start happen before the file is read.
        kelo_delay_ms(1000);
        expect_saved_state_is_the_last_snapshot(s);
    });
}

// Requests in one millisecond (and a change after a peer's snapshot stamped ahead of the clock, taken with
// the clock's time) each give a newer snapshot: the last one is the saved state and the one peers take.
TEST(Files, EveryChangeIsSavedEvenWithinOneMillisecondOrAfterAFutureSnapshot) {
    run({}, [](Service& s) {
        use_simple_profile(s, 600000);
        // Start and pause follow each other without a delay, so both can fall in the same
        // millisecond. The start is published at once and the pause when the window ends, which
        // makes two snapshots.
        nolt_timer_start(s.timer, NoltTimerProfileIdNolt);
        nolt_timer_toggle(s.timer);
        kelo_delay_ms(1000);
        std::vector<Stamped> snapshots = s.of(NoltTimerEventTypeSnapshotCreated);
        ASSERT_EQ(snapshots.size(), 2u);
        const NoltTimerSnapshot& start = snapshots[0].event.snapshot_created.snapshot;
        const NoltTimerSnapshot& pause = snapshots[1].event.snapshot_created.snapshot;
        // Strictly greater, even if the clock has not moved: with an equal stamp the pause would
        // not count as newer, and the saved state would still say running.
        EXPECT_GT(pause.timestamp_ms, start.timestamp_ms);
        EXPECT_TRUE(pause.simple.common.is_paused);
        expect_saved_state_is_the_last_snapshot(s);

        // A copy of the pause, differing in its stamp (one hour ahead) and in running again, so
        // is_paused tells below whether it was taken.
        NoltTimerSnapshot ahead = pause;
        ahead.timestamp_ms = nolt_timer_now_ms() + 3'600'000;
        ahead.simple.common.is_paused = false;
        nolt_timer_set_snapshot(s.timer, &ahead);
        kelo_delay_ms(100);
        NoltTimerSnapshot taken{};
        nolt_timer_get_snapshot(s.timer, &taken);
        EXPECT_FALSE(taken.simple.common.is_paused);
        EXPECT_GT(taken.timestamp_ms, pause.timestamp_ms);
        // The stamp was replaced by the clock's time, so a local change can still be newer than
        // it.
        EXPECT_LE(taken.timestamp_ms, nolt_timer_now_ms());
        expect_saved_state_is_the_last_snapshot(s);
        // If the hour-ahead stamp had been kept, this pause, stamped by the clock, would look
        // older for a whole hour and would not be saved.
        nolt_timer_toggle(s.timer);
        kelo_delay_ms(1000);
        NoltTimerSnapshot last{};
        nolt_timer_get_snapshot(s.timer, &last);
        EXPECT_GT(last.timestamp_ms, taken.timestamp_ms);
        EXPECT_TRUE(last.simple.common.is_paused);
        expect_saved_state_is_the_last_snapshot(s);
    });
}

// ---- snapshot timestamps ----

std::string simple_at(const std::string& timestamp, uint32_t time_left_ms) {
    // The timestamp is pasted in as text without quotes, so a case can give a number out of range,
    // an exponent, null or a quoted string. The run is paused so that its time left does not move
    // during the waits and can be compared exactly.
    return R"({"snapshot":{"type":"SIMPLE","card_id":")" + std::string(timer_fixture::kCardId) +
           R"(","is_paused":true,"time_left_ms":)" + std::to_string(time_left_ms) +
           R"(},"snapshot_timestamp_ms":)" + timestamp + "}";
}

// The snapshot of state.json, read as the service reads it at start-up.
std::optional<NoltTimerSnapshot> saved_snapshot(Service& s) {
    std::optional<std::string> state = s.file("state.json");
    if (!state) return std::nullopt;
    // The stamp must not go through a double, which would round values past 2^53; this parse is
    // paired with the raw reader below.
    cJSON* doc = json_limit_parse_keeping_numbers(state->data(), state->size());
    NoltTimerSnapshot snapshot{};
    bool read = nolt_timer_snapshot_deserialize_raw(
        &snapshot, cJSON_GetObjectItem(cJSON_GetObjectItem(doc, "values"), "snapshot"));
    // The snapshot is a struct filled from the tree, so the tree can be deleted before the result
    // is returned.
    cJSON_Delete(doc);
    if (!read) return std::nullopt;
    return snapshot;
}

// Compares the serialized text and not the bytes of the structs, so padding and fields that are
// not written do not matter.
void expect_same(const NoltTimerSnapshot& a, const NoltTimerSnapshot& b, const std::string& what) {
    char* ta = nolt_timer_snapshot_serialize(&a);
    char* tb = nolt_timer_snapshot_serialize(&b);
    EXPECT_STREQ(ta, tb) << what;
    cJSON_free(ta);
    cJSON_free(tb);
}

// A timestamp is read only as an integer of the signed 64-bit range (exactly, past a double's 2^53);
// the service takes one ahead of its clock with the clock's time. Whatever came, a snapshot stamped now
// is adopted next, and state.json reads back as the last known snapshot.
TEST(SnapshotTimestamps, OnlyIntegersOfTheRangeAreReadAndTheFutureTakesTheClocksTime) {
    // Refused: the text is not read at all. Stale: read, but older than the known snapshot and
    // without effect. Clock: read and taken with the clock's time.
    enum Outcome { Refused, Stale, Clock };
    struct Case {
        std::string timestamp;
        Outcome outcome;
        int64_t read = 0;  // as read, when not refused
    };
    // 1,797,003,600,000 ms. It is written out because the table is built before the clock is set
    // inside run().
    const int64_t hour_ahead = 1'797'000'000'000LL + 3'600'000LL;  // of the clock set below
    // The limits are tested on both sides: INT64_MIN and INT64_MAX are read, their neighbours
    // outside are refused. 18446744073709551617 is 2^64 + 1 and would become 1 if it wrapped. 5.0
    // and 1e3 are whole in value but refused for their form.
    const std::vector<Case> cases = {
        {"0", Stale, 0},
        {"5", Stale, 5},
        {"-1", Stale, -1},
        {"-9223372036854775808", Stale, INT64_MIN},
        {"-9223372036854775809", Refused},
        {"9007199254740993", Clock, 9007199254740993},  // 2^53 + 1: a double reads 2^53
        {"9007199254740992", Clock, 9007199254740992},
        {"9223372036854775807", Clock, INT64_MAX},
        {"9223372036854775808", Refused},
        {"18446744073709551617", Refused},
        {"1e308", Refused},
        {"1.5", Refused},
        {"5.0", Refused},
        {"1e3", Refused},
        {R"("5")", Refused},
        {"null", Refused},
        {std::to_string(hour_ahead), Clock, hour_ahead},
    };
    run({}, [&](Service& s) {
        set_clock();
        // Counted down at every adoption (599999, 599998, ...), so an adopted snapshot differs
        // from the one adopted before it.
        uint32_t left = 600000;
        auto adopt_now = [&](const std::string& after) {
            NoltTimerSnapshot now{};
            const std::string text = simple_at(std::to_string(nolt_timer_now_ms()), --left);
            ASSERT_TRUE(nolt_timer_snapshot_deserialize(&now, text.data(), text.size())) << after;
            nolt_timer_set_snapshot(s.timer, &now);
            kelo_delay_ms(300);
            NoltTimerSnapshot last{};
            nolt_timer_get_snapshot(s.timer, &last);
            // A stamp that is not ahead of the clock is kept as sent. This also fails if the case
            // before left a stamp that beats the present.
            EXPECT_EQ(last.timestamp_ms, now.timestamp_ms) << after;
            EXPECT_EQ(last.simple.time_left_ms, left) << after;
        };
        // Gives the first case a known snapshot with a present-day stamp, against which 0, 5 and
        // -1 are stale.
        adopt_now("the first");
        for (const Case& c : cases) {
            NoltTimerSnapshot before{};
            nolt_timer_get_snapshot(s.timer, &before);
            NoltTimerSnapshot in{};
            // 300000 ms are far from the values adopt_now() counts down, so the time left shows
            // whether the case's snapshot was taken.
            const std::string text = simple_at(c.timestamp, 300000);
            const bool read = nolt_timer_snapshot_deserialize(&in, text.data(), text.size());
            ASSERT_EQ(read, c.outcome != Refused) << c.timestamp;
            if (read) {
                EXPECT_EQ(in.timestamp_ms, c.read) << c.timestamp;
                // The lower bound for the stamp the service puts in; the time read after the wait
                // is the upper one.
                const int64_t sent_at = nolt_timer_now_ms();
                nolt_timer_set_snapshot(s.timer, &in);
                kelo_delay_ms(300);
                NoltTimerSnapshot last{};
                nolt_timer_get_snapshot(s.timer, &last);
                if (c.outcome == Clock) {
                    EXPECT_EQ(last.simple.time_left_ms, 300000u) << c.timestamp;
                    EXPECT_GT(last.timestamp_ms, before.timestamp_ms) << c.timestamp;
                    EXPECT_GE(last.timestamp_ms, sent_at) << c.timestamp;
                    EXPECT_LE(last.timestamp_ms, nolt_timer_now_ms()) << c.timestamp;
                } else {
                    // An older snapshot changes nothing, neither the run nor the stamp.
                    expect_same(last, before, c.timestamp);
                }
            }
            // Checked for refused cases too: the file must stay readable and match the service's
            // state after every case.
            std::optional<NoltTimerSnapshot> saved = saved_snapshot(s);
            ASSERT_TRUE(saved) << c.timestamp;
            NoltTimerSnapshot last{};
            nolt_timer_get_snapshot(s.timer, &last);
            expect_same(*saved, last, c.timestamp);
            // Without the clock's time in its place, a stamp such as INT64_MAX would win over
            // every later snapshot, and this adoption would fail.
            adopt_now(c.timestamp);
        }
        EXPECT_NE(storage_fixture::log_take().find("Snapshot from the future with timestamp"), std::string::npos);
    });
}

// ---- start-up ----

std::string saved_simple(bool paused, int64_t timestamp) {
    // The whole state.json with its envelope, as opposed to simple_at(), which gives just the
    // snapshot document.
    return "{\"version\":1,\"values\":{\"snapshot\":{\"snapshot\":{\"type\":\"SIMPLE\",\"card_id\":\"" +
           std::string(timer_fixture::kCardId) + "\",\"is_paused\":" + (paused ? "true" : "false") +
           ",\"time_left_ms\":600000},\"snapshot_timestamp_ms\":" + std::to_string(timestamp) + "}}}";
}

// The clock at the start of every run: the RTC's first-boot default (2026-01-01).
constexpr int64_t kBoot = 1'767'225'600'000;

TEST(StartUp, ARunningSnapshotCatchesUpTheTimeOff) {
    // 420,000 ms are 7 minutes: of the 600 s saved, 180 s should be left after the start-up has
    // caught up.
    run({{"state.json", saved_simple(false, kBoot - 420'000)}}, [](Service& s) {
        kelo_delay_ms(1000);
        NoltTimerRunInfo info{};
        nolt_timer_get_run_info(s.timer, &info);
        EXPECT_EQ(info.state, NoltTimerStateWork);
        // The last Tick is the one that counts, since an earlier one can still show the time left
        // from before the catch-up.
        const Stamped* tick = nullptr;
        for (const Stamped& e : s.events) {
            if (e.event.type == NoltTimerEventTypeTick) tick = &e;
        }
        ASSERT_TRUE(tick);
        EXPECT_NEAR(tick->event.tick.time_remaining_s, 180u, 1u);
    });
}

TEST(StartUp, APausedSnapshotWaitsWithItsTimeLeft) {
    run({{"state.json", saved_simple(true, kBoot - 420'000)}}, [](Service& s) {
        // Neither the 7 minutes since the snapshot nor these 2 seconds may be taken from a paused
        // run, so the resumed one still has 600000 ms.
        kelo_delay_ms(2000);
        nolt_timer_toggle(s.timer);
        kelo_delay_ms(100);
        NoltTimerSnapshot snapshot{};
        nolt_timer_get_snapshot(s.timer, &snapshot);
        EXPECT_EQ(snapshot.type, NoltTimerSnapshotTypeSimple);
        EXPECT_EQ(snapshot.simple.time_left_ms, 600000u);
        EXPECT_FALSE(snapshot.simple.common.is_paused);
    });
}

TEST(StartUp, AnInvalidSavedSnapshotIsIgnored) {
    std::string bad = saved_simple(false, kBoot - 1000);
    // Makes the first digit of the card id a non-hexadecimal character. The length and the rest
    // stay valid and the stamp is one second old, so the id alone is the reason for ignoring it.
    bad.replace(bad.find("0123abcd"), 1, "g");
    run({{"state.json", bad}}, [](Service& s) {
        kelo_delay_ms(500);
        NoltTimerRunInfo info{};
        nolt_timer_get_run_info(s.timer, &info);
        EXPECT_EQ(info.state, NoltTimerStateIdle);
        EXPECT_TRUE(s.events.empty());
    });
}

// A saved timestamp past the range (as an earlier firmware wrote it, with an exponent) is no timestamp:
// the default state is taken, and a snapshot stamped now is adopted after it.
class SavedTimestampBeyondTheRange : public testing::TestWithParam<const char*> {};

TEST_P(SavedTimestampBeyondTheRange, IsIgnored) {
    const std::string state = "{\"version\":1,\"values\":{\"snapshot\":" + simple_at(GetParam(), 600000) + "}}";
    run({{"state.json", state}}, [&](Service& s) {
        kelo_delay_ms(500);
        NoltTimerRunInfo info{};
        nolt_timer_get_run_info(s.timer, &info);
        EXPECT_EQ(info.state, NoltTimerStateIdle);
        NoltTimerSnapshot now{};
        // 500000 ms differ from the 600000 ms of the saved file, so the two snapshots cannot be
        // confused.
        const std::string text = simple_at(std::to_string(nolt_timer_now_ms()), 500000);
        ASSERT_TRUE(nolt_timer_snapshot_deserialize(&now, text.data(), text.size()));
        nolt_timer_set_snapshot(s.timer, &now);
        kelo_delay_ms(300);
        NoltTimerSnapshot last{};
        nolt_timer_get_snapshot(s.timer, &last);
        // An unreadable stamp taken as a very large one would keep this snapshot out for good.
        EXPECT_EQ(last.timestamp_ms, now.timestamp_ms);
        std::optional<NoltTimerSnapshot> saved = saved_snapshot(s);
        ASSERT_TRUE(saved);
        expect_same(*saved, last, GetParam());
    });
}

// The first value reads as 2^63 in a double, the last is 2^63 in digits, one past INT64_MAX, and
// the middle one is 2^64 + 1.
INSTANTIATE_TEST_SUITE_P(StartUp, SavedTimestampBeyondTheRange,
                         testing::Values("9.2233720368547758e+18", "18446744073709551617", "9223372036854775808"));

// ---- app control and the switch, against a stand-in "nolt_app" record ----
// (An adopted run opening the timer and a remote end closing it run against the real application in
// tests/nolt_app/core.)

struct FixtureApp {
    // Must stay the first member: the record is created with the address of the FixtureApp, and
    // its users read a NoltAppApi there.
    NoltAppApi api{};  // the head every "nolt_app" record begins with
    NoltTimer* timer = nullptr;
    bool asks_timer_first = false;  // makes a blocking timer request before answering SetConfig
    std::vector<uint8_t> calls;
    NoltAppConfig config{};
    bool exited = false;
};

// Plays the application's side: it takes one message at a time, notes it, signals the sender and
// ends after an exit request.
int32_t app_main(void* context) {
    FixtureApp* app = static_cast<FixtureApp*>(context);
    // The queue exists before the record is created, because the timer may send as soon as it can
    // open the record.
    app->api.queue = kelo_message_queue_alloc(1, sizeof(NoltApiMessage));
    kelo_record_create(RECORD_NOLT_APP, app);
    for (;;) {
        NoltApiMessage message{};
        kelo_message_queue_get(app->api.queue, &message, KeloWaitForever);
        // The timer is waiting for this message's done bit while the application asks it for a
        // snapshot, so each waits for the other until the timer's limit of 2000 ms ends it.
        if (message.type == NoltApiMessageTypeSetConfig && app->asks_timer_first) {
            NoltTimerSnapshot snapshot{};
            nolt_timer_get_snapshot(app->timer, &snapshot);
        }
        app->calls.push_back(message.type);
        // Stored before the done bit is set, so the config is in place by the time the timer goes
        // on and answers the test's next request.
        if (message.type == NoltApiMessageTypeSetConfig) app->config = message.data.set_config.config;
        kelo_event_flag_set(message.lock, message.done_bit);
        // Leaves the loop after the signal, so the sender of the exit request gets its answer as
        // well.
        if (message.type == NoltApiMessageTypeRequestExit) break;
    }
    while (!kelo_record_destroy(RECORD_NOLT_APP)) kelo_delay_ms(1);
    app->exited = true;
    return 0;
}

void start_app(FixtureApp* app, NoltTimer* timer) {
    // Set before the thread starts, since app_main() may use it with its first message.
    app->timer = timer;
    KeloThread* thread = kelo_thread_alloc_ex("Nolt", 4096, app_main, app);
    kelo_thread_start(thread);
    while (!kelo_record_exists(RECORD_NOLT_APP)) kelo_delay_ms(1);
}

// A run that is not paused, because the value initialization leaves is_paused false. Stamped with
// the present it is newer than the default state, so the service adopts it and turns to the
// application.
NoltTimerSnapshot running_simple(int64_t timestamp) {
    NoltTimerSnapshot snapshot{};
    snapshot.type = NoltTimerSnapshotTypeSimple;
    std::strcpy(snapshot.simple.common.card_id, timer_fixture::kCardId);
    snapshot.simple.time_left_ms = 600000;
    std::strcpy(snapshot.app_config.theme_name, "keep_out");
    snapshot.timestamp_ms = timestamp;
    return snapshot;
}

TEST(AppControl, AnApplicationWaitingOnTheTimerDoesNotHangEither) {
    run({}, [](Service& s) {
        FixtureApp app;
        app.asks_timer_first = true;
        start_app(&app, s.timer);
        uint32_t start = kelo_get_tick();
        NoltTimerSnapshot snapshot = running_simple(nolt_timer_now_ms());
        nolt_timer_set_snapshot(s.timer, &snapshot);
        // This request queues behind the adoption, so the time until its answer measures how long
        // the timer thread was held up.
        NoltTimerRunInfo info{};
        nolt_timer_get_run_info(s.timer, &info);  // answered once the timer gave up waiting
        // 2000 ms of waiting plus a margin.
        EXPECT_LT(kelo_get_tick() - start, 2500u);
        EXPECT_EQ(info.state, NoltTimerStateWork);
        // The application notes SetConfig after its own request was answered, so it needs a moment
        // before calls can be read.
        kelo_delay_ms(100);
        EXPECT_EQ(app.calls.front(), NoltApiMessageTypeSetConfig);
        EXPECT_NE(storage_fixture::log_take().find("Timer application did not answer set config within 2000 ms"),
                  std::string::npos);
    });
}

TEST(SmartHomeSwitch, TheFirstReportIsRecordedThenOnStartsProfileZero) {
    run({}, [](Service& s) {
        FixtureApp app;
        start_app(&app, s.timer);
        NoltTimerPreset preset{};
        nolt_timer_get_preset(s.timer, NoltTimerProfileIdNolt, &preset);
        // Switched off in the profile, so the value the application receives below can come only
        // from the switch's start.
        preset.app_config.is_smart_home_enabled = false;
        nolt_timer_set_preset(s.timer, NoltTimerProfileIdNolt, &preset);
        NoltTimerRunInfo info{};

        // The first report has nothing to be compared with: it sets the known state, and On alone
        // starts no run.
        nolt_timer_handle_matter(s.timer, MatterSwitchStateOn);  // after a restart: recorded only
        nolt_timer_get_run_info(s.timer, &info);
        EXPECT_EQ(info.state, NoltTimerStateIdle);

        nolt_timer_handle_matter(s.timer, MatterSwitchStateOff);
        // Now On is a change from the recorded Off, which starts the run.
        nolt_timer_handle_matter(s.timer, MatterSwitchStateOn);
        nolt_timer_get_run_info(s.timer, &info);
        EXPECT_EQ(info.state, NoltTimerStateWork);
        EXPECT_EQ(info.config.mode, NoltTimerModeInterval);
        EXPECT_TRUE(app.config.is_smart_home_enabled);  // forced on for the run
        // The exact list also proves the order: the config is set before the timer is shown, and
        // the first report reached the application with nothing.
        EXPECT_EQ(app.calls, (std::vector<uint8_t>{NoltApiMessageTypeSetConfig, NoltApiMessageTypeShowTimer}));

        nolt_timer_stop(s.timer);
        nolt_timer_get_run_info(s.timer, &info);
        EXPECT_EQ(info.state, NoltTimerStateIdle);
    });
}

// The switch's thread never waits long for a busy timer: its reports are dropped after 100 ms.
TEST(SmartHomeSwitch, ReportsToABusyTimerAreDroppedAfter100Ms) {
    run({}, [](Service& s) {
        FixtureApp app;
        app.asks_timer_first = true;  // holds the timer thread in set config for its 2000 ms
        start_app(&app, s.timer);
        nolt_timer_handle_matter(s.timer, MatterSwitchStateOff);  // recorded
        nolt_timer_handle_matter(s.timer, MatterSwitchStateOn);   // starts: the timer waits for the app
        // Gives the timer thread time to take the start and enter its wait for the application, so
        // that the reports below meet a busy timer.
        kelo_delay_ms(10);
        // Discards the log so far, so the message searched for below stems from the loop.
        storage_fixture::log_take();
        uint32_t start = kelo_get_tick();
        // Off and On alternate. If all six were dropped after 100 ms they would take about 600 ms,
        // below the limit of 1000 ms; waiting for the timer to come free would take nearly 2000
        // ms.
        for (int i = 0; i < 6; i++)
            nolt_timer_handle_matter(s.timer, i % 2 ? MatterSwitchStateOn : MatterSwitchStateOff);
        uint32_t took = kelo_get_tick() - start;
        EXPECT_LT(took, 1000u) << "the puts waited for the busy timer";
        EXPECT_NE(storage_fixture::log_take().find("Timer busy, dropped HandleMatter"), std::string::npos);
        NoltTimerRunInfo info{};
        nolt_timer_get_run_info(s.timer, &info);  // and the timer answers once the app has
        EXPECT_EQ(app.calls.front(), NoltApiMessageTypeSetConfig);
    });
}

// Stands for a desktop that accepts the start request: true makes the timer wait for the
// application to appear.
bool desktop_took_it() { return true; }

TEST(AppControl, AnApplicationThatNeverComesIsWaitedForFiveSeconds) {
    run({}, [](Service& s) {
        // Replaced before the first request that needs the application. start_app() is not called,
        // so no "nolt_app" record appears during the wait.
        s.timer->start_app_by_desktop = desktop_took_it;  // the desktop queued the start; nothing comes
        uint32_t start = kelo_get_tick();
        NoltTimerSnapshot snapshot = running_simple(nolt_timer_now_ms());
        nolt_timer_set_snapshot(s.timer, &snapshot);
        NoltTimerRunInfo info{};
        // Answered once the timer has given up, so the elapsed time read next includes the whole
        // wait.
        nolt_timer_get_run_info(s.timer, &info);
        EXPECT_GE(kelo_get_tick() - start, 5000u);
        EXPECT_LT(kelo_get_tick() - start, 5200u);
        // The run itself does not depend on the application: it goes on although none has come.
        EXPECT_EQ(info.state, NoltTimerStateWork);
        EXPECT_NE(storage_fixture::log_take().find("Timer application did not start"), std::string::npos);
    });
}

}  // namespace
