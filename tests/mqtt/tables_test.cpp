// The MQTT service's tables on a record of its own (no broker): topic paths and the scope rule by
// status, topic and response-topic trimming, the message getters, back-off delays, the link flow's
// messages, the settings file and the saved state on the storage service.
#include <gtest/gtest.h>
#include <kelo_hal_random.h>
#include <mqtt_i.h>
#include <settings_fixture.h>
#include <storage_fixture.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The tests read and write these files directly, so both paths must be the ones the service itself
// uses.
const char kState[] = "/ext/apps_data/mqtt/state.json";
const char kSettings[] = "/ext/apps_data/mqtt/settings.json";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A record as the service thread holds it, without a manager or a connection.
struct Record {
    Mqtt* mqtt;
    Record() {
        // Zeroed memory, so whatever is not set below reads as null, zero or an empty string: no
        // connection, no subscriptions and no token.
        mqtt = static_cast<Mqtt*>(calloc(1, sizeof(Mqtt)));
        mqtt->event_pubsub = kelo_pubsub_alloc();
        mqtt->device_serial = kelo_string_alloc_set_str("00112233445566778899aabb");
        mqtt->status = MqttStatusNotConnected;
        // The delay test reads its first value from here, before a timer has been started. Zero
        // from calloc would not be a starting point for doubling.
        mqtt->reconnect_delay_ms = MQTT_RECONNECT_FIRST_MS;
        // Gives session topics a known id, "abc". The other fields of the saved state stay empty,
        // and the link test clears this one first.
        std::strcpy(mqtt->saved_state.session_id, "abc");
    }
    ~Record() {
        // The record owns the list that the code under test adds to. The head moves on before its
        // node is freed, as next cannot be read afterwards.
        while (mqtt->subscriptions) {
            MqttSubscription* s = mqtt->subscriptions;
            mqtt->subscriptions = s->next;
            // The topic is an allocation of its own, so freeing the node alone would leak it.
            kelo_string_free(s->topic);
            free(s);
        }
        kelo_string_free(mqtt->device_serial);
        free(mqtt);
    }
};

// A received PUBLISH, encoded and decoded as the library does.
struct Received {
    // Backs the message: the parser stores pointers into this buffer instead of copying. The
    // getters work only while this object lives, and a copy of it would still point into the
    // buffer of the original.
    std::vector<uint8_t> bytes;
    struct mg_mqtt_message message;
    Received(const std::string& topic, const std::string& payload, std::vector<struct mg_mqtt_prop> props = {}) {
        struct mg_mqtt_opts opts = {};
        opts.topic = mg_str_n(topic.data(), topic.size());
        opts.message = mg_str_n(payload.data(), payload.size());
        opts.qos = 1;
        opts.props = props.data();
        opts.num_props = props.size();
        struct mg_iobuf io = {};
        mg_mqtt_encode_publish(&io, &opts, 1);
        // Copied out before the encoder's buffer is freed, and parsed from the copy, so the
        // pointers in message stay valid.
        bytes.assign(io.buf, io.buf + io.len);
        mg_iobuf_free(&io);
        // EXPECT and not ASSERT, because ASSERT returns from the function and cannot be used in a
        // constructor.
        EXPECT_EQ(mg_mqtt_parse(bytes.data(), bytes.size(), &message), MQTT_OK);
    }
};

// Goes by length, since an mg_str is not zero-terminated. A zero byte inside is kept.
std::string str(struct mg_str s) { return std::string(s.buf, s.len); }

