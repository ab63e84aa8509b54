// HTTP over BLE with the BLE service on its thread, the link and the co-processor model's phone in
// process, the IP stack and a web server stand-in on 127.0.0.1:80, in virtual time: the response in Tx
// values of at most 237 bytes, the session counter "Uart Cnt", the phone's counter writes, an
// unconfirmed value, a stop in the middle of a request and a web server that takes nothing.
#include <coproc_host.h>
#include <gtest/gtest.h>
#include <intercom.h>
#include <kelo_hal_interrupt.h>
#include <kelo_hal_serial_control.h>
#include <kelo_kernel.h>
#include <kelo_log.h>
#include <kelo_record.h>
#include <kelo_thread.h>
#include <power.h>
#include <storage_fixture.h>
#include <vantrel_app_tables.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "ble_i.h"
#include "device_name.h"
#include "net_fixture.h"

extern "C" const VantrelInternalApplication VANTREL_SERVICES[] = {
    {ble_srv, "BleSrv", "ble", 2048, VantrelInternalApplicationFlagDefault},
};
extern "C" const size_t VANTREL_SERVICES_COUNT = 1;

extern "C" void power_get_info(Power*, PowerInfo* info) {
    *info = PowerInfo{};
    info->charge = 40;
}

struct DeviceName {
    KeloPubSub* pubsub;
};
extern "C" void device_name_get(DeviceName*, KeloString* name) { kelo_string_set_str(name, "DAVO Dav"); }
extern "C" KeloPubSub* device_name_get_pubsub(DeviceName* device_name) { return device_name->pubsub; }

namespace {

DeviceName g_device_name;

bool wait_for(const std::function<bool()>& done, uint32_t timeout_ms = 10000) {
    for (uint32_t waited = 0;; waited += 10) {
        if (done()) return true;
        if (waited >= timeout_ms) return false;
        kelo_delay_ms(10);
    }
}

const std::string kNordic = "Service Update Request 2 Nordic UART: ";

// What the device wrote into a Nordic characteristic since the mark, one entry per value.
std::vector<std::string> written(const std::string& characteristic, size_t from) {
    std::vector<std::string> values;
    std::vector<std::string> log = coproc::ble_log();
    const std::string prefix = kNordic + characteristic + " Request ";
    for (size_t i = std::min(from, log.size()); i < log.size(); i++) {
        if (log[i].rfind(prefix, 0) == 0) values.push_back(log[i].substr(prefix.size()));
    }
    return values;
}

// A Tx value's bytes from its log text ("N bytes TEXT" or "N bytes 0xHEX").
std::string value_bytes(const std::string& entry) {
    std::string value = entry.substr(entry.find(' ', entry.find(' ') + 1) + 1);
    if (value.rfind("0x", 0) != 0) return value;
    std::string bytes;
    for (size_t i = 2; i + 1 < value.size(); i += 2) bytes += static_cast<char>(std::stoi(value.substr(i, 2), nullptr, 16));
    return bytes;
}

std::string counter() {
    std::string value;
    coproc::ble_phone_read("nordic-cnt", &value);
    return value;
}

// One write of the phone, given the time its exchange takes before the next one.
bool phone_write(const std::string& row, const std::string& bytes) {
    bool done = coproc::ble_phone_write(row, std::vector<uint8_t>(bytes.begin(), bytes.end())).empty();
    kelo_delay_ms(50);
    return done;
}

// The stack, the card with BLE enabled, the link, the model, the service and a connected phone.
void run(const std::function<void(Ble*)>& body) {
    net_fixture::run([&](Storage* storage) {
        const char settings[] = "{\"version\": 1, \"values\": {\"enabled\": true}}";
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/apps_data"));
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/apps_data/ble"));
        ASSERT_TRUE(storage_simply_write_entire_file(storage, "/ext/apps_data/ble/settings.json", settings,
                                                     std::strlen(settings)));
        kelo_log_set_level(KeloLogLevelDebug);
        g_device_name.pubsub = kelo_pubsub_alloc();
        kelo_record_create(RECORD_DEVICE_NAME, &g_device_name);
        kelo_hal_serial_control_init();
        kelo_hal_interrupt_init();
        coproc::attach(coproc::Config{});
        KeloThread* link = kelo_thread_alloc_service("IntercomSrv", 2048, intercom_srv, nullptr);
        kelo_thread_start(link);
        KeloThread* service = kelo_thread_alloc_service("BleSrv", 2048, ble_srv, nullptr);
        kelo_thread_set_appid(service, "ble");
        kelo_thread_start(service);
        Ble* ble = static_cast<Ble*>(kelo_record_open(RECORD_BLE));
        ASSERT_TRUE(wait_for([&] { return ble->status == BleServiceStatusAdvertising; }));
        ASSERT_EQ(coproc::ble_phone_connect("AA:BB:CC:DD:EE:01"), "");
        ASSERT_TRUE(wait_for([&] { return ble->status == BleServiceStatusConnected; }));
        body(ble);
        coproc::detach();
    });
}

std::string response_of(size_t size) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: ";
    std::string body(size - head.size() - 7, 'b');
    head += std::to_string(body.size()) + "\r\n\r\n";
    std::string response = head + body;
    response.resize(size, 'b');
    return response;
}

