// The Matter switch service on the link, with the co-processor model's Matter stack at the far end
// and the storage service on a card, in virtual time: the calls and their turn, the time-outs, and
// which certification declaration the stack is started with.
#include <board_fixture.h>
#include <coproc_host.h>
#include <coproc_far_end.h>
#include <coproc_matter.h>
#include <gtest/gtest.h>
#include <intercom.h>
#include <kelo_hal_interrupt.h>
#include <kelo_hal_serial_control.h>
#include <kelo_kernel.h>
#include <kelo_record.h>
#include <kelo_thread.h>
#include <storage_fixture.h>

#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "matter_i.h"

namespace {

// Runs the Matter service and the link against the co-processor model, and checks both what the
// callers get and what goes over the link. run() prepares the card, attaches the model and starts
// the two services, then hands the Matter record to the test's body. Meanwhile observe() stores
// the firmware's Matter records in g_sent, and sent() turns them into typed frames. Both take
// g_mutex, because recording goes on while a body reads.
std::mutex g_mutex;
// Holds payloads without the link's three header bytes.
std::vector<std::vector<uint8_t>> g_sent;  // channel 8 records from the firmware, in order

// A record has the channel in byte 0, the payload length in bytes 1 and 2 with the low byte first,
// and the payload from byte 3. Length bytes 0x2C 0x01, for example, mean 300. Records towards the
// firmware, on other channels or shorter than the header are passed over.
void observe(coproc::Direction direction, uint64_t, const uint8_t* frame, size_t size) {
    if (direction != coproc::Direction::ToCoproc || size < 3 || frame[0] != IntercomChannelIdMatter) return;
    size_t length = std::min<size_t>(static_cast<size_t>(frame[1] | (frame[2] << 8)), INTERCOM_FRAME_DATA_MAX);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_sent.emplace_back(frame + 3, frame + 3 + length);
}

// Returns the frames in the order they were sent, all of them when no type is given. Each record
// must be exactly one frame long; a shorter one fails the check, and the bounded copy leaves the
// rest of its frame zero.
std::vector<MatterIntercomFrame> sent(std::optional<uint8_t> type = std::nullopt) {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<MatterIntercomFrame> out;
    for (const auto& bytes : g_sent) {
        MatterIntercomFrame frame{};
        EXPECT_EQ(bytes.size(), sizeof(frame));
        std::memcpy(&frame, bytes.data(), std::min(bytes.size(), sizeof(frame)));
        if (!type || frame.type == *type) out.push_back(frame);
    }
    return out;
}

// The card's files: the selection file (none when absent) and declarations by type name with their size.
struct Files {
    // Written to the card byte for byte, so a case can tell "dev" from "dev" with a line end.
    std::optional<std::string> selection;
    // Size 0 creates an empty file, while a name left out creates none. Tests that pass {} get one
    // production declaration of 300 bytes, with which the stack starts.
    std::map<std::string, size_t> declarations = {{"production", 300}};
};

// Makes contents that depend on both name and position: the name is repeated, one higher each
// round. For "dev" the bytes run d, e, v, then e, f, w. A declaration from another file, or one
// shifted on its way, therefore fails the comparison. The name must not be empty, as its length is
// the divisor.
std::vector<uint8_t> declaration_bytes(const std::string& name, size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; i++) bytes[i] = static_cast<uint8_t>(name[i % name.size()] + i / name.size());
    return bytes;
}

// Returns void because the ASSERT macros need it. Each directory is made before the one inside it.
void write_files(Storage* storage, const Files& files) {
    ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/apps_assets"));
    ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/apps_assets/matter"));
    for (const auto& [name, size] : files.declarations) {
        std::string path = "/ext/apps_assets/matter/cd-" + name + ".der";
        // An empty declaration is made by creating the file and writing nothing to it.
        if (size == 0) {
            File* file = storage_file_alloc(storage);
            EXPECT_TRUE(storage_file_open(file, path.c_str(), FSAM_WRITE, FSOM_CREATE_ALWAYS));
            storage_file_free(file);
            continue;
        }
        std::vector<uint8_t> bytes = declaration_bytes(name, size);
        ASSERT_TRUE(storage_simply_write_entire_file(storage, path.c_str(), bytes.data(), bytes.size()));
    }
    if (files.selection) {
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/apps_data"));
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/apps_data/matter"));
        ASSERT_TRUE(storage_simply_write_entire_file(storage, "/ext/apps_data/matter/cd_selection.txt",
                                                     files.selection->data(), files.selection->size()));
    }
}