// The device scope builds its path from the serial, the session scope from the saved session id.
// The direction and "v1" come in between.
TEST(MqttTables, TopicPathsAndTheScopeRuleByStatus) {
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    storage_fixture::run(card, [&](Storage*) {
        Record r;
        KeloString* out = kelo_string_alloc();
        mqtt_make_topic_path(r.mqtt, MqttScopeDevice, "up", "presence", out);
        EXPECT_STREQ(kelo_string_get_cstr(out), "devices/00112233445566778899aabb/up/v1/presence");
        // Written into the string that already holds the first path, so this also shows that the
        // output is replaced and not appended to.
        mqtt_make_topic_path(r.mqtt, MqttScopeSession, "down", "nolt/snapshot", out);
        EXPECT_STREQ(kelo_string_get_cstr(out), "sessions/abc/down/v1/nolt/snapshot");
        kelo_string_free(out);

        struct Case {
            MqttStatus status;
            bool device, session;
        };
        // No status permits both scopes: linking moves the right to publish from the device topics
        // to the session topics.
        for (const Case& c :
             {Case{MqttStatusError, false, false}, Case{MqttStatusNotConnected, false, false},
              Case{MqttStatusConnectedNotLinked, true, false}, Case{MqttStatusConnectedLinked, false, true}}) {
            r.mqtt->status = c.status;
            EXPECT_EQ(mqtt_is_valid_scope_for_current_status(r.mqtt, MqttScopeDevice), c.device) << c.status;
            EXPECT_EQ(mqtt_is_valid_scope_for_current_status(r.mqtt, MqttScopeSession), c.session) << c.status;
        }
    });
}

TEST(MqttTables, TopicAndResponseTopicTrimming) {
    struct Case {
        // A std::string and not a C string, because one case carries a zero byte inside the topic.
        std::string topic;
        bool response;
        std::string name;  // empty: no answer may be published on it
        // Null means that neither a "Malformed" nor an "Unusable" message may be logged.
        const char* error;
    };
    // Answers go out on "up" topics of a session, so this is the prefix that is trimmed from a
    // response topic. Incoming topics are trimmed at "down" instead.
    const std::string prefix = "sessions/abc/up/v1/";
    // The limit is on what remains after the prefix: a name of exactly this length passes and one
    // byte more is refused. A topic without the prefix is held to the same length.
    const size_t longest = MQTT_RESPONSE_TOPIC_NAME_MAX;
    // There are three outcomes. A matching prefix is trimmed silently, another form is kept whole
    // with a "Malformed" message, and a response topic that cannot be published on is refused.
    // "devices/abc/up/v1/reply/7" falls into the second group, as only the session prefix is
    // trimmed from response topics.
    const std::vector<Case> cases = {
        {"sessions/abc/down/v1/nolt/snapshot", false, "nolt/snapshot", nullptr},
        {"devices/00112233/down/v1/link/otp", false, "link/otp", nullptr},
        {"sessions/abc/up/v1/nolt/snapshot", false, "sessions/abc/up/v1/nolt/snapshot", "Malformed topic path"},
        {"nolt/snapshot", false, "nolt/snapshot", "Malformed topic path"},
        {"sessions/abc/up/v1/reply/7", true, "reply/7", nullptr},
        {"devices/abc/up/v1/reply/7", true, "devices/abc/up/v1/reply/7", "Malformed response topic"},
        {"reply/7", true, "reply/7", "Malformed response topic"},
        {prefix + "r/\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80", true, "r/\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80", nullptr},
        {prefix + std::string(longest, 'a'), true, std::string(longest, 'a'), nullptr},
        // A wildcard, NUL, text a broker may refuse, nothing left, or too long with the prefix.
        {prefix + "+", true, "", "Unusable response topic"},
        {prefix + "a/#", true, "", "Unusable response topic"},
        {"sessions/+/up/v1/reply", true, "", "Unusable response topic"},
        {"reply/+", true, "", "Unusable response topic"},
        {prefix + std::string("a\0b", 3), true, "", "Unusable response topic"},
        {prefix + "\x01", true, "", "Unusable response topic"},
        {prefix + "\x7f", true, "", "Unusable response topic"},
        {prefix + "\xc2\x80", true, "", "Unusable response topic"},        // C1 control
        {prefix + "\xff", true, "", "Unusable response topic"},            // no such byte
        {prefix + "\xc3", true, "", "Unusable response topic"},            // cut short
        {prefix + "\xc0\xaf", true, "", "Unusable response topic"},        // overlong "/"
        {prefix + "\xed\xa0\x80", true, "", "Unusable response topic"},    // surrogate
        {prefix + "\xef\xbf\xbf", true, "", "Unusable response topic"},    // non-character
        {prefix + "\xf4\x90\x80\x80", true, "", "Unusable response topic"},  // past U+10FFFF
        {prefix, true, "", "Unusable response topic"},
        {prefix + std::string(longest + 1, 'a'), true, "", "Unusable response topic"},
        {std::string(longest + 1, 'a'), true, "", "Unusable response topic"},
    };
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    storage_fixture::run(card, [&](Storage*) {
        // Drops what the start of the storage service logged, so the first case is judged by its
        // own messages.
        storage_fixture::log_take();
        for (const Case& c : cases) {
            // The first 40 bytes are enough to tell which case failed, without printing the
            // overlong names in full.
            const std::string shown = c.topic.substr(0, 40);
            struct mg_str topic = mg_str_n(c.topic.data(), c.topic.size());
            struct mg_str name = {};
            bool usable = true;
            if (c.response) {
                usable = mqtt_message_trim_response_topic(topic, &name);
            } else {
                // Trimming an incoming topic cannot refuse: it returns a name in each case, so
                // usable stays true.
                name = mqtt_connection_trim_topic(topic);
            }
            // The empty expected name doubles as the mark of a refusal, so no case can expect a
            // usable but empty name.
            EXPECT_EQ(usable, !c.name.empty()) << shown;
            if (usable) {
                EXPECT_EQ(str(name), c.name) << shown;
            }
            // Taken in each round, so a message from one case cannot count for the next.
            std::string log = storage_fixture::log_take();
            if (c.error) {
                EXPECT_TRUE(contains(log, c.error)) << shown << ": " << log;
                // The first and last place of the tag are the same only if it occurs once. A topic
                // that is bad in several ways, or holds control characters, must still give a
                // single message.
                EXPECT_EQ(log.find("[Mqtt]"), log.rfind("[Mqtt]")) << "one line: " << log;
            } else {
                EXPECT_FALSE(contains(log, "Malformed") || contains(log, "Unusable")) << shown << ": " << log;
            }
        }
    });
}

