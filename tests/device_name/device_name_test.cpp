// The device name service on its own thread: validation, the settings file, get and set, the event.
#include <device_name.h>
#include <gtest/gtest.h>
#include <kelo_kernel.h>
#include <kelo_record.h>
#include <kelo_thread.h>
#include <settings_fixture.h>
#include <storage_fixture.h>
#include <vantrel_app_tables.h>

#include <string>
#include <vector>

// This test's service table: the name service alone (no cloud client, so start-up does not wait for it).
extern "C" const VantrelInternalApplication VANTREL_SERVICES[] = {
    {device_name_srv, "DeviceNameSrv", "device_name", 2048, VantrelInternalApplicationFlagDefault},
};
// Must equal the number of rows in VANTREL_SERVICES. Written as extern "C" on the declaration
// itself, the const also gets external linkage, which a plain namespace-scope const lacks in C++.
extern "C" const size_t VANTREL_SERVICES_COUNT = 1;

namespace {

// Both directories above this file are made in run() before anything is written here.
constexpr char kFile[] = "/ext/apps_data/device_name/settings.json";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// What a test body works with: the opened record, the card's storage, and the names announced so
// far in the order they came. run() owns it on its stack and hands its address to the
// subscription.
struct Service {
    DeviceName* record = nullptr;
    Storage* storage = nullptr;
    std::vector<std::string> events;

    // Asks the service for its current name on each call. The text is copied into a std::string
    // before the KeloString is freed, so the result stays valid.
    std::string name() {
        KeloString* text = kelo_string_alloc();
        device_name_get(record, text);
        std::string out = kelo_string_get_cstr(text);
        kelo_string_free(text);
        return out;
    }
};

// The context is the Service given at subscription. The name is stored as a copy, so events does
// not depend on the message after the callback returns; other event types are ignored.
void on_event(const void* message, void* context) {
    const auto* event = static_cast<const DeviceNameEvent*>(message);
    if (event->type == DeviceNameEventTypeNameChanged)
        static_cast<Service*>(context)->events.push_back(event->name_changed.name);
}

// The settings file (when given) written before the service starts, then the body.
void run(const char* file, const std::function<void(Service&)>& body) {
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    storage_fixture::run(card, [&](Storage* storage) {
        // The parent directory comes before its child, and both before the settings file that goes
        // into them.
        storage_simply_mkdir(storage, "/ext/apps_data");
        storage_simply_mkdir(storage, "/ext/apps_data/device_name");
        if (file) settings_fixture::write(storage, kFile, file);
        // Name, stack size, entry function and application id repeat the row in VANTREL_SERVICES.
        // The thread starts only after the card is prepared, so the service finds the file at its
        // first load.
        KeloThread* thread = kelo_thread_alloc_service("DeviceNameSrv", 2048, device_name_srv, nullptr);
        kelo_thread_set_appid(thread, "device_name");
        kelo_thread_start(thread);
        Service s;
        s.storage = storage;
        s.record = static_cast<DeviceName*>(kelo_record_open(RECORD_DEVICE_NAME));
        // Subscribed before the body runs, so the names a body sets can reach events.
        kelo_pubsub_subscribe(device_name_get_pubsub(s.record), on_event, &s);
        body(s);
    });
}

TEST(DeviceNameValidate, Table) {
    struct Case {
        const char* name;
        DeviceNameError error;
    };
    // The longest accepted name has 20 characters: the 20 digits pass and 21 fail. The two
    // accepted punctuation rows together list the allowed signs, which leave out the tilde and the
    // backtick; bytes from 0x80 up are refused too.
    const Case cases[] = {
        {"", DeviceNameErrorEmpty},
        {"123456789012345678901", DeviceNameErrorTooLong},
        {"12345678901234567890", DeviceNameErrorNone},
        {"Caf\xc3\xa9", DeviceNameErrorIllegalChar},
        {"tab\there", DeviceNameErrorIllegalChar},
        {"tilde~", DeviceNameErrorIllegalChar},
        {"back`tick", DeviceNameErrorIllegalChar},
        {"   ", DeviceNameErrorOnlySpaces},
        {"%s", DeviceNameErrorNone},
        {" !()-_=+;:,.?'|@#$%^", DeviceNameErrorNone},
        {"&*[]{}/\\\"<> aZ09", DeviceNameErrorNone},
        // Characters are examined before the only-spaces rule, and the length before both.
        {"  \x80", DeviceNameErrorIllegalChar},
        {"                      ", DeviceNameErrorTooLong},
    };
    // The quotes in the message make an empty or all-spaces name visible when a row fails.
    for (const Case& c : cases) EXPECT_EQ(device_name_validate(c.name), c.error) << '"' << c.name << '"';
}

TEST(DeviceNameService, DefaultIsLoggedAndWritten) {
    run(nullptr, [](Service& s) {
        EXPECT_EQ(s.name(), "DAVO Dav");
        EXPECT_TRUE(contains(storage_fixture::log_take(), "[DeviceName] \x1b[0mDevice name: DAVO Dav"));
        // With no settings file at the start, finding one here shows that the service wrote its
        // default itself.
        auto file = settings_fixture::read(s.storage, kFile);
        ASSERT_TRUE(file);
        EXPECT_TRUE(contains(*file, "\"name\":\t\"DAVO Dav\""));
    });
}

TEST(DeviceNameService, SetStoresAnnouncesAndRefusesBadNames) {
    run(nullptr, [](Service& s) {
        storage_fixture::log_take();
        // The percent sign checks that a name is handled as plain data: used as a format string,
        // it would not come back unchanged from the getter and the log.
        EXPECT_EQ(device_name_set(s.record, "%s desk"), DeviceNameErrorNone);
        EXPECT_EQ(s.name(), "%s desk");
        EXPECT_TRUE(contains(storage_fixture::log_take(), "New name: %s desk"));
        EXPECT_EQ(device_name_set(s.record, "12345678901234567890"), DeviceNameErrorNone);
        EXPECT_EQ(s.name(), "12345678901234567890");
        auto file = settings_fixture::read(s.storage, kFile);
        ASSERT_TRUE(file);
        EXPECT_TRUE(contains(*file, "\"name\":\t\"12345678901234567890\""));

        EXPECT_EQ(device_name_set(s.record, "   "), DeviceNameErrorOnlySpaces);
        EXPECT_EQ(device_name_set(s.record, ""), DeviceNameErrorEmpty);
        EXPECT_EQ(device_name_set(s.record, "123456789012345678901"), DeviceNameErrorTooLong);
        // Three refused names leave the last good one in place, and the exact comparison of events
        // shows that they announced nothing.
        EXPECT_EQ(s.name(), "12345678901234567890");
        EXPECT_EQ(s.events, (std::vector<std::string>{"%s desk", "12345678901234567890"}));
    });
}

TEST(DeviceNameService, StoredNameIsTaken) {
    run("{\"version\": 1, \"values\": {\"name\": \"Desk 7\"}}", [](Service& s) { EXPECT_EQ(s.name(), "Desk 7"); });
}

TEST(DeviceNameService, InvalidStoredNameGivesTheDefault) {
    // Three spaces are well-formed JSON but fail the name rules, so the default replaces them both
    // in the service and in the file.
    run("{\"version\": 1, \"values\": {\"name\": \"   \"}}", [](Service& s) {
        EXPECT_EQ(s.name(), "DAVO Dav");
        auto file = settings_fixture::read(s.storage, kFile);
        ASSERT_TRUE(file);
        EXPECT_TRUE(contains(*file, "\"name\":\t\"DAVO Dav\""));
    });
}

}  // namespace
