// The account settings' model over a stand-in for the record "mqtt": the state table, the session's
// link and e-mail, the MQTT events as model events, the limit on the wait for a link code, unlinking,
// and the shortened e-mail of the screens.
#include <board_fixture.h>
#include <gtest/gtest.h>
#include <kelo_kernel.h>
#include <kelo_pubsub.h>
#include <kelo_record.h>
#include <kelo_string.h>

#include <string>
#include <vector>

#include "account_model.h"
#include "mqtt.h"

namespace {

// What the tests set and read back in place of the MQTT service: the answers the functions below
// give, and in calls the requests they received, in order.
struct StandIn {
    KeloPubSub* pubsub = nullptr;
    MqttStatus status = MqttStatusNotConnected;
    bool linked = false;
    std::string email;
    std::vector<std::string> calls;
    // Answers a request at once, before the request returns.
    bool answer_at_once = false;
};

// Set only while with_mqtt runs a body. The functions below ignore their Mqtt argument and read
// this without a null check, so a model may be used only inside that body.
StandIn* g_mqtt = nullptr;

void publish_pin(const char* pin, int64_t expires_at) {
    MqttEvent event{};
    event.type = MqttEventTypeLinkPinReceived;
    event.link_pin_received = {.pin = pin, .expires_at = expires_at};
    kelo_pubsub_publish(g_mqtt->pubsub, &event);
}

}  // namespace

extern "C" {
MqttStatus mqtt_get_status(Mqtt*) { return g_mqtt->status; }
// The call is noted first, then the code may be published from inside the request, so the model
// can hear the answer while it is still asking.
bool mqtt_request_link_pin(Mqtt*) {
    g_mqtt->calls.push_back("request");
    if(g_mqtt->answer_at_once) publish_pin("QUICK", 1800000000);
    return true;
}
void mqtt_unlink(Mqtt*) { g_mqtt->calls.push_back("unlink"); }
// The e-mail is optional: a caller that wants only the validity leaves it null. Without a link it
// is set to empty, so no earlier text stays in the caller's string.
void mqtt_get_session_info(Mqtt*, MqttSessionInfo* info) {
    if(info->email) kelo_string_set_str(info->email, g_mqtt->linked ? g_mqtt->email.c_str() : "");
    info->is_valid = g_mqtt->linked;
}
KeloPubSub* mqtt_get_pubsub(Mqtt*) { return g_mqtt->pubsub; }
}