TEST(BleHttpRepeater, ResponsesInTxValuesAndTheSessionCounter) {
    run([](Ble*) {
        const std::string response = response_of(600);
        // Two exchanges, then a connection that waits for a request that never comes.
        net_fixture::Peer web(80, {{response, 0, true}}, 3);
        const std::string request = "GET /api/version HTTP/1.1\r\nConnection: close\r\n\r\n";
        size_t mark = coproc::ble_log().size();
        kelo_delay_ms(500);
        EXPECT_TRUE(written("Uart Cnt", mark).empty());  // untouched until an exchange ends
        ASSERT_TRUE(phone_write("nordic-rx", request.substr(0, 20)));
        ASSERT_TRUE(phone_write("nordic-rx", request.substr(20)));
        ASSERT_TRUE(wait_for([&] { return !written("Uart Cnt", mark).empty(); })) << storage_fixture::log_take();
        EXPECT_EQ(web.request(), request);
        std::vector<std::string> tx = written("Uart Tx", mark);
        ASSERT_EQ(tx.size(), 3u);
        std::string joined;
        const size_t sizes[] = {237, 237, 126};
        for (size_t i = 0; i < 3; i++) {
            EXPECT_EQ(tx[i].rfind(std::to_string(sizes[i]) + " bytes ", 0), 0u) << tx[i];
            joined += value_bytes(tx[i]);
        }
        EXPECT_EQ(joined, response);
        EXPECT_EQ(written("Uart Cnt", mark), std::vector<std::string>{"4 bytes 0x01000000"});
        EXPECT_EQ(counter(), "0x01000000");

        mark = coproc::ble_log().size();
        ASSERT_TRUE(phone_write("nordic-rx", request));
        ASSERT_TRUE(wait_for([&] { return !written("Uart Cnt", mark).empty(); }));
        EXPECT_EQ(written("Uart Cnt", mark), std::vector<std::string>{"4 bytes 0x02000000"});

        // The phone's writes: 3 is ignored, 3 bytes are refused, 0 closes the connection and counts anew.
        storage_fixture::log_take();
        mark = coproc::ble_log().size();
        ASSERT_TRUE(phone_write("nordic-cnt", std::string("\x03\0\0\0", 4)));
        ASSERT_TRUE(phone_write("nordic-cnt", std::string("\0\0\0", 3)));
        kelo_delay_ms(500);
        std::string log = storage_fixture::log_take();
        EXPECT_NE(log.find("Session not 0, ignore"), std::string::npos) << log;
        EXPECT_NE(log.find("Wrong session data size"), std::string::npos) << log;
        EXPECT_TRUE(written("Uart Cnt", mark).empty());
        ASSERT_TRUE(phone_write("nordic-cnt", std::string("\0\0\0\0", 4)));
        ASSERT_TRUE(wait_for([&] { return !written("Uart Cnt", mark).empty(); }));
        EXPECT_EQ(written("Uart Cnt", mark), std::vector<std::string>{"4 bytes 0x00000000"});
        EXPECT_EQ(counter(), "0x00000000");
        EXPECT_TRUE(wait_for([&] {
            log += storage_fixture::log_take();
            return log.find("Session: 1") != std::string::npos;  // the next connection counts from 1
        })) << log;
        EXPECT_NE(log.find("Session reset from remote"), std::string::npos) << log;
        web.join();  // the third connection was closed by the reset
    });
}

