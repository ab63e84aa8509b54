// The Wi-Fi settings' model and menu row over a stand-in for the record "wifi": the state table, the
// texts, the state callback and forgetting the network.
#include <board_fixture.h>
#include <gtest/gtest.h>
#include <kelo_record.h>
#include <kelo_state.h>
#include <kelo_string.h>

#include <string>
#include <vector>

#include "settings_app_descriptor.h"
#include "wifi.h"
#include "wifi_model.h"

namespace {

// What the fake Wi-Fi functions below work on: they answer with the two statuses set here and
// append their names to calls, so a test can choose a refusal and then check the order of the
// requests.
struct StandIn {
    KeloState* state = nullptr;
    std::vector<std::string> calls;
    WifiStatus disconnect_status = WifiStatusOk;
    WifiStatus forget_status = WifiStatusOk;
};

// The fake functions ignore their Wifi argument and go through this pointer, so they may run only
// while with_wifi has it set; outside that span it is null and they would dereference it.
StandIn* g_wifi = nullptr;

}  // namespace

extern "C" {
KeloState* wifi_get_state(Wifi*) { return g_wifi->state; }
// Hands out whatever publish stored last, so a reader of the info and a subscriber to the state
// see the same data.
WifiStatus wifi_get_info(Wifi*, WifiInfo* info) {
    kelo_state_get(g_wifi->state, info);
    return WifiStatusOk;
}
WifiStatus wifi_disconnect(Wifi*) {
    g_wifi->calls.push_back("disconnect");
    return g_wifi->disconnect_status;
}
WifiStatus wifi_forget(Wifi*) {
    g_wifi->calls.push_back("forget");
    return g_wifi->forget_status;
}
// Every status except AlreadyDisconnected reads "Error", which is the text the refused forget is
// expected to log.
const char* wifi_status_get_text(WifiStatus status) {
    return status == WifiStatusAlreadyDisconnected ? "AlreadyDisconnected" : "Error";
}
}