// The link service, the model and the Matter service; body gets the record once it exists (the stack
// is not up yet then). before_link runs after the model is attached, before the link comes up.
void run(
    const Files& files, const std::function<void(Matter*)>& body, const std::function<void()>& before_link = [] {}) {
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    storage_fixture::run(card, [&](Storage* storage) {
        // The files must be there before the service starts, since it picks its declaration while
        // starting the stack.
        write_files(storage, files);
        kelo_hal_serial_control_init();
        kelo_hal_interrupt_init();
        // Set before the model is attached and the link starts, so that the initialization frame
        // is recorded too.
        coproc::set_frame_observer(observe);
        coproc::attach(coproc::Config{});
        before_link();
        KeloThread* link = kelo_thread_alloc_service("IntercomSrv", 2048, intercom_srv, nullptr);
        kelo_thread_start(link);
        KeloThread* service = kelo_thread_alloc_service("MatterSrv", 4096, matter_srv, nullptr);
        kelo_thread_set_appid(service, "matter");
        kelo_thread_start(service);
        Matter* matter = static_cast<Matter*>(kelo_record_open(RECORD_MATTER));
        body(matter);
        // The model is detached first, so the observer stays in place for as long as frames can
        // reach it.
        coproc::detach();
        coproc::set_frame_observer(nullptr);
    });
}

uint8_t switch_state(Matter* matter) {
    uint8_t value;
    kelo_state_get(matter_get_switch_state(matter), &value);
    return value;
}

// Until the stack has reported the switch (it does once it is up); false after 2 s.
bool wait_stack_up(Matter* matter) {
    // Polls once per millisecond, 2000 times at most; the delay also lets the services run.
    for (int i = 0; i < 2000; i++) {
        if (switch_state(matter) != MatterSwitchStateUnknown) return true;
        kelo_delay_ms(1);
    }
    return false;
}

// Copies the event into the vector passed as context, so the tests can look at it after the
// publisher's message is gone.
void record_event(const void* message, void* context) {
    static_cast<std::vector<MatterEvent>*>(context)->push_back(*static_cast<const MatterEvent*>(message));
}

TEST(MatterCalls, ACallBeforeTheStackIsUpTimesOutAfter5000MsWithoutAnExchange) {
    run(
        {},
        [](Matter* matter) {
            // The model is silent from before the link comes up, so the start of the stack holds
            // the turn while this call waits for it. The call gives up after 5000 ticks, less than
            // 100 late, and as it had no turn no switch frame may have gone out.
            uint32_t start = kelo_get_tick();
            EXPECT_EQ(matter_set_switch_state(matter, MatterSwitchStateOn), MatterStatusTimeout);
            uint32_t took = kelo_get_tick() - start;
            EXPECT_GE(took, 5000u);
            EXPECT_LT(took, 5100u);
            EXPECT_TRUE(sent(MatterIntercomFrameTypeSwitchState).empty());
            // The start gave up on its answer ("Response timeout") and gave the turn to the calls.
            kelo_delay_ms(200);
            EXPECT_NE(storage_fixture::log_take().find("Response timeout"), std::string::npos);
            MatterCommissionedFabrics fabrics{};
            // The model is still silent, so Ok here shows that the fabric count is answered
            // without waiting for the far end.
            EXPECT_EQ(matter_get_commissioned_fabrics(matter, &fabrics), MatterStatusOk);
            EXPECT_EQ(fabrics.count, 0u);
            EXPECT_EQ(fabrics.last_status, MatterCommissioningStatusNeverStarted);
        },
        [] { coproc::matter_set_silent(true); });
}