// Builds properties from the service's own description table, sends them through the encoder and
// parser, and reads them back with the getters, so both directions have to agree.
TEST(MqttTables, MessageGettersAndPropertiesRoundTrip) {
    // What the service publishes with...
    const MqttProperty props[] = {
        {MqttPropertyTypeExpiryInterval, {.integer = 90}},
        {MqttPropertyTypeResponseTopic, {.string = "sessions/abc/up/v1/reply/7"}},
        {MqttPropertyTypeCorrelationData, {.string = "corr-1"}},
    };
    std::vector<struct mg_mqtt_prop> raw;
    for (const auto& p : props) {
        // The type is used as an index, so the order of the table must follow the enum.
        const MqttPropertyDesc& desc = mqtt_property_desc_table[p.type];
        struct mg_mqtt_prop prop = {};
        prop.id = desc.raw_id;
        // The value is a union, and the table says which member is in use. Reading the string of
        // an integer property would turn 90 into a pointer.
        if (desc.value_type == MqttPropertyValueTypeInteger) {
            prop.iv = uint32_t(p.value.integer);
        } else {
            // Points at the text without copying it, which works here because the strings are
            // literals.
            prop.val = mg_str(p.value.string);
        }
        raw.push_back(prop);
    }
    // These three are the identifiers that MQTT 5 puts on the wire, so they are spelled out here
    // instead of being taken from the table under test.
    EXPECT_EQ(raw[0].id, 0x02);
    EXPECT_EQ(raw[1].id, 0x08);
    EXPECT_EQ(raw[2].id, 0x09);
    // ...comes back through the getters of a received message.
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    storage_fixture::run(card, [&](Storage*) {
        Received with("sessions/abc/down/v1/http-request", "GET /", raw);
        KeloString* value = kelo_string_alloc();
        uint32_t expiry = 0;
        EXPECT_TRUE(mqtt_message_get_integer_property(&with.message, MqttPropertyTypeExpiryInterval, &expiry));
        EXPECT_EQ(expiry, 90u);
        EXPECT_TRUE(mqtt_message_get_string_property(&with.message, MqttPropertyTypeResponseTopic, value));
        // The response topic getter also trims: "sessions/abc/up/v1/reply/7" went in and "reply/7"
        // comes out. The correlation data below is returned unchanged.
        EXPECT_STREQ(kelo_string_get_cstr(value), "reply/7");
        EXPECT_TRUE(mqtt_message_get_string_property(&with.message, MqttPropertyTypeCorrelationData, value));
        EXPECT_STREQ(kelo_string_get_cstr(value), "corr-1");
        size_t size = 0;
        const uint8_t* data = mqtt_message_get_data(&with.message, &size);
        // Compared by size, as the payload is a stretch of the packet with no terminator.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), size), "GET /");

        // Absent or empty: false, the output left as it was.
        Received without("sessions/abc/down/v1/x", "p", {{MQTT_PROP_CORRELATION_DATA, 0, {}, mg_str("")}});
        // A marker value: it must survive the failed calls that follow.
        kelo_string_set_str(value, "kept");
        // This property is in the packet but has length zero. The next two are not in it at all,
        // and both situations give false.
        EXPECT_FALSE(mqtt_message_get_string_property(&without.message, MqttPropertyTypeCorrelationData, value));
        EXPECT_FALSE(mqtt_message_get_string_property(&without.message, MqttPropertyTypeResponseTopic, value));
        EXPECT_FALSE(mqtt_message_get_integer_property(&without.message, MqttPropertyTypeExpiryInterval, &expiry));
        EXPECT_STREQ(kelo_string_get_cstr(value), "kept");

        // Correlation data holding a zero byte is not cut short: refused with a warning.
        storage_fixture::log_take();
        // The length is passed explicitly, since mg_str would stop at the zero byte and encode
        // only "ab".
        Received binary("sessions/abc/down/v1/x", "p", {{MQTT_PROP_CORRELATION_DATA, 0, {}, mg_str_n("ab\0cd", 5)}});
        EXPECT_FALSE(mqtt_message_get_string_property(&binary.message, MqttPropertyTypeCorrelationData, value));
        EXPECT_STREQ(kelo_string_get_cstr(value), "kept");
        EXPECT_TRUE(contains(storage_fixture::log_take(), "Binary correlation data not supported"));
        kelo_string_free(value);
    });
}

