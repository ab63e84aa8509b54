// The bridges' decisions: the smart-home switch against the timer's state, events to the switch state
// the timer wants, and events to lights.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nolt_timer_bridges.h"

namespace {

// Four value-parameterised suites pass rows of plain enums, flags and events straight to the
// bridge functions and compare what comes back, so no timer, switch or light runs behind them. The
// first three suites make one call a row, and the row supplies the timer state that call depends
// on. The echo suite instead replays a whole sequence against one object, because there each
// answer depends on the calls before it.
constexpr MatterSwitchState On = MatterSwitchStateOn;
constexpr MatterSwitchState Off = MatterSwitchStateOff;
// The enum's end marker stands for "no switch state to set". It differs from
// MatterSwitchStateUnknown, which one row passes in as the reported state and which gives Leave as
// its result.
constexpr MatterSwitchState Leave = MatterSwitchStateMax;

struct SwitchCase {
    // Becomes part of the GoogleTest test name, so it has to be unique within its table and hold
    // only letters, digits and underscores.
    const char* name;
    MatterSwitchState reported;
    NoltTimerState state;
    // The rows fill this struct by position. This flag and the next are both bool, so swapping
    // them would still compile and silently change what the rows mean.
    bool running;
    // Separates the two kinds of pause when On is reported: a paused work period expects Toggle
    // with true but Start with false, and a paused rest expects ToggleSkip or Start.
    bool elapsed;
    NoltTimerSmartHomeAction action;
    // Each Off report expects Off here, even when idle with no action to take. Of the On reports,
    // only the one on a paused rest with nothing elapsed expects Off; the others expect Leave.
    MatterSwitchState result;
};

class SmartHome : public testing::TestWithParam<SwitchCase> {};

TEST_P(SmartHome, SwitchAndTimerStateGiveActionAndResult) {
    const SwitchCase& c = GetParam();
    NoltTimerSmartHomeDecision d = nolt_timer_smart_home_decide(c.reported, c.state, c.running, c.elapsed);
    EXPECT_EQ(d.action, c.action);
    EXPECT_EQ(d.result, c.result);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, SmartHome, testing::Values(
    SwitchCase{"OnIdle",              On,  NoltTimerStateIdle, false, false, NoltTimerSmartHomeActionStart,       Leave},
    SwitchCase{"OnWorkRunning",       On,  NoltTimerStateWork, true,  true,  NoltTimerSmartHomeActionNone,        Leave},
    SwitchCase{"OnWorkPausedElapsed", On,  NoltTimerStateWork, false, true,  NoltTimerSmartHomeActionToggle,      Leave},
    SwitchCase{"OnWorkPausedFresh",   On,  NoltTimerStateWork, false, false, NoltTimerSmartHomeActionStart,       Leave},
    SwitchCase{"OnRestRunning",       On,  NoltTimerStateRest, true,  true,  NoltTimerSmartHomeActionSkip,        Leave},
    SwitchCase{"OnRestPausedElapsed", On,  NoltTimerStateRest, false, true,  NoltTimerSmartHomeActionToggleSkip,  Leave},
    SwitchCase{"OnRestPausedFresh",   On,  NoltTimerStateRest, false, false, NoltTimerSmartHomeActionStart,       Off},
    SwitchCase{"OffIdle",             Off, NoltTimerStateIdle, false, false, NoltTimerSmartHomeActionNone,        Off},
    SwitchCase{"OffWork",             Off, NoltTimerStateWork, true,  true,  NoltTimerSmartHomeActionStopAndExit, Off},
    SwitchCase{"OffRestPaused",       Off, NoltTimerStateRest, false, false, NoltTimerSmartHomeActionStopAndExit, Off},
    SwitchCase{"UnknownLeaves",       MatterSwitchStateUnknown, NoltTimerStateWork, true, true, NoltTimerSmartHomeActionNone, Leave}),
    [](const testing::TestParamInfo<SwitchCase>& i) { return std::string(i.param.name); });
// clang-format on

struct LightsCase {
    const char* name;
    NoltTimerEvent event;
    // Matters most for events that carry no state of their own: paused(false) with Rest expects
    // the rest colour 10, 150, 5. The state-changed rows give the same state here as in the event.
    NoltTimerState state;
    // The expected return value. When it is false, the preset and colour in the row are only
    // fillers and are not compared.
    bool sets;
    StatusLightsPreset preset;
    uint8_t r, g, b, a;
};

// The value initialisation zeroes whatever is not set here. The type and the member filled in must
// belong together, as in paused() below.
NoltTimerEvent state_changed(NoltTimerState s) {
    NoltTimerEvent e{};
    e.type = NoltTimerEventTypeStateChanged;
    e.state_changed.state = s;
    return e;
}

NoltTimerEvent paused(bool p) {
    NoltTimerEvent e{};
    e.type = NoltTimerEventTypePaused;
    e.paused.is_paused = p;
    return e;
}

// For events whose type alone matters to the tables; their payload stays zero.
NoltTimerEvent of_type(NoltTimerEventType t) {
    NoltTimerEvent e{};
    e.type = t;
    return e;
}

class Lights : public testing::TestWithParam<LightsCase> {};

TEST_P(Lights, EventsGiveTheStatePresets) {
    const LightsCase& c = GetParam();
    NoltTimerStatusLightsPreset out{};
    // An assertion rather than an expectation, so that a wrong return value ends the case before
    // the output is compared. The output starts zeroed, so the off rows expect 0 in all four
    // channels, alpha included.
    ASSERT_EQ(nolt_timer_status_lights_for_event(&c.event, c.state, &out), c.sets);
    if (!c.sets) return;
    EXPECT_EQ(out.preset, c.preset);
    EXPECT_EQ(out.color.r, c.r);
    EXPECT_EQ(out.color.g, c.g);
    EXPECT_EQ(out.color.b, c.b);
    EXPECT_EQ(out.color.a, c.a);
}

constexpr StatusLightsPreset kOff = StatusLightsPresetOff;
constexpr StatusLightsPreset kStatic = StatusLightsPresetStaticColor;

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, Lights, testing::Values(
    LightsCase{"WorkIsRed",        state_changed(NoltTimerStateWork),             NoltTimerStateWork, true,  kStatic, 150, 0,   0, 255},
    LightsCase{"RestIsGreen",      state_changed(NoltTimerStateRest),             NoltTimerStateRest, true,  kStatic, 10,  150, 5, 255},
    LightsCase{"IdleIsOff",        state_changed(NoltTimerStateIdle),             NoltTimerStateIdle, true,  kOff,    0,   0,   0, 0},
    LightsCase{"EndedIsOff",       of_type(NoltTimerEventTypeIntervalEnded),      NoltTimerStateRest, true,  kOff,    0,   0,   0, 0},
    LightsCase{"PausedIsOff",      paused(true),                                  NoltTimerStateWork, true,  kOff,    0,   0,   0, 0},
    LightsCase{"ResumedRest",      paused(false),                                 NoltTimerStateRest, true,  kStatic, 10,  150, 5, 255},
    LightsCase{"TickLeaves",       of_type(NoltTimerEventTypeTick),               NoltTimerStateWork, false, kOff,    0,   0,   0, 0},
    LightsCase{"ModeLeaves",       of_type(NoltTimerEventTypeModeChanged),        NoltTimerStateWork, false, kOff,    0,   0,   0, 0},
    LightsCase{"SnapshotLeaves",   of_type(NoltTimerEventTypeSnapshotCreated),    NoltTimerStateWork, false, kOff,    0,   0,   0, 0}),
    [](const testing::TestParamInfo<LightsCase>& i) { return std::string(i.param.name); });