TEST(MatterCalls, SwitchCommissioningAndFabrics) {
    run({}, [](Matter* matter) {
        ASSERT_TRUE(wait_stack_up(matter));
        EXPECT_EQ(switch_state(matter), MatterSwitchStateOff);
        std::vector<MatterEvent> events;
        kelo_pubsub_subscribe(matter_get_pubsub(matter), record_event, &events);

        // The state it has already: Ok, nothing sent.
        EXPECT_EQ(matter_set_switch_state(matter, MatterSwitchStateOff), MatterStatusOk);
        EXPECT_TRUE(sent(MatterIntercomFrameTypeSwitchState).empty());
        // Sent, but the state follows only the co-processor's report.
        coproc::matter_set_silent(true);
        // Ok says that the request was sent, not that the switch has turned: with no report coming
        // back the state stays Off.
        EXPECT_EQ(matter_set_switch_state(matter, MatterSwitchStateOn), MatterStatusOk);
        kelo_delay_ms(100);
        EXPECT_EQ(switch_state(matter), MatterSwitchStateOff);
        coproc::matter_set_silent(false);
        // The state is still Off, so asking for On again is not taken as a repeat and goes out a
        // second time.
        EXPECT_EQ(matter_set_switch_state(matter, MatterSwitchStateOn), MatterStatusOk);
        kelo_delay_ms(100);
        EXPECT_EQ(switch_state(matter), MatterSwitchStateOn);
        std::vector<MatterIntercomFrame> switches = sent(MatterIntercomFrameTypeSwitchState);
        // Two frames: the On sent into silence and the On that was answered. The earlier request
        // for Off added none.
        ASSERT_EQ(switches.size(), 2u);
        EXPECT_EQ(switches[1].switch_state.state, MatterSwitchStateOn);

        MatterCommissioningInfo info{};
        ASSERT_EQ(matter_enable_commissioning(matter, &info), MatterStatusOk);
        // rfind with start 0 finds the text only at the very beginning, so this is a prefix check.
        EXPECT_EQ(std::string(info.qr_code).rfind("MT:", 0), 0u) << info.qr_code;
        EXPECT_EQ(std::strlen(info.manual_code), 11u) << info.manual_code;
        EXPECT_EQ(info.window_duration_s, 900u);
        EXPECT_EQ(coproc::matter_controller_commission(true), "");
        kelo_delay_ms(100);
        // After 100 ms there is one event, Started; the wait of 500 ms more takes the clock to 600
        // ms, past the result. The count of one also shows that turning the switch above put no
        // event into this list.
        ASSERT_EQ(events.size(), 1u) << "the result comes 500 ms after Started";
        kelo_delay_ms(500);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].commissioning.status, MatterCommissioningStatusStarted);
        EXPECT_EQ(events[1].commissioning.status, MatterCommissioningStatusComplete);
        MatterCommissionedFabrics fabrics{};
        ASSERT_EQ(matter_get_commissioned_fabrics(matter, &fabrics), MatterStatusOk);
        EXPECT_EQ(fabrics.count, 1u);
        EXPECT_EQ(fabrics.last_status, MatterCommissioningStatusComplete);
        EXPECT_GT(fabrics.last_status_at, 0);
    });
}

TEST(MatterCalls, CommissioningWithoutAnAnswerTimesOutAndALateAnswerEndsNothing) {
    run({}, [](Matter* matter) {
        ASSERT_TRUE(wait_stack_up(matter));
        // Takes the start-up output out of the log, so a "Response timeout" found below belongs to
        // this call.
        storage_fixture::log_take();
        coproc::matter_set_silent(true);
        MatterCommissioningInfo info{};
        uint32_t start = kelo_get_tick();
        EXPECT_EQ(matter_enable_commissioning(matter, &info), MatterStatusTimeout);
        EXPECT_GE(kelo_get_tick() - start, 5000u);
        EXPECT_NE(storage_fixture::log_take().find("Response timeout"), std::string::npos);
        coproc::matter_set_silent(false);

        // Pairing codes nobody asks for any more, then a call that waits for its own answer.
        MatterIntercomFrame late{};
        late.type = MatterIntercomFrameTypePairingCodes;
        std::strcpy(late.pairing_codes.qr_code, "MT:LATE");
        std::strcpy(late.pairing_codes.manual_code, "00000000000");
        // Sent straight from the far end, so the service gets pairing codes while no call is
        // waiting for them.
        coproc::far_end::send(IntercomChannelIdMatter, reinterpret_cast<const uint8_t*>(&late), sizeof(late));
        kelo_delay_ms(50);
        EXPECT_EQ(storage_fixture::log_take().find("MT:LATE"), std::string::npos);
        MatterCommissioningInfo fresh{};
        // The next call must get the answer to its own request; codes kept from the late frame
        // would show up here as "MT:LATE".
        ASSERT_EQ(matter_enable_commissioning(matter, &fresh), MatterStatusOk);
        EXPECT_STRNE(fresh.qr_code, "MT:LATE");
        // The record belongs to the caller, who may have left the function by the time a late
        // answer comes, so the service must not write to it after the time-out.
        EXPECT_STREQ(info.qr_code, "") << "the timed-out caller's record was left alone";
    });
}

// One row of the table: what lies on the card, and what the service must make of it.
struct CertCase {
    const char* name;
    Files files;
    // The type named by the selection file, or kNone when there is no file or its text is not a
    // known name.
    uint8_t wanted;
    // The type whose declaration was found, or kNone. It can be set although nothing is sent, as
    // with the 513-byte file.
    uint8_t actual;
    int sent_length;  // -1: the stack is not started
    // A part of the log text that tells the outcomes apart, such as a fallback from a normal load.
    const char* logged;
};