namespace {

// One call of the model's callback. The code is held as a copy, so it can be compared after the
// callback has returned.
struct Heard {
    AccountModelEvent event;
    std::string pin;
    time_t valid_untill;
    bool operator==(const Heard& other) const {
        return event == other.event && pin == other.pin && valid_untill == other.valid_untill;
    }
};

// Lets GoogleTest print the entries of a list that does not match.
std::ostream& operator<<(std::ostream& out, const Heard& heard) {
    return out << "{" << heard.event << ", \"" << heard.pin << "\", " << heard.valid_untill << "}";
}

// The lambda captures nothing, so it converts to a plain function pointer, and the list travels as
// the context. The list must therefore outlive the registration. A null code is noted as "(none)",
// which keeps it apart from an empty one.
void listen(AccountModel* model, std::vector<Heard>* heard) {
    account_model_set_event_callback(
        model,
        [](AccountModelEvent event, const char* pin, time_t valid_untill, void* context) {
            static_cast<std::vector<Heard>*>(context)->push_back({event, pin ? pin : "(none)", valid_untill});
        },
        heard);
}

// Runs a body with the record "mqtt" in place. The record exists before the body can allocate a
// model and goes only after the holders are counted, so a body must free its model before it
// returns.
void with_mqtt(const std::function<void(StandIn&)>& body) {
    board_fixture::run([&] {
        StandIn mqtt;
        mqtt.pubsub = kelo_pubsub_alloc();
        g_mqtt = &mqtt;
        kelo_record_create(RECORD_MQTT, &mqtt);
        body(mqtt);
        EXPECT_EQ(kelo_record_get_holders_count(RECORD_MQTT), 0u) << "every model closes the record";
        kelo_record_destroy(RECORD_MQTT);
        g_mqtt = nullptr;
    });
}

TEST(AccountModel, TheStateFollowsTheMqttStatusAndTheSessionGivesLinkAndEmail) {
    struct Case {
        MqttStatus status;
        AccountModelState state;
    };
    const Case cases[] = {
        {MqttStatusConnectedLinked, AccountModelStateConnectedLinked},
        {MqttStatusConnectedNotLinked, AccountModelStateConnectedNotLinked},
        {MqttStatusNotConnected, AccountModelStateNotConnected},
        {MqttStatusError, AccountModelStateNotConnected},
    };
    with_mqtt([&](StandIn& mqtt) {
        AccountModel* model = account_model_alloc();
        for(const Case& c : cases) {
            // No event is published here: the state has to come from asking for the status on each
            // call, not from the last event heard.
            mqtt.status = c.status;
            EXPECT_EQ(account_model_get_state(model), c.state) << c.status;
        }
        KeloString* email = kelo_string_alloc();
        EXPECT_FALSE(account_model_is_linked(model));
        account_model_get_email(model, email);
        EXPECT_STREQ(kelo_string_get_cstr(email), "");
        mqtt.linked = true;
        mqtt.email = "jane@example.com";
        EXPECT_TRUE(account_model_is_linked(model));
        account_model_get_email(model, email);
        EXPECT_STREQ(kelo_string_get_cstr(email), "jane@example.com");
        kelo_string_free(email);
        account_model_unlink(model);
        EXPECT_EQ(mqtt.calls, (std::vector<std::string>{"unlink"}));
        account_model_free(model);
    });
}

TEST(AccountModel, EachMqttEventReachesTheCallbackAsItsModelEvent) {
    with_mqtt([](StandIn& mqtt) {
        AccountModel* model = account_model_alloc();
        std::vector<Heard> heard;
        listen(model, &heard);
        MqttEvent status{};
        status.type = MqttEventTypeStatusChanged;
        status.status_changed.status = MqttStatusConnectedNotLinked;
        kelo_pubsub_publish(mqtt.pubsub, &status);
        publish_pin("AB12", 1800000600);
        // The last of the three is no real event; it stands for a type the model has no case for,
        // and is expected to arrive as a plain state change.
        for(uint8_t type : {uint8_t(MqttEventTypeLinkDone), uint8_t(MqttEventTypeUnlinked), uint8_t(MqttEventTypeMax)}) {
            MqttEvent event{};
            event.type = type;
            kelo_pubsub_publish(mqtt.pubsub, &event);
        }
        // Only the code's event carries a code and an expiry; the others come with a null code and
        // 0.
        EXPECT_EQ(heard, (std::vector<Heard>{
                             {AccountModelEventStateChange, "(none)", 0},
                             {AccountModelEventPinGot, "AB12", 1800000600},
                             {AccountModelEventLinkDone, "(none)", 0},
                             {AccountModelEventUnlinked, "(none)", 0},
                             {AccountModelEventStateChange, "(none)", 0},  // a type the model does not know
                         }));

        account_model_set_event_callback(model, nullptr, nullptr);
        publish_pin("CD34", 1800000600);
        EXPECT_EQ(heard.size(), 5u) << "a removed callback hears nothing";
        // Registered again, so that the silence after the free comes from the model having left
        // the pubsub and not from a missing callback.
        listen(model, &heard);
        account_model_free(model);
        publish_pin("EF56", 1800000600);
        EXPECT_EQ(heard.size(), 5u) << "a freed model hears nothing";
    });
}

TEST(AccountModel, ARequestWithoutACodeEndsInOneTimeoutAfter3000Ms) {
    with_mqtt([](StandIn& mqtt) {
        AccountModel* model = account_model_alloc();
        std::vector<Heard> heard;
        listen(model, &heard);
        account_model_request_link_pin(model);
        EXPECT_EQ(mqtt.calls, (std::vector<std::string>{"request"}));
        // 100 ms short of the limit nothing may have come; the next wait ends at 3100 ms, just
        // past it.
        kelo_delay_ms(2900);
        EXPECT_TRUE(heard.empty());
        kelo_delay_ms(200);
        EXPECT_EQ(heard, (std::vector<Heard>{{AccountModelEventPinTimeout, "(none)", 0}}));
        // Long enough for two more timeouts if the timer repeated.
        kelo_delay_ms(6000);
        EXPECT_EQ(heard.size(), 1u) << "one-shot";

        // A code in time stops the limit.
        heard.clear();
        // The same model asks again after a timeout, so the limit must be able to start anew.
        account_model_request_link_pin(model);
        kelo_delay_ms(1000);
        publish_pin("AB12", 1800000600);
        // Ends 6000 ms after the request, well past the limit: a timer still running would have
        // added a timeout to the list.
        kelo_delay_ms(5000);
        EXPECT_EQ(heard, (std::vector<Heard>{{AccountModelEventPinGot, "AB12", 1800000600}}));
        account_model_free(model);
    });
}

// The limit starts before the request goes out: an answer that comes back before the request returns
// still stops it.
TEST(AccountModel, AnAnswerBeforeTheRequestReturnsStillStopsTheLimit) {
    with_mqtt([](StandIn& mqtt) {
        mqtt.answer_at_once = true;
        AccountModel* model = account_model_alloc();
        std::vector<Heard> heard;
        listen(model, &heard);
        account_model_request_link_pin(model);
        // Past the 3000 ms: a limit started only after the request returned would have nothing
        // left to stop it, and its timeout would follow the code as a second entry.
        kelo_delay_ms(5000);
        EXPECT_EQ(heard, (std::vector<Heard>{{AccountModelEventPinGot, "QUICK", 1800000000}}));
        account_model_free(model);
    });
}

}  // namespace