// Starts the timer eight times in a row without a successful login in between, and notes the delay
// each start finds.
TEST(MqttTables, ReconnectDelaysDoubleToAMinute) {
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    storage_fixture::run(card, [&](Storage*) {
        Record r;
        // The record comes without a manager, and the reconnect timer needs one.
        mg_mgr_init(&r.mqtt->mgr);
        std::vector<uint32_t> delays;
        for (int i = 0; i < 8; i++) {
            // Read before the call, because starting the timer already moves the stored delay on
            // to the next step.
            delays.push_back(r.mqtt->reconnect_delay_ms);
            mqtt_start_reconnect_timer(r.mqtt);
        }
        // Doubling 32000 would give 64000, which is cut to 60000, and from there the delay stays
        // put.
        EXPECT_EQ(delays, (std::vector<uint32_t>{2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}));
        mqtt_stop_reconnect_timer(r.mqtt);
        mg_mgr_free(&r.mqtt->mgr);
    });
}

// Collects what the service publishes. The tests read it straight after calling the handler,
// without waiting, so they depend on the callback running inside that call.
struct Events {
    std::vector<MqttEvent> events;
    std::vector<std::string> pins;
    static void callback(const void* message, void* context) {
        auto* self = static_cast<Events*>(context);
        const auto* event = static_cast<const MqttEvent*>(message);
        self->events.push_back(*event);
        // The code is copied into a string of its own while the event is being delivered, so the
        // later comparison does not depend on how the event holds it.
        if (event->type == MqttEventTypeLinkPinReceived) self->pins.push_back(event->link_pin_received.pin);
    }
};

