// The input service fed by the co-processor model's input far end (the path the control socket's
// press, switch and encoder commands take): the events a subscriber of "input_events" receives, as
// tables of key, type and sequence number, and the switch state.
#include <gtest/gtest.h>
#include <kelo_kernel.h>
#include <kelo_pubsub.h>
#include <kelo_record.h>
#include <kelo_string.h>
#include <kelo_thread.h>
#include <pipe.h>

#include <functional>
#include <string>
#include <vector>

#include "command_session.h"
#include "input.h"
#include "link_fixture.h"

namespace {

struct Seen {
    std::string key;
    std::string type;
    uint32_t sequence;
    bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& s) {
    return out << "{" << s.key << ", " << s.type << ", " << s.sequence << "}";
}

std::vector<Seen> g_seen;

void on_event(const void* message, void*) {
    const auto* event = static_cast<const InputEvent*>(message);
    g_seen.push_back({input_get_key_name(static_cast<InputKey>(event->key)),
                      input_get_type_name(static_cast<InputType>(event->type)), event->sequence_number});
}

// The service started on a link that is up, a subscriber on its events, the switch's first report
// taken off.
Input* start() {
    KeloThread* thread = kelo_thread_alloc_ex("InputSrv", 1024, input_srv, nullptr);
    kelo_thread_start(thread);
    Input* input = static_cast<Input*>(kelo_record_open(RECORD_INPUT));
    kelo_pubsub_subscribe(static_cast<KeloPubSub*>(kelo_record_open(RECORD_INPUT_EVENTS)), on_event, nullptr);
    kelo_delay_ms(20);
    g_seen.clear();
    return input;
}

uint8_t switch_position(Input* input) {
    uint8_t position;
    kelo_state_get(input_get_switch_pos(input), &position);
    return position;
}

TEST(Input, ButtonsSwitchAndEncoderAsKeyEvents) {
    link_fixture::run([](Intercom* intercom) {
        ASSERT_TRUE(link_fixture::wait_status(intercom, IntercomStatusOk, 2100));
        Input* input = start();
        coproc::button_click(0, 100);  // a short press of Ok
        kelo_delay_ms(200);
        coproc::button_click(1, 800);  // Back held 800 ms
        kelo_delay_ms(900);
        coproc::encoder(-5);
        kelo_delay_ms(20);
        coproc::encoder(3);
        kelo_delay_ms(20);
        coproc::switch_position(3);
        kelo_delay_ms(20);
        const std::vector<Seen> expected = {
            {"InputKeyOk", "InputTypePress", 1},     {"InputKeyOk", "InputTypeShort", 1},
            {"InputKeyOk", "InputTypeRelease", 1},   {"InputKeyBack", "InputTypePress", 2},
            {"InputKeyBack", "InputTypeLong", 2},    {"InputKeyBack", "InputTypeRepeat", 2},
            {"InputKeyBack", "InputTypeRepeat", 2},  {"InputKeyBack", "InputTypeRepeat", 2},
            {"InputKeyBack", "InputTypeRelease", 2}, {"InputKeyDown", "InputTypePress", 3},
            {"InputKeyDown", "InputTypeShort", 3},   {"InputKeyDown", "InputTypeRelease", 3},
            {"InputKeyUp", "InputTypePress", 4},     {"InputKeyUp", "InputTypeShort", 4},
            {"InputKeyUp", "InputTypeRelease", 4},   {"InputKeyApps", "InputTypePress", 5},
            {"InputKeyApps", "InputTypeShort", 5},   {"InputKeyApps", "InputTypeRelease", 5},
        };
        // Numbered from the first press here (the switch's report at start took one number).
        std::vector<Seen> seen = g_seen;
        ASSERT_FALSE(seen.empty());
        uint32_t base = seen.front().sequence - 1;
        for (Seen& s : seen) s.sequence -= base;
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(switch_position(input), InputSwitchPositionApps);
    });
}

// The switch's position at start arrives once the input channel is announced.
TEST(Input, SwitchPositionAtStart) {
    coproc::Config config;
    config.switch_position = 4;
    link_fixture::run(config, {}, [](Intercom* intercom) {
        ASSERT_TRUE(link_fixture::wait_status(intercom, IntercomStatusOk, 2100));
        Input* input = start();
        EXPECT_EQ(switch_position(input), InputSwitchPositionSettings);
    });
}

// Records that are not input records change nothing: an unknown device, a button past Start, a
// position past Settings, another size.
TEST(Input, RecordsOutOfRangeAreDropped) {
    link_fixture::run([](Intercom* intercom) {
        ASSERT_TRUE(link_fixture::wait_status(intercom, IntercomStatusOk, 2100));
        Input* input = start();
        uint8_t before = switch_position(input);
        const std::vector<std::vector<uint8_t>> records = {
            {3, 0, 0, 0}, {0, 0, 3, 0},   {0, 0, 7, 0}, {0, 0, 200, 1},
            {1, 0, 5, 0}, {1, 0, 255, 0}, {0, 0, 0},    {2, 0, 1, 0, 0},
        };
        for (const auto& r : records) input_intercom_rx_callback(r.data(), r.size(), input);
        kelo_delay_ms(400);
        EXPECT_TRUE(g_seen.empty());
        EXPECT_EQ(switch_position(input), before);
        EXPECT_EQ(input_get_dropped_records(input), records.size());
    });
}

// The command on a session pipe: meanwhile acts while it runs, then Ctrl-C ends it.
std::string run_command(const char* args, const std::function<void()>& meanwhile) {
    return command_session_run(input_cli_command, args, 4096, [&](PipeSide* session) {
        kelo_delay_ms(20);
        meanwhile();
        const uint8_t etx = 0x03;
        pipe_send(session, &etx, 1);
    });
}

TEST(Input, DumpPrintsEachEventUntilCtrlC) {
    link_fixture::run([](Intercom* intercom) {
        ASSERT_TRUE(link_fixture::wait_status(intercom, IntercomStatusOk, 2100));
        start();
        std::string out = run_command("dump", [] {
            coproc::button_click(2, 100);
            kelo_delay_ms(200);
            coproc::switch_position(0);
            kelo_delay_ms(200);
        });
        EXPECT_EQ(out, "Press CTRL+C to stop\r\n"
                       "key: InputKeyStart type: InputTypePress\r\n"
                       "key: InputKeyStart type: InputTypeShort\r\n"
                       "key: InputKeyStart type: InputTypeRelease\r\n"
                       "key: InputKeyNolt type: InputTypePress\r\n"
                       "key: InputKeyNolt type: InputTypeShort\r\n"
                       "key: InputKeyNolt type: InputTypeRelease\r\n");
    });
}

// A burst the session cannot take in time is counted, never waited for: the input keeps going.
TEST(Input, DumpCountsWhatItCannotTake) {
    link_fixture::run([](Intercom* intercom) {
        ASSERT_TRUE(link_fixture::wait_status(intercom, IntercomStatusOk, 2100));
        Input* input = start();
        std::string out = run_command("dump", [input] {
            // Seven keys stepped in one wake-up: 21 events at once for a queue of 8.
            const std::vector<std::vector<uint8_t>> records = {
                {2, 0, 1, 0}, {2, 0, 0xFF, 0xFF}, {1, 0, 0, 0}, {1, 0, 1, 0}, {1, 0, 2, 0}, {1, 0, 3, 0}, {1, 0, 4, 0}};
            for (const auto& r : records) input_intercom_rx_callback(r.data(), r.size(), input);
            kelo_delay_ms(300);
        });
        EXPECT_EQ(g_seen.size(), 21u);  // every subscriber still got every event
        EXPECT_NE(out.find("13 events dropped (the session read too slowly)\r\n"), std::string::npos) << out;
        EXPECT_EQ(switch_position(input), InputSwitchPositionSettings);
    });
}

// send publishes exactly the one event it names; a missing or unknown word gives the usage.
TEST(Input, SendPublishesOneEvent) {
    link_fixture::run([](Intercom* intercom) {
        ASSERT_TRUE(link_fixture::wait_status(intercom, IntercomStatusOk, 2100));
        start();
        std::string out = run_command("send InputKeyOk InputTypeLong", [] { kelo_delay_ms(400); });
        EXPECT_EQ(out, "");
        EXPECT_EQ(g_seen, (std::vector<Seen>{{"InputKeyOk", "InputTypeLong", 0}}));
        const std::string usage = "Usage: input <command>\r\nCommands:\r\n\tdump - Dumps incoming input events\r\n"
                                  "\tsend <key> <type> - Inject input\r\n";
        for (const char* args : {"send InputKeyOk", "send InputKeyOk Long", "", "frobnicate"}) {
            EXPECT_EQ(run_command(args, [] {}), usage) << args;
        }
        EXPECT_EQ(g_seen.size(), 1u);
    });
}

TEST(Input, NamesOfKeysAndTypes) {
    EXPECT_STREQ(input_get_key_name(InputKeyUp), "InputKeyUp");
    EXPECT_STREQ(input_get_key_name(InputKeySettings), "InputKeySettings");
    EXPECT_STREQ(input_get_type_name(InputTypeRepeat), "InputTypeRepeat");
    EXPECT_DEATH(input_get_key_name(InputKeyMAX), "kelo_check failed");
}

}  // namespace
