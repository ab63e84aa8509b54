// The timer's state machine and time accounting: poll arithmetic, next-period rules, the user
// operations and adopting snapshots.
#include <cstring>

#include "kelo_kernel.h"

#include "timer_fixture.h"

namespace {

using timer_fixture::Events;

// ---- time accounting ----

struct UpdateCase {
    const char* name;
    uint32_t remaining_s;
    bool demo;
    // May be negative, which stands for a clock that was set back.
    int64_t dt_ms;  // now minus the accounted time
    uint32_t expect_remaining_s;
    // What is left under a second stays unaccounted so that a later poll can use it. In
    // LateByHalf, 2500 ms takes two seconds, the accounted time moves by 2000 and 500 remains.
    int64_t expect_carry_ms;  // now minus the accounted time afterwards
    size_t expect_ticks;
};

// The parameterised cases register under the instantiation prefix as Cases/Update, so they don't
// collide with the plain TEST(Update, ...) tests below.
class Update : public testing::TestWithParam<UpdateCase> {};

// Overwrites the timer's counters after a normal start, makes one update and reads back both
// counters and the accounted time. A clock that went back an hour consumes nothing: 600 s stay
// 600, the carry is 0 because the accounted time is pulled back to the new now, and one Tick is
// still sent. Without that pull the timer would stand still for an hour.
TEST_P(Update, ConsumesWholeSecondsAndCarriesTheRest) {
    const UpdateCase& c = GetParam();
    timer_fixture::run([&](NoltTimer* t, Events& events) {
        // The start supplies a running Work period and the demo flag; its length of a day doesn't
        // matter, since the remaining seconds are replaced on the next line.
        timer_fixture::start_with(t, timer_fixture::simple_profile(86400000), c.demo);
        t->time_remaining_s = c.remaining_s;
        // Elapsed starts at zero so that it can be compared directly with what the update took
        // from the remaining time.
        t->time_elapsed_s = 0;
        // A fixed time in place of the real clock makes the carry exact, whatever the moment of
        // the run.
        const int64_t base = 1'800'000'000'000;
        t->prev_tick_timestamp_ms = base;
        // Drops the events of the start, which include a Tick of their own and would spoil the
        // count.
        events.clear();
        nolt_timer_update(t, base + c.dt_ms);
        EXPECT_EQ(t->time_remaining_s, c.expect_remaining_s);
        // Elapsed grows by the amount taken off, not by real seconds: a demo step from 100 to 40
        // adds 60 to it although only one second went by.
        EXPECT_EQ(t->time_elapsed_s, c.remaining_s - c.expect_remaining_s);
        EXPECT_EQ(base + c.dt_ms - t->prev_tick_timestamp_ms, c.expect_carry_ms);
        // Ticks are counted per update and not per second: 7300 ms takes seven seconds off but
        // gives one Tick.
        EXPECT_EQ(events.count(NoltTimerEventTypeTick), c.expect_ticks);
    });
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, Update, testing::Values(
    UpdateCase{"BelowASecond",       600,  false, 999,             600, 999, 0},
    UpdateCase{"OneSecond",          600,  false, 1000,            599, 0,   1},
    UpdateCase{"LateByHalf",         600,  false, 2500,            598, 500, 1},
    UpdateCase{"ClockBackAnHour",    600,  false, -3'600'000,      600, 0,   1},
    UpdateCase{"DemoFromHundred",    100,  true,  1000,            40,  0,   1},
    UpdateCase{"DemoFromForty",      40,   true,  1000,            10,  0,   1},
    UpdateCase{"DemoFromTen",        10,   true,  1000,            5,   0,   1},
    UpdateCase{"DemoFromFive",       5,    true,  1000,            4,   0,   1},
    UpdateCase{"ManySecondsOneTick", 600,  false, 7300,            593, 300, 1}),
    [](const testing::TestParamInfo<UpdateCase>& i) { return std::string(i.param.name); });
// clang-format on

TEST(Update, DemoModeTakesSixtyThirtyFiveThenSecondsAndEndsOnTheNinthSecond) {
    // One second per update walks the demo steps from 100: minus 60 gives 40, minus 30 gives 10,
    // minus 5 gives 5, and then single seconds down to 0. The eighth update reaches 0 and the
    // ninth only changes the state, hence the two zeros at the end of the list.
    timer_fixture::run([](NoltTimer* t, Events&) {
        timer_fixture::start_with(t, timer_fixture::simple_profile(100000), true);
        int64_t now = t->prev_tick_timestamp_ms;
        std::vector<uint32_t> left;
        for (int i = 0; i < 9; i++) {
            now += 1000;
            nolt_timer_update(t, now);
            // Read after each update, so the last entry also shows that going Idle leaves the
            // remaining time at 0.
            left.push_back(t->time_remaining_s);
        }
        EXPECT_EQ(left, (std::vector<uint32_t>{40, 10, 5, 4, 3, 2, 1, 0, 0}));
        EXPECT_EQ(t->state, NoltTimerStateIdle);
    });
}

TEST(Update, AJumpOfMoreThanTheLow32BitsIsConsumedWhole) {
    // The jump is about 4,294,969 s, far more than the 86,400 s of the profile, so the run must be
    // over. A difference cut to 32 bits would take only 2 s and leave the timer in Work.
    timer_fixture::run([](NoltTimer* t, Events& events) {
        timer_fixture::start_with(t, timer_fixture::simple_profile(86400000));
        events.clear();
        // 2^32 ms and 2 s: over the low 32 bits this would be 2 s.
        nolt_timer_update(t, t->prev_tick_timestamp_ms + (int64_t{1} << 32) + 2000);
        EXPECT_EQ(t->state, NoltTimerStateIdle);
        EXPECT_EQ(events.count(NoltTimerEventTypeIntervalEnded), 1u);
    });
}

TEST(Update, ASimpleRunEndsAfterItsSecondsWithoutASnapshot) {
    // Reaching zero and ending are two separate seconds: after 300 s the timer is still in Work
    // with 0 left, and only second 301 moves it to Idle. Code that takes zero remaining for a
    // finished run would be one second early.
    timer_fixture::run([](NoltTimer* t, Events& events) {
        timer_fixture::start_with(t, timer_fixture::simple_profile(300000));
        events.clear();
        int64_t start = t->prev_tick_timestamp_ms;
        nolt_timer_update(t, start + 300'000);
        EXPECT_EQ(t->state, NoltTimerStateWork);
        EXPECT_EQ(t->time_remaining_s, 0u);
        nolt_timer_update(t, start + 301'000);
        EXPECT_EQ(t->state, NoltTimerStateIdle);
        // The only Tick comes from the first update. The second update consumes no time, so it
        // adds just the state change and the end of the interval, and no snapshot event.
        EXPECT_EQ(events.types(), (std::vector<uint8_t>{NoltTimerEventTypeTick, NoltTimerEventTypeStateChanged,
                                                        NoltTimerEventTypeIntervalEnded}));
        EXPECT_EQ(events.last(NoltTimerEventTypeStateChanged)->state_changed.state, NoltTimerStateIdle);
        // The period ran out by itself; is_forced would mark one ended by the user.
        EXPECT_FALSE(events.last(NoltTimerEventTypeIntervalEnded)->interval_ended.is_forced);
        // An Idle timer has nothing to count, so the poll must have been stopped as well.
        EXPECT_FALSE(timer_fixture::polling(t));
    });
}

TEST(Update, IntervalWithAutostartRunsEveryPeriodAndTheChangeConsumesNothing) {
    // Three work cycles make five periods, since no Rest follows the last Work: indexes 0, 2 and 4
    // are Work, 1 and 3 are Rest. Each update lands on the second in which a period changes.
    timer_fixture::run([](NoltTimer* t, Events& events) {
        timer_fixture::start_with(t, timer_fixture::interval_profile(300000, 300000, 3, true));
        events.clear();
        int64_t start = t->prev_tick_timestamp_ms;
        std::vector<uint32_t> states;
        // Each period takes its seconds plus the one in which it changes.
        for (int period = 1; period <= 5; period++) {
            // 301 s is 300 s of the period plus the change. Multiplying from the common start, and
            // not from the last poll, would let a drift in the accounted time add up and show in
            // later periods.
            nolt_timer_update(t, start + period * 301'000);
            // Packs state and index into one number: 201 is Rest at index 1, 102 is Work at index
            // 2, and the final 5 is Idle at index 5.
            states.push_back(t->state * 100 + t->current_interval_index);
            // A full 300 right after the change shows that the changing second was not charged to
            // the new period.
            EXPECT_EQ(t->time_remaining_s, t->state == NoltTimerStateIdle ? 0u : 300u) << period;
        }
        EXPECT_EQ(states, (std::vector<uint32_t>{201, 102, 203, 104, 5}));
    });
}

TEST(Update, IntervalWithoutAutostartPausesInTheNextPeriodWithIntervalEndedOnly) {
    // Of the 400 s, 300 finish the Work period and one makes the change. The other 99 must not be
    // taken from the Rest period, because without autostart it waits for the user, so its 300 s
    // are untouched.
    timer_fixture::run([](NoltTimer* t, Events& events) {
        timer_fixture::start_with(t, timer_fixture::interval_profile(300000, 300000, 3, false));
        events.clear();
        nolt_timer_update(t, t->prev_tick_timestamp_ms + 400'000);
        EXPECT_EQ(t->state, NoltTimerStateRest);
        EXPECT_FALSE(t->is_timer_running);
        EXPECT_EQ(t->time_remaining_s, 300u);
        // The Work period's last second is not the poll's last: no Tick.
        EXPECT_EQ(events.types(), (std::vector<uint8_t>{NoltTimerEventTypeIntervalEnded}));
    });
}

// ---- next period ----

struct NextCase {
    const char* name;
    uint8_t mode;
    uint8_t state;
    // The period's index before the call; even indexes are Work and odd ones Rest.
    uint32_t index;
    bool autostart;
    // Passed on as the forced argument, true for a start or a skip. A forced change keeps the
    // timer running even with autostart off, as WorkToRestSkipped shows next to WorkToRestPaused.
    bool forced;
    uint8_t expect_state;
    uint32_t expect_index;
    // Not compared when the expected state is Idle, so the zeros in those rows carry no meaning.
    uint32_t expect_remaining_s;
    bool expect_running;
    // The exact list in order. A period that begins running reports state and Tick, one that
    // begins paused reports only the ended interval, and a finished run reports state and ended
    // interval.
    std::vector<uint8_t> expect_events;
};

class NextState : public testing::TestWithParam<NextCase> {};

// Writes mode, state and index straight into the timer instead of starting it, so that one
// transition can be tried from any point without playing the run up to it. LastWorkEnds begins at
// index 4 of three cycles, moves to 5, which is past the last period, and goes Idle.
TEST_P(NextState, MovesToTheNextPeriod) {
    const NextCase& c = GetParam();
    timer_fixture::run([&](NoltTimer* t, Events& events) {
        t->timer_config.mode = c.mode;
        // The odd half second shows the conversion to whole seconds: 600500 ms must give 600 and
        // not 601.
        if (c.mode == NoltTimerModeSimple) t->timer_config.simple.total_time_ms = 600500;
        if (c.mode == NoltTimerModeInterval) {
            // Work of 20 minutes and Rest of 5 differ in length, so a mix-up of the two shows in
            // the remaining seconds.
            t->timer_config.interval = NoltTimerIntervalConfig{1200000, 300000, 3, c.autostart};
        }
        t->state = c.state;
        // In IntervalStart this is a leftover 4, which the start from Idle must reset to 0.
        t->current_interval_index = c.index;
        nolt_timer_next_state(t, c.forced);
        EXPECT_EQ(t->state, c.expect_state);
        EXPECT_EQ(t->current_interval_index, c.expect_index);
        if (c.expect_state != NoltTimerStateIdle) {
            EXPECT_EQ(t->time_remaining_s, c.expect_remaining_s);
        }
        EXPECT_EQ(t->is_timer_running, c.expect_running);
        // An infinite run counts nothing down, so it is running without a poll.
        EXPECT_EQ(timer_fixture::polling(t), c.expect_running && c.mode != NoltTimerModeInfinite);
        EXPECT_EQ(events.types(), c.expect_events);
    });
}

// Short names that keep each row of the table on one line; later tests use them too.
constexpr uint8_t kState = NoltTimerEventTypeStateChanged;
constexpr uint8_t kTick = NoltTimerEventTypeTick;
constexpr uint8_t kEnded = NoltTimerEventTypeIntervalEnded;

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, NextState, testing::Values(
    NextCase{"SimpleStart",          NoltTimerModeSimple,   NoltTimerStateIdle, 0, false, true,  NoltTimerStateWork, 0, 600,  true,  {kState, kTick}},
    NextCase{"SimpleEnds",           NoltTimerModeSimple,   NoltTimerStateWork, 0, false, false, NoltTimerStateIdle, 0, 0,    false, {kState, kEnded}},
    NextCase{"SimpleSkipped",        NoltTimerModeSimple,   NoltTimerStateWork, 0, false, true,  NoltTimerStateIdle, 0, 0,    false, {kState, kEnded}},
    NextCase{"InfiniteStart",        NoltTimerModeInfinite, NoltTimerStateIdle, 0, false, true,  NoltTimerStateWork, 0, 0,    true,  {kState, kTick}},
    NextCase{"InfiniteStopsToIdle",  NoltTimerModeInfinite, NoltTimerStateWork, 0, false, false, NoltTimerStateIdle, 0, 0,    false, {kState, kEnded}},
    NextCase{"WorkToRestAutostart",  NoltTimerModeInterval, NoltTimerStateWork, 0, true,  false, NoltTimerStateRest, 1, 300,  true,  {kState, kTick}},
    NextCase{"WorkToRestPaused",     NoltTimerModeInterval, NoltTimerStateWork, 0, false, false, NoltTimerStateRest, 1, 300,  false, {kEnded}},
    NextCase{"WorkToRestSkipped",    NoltTimerModeInterval, NoltTimerStateWork, 2, false, true,  NoltTimerStateRest, 3, 300,  true,  {kState, kTick}},
    NextCase{"RestToWork",           NoltTimerModeInterval, NoltTimerStateRest, 3, true,  false, NoltTimerStateWork, 4, 1200, true,  {kState, kTick}},
    NextCase{"LastWorkEnds",         NoltTimerModeInterval, NoltTimerStateWork, 4, true,  false, NoltTimerStateIdle, 5, 0,    false, {kState, kEnded}},
    NextCase{"IntervalStart",        NoltTimerModeInterval, NoltTimerStateIdle, 4, false, true,  NoltTimerStateWork, 0, 1200, true,  {kState, kTick}}),
    [](const testing::TestParamInfo<NextCase>& i) { return std::string(i.param.name); });
// clang-format on

TEST(NextStateDeath, RestOutsideIntervalAndNoModeAreFatal) {
    // The whole fixture run sits inside the death statement, so the timer is built and dies in the
    // child process and the parent's state is not touched.
    auto next = [](uint8_t mode, uint8_t state) {
        timer_fixture::run([&](NoltTimer* t, Events&) {
            t->timer_config.mode = mode;
            t->state = state;
            nolt_timer_next_state(t, false);
        });
    };
    EXPECT_DEATH(next(NoltTimerModeSimple, NoltTimerStateRest), "Invalid timer mode in rest state");
    // NoltTimerModeMax stands for no mode at all, which is also what a NotStarted snapshot leaves
    // behind.
    EXPECT_DEATH(next(NoltTimerModeMax, NoltTimerStateIdle), "Invalid timer mode");
}

// ---- user operations ----

TEST(Operations, StartFromIdlePublishesModeThenTheFirstPeriodAndASnapshot) {
    // The order matters to a listener: the mode comes first, so that the state and Tick that
    // follow can be read against it, and the snapshot comes last, when the new state is complete.
    timer_fixture::run([](NoltTimer* t, Events& events) {
        timer_fixture::start_with(t, timer_fixture::simple_profile(1500000));
        EXPECT_EQ(events.types(), (std::vector<uint8_t>{NoltTimerEventTypeModeChanged, kState, kTick,
                                                        NoltTimerEventTypeSnapshotCreated}));
        const NoltTimerSnapshot& s = t->last_known_snapshot;
        EXPECT_EQ(s.type, NoltTimerSnapshotTypeSimple);
        // The snapshot holds milliseconds while the timer counts seconds: 1500 s remaining is
        // written as 1500000.
        EXPECT_EQ(s.simple.time_left_ms, 1500000u);
        EXPECT_FALSE(s.common.is_paused);
        EXPECT_STREQ(s.common.card_id, "00000000-0000-0000-0000-000000000000");
        EXPECT_STREQ(s.app_config.theme_name, "nolt");
        EXPECT_GT(s.timestamp_ms, 0);
    });
}

TEST(Operations, ToggleWhileIdleDoesNothingAndStartsNoPoll) {
    timer_fixture::run([](NoltTimer* t, Events& events) {
        // Both calls below must return before they look at the mode, since moving to the next
        // state without one is fatal.
        t->timer_config.mode = NoltTimerModeMax;  // as after a NotStarted snapshot
        nolt_timer_toggle_internal(t);
        nolt_timer_start_timer(t);
        EXPECT_TRUE(events.all.empty());
        EXPECT_FALSE(t->is_timer_running);
        EXPECT_FALSE(timer_fixture::polling(t));
    });
}

TEST(Operations, ToggleSkipAndStopFollowTheRun) {
    // One run goes through pause, refused operations, resume, skip and stop; each step relies on
    // the state the step before left behind.
    timer_fixture::run([](NoltTimer* t, Events& events) {
        timer_fixture::start_with(t, timer_fixture::interval_profile(300000, 300000, 2, false));
        events.clear();
        nolt_timer_toggle_internal(t);  // pause
        EXPECT_FALSE(t->is_timer_running);
        EXPECT_TRUE(events.last(NoltTimerEventTypePaused)->paused.is_paused);
        // The stored snapshot follows the pause at once.
        EXPECT_TRUE(t->last_known_snapshot.common.is_paused);
        nolt_timer_skip_internal(t);  // a paused timer is not skipped
        EXPECT_EQ(t->state, NoltTimerStateWork);
        nolt_timer_add_time_internal(t, 5);  // nor changed
        EXPECT_EQ(t->time_remaining_s, 300u);
        nolt_timer_toggle_internal(t);  // resume
        // Autostart is off in this profile, yet the Rest period runs, because a skip is a forced
        // change.
        nolt_timer_skip_internal(t);
        EXPECT_EQ(t->state, NoltTimerStateRest);
        EXPECT_TRUE(t->is_timer_running);
        events.clear();
        nolt_timer_stop_internal(t);
        EXPECT_EQ(t->state, NoltTimerStateIdle);
        // Inside the publication window of the earlier actions: the snapshot waits for its end.
        EXPECT_EQ(events.types(), (std::vector<uint8_t>{kState}));
        // Only the event is held back; the stored snapshot is already the NotStarted one.
        EXPECT_EQ(t->last_known_snapshot.type, NoltTimerSnapshotTypeNotStarted);
        events.clear();
        nolt_timer_stop_internal(t);  // nothing when Idle
        EXPECT_TRUE(events.all.empty());
    });
}

TEST(Operations, FinalizeOnlyWhenIdleGivesANewerNotStartedSnapshot) {
    // Finalizing a run in progress must change nothing. Once the timer is Idle it replaces the
    // NotStarted snapshot by one of the same type with a later timestamp.
    timer_fixture::run([](NoltTimer* t, Events& events) {
        timer_fixture::start_with(t, timer_fixture::simple_profile(300000));
        events.clear();
        nolt_timer_finalize_internal(t);
        EXPECT_TRUE(events.all.empty());
        nolt_timer_stop_internal(t);
        int64_t stopped = t->last_known_snapshot.timestamp_ms;
        // Lets the clock move on, so that the strict comparison below can't fail on two equal
        // timestamps.
        kelo_delay_ms(1000);
        nolt_timer_finalize_internal(t);
        EXPECT_EQ(t->last_known_snapshot.type, NoltTimerSnapshotTypeNotStarted);
        EXPECT_GT(t->last_known_snapshot.timestamp_ms, stopped);
    });
}

struct AddTimeCase {
    const char* name;
    uint32_t remaining_s;
    // Signed, with negative values taking time off; the table goes to both ends of the 32-bit
    // range, where a plain conversion to seconds would overflow.
    int32_t minutes;
    uint32_t expect_s;
};

class AddTime : public testing::TestWithParam<AddTimeCase> {};

// Steps are 300 s. From 450, five minutes up gives 750, which is rounded down to 600, while five
// down stops at 300. A run below 300 s is not shortened, so 299 stays 299, and the upper end is
// 86400: 86280 plus 300 is cut to a day.
TEST_P(AddTime, RoundsToTheStepAndClamps) {
    const AddTimeCase& c = GetParam();
    timer_fixture::run([&](NoltTimer* t, Events&) {
        timer_fixture::start_with(t, timer_fixture::simple_profile(86400000));
        t->time_remaining_s = c.remaining_s;
        // An arbitrary mark: adding time changes what remains and must leave the elapsed time
        // alone.
        t->time_elapsed_s = 7;
        nolt_timer_add_time_internal(t, c.minutes);
        EXPECT_EQ(t->time_remaining_s, c.expect_s);
        EXPECT_EQ(t->time_elapsed_s, 7u);
        // When nothing changed, no new snapshot is due and the stored one still shows the day from
        // the start, not the value written into the timer above.
        if (c.expect_s != c.remaining_s) {
            EXPECT_EQ(t->last_known_snapshot.simple.time_left_ms, c.expect_s * 1000);
        }
    });
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, AddTime, testing::Values(
    AddTimeCase{"UpToTheNextStep",     450,   5,  600},
    AddTimeCase{"DownToTheStep",       450,   -5, 300},
    AddTimeCase{"OnAStepUp",           600,   5,  900},
    AddTimeCase{"OnAStepDown",         600,   -5, 300},
    AddTimeCase{"BelowFiveMinutesDown",299,   -5, 299},
    AddTimeCase{"ShortUpIsFiveMinutes",100,   5,  300},
    AddTimeCase{"CappedAtADay",        86280, 5,  86400},
    AddTimeCase{"ZeroMinutes",         450,   0,  450},
    AddTimeCase{"HugeDown",            450,   INT32_MIN, 300},
    AddTimeCase{"HugeUp",              450,   INT32_MAX, 86400}),
    [](const testing::TestParamInfo<AddTimeCase>& i) { return std::string(i.param.name); });
// clang-format on

TEST(Operations, AddTimeTurnsAnInfiniteRunIntoFiveMinutesWithoutASnapshot) {
    // The custom profile's default is infinite. Taking time off has no meaning there and is
    // ignored, but adding some gives the run an end: the mode turns Simple with 300 s left and the
    // poll, which was not needed before, has to start.
    timer_fixture::run([](NoltTimer* t, Events& events) {
        timer_fixture::start_with(t, nolt_timer_settings_v1_get_defaults(NoltTimerProfileIdCustom)->profile);
        EXPECT_FALSE(timer_fixture::polling(t));
        nolt_timer_add_time_internal(t, -5);
        EXPECT_EQ(t->timer_config.mode, NoltTimerModeInfinite);
        events.clear();
        nolt_timer_add_time_internal(t, 5);
        EXPECT_EQ(t->timer_config.mode, NoltTimerModeSimple);
        EXPECT_EQ(t->time_remaining_s, 300u);
        EXPECT_TRUE(timer_fixture::polling(t));
        EXPECT_EQ(events.types(),
                  (std::vector<uint8_t>{NoltTimerEventTypeModeChanged, kTick, kState, NoltTimerEventTypePaused}));
    });
}

// ---- snapshots ----

NoltTimerSnapshot interval_snapshot(int64_t timestamp, uint32_t index, uint32_t total_ms, uint32_t left_ms) {
    NoltTimerSnapshot s{};
    s.type = NoltTimerSnapshotTypeInterval;
    std::strcpy(s.interval.common.card_id, timer_fixture::kCardId);
    s.interval.state = NoltTimerIntervalState{index, total_ms, left_ms};
    s.interval.config = NoltTimerIntervalConfig{1200000, 300000, 3, true};
    std::strcpy(s.app_config.theme_name, "nolt");
    s.timestamp_ms = timestamp;
    return s;
}

// A snapshot is taken only if it is valid and strictly newer than the last known one. The equal
// timestamp in own is the timer's echo of what it already has, so it is dropped although its
// content differs.
TEST(Snapshots, StaleOwnAndInvalidAreIgnored) {
    timer_fixture::run([](NoltTimer* t, Events& events) {
        int64_t now = nolt_timer_now_ms();
        NoltTimerSnapshot first = interval_snapshot(now - 1000, 0, 1200000, 600000);
        nolt_timer_apply_snapshot(t, &first);
        EXPECT_EQ(t->state, NoltTimerStateWork);
        events.clear();
        NoltTimerSnapshot stale = interval_snapshot(now - 2000, 1, 300000, 1000);
        NoltTimerSnapshot own = interval_snapshot(now - 1000, 1, 300000, 1000);  // same time, other content
        // Newer than the adopted one, so only its content can refuse it: 69 lies beyond the
        // highest index, 68, that 35 cycles allow.
        NoltTimerSnapshot invalid = interval_snapshot(now, 69, 300000, 1000);
        for (NoltTimerSnapshot* s : {&stale, &own, &invalid}) nolt_timer_apply_snapshot(t, s);
        EXPECT_TRUE(events.all.empty());
        EXPECT_EQ(t->current_interval_index, 0u);
        EXPECT_EQ(t->last_known_snapshot.timestamp_ms, now - 1000);
    });
}

// The snapshot is 90 s old with 60 s left. The first update spends 60 s on Work and one on the
// change, which leaves 29 s for Rest: elapsed 29, remaining 300 - 29 = 271.
TEST(Snapshots, AnAdoptedRunCatchesUpAndTheChangeSecondConsumesNothing) {
    timer_fixture::run([](NoltTimer* t, Events& events) {
        int64_t now = nolt_timer_now_ms();
        NoltTimerSnapshot s = interval_snapshot(now - 90'000, 0, 1200000, 60000);
        nolt_timer_apply_snapshot(t, &s);
        EXPECT_EQ(events.types(), (std::vector<uint8_t>{NoltTimerEventTypeModeChanged, kTick, kState,
                                                        NoltTimerEventTypePaused, NoltTimerEventTypeSnapshotCreated}));
        // An adopted snapshot keeps its own timestamp when published; a fresh one would make it
        // look newer than its source.
        EXPECT_EQ(events.last(NoltTimerEventTypeSnapshotCreated)->snapshot_created.snapshot.timestamp_ms, now - 90'000);
        nolt_timer_update(t, now);
        EXPECT_EQ(t->state, NoltTimerStateRest);
        EXPECT_EQ(t->current_interval_index, 1u);
        EXPECT_EQ(t->time_elapsed_s, 29u);
        EXPECT_EQ(t->time_remaining_s, 271u);
    });
}

// Taken with the clock's time in place of its own: nothing to catch up, and no stamp ahead of the clock.
TEST(Snapshots, AFutureSnapshotIsAdoptedAndItsFirstPollConsumesNothing) {
    timer_fixture::run([](NoltTimer* t, Events&) {
        int64_t now = nolt_timer_now_ms();
        NoltTimerSnapshot s = interval_snapshot(now + 3'600'000, 0, 1200000, 600000);
        nolt_timer_apply_snapshot(t, &s);
        EXPECT_GE(t->last_known_snapshot.timestamp_ms, now);
        EXPECT_LT(t->last_known_snapshot.timestamp_ms, now + 1000);
        // Accounting starts from the same replaced stamp. Started an hour ahead, it would put the
        // accounted time in the future.
        EXPECT_EQ(t->prev_tick_timestamp_ms, t->last_known_snapshot.timestamp_ms);
        // Only 33 ms past the time read at the start, so no whole second is due.
        nolt_timer_update(t, now + 33);
        EXPECT_EQ(t->time_remaining_s, 600u);
    });
}

// The paused snapshot is seven minutes old, but its 600 s stay whole because time does not run
// while paused.
TEST(Snapshots, APausedSnapshotWaitsAndNotStartedGoesIdle) {
    timer_fixture::run([](NoltTimer* t, Events& events) {
        int64_t now = nolt_timer_now_ms();
        NoltTimerSnapshot s{};
        s.type = NoltTimerSnapshotTypeSimple;
        std::strcpy(s.simple.common.card_id, timer_fixture::kCardId);
        s.simple.common.is_paused = true;
        s.simple.time_left_ms = 600000;
        s.timestamp_ms = now - 420'000;
        nolt_timer_apply_snapshot(t, &s);
        EXPECT_EQ(t->state, NoltTimerStateWork);
        EXPECT_FALSE(t->is_timer_running);
        EXPECT_EQ(t->time_remaining_s, 600u);
        EXPECT_STREQ(t->card_id, timer_fixture::kCardId);
        events.clear();
        NoltTimerSnapshot done{};
        // A zeroed snapshot is of the NotStarted type, but with timestamp 0 it would count as
        // stale, so it needs a time later than the first one's.
        done.timestamp_ms = now;
        nolt_timer_apply_snapshot(t, &done);
        EXPECT_EQ(t->state, NoltTimerStateIdle);
        EXPECT_EQ(t->timer_config.mode, NoltTimerModeMax);
        EXPECT_EQ(events.types(), (std::vector<uint8_t>{kState}));  // inside the first one's window
    });
}

}  // namespace