// clang-format on

struct WantedCase {
    const char* name;
    NoltTimerEvent event;
    NoltTimerState state;
    // Pausing counts only during work: there a pause expects Off and a resume On, while in a rest
    // both expect Leave. An ended interval expects Off even with the state still Work.
    MatterSwitchState wanted;
};

class SwitchWanted : public testing::TestWithParam<WantedCase> {};

TEST_P(SwitchWanted, EventsGiveTheSwitchState) {
    const WantedCase& c = GetParam();
    EXPECT_EQ(nolt_timer_smart_home_wanted(&c.event, c.state), c.wanted);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, SwitchWanted, testing::Values(
    WantedCase{"WorkIsOn",          state_changed(NoltTimerStateWork),        NoltTimerStateWork, On},
    WantedCase{"RestIsOff",         state_changed(NoltTimerStateRest),        NoltTimerStateRest, Off},
    WantedCase{"IdleIsOff",         state_changed(NoltTimerStateIdle),        NoltTimerStateIdle, Off},
    WantedCase{"EndedIsOff",        of_type(NoltTimerEventTypeIntervalEnded), NoltTimerStateWork, Off},
    WantedCase{"WorkPausedIsOff",   paused(true),                             NoltTimerStateWork, Off},
    WantedCase{"WorkResumedIsOn",   paused(false),                            NoltTimerStateWork, On},
    WantedCase{"RestPauseLeaves",   paused(true),                             NoltTimerStateRest, Leave},
    WantedCase{"RestResumeLeaves",  paused(false),                            NoltTimerStateRest, Leave},
    WantedCase{"TickLeaves",        of_type(NoltTimerEventTypeTick),          NoltTimerStateWork, Leave},
    WantedCase{"ProfileLeaves",     of_type(NoltTimerEventTypeProfileChanged), NoltTimerStateWork, Leave}),
    [](const testing::TestParamInfo<WantedCase>& i) { return std::string(i.param.name); });