class MatterCertification : public testing::TestWithParam<CertCase> {};

TEST_P(MatterCertification, TheSearchAndTheDeclarationSent) {
    const CertCase& c = GetParam();
    run(c.files, [&](Matter* matter) {
        // A fixed wait instead of wait_stack_up(), because in some cases the stack is not started
        // and the switch would stay unknown.
        kelo_delay_ms(1000);
        MatterCertificationConfig config{};
        ASSERT_EQ(matter_get_certification_config(matter, &config), MatterStatusOk);
        EXPECT_EQ(config.wanted, c.wanted);
        EXPECT_EQ(config.actual, c.actual);
        std::vector<MatterIntercomFrame> inits = sent(MatterIntercomFrameTypeInitialization);
        if (c.sent_length < 0) {
            EXPECT_TRUE(inits.empty());
            EXPECT_EQ(switch_state(matter), MatterSwitchStateUnknown);
        } else {
            // Exactly one, so a search that tries several types must still start the stack a
            // single time.
            ASSERT_EQ(inits.size(), 1u);
            const MatterIntercomInitializationFrame& init = inits[0].initialization;
            EXPECT_EQ(init.cd.length, c.sent_length);
            // The expected bytes are built from the name of the type the service reports, so the
            // check ties the reported type to the file that was really sent.
            std::vector<uint8_t> bytes =
                declaration_bytes(matter_certification_name_table[config.actual], static_cast<size_t>(c.sent_length));
            EXPECT_EQ(std::memcmp(init.cd.data, bytes.data(), bytes.size()), 0);
            // No OTP on this board: version 4 with the firmware's own target.
            EXPECT_EQ(init.hardware_version_num, 4);
            EXPECT_EQ(std::string(init.hardware_version_str).rfind("4.F", 0), 0u) << init.hardware_version_str;
            EXPECT_NE(std::string(init.hardware_version_str).find(".B0.C0"), std::string::npos);
        }
        EXPECT_NE(storage_fixture::log_take().find(c.logged), std::string::npos) << c.logged;
        // The turn is given either way.
        MatterCommissionedFabrics fabrics{};
        // A start that found no declaration must still hand the turn on, or this call would time
        // out.
        EXPECT_EQ(matter_get_commissioned_fabrics(matter, &fabrics), MatterStatusOk);
    });
}

// kNone stands for "no type" on both the wanted and the actual side. The cases below rest on one
// distinction: a known name whose file is missing stops the start, as with "dev" when there is
// only production, while an unknown name or none leads to a search through the types. In that
// search an empty file counts as missing. The size limit is 512 bytes: 512 are sent whole, 513 are
// refused, not shortened.
constexpr uint8_t kProduction = MatterCertificationTypeProduction, kDev = MatterCertificationTypeDevelopment,
                  kCert = MatterCertificationTypeProvisional, kNone = MatterCertificationTypeMax;

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, MatterCertification, testing::Values(
    CertCase{"DevWithOnlyProductionIsNotStarted", {"dev", {{"production", 300}}},     kDev,   kNone, -1,  "No certification data available"},
    CertCase{"ALineEndFallsBack",        {"dev\n", {{"production", 300}}},            kNone,  kProduction, 300, "falling back"},
    CertCase{"UnknownNameFallsBack",     {"staging", {{"production", 300}}},          kNone,  kProduction, 300, "falling back"},
    CertCase{"NoSelectionTakesTheFirst", {std::nullopt, {{"dev", 200}, {"certification", 100}}}, kNone, kDev, 200, "Config loaded"},
    CertCase{"TheWantedTypeFirst",       {"certification", {{"production", 300}, {"certification", 100}}}, kCert, kCert, 100, "Config loaded"},
    CertCase{"AnEmptyFileIsNone",        {std::nullopt, {{"production", 0}, {"dev", 50}}}, kNone, kDev, 50, "Config loaded"},
    CertCase{"Bytes511",                 {"production", {{"production", 511}}},       kProduction, kProduction, 511, "Config loaded"},
    CertCase{"Bytes512",                 {"production", {{"production", 512}}},       kProduction, kProduction, 512, "Config loaded"},
    CertCase{"Bytes513AreNotCut",        {"production", {{"production", 513}}},       kProduction, kProduction, -1,  "Certification data file too large"}),
    [](const testing::TestParamInfo<CertCase>& i) { return std::string(i.param.name); });
// clang-format on

}  // namespace