namespace {

// Sets the pointer before the record appears, so whoever opens the record finds working functions,
// and takes both down in reverse order after the body. Models made in the body have to be freed
// there, while the record still exists.
void with_wifi(const std::function<void(StandIn&)>& body) {
    board_fixture::run([&] {
        StandIn wifi;
        wifi.state = kelo_state_alloc(sizeof(WifiInfo));
        g_wifi = &wifi;
        // The record points at a local variable, so it must be destroyed before this lambda
        // returns.
        kelo_record_create(RECORD_WIFI, &wifi);
        body(wifi);
        kelo_record_destroy(RECORD_WIFI);
        g_wifi = nullptr;
    });
}

// Builds the info from zero each time, so nothing carries over from an earlier publication. The
// IPv4 address is filled in for either type, so a V6 publication differs from a V4 one by its type
// alone.
void publish(StandIn& wifi, WifiState state, WifiIpType type = WifiIpTypeV4) {
    WifiInfo info{};
    snprintf(info.ssid, sizeof(info.ssid), "TestNet");
    info.ip_config.type = type;
    info.ip_config.ip4.address = {{10, 0, 2, 15}};
    info.state = state;
    kelo_state_set(wifi.state, &info);
}

std::string text_of(void (*get)(WifiModel*, KeloString*), WifiModel* model) {
    KeloString* text = kelo_string_alloc();
    get(model, text);
    // Copied out before the free, since the characters belong to the KeloString.
    std::string out = kelo_string_get_cstr(text);
    kelo_string_free(text);
    return out;
}

TEST(WifiModel, EachServiceStateGivesTheModelStateAndTheRowIcons) {
    struct Case {
        WifiState service;
        WifiModelState model;
        const char* front_icon;
        const char* back_icon;
    };
    const char* const gray[] = {"wifi_front_gray_8x8.image", "wifi_back_11x11.image"};
    const char* const error[] = {"wifi_front_error_8x8.image", "wifi_back_error_11x11.image"};
    const char* const ok[] = {"wifi_front_ok_8x8.image", "wifi_back_ok_11x11.image"};
    // Only Disconnected counts as not configured, with gray icons; Unknown and the three
    // transitional states share the model's disconnected state and the error icons.
    const Case cases[] = {
        {WifiStateDisconnected, WifiModelStateNotConfigured, gray[0], gray[1]},
        {WifiStateConnected, WifiModelStateConnected, ok[0], ok[1]},
        {WifiStateUnknown, WifiModelStateDisconnected, error[0], error[1]},
        {WifiStateConnecting, WifiModelStateDisconnected, error[0], error[1]},
        {WifiStateDisconnecting, WifiModelStateDisconnected, error[0], error[1]},
        {WifiStateReconnecting, WifiModelStateDisconnected, error[0], error[1]},
    };
    with_wifi([&](StandIn& wifi) {
        const std::string images = "/ext/apps_assets/wifi_settings/images/";
        for(const Case& c : cases) {
            // Published before the model exists, so the model has to pick up the current state on
            // its own rather than wait for a change.
            publish(wifi, c.service);
            WifiModel* model = wifi_model_alloc();
            EXPECT_EQ(wifi_model_get_state(model), c.model) << c.service;
            wifi_model_free(model);

            SettingsAppDescriptor* desc = settings_app_descriptor_alloc();
            wifi_settings_describe(desc);
            EXPECT_STREQ(kelo_string_get_cstr(desc->front_title), "Wi-Fi");
            EXPECT_STREQ(kelo_string_get_cstr(desc->back_title), "Wi-Fi");
            // The right side is a std::string, so this compares characters, not pointers.
            EXPECT_EQ(kelo_string_get_cstr(desc->front_icon), images + c.front_icon) << c.service;
            EXPECT_EQ(kelo_string_get_cstr(desc->back_icon), images + c.back_icon) << c.service;
            settings_app_descriptor_free(desc);
        }
        // Counts the models of the loop and also any holder that wifi_settings_describe left
        // behind.
        EXPECT_EQ(kelo_record_get_holders_count(RECORD_WIFI), 0u) << "the temporary models close the record";
    });
}

TEST(WifiModel, TheAddressIsDottedForIpv4AndATextForIpv6) {
    with_wifi([](StandIn& wifi) {
        WifiModel* model = wifi_model_alloc();
        publish(wifi, WifiStateConnected);
        EXPECT_EQ(text_of(wifi_model_get_ip, model), "10.0.2.15");
        EXPECT_EQ(text_of(wifi_model_get_ssid, model), "TestNet");
        publish(wifi, WifiStateConnected, WifiIpTypeV6);
        EXPECT_EQ(text_of(wifi_model_get_ip, model), "IP v6");

        WifiInfo info{};
        // Fills the field to its last byte, so the getter must stop at the field's size; the
        // expected text is exactly that many letters.
        memset(info.ssid, 'A', sizeof(info.ssid));  // no terminator from the service
        info.state = WifiStateConnected;
        kelo_state_set(wifi.state, &info);
        EXPECT_EQ(text_of(wifi_model_get_ssid, model), std::string(sizeof(info.ssid), 'A'));
        wifi_model_free(model);
    });
}

TEST(WifiModel, TheCallbackRunsOnEveryPublicationUntilCleared) {
    with_wifi([](StandIn& wifi) {
        int calls = 0;
        WifiModel* model = wifi_model_alloc();
        wifi_model_set_state_callback(model, [](void* context) { ++*static_cast<int*>(context); }, &calls);
        EXPECT_EQ(calls, 0) << "setting the callback publishes nothing";
        publish(wifi, WifiStateConnecting);
        // The same state again still has to raise the count to 2: repeats are not filtered out.
        publish(wifi, WifiStateConnecting);
        EXPECT_EQ(calls, 2);
        wifi_model_set_state_callback(model, nullptr, nullptr);
        publish(wifi, WifiStateConnected);
        EXPECT_EQ(calls, 2);
        // Set again so that the model is freed with a live callback; the publication after the
        // free must leave the count at 2.
        wifi_model_set_state_callback(model, [](void* context) { ++*static_cast<int*>(context); }, &calls);
        wifi_model_free(model);
        publish(wifi, WifiStateDisconnected);
        EXPECT_EQ(calls, 2) << "a freed model is no longer called";
    });
}

TEST(WifiModel, ForgetDisconnectsThenForgetsAndLogsARefusal) {
    struct Case {
        WifiStatus disconnect;
        WifiStatus forget;
        const char* log;
    };
    // The first status answers the disconnect, the second the forget; a null log means no refusal
    // may be logged. In the second row the disconnect is refused, yet the forget must still
    // follow.
    const Case cases[] = {
        {WifiStatusOk, WifiStatusOk, nullptr},
        {WifiStatusAlreadyDisconnected, WifiStatusOk, "Disconnect refused: AlreadyDisconnected"},
        {WifiStatusOk, WifiStatusError, "Forget refused: Error"},
    };
    for(const Case& c : cases) {
        with_wifi([&](StandIn& wifi) {
            wifi.disconnect_status = c.disconnect;
            wifi.forget_status = c.forget;
            WifiModel* model = wifi_model_alloc();
            // Discards what was logged while the model was set up, so the later take covers the
            // forget.
            board_fixture::log_take();
            wifi_model_forget(model);
            // Compares the whole list, so an extra, missing or swapped request fails in each row,
            // refused or not.
            EXPECT_EQ(wifi.calls, (std::vector<std::string>{"disconnect", "forget"}));
            const std::string log = board_fixture::log_take();
            if(c.log) {
                EXPECT_NE(log.find(c.log), std::string::npos) << log;
                EXPECT_NE(log.find("[W][WifiSettings]"), std::string::npos) << log;
            } else {
                EXPECT_EQ(log.find("refused"), std::string::npos) << log;
            }
            wifi_model_free(model);
        });
    }
}

}  // namespace