TEST(BleHttpRepeater, AnUnconfirmedValueResetsTheSession) {
    run([](Ble*) {
        net_fixture::Peer web(80, {{response_of(600), 0, true}});
        size_t mark = coproc::ble_log().size();
        coproc::ble_phone_hold_ack(true);
        storage_fixture::log_take();
        uint32_t start = kelo_get_tick();
        ASSERT_TRUE(phone_write("nordic-rx", "GET / HTTP/1.1\r\n\r\n"));
        std::string log;
        ASSERT_TRUE(wait_for([&] {
            log += storage_fixture::log_take();
            return log.find("Session reset by timeout") != std::string::npos;
        }));
        EXPECT_GE(kelo_get_tick() - start, kelo_ms_to_ticks(4000));
        EXPECT_EQ(written("Uart Tx", mark).size(), 1u);  // the rest is abandoned
        ASSERT_TRUE(wait_for([&] { return !written("Uart Cnt", mark).empty(); }));
        EXPECT_EQ(written("Uart Cnt", mark), std::vector<std::string>{"4 bytes 0x00000000"});
        coproc::ble_phone_hold_ack(false);
    });
}

TEST(BleHttpRepeater, StoppingBleDuringARequestWritesNoCounter) {
    run([](Ble* ble) {
        net_fixture::Peer web(80, {{"", 3000}, {response_of(300), 0, true}});
        size_t mark = coproc::ble_log().size();
        std::string connected;
        ASSERT_TRUE(wait_for([&] {
            connected += storage_fixture::log_take();
            return connected.find("Session: 1") != std::string::npos;
        }));
        ASSERT_TRUE(phone_write("nordic-rx", "GET /api/slow HTTP/1.1\r\n\r\n"));
        kelo_delay_ms(500);
        EXPECT_TRUE(ble_stop(ble));
        std::string log;
        EXPECT_TRUE(wait_for([&] {
            log += storage_fixture::log_take();
            return log.find("Ble repeater stopped") != std::string::npos;
        })) << log;
        EXPECT_NE(log.find("Stop ble repeater"), std::string::npos) << log;
        web.join();
        kelo_delay_ms(1000);
        EXPECT_TRUE(written("Uart Cnt", mark).empty());
        EXPECT_TRUE(written("Uart Tx", mark).empty());
        // Enabled again, a new repeater runs.
        EXPECT_TRUE(ble_start(ble));
        log.clear();
        EXPECT_TRUE(wait_for([&] {
            log += storage_fixture::log_take();
            return log.find("Start ble repeater") != std::string::npos;
        }));
    });
}

TEST(BleHttpRepeater, AWebServerThatTakesNothingHoldsNoOtherChannel) {
    run([](Ble* ble) {
        std::atomic<int> hm10{0};
        ble_uart_set_rx_callback(
            ble, BleUartChannelHM10, [](size_t, void*, void* context) { ++*static_cast<std::atomic<int>*>(context); },
            &hm10);
        storage_fixture::log_take();
        // Nothing listens on port 80: the bytes wait, and past 16 KiB the session is reset.
        const std::string chunk(237, 'x');
        for (int i = 0; i < 70; i++) ASSERT_TRUE(phone_write("nordic-rx", chunk)) << i;
        ASSERT_TRUE(phone_write("hm10-rx", "ping"));
        ASSERT_TRUE(wait_for([&] { return hm10 == 1; }, 2000));
        BleState state;
        EXPECT_TRUE(ble_get_state(ble, &state));
        EXPECT_EQ(state.status, BleServiceStatusConnected);
        std::string log = storage_fixture::log_take();
        EXPECT_NE(log.find("Receive buffer full, session reset"), std::string::npos) << log;
        // A web server that comes later gets the bytes that waited.
        const std::string request = "GET /late HTTP/1.1\r\n\r\n";
        ASSERT_TRUE(phone_write("nordic-rx", request));
        size_t mark = coproc::ble_log().size();
        net_fixture::Peer web(80, {{response_of(100), 0, true}});
        ASSERT_TRUE(wait_for([&] { return !written("Uart Cnt", mark).empty(); }, 5000));
        EXPECT_EQ(web.request(), request);
    });
}

}  // namespace