// Feeds received messages straight into the service's handler, without a connection. The order
// matters: the refused ones come first and must leave no trace, then a full token links, and
// "gone" undoes the link.
TEST(MqttTables, LinkMessages) {
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    storage_fixture::run(card, [&](Storage* storage) {
        // Needed before "gone" at the end, which draws a random client id.
        kelo_hal_random_init();
        storage_simply_mkdir(storage, "/ext/apps_data");
        storage_simply_mkdir(storage, "/ext/apps_data/mqtt");
        storage_fixture::run_as("mqtt", [&] {
            Record r;
            // The record starts with session "abc", which has to go for a start without a link.
            r.mqtt->saved_state.session_id[0] = '\0';
            // A recognisable id, to show later that linking keeps it and unlinking replaces it.
            std::strcpy(r.mqtt->saved_state.client_id, "davodav-00000000000000aa");
            mqtt_account_init(r.mqtt);
            Events events;
            kelo_pubsub_subscribe(r.mqtt->event_pubsub, Events::callback, &events);
            const std::string otp = "devices/00112233445566778899aabb/down/v1/link/otp";
            const std::string token = "devices/00112233445566778899aabb/down/v1/link/token";

            Received with_expiry(otp, R"({"code":"123456","expires_at":1767225600.9})");
            mqtt_mqtt_msg_mg_event_handler(r.mqtt, &with_expiry.message);
            Received no_expiry(otp, R"({"code":"654321"})");
            mqtt_mqtt_msg_mg_event_handler(r.mqtt, &no_expiry.message);
            Received no_code(otp, R"({"expires_at":5})");
            mqtt_mqtt_msg_mg_event_handler(r.mqtt, &no_code.message);
            // The message without a code produced no event, so there are two and not three.
            // ASSERT, because the checks below index into the list.
            ASSERT_EQ(events.events.size(), 2u);
            EXPECT_EQ(events.pins, (std::vector<std::string>{"123456", "654321"}));
            // The sender gave 1767225600.9: the fraction is cut off, not rounded up.
            EXPECT_EQ(events.events[0].link_pin_received.expires_at, 1767225600);
            // Zero stands for a message that named no expiry.
            EXPECT_EQ(events.events[1].link_pin_received.expires_at, 0);

            // A token lacking any one of its four fields changes nothing and publishes nothing.
            const char* fields[] = {"session_id", "token", "email", "user_id"};
            for (const char* left_out : fields) {
                std::string json = "{";
                for (const char* f : fields) {
                    if (std::strcmp(f, left_out) == 0) continue;
                    // A comma goes before each field except the first. With session_id left out
                    // the text becomes
                    // {"token":"v-token","email":"v-email","user_id":"v-user_id"}.
                    if (json.size() > 1) json += ",";
                    json += "\"" + std::string(f) + "\":\"v-" + f + "\"";
                }
                json += "}";
                Received partial(token, json);
                mqtt_mqtt_msg_mg_event_handler(r.mqtt, &partial.message);
                EXPECT_FALSE(mqtt_saved_state_is_valid(&r.mqtt->saved_state)) << left_out;
            }
            // A session id that cannot be one level of a topic name links nothing.
            storage_fixture::log_take();
            // Two wildcards, a level separator, an id of 65 bytes, a UTF-8 character cut short,
            // and a control character. The last is written as a JSON escape, so it becomes a
            // control character only after parsing and the check has to look at the decoded text.
            for (const std::string& id : {std::string("+"), std::string("s#"), std::string("a/b"), std::string(65, 's'),
                                          std::string("\xc3"), std::string("\\u0001")}) {
                Received bad(token, R"({"session_id":")" + id + R"(","token":"t","email":"e","user_id":"u"})");
                mqtt_mqtt_msg_mg_event_handler(r.mqtt, &bad.message);
                EXPECT_FALSE(mqtt_saved_state_is_valid(&r.mqtt->saved_state)) << id;
                EXPECT_TRUE(contains(storage_fixture::log_take(), "Unusable session id")) << id;
            }
            // Still the two link codes from above: none of the rejected tokens published anything.
            EXPECT_EQ(events.events.size(), 2u);
            // The file does not exist at all, so the rejected tokens did not write a state either.
            EXPECT_FALSE(settings_fixture::read(storage, kState).has_value());

            // The whole token links: the state is saved with the client id kept, and LinkDone follows.
            std::string long_token(600, 't');
            Received whole(token, R"({"session_id":"s-1","token":")" + long_token +
                                      R"(","email":"a@b.test","user_id":"u-1"})");
            mqtt_mqtt_msg_mg_event_handler(r.mqtt, &whole.message);
            ASSERT_EQ(events.events.size(), 3u);
            EXPECT_EQ(events.events[2].type, MqttEventTypeLinkDone);
            EXPECT_TRUE(mqtt_saved_state_is_valid(&r.mqtt->saved_state));
            // The token had 600 characters. It is cut to 512 and the link still goes through.
            EXPECT_EQ(std::strlen(r.mqtt->saved_state.token), 512u);
            MqttSavedState loaded = {};
            // Read back from storage into a separate struct, so the checks below see what was
            // written and not what the record holds in memory.
            mqtt_saved_state_load(&loaded);
            EXPECT_STREQ(loaded.client_id, "davodav-00000000000000aa");
            EXPECT_STREQ(loaded.session_id, "s-1");
            EXPECT_STREQ(loaded.email, "a@b.test");
            EXPECT_STREQ(loaded.user_id, "u-1");

            // "gone" on the session topic unlinks: a new client id, the rest emptied, Unlinked.
            Received gone("sessions/s-1/down/v1/gone", "{}");
            // The topic carries "s-1", the session id the token has just set.
            mqtt_mqtt_msg_mg_event_handler(r.mqtt, &gone.message);
            ASSERT_EQ(events.events.size(), 4u);
            EXPECT_EQ(events.events[3].type, MqttEventTypeUnlinked);
            EXPECT_FALSE(mqtt_saved_state_is_valid(&r.mqtt->saved_state));
            // The first 8 characters are the fixed prefix, which a new id shares with the old one.
            // The next check covers the random part.
            EXPECT_EQ(std::strncmp(r.mqtt->saved_state.client_id, "davodav-", 8), 0);
            EXPECT_NE(std::strcmp(r.mqtt->saved_state.client_id, "davodav-00000000000000aa"), 0);
            EXPECT_EQ(r.mqtt->saved_state.token[0], '\0');
        });
    });
}