// clang-format on

// Reports of the states the timer sent, in order, are its own echoes; anything else is somebody's
// command and forgets what was still due.
struct EchoCase {
    const char* name;
    std::vector<MatterSwitchState> sent;
    std::vector<MatterSwitchState> reported;
    // One answer for each report. The test indexes it by the report's position without a bounds
    // check, so it must be at least as long as the reported list.
    std::vector<bool> echo;
    // The number of sent states still waiting for their report after the last one has been taken.
    size_t still_due;
};

class SwitchEchoes : public testing::TestWithParam<EchoCase> {};

TEST_P(SwitchEchoes, ReportsOfOwnSetsAreTakenInOrder) {
    const EchoCase& c = GetParam();
    NoltTimerSwitchEchoes echoes{};
    // The sends all come before the first report, so a row can overfill the queue. After Off, On,
    // Off, On, Off the oldest Off is gone and four remain: taking On and Off then leaves 2 due.
    for (MatterSwitchState state : c.sent) nolt_timer_switch_echoes_expect(&echoes, state);
    for (size_t i = 0; i < c.reported.size(); i++) {
        // Only the oldest state still due can match. With Off, On sent, a report of On is no echo
        // and empties the queue, so the Off that follows is no echo either. With the reports Off,
        // On, On, the third finds nothing due and gives false.
        EXPECT_EQ(nolt_timer_switch_echoes_take(&echoes, c.reported[i]), c.echo[i]) << "report " << i;
    }
    EXPECT_EQ(echoes.count, c.still_due);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, SwitchEchoes, testing::Values(
    EchoCase{"NothingSent",        {},                      {On},          {false},              0},
    EchoCase{"OneSetOneEcho",      {Off},                   {Off},         {true},               0},
    EchoCase{"TwoSetsCrossing",    {Off, On},               {Off, On, On}, {true, true, false},  0},
    EchoCase{"SomebodyInBetween",  {Off, On},               {On, Off},     {false, false},       0},
    EchoCase{"OneStillDue",        {On, Off},               {On},          {true},               1},
    EchoCase{"FullForgetsOldest",  {Off, On, Off, On, Off}, {Off},         {false},              0},
    EchoCase{"FullKeepsNewest",    {Off, On, Off, On, Off}, {On, Off},     {true, true},         2}),
    [](const testing::TestParamInfo<EchoCase>& i) { return std::string(i.param.name); });
// clang-format on

}  // namespace