TEST(MqttTables, SettingsAndSavedStateFiles) {
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    storage_fixture::run(card, [&](Storage* storage) {
        // Client ids are drawn at random further down, so the generator has to be ready first.
        kelo_hal_random_init();
        storage_simply_mkdir(storage, "/ext/apps_data");
        storage_simply_mkdir(storage, "/ext/apps_data/mqtt");
        storage_fixture::run_as("mqtt", [&] {
            struct Case {
                std::string values;
                uint8_t profile;
                std::string url;
            };
            const std::string longest = "mqtt://" + std::string(512 - 7, 'h');
            // No values at all and the unknown name "staging" both fall back to development. A
            // custom URL that is refused, such as the http one, leaves the profile custom and only
            // empties the URL.
            const std::vector<Case> cases = {
                {"", MqttProfileIdDevelopment, ""},
                {R"("profile": "production")", MqttProfileIdProduction, ""},
                {R"("profile": "local")", MqttProfileIdLocal, ""},
                {R"("profile": "custom", "custom_url": "mqtts://b.test:8883")", MqttProfileIdCustom,
                 "mqtts://b.test:8883"},
                {R"("profile": "custom", "custom_url": "mqtt://b.test")", MqttProfileIdCustom, "mqtt://b.test"},
                {R"("profile": "custom", "custom_url": "http://b.test")", MqttProfileIdCustom, ""},
                {R"("profile": "custom", "custom_url": ")" + longest + "\"", MqttProfileIdCustom, longest},
                {R"("profile": "custom", "custom_url": ")" + longest + "h\"", MqttProfileIdCustom, ""},
                {R"("profile": "staging")", MqttProfileIdDevelopment, ""},
            };
            for (const Case& c : cases) {
                settings_fixture::write(storage, kSettings, R"({"version": 1, "values": {)" + c.values + "}}");
                MqttSettings s;
                // Filled with a non-zero pattern, so a field that the load leaves alone shows up
                // as garbage instead of passing for zero or an empty string.
                std::memset(&s, 0xa5, sizeof(s));
                mqtt_settings_load(&s);
                EXPECT_EQ(s.profile_id, c.profile) << c.values;
                EXPECT_EQ(std::string(s.custom_url), c.url) << c.values;
            }
            MqttSettings custom = {MqttProfileIdCustom, "mqtt://broker.test:1884"};
            ASSERT_TRUE(mqtt_settings_save(&custom));
            std::string text = settings_fixture::read(storage, kSettings).value_or("");
            // The profile is stored by its name, the same form the load cases above use, and not
            // as the enum's number.
            EXPECT_TRUE(contains(text, "\"custom\"")) << text;
            EXPECT_TRUE(contains(text, "mqtt://broker.test:1884")) << text;

            // An unlinked start resets the state with a fresh client id, every time.
            Record r;
            storage_fixture::log_take();
            // The card is new and no state has been saved in this test, so there is nothing valid
            // to load.
            mqtt_load_saved_state(r.mqtt);
            EXPECT_TRUE(contains(storage_fixture::log_take(), "Saved state invalid, resetting"));
            std::string first = r.mqtt->saved_state.client_id;
            // 8 characters of prefix and 16 hex digits for 8 random bytes.
            EXPECT_EQ(first.size(), 24u);
            EXPECT_EQ(first.rfind("davodav-", 0), 0u);
            // The search starts at index 8, because the prefix has letters that are not hex
            // digits. Uppercase digits would fail here too.
            EXPECT_EQ(first.find_first_not_of("0123456789abcdef", 8), std::string::npos);
            mqtt_load_saved_state(r.mqtt);
            EXPECT_NE(first, r.mqtt->saved_state.client_id);
            // The file holds the id of the second load, so each reset is saved and not just kept
            // in memory.
            text = settings_fixture::read(storage, kState).value_or("");
            EXPECT_TRUE(contains(text, r.mqtt->saved_state.client_id)) << text;

            // A linked start keeps it.
            MqttSavedState linked = {"davodav-0123456789abcdef", "s", "u", "e@x.test", "tok"};
            // The initialiser above goes by position. Reordering the fields of MqttSavedState
            // could still compile while filling the wrong ones.
            ASSERT_TRUE(mqtt_saved_state_save(&linked));
            storage_fixture::log_take();
            mqtt_load_saved_state(r.mqtt);
            EXPECT_FALSE(contains(storage_fixture::log_take(), "Saved state invalid"));
            EXPECT_STREQ(r.mqtt->saved_state.client_id, "davodav-0123456789abcdef");
            EXPECT_STREQ(r.mqtt->saved_state.token, "tok");
        });
        // The client id's words are little-endian, w0 then w1.
        char id[32];
        const uint8_t bytes[8] = {0x01, 0x02, 0x03, 0x04, 0xaa, 0xbb, 0xcc, 0xdd};
        // The bytes 01 02 03 04 read as 04030201 and aa bb cc dd as ddccbbaa. The result has 24
        // characters and a terminator, which fits the 32 bytes of id.
        mqtt_format_client_id(bytes, id, sizeof(id));
        EXPECT_STREQ(id, "davodav-04030201ddccbbaa");
    });
}

}  // namespace
