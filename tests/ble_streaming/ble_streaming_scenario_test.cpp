// The BLE state stream through the co-processor model's phone, in stepped time: while a phone is
// connected, State messages arrive on HM10 about once a second in chunks of at most 237 bytes that join
// into messages protoc decodes; unconfirmed chunks cut a message short; a disconnect ends the stream.
#include <device_session.h>
#include <gtest/gtest.h>
#include <host_command.h>
#include <state_decode.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

void card_write(const std::string& state_dir, const std::string& path, const std::string& content) {
    std::string image = state_dir + "/card.img";
    std::string drive = image + "@@" + std::to_string(device_card_partition_offset(image, 1));
    std::string host = device_temp_path("ble_stream_settings");
    std::ofstream(host, std::ios::binary) << content;
    std::system(("MTOOLS_SKIP_CHECK=1 mmd -i " + drive + " ::/apps_data/ble 2>/dev/null").c_str());
    int status = std::system(("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + drive + " " + host + " ::" + path).c_str());
    std::remove(host.c_str());
    ASSERT_EQ(status, 0);
}

std::unique_ptr<DeviceSession> boot() {
    std::string dir = device_booted_state_dir();
    card_write(dir, "/apps_data/ble/settings.json", R"({"version": 1, "values": {"enabled": true}})");
    DeviceSessionOptions options;
    options.state_dir = dir;
    auto device = std::make_unique<DeviceSession>(options);
    EXPECT_TRUE(device->send("run-until 60 Startup complete").ok);
    EXPECT_TRUE(device->send("run 2").ok);
    return device;
}

const std::string kTx = "Service Update Request 3 HM10 UART: HM10 Tx Request ";

// The hex of each HM10 record the device sent, from the phone log's line `first` on.
std::vector<std::string> hm10_records(DeviceSession& device, size_t* lines_seen) {
    std::vector<std::string> lines = device.send("phone log").lines;
    std::vector<std::string> out;
    for (size_t i = *lines_seen; i < lines.size(); i++) {
        if (lines[i].rfind(kTx, 0) != 0) continue;
        size_t hex = lines[i].find(" 0x");
        out.push_back(hex == std::string::npos ? "" : lines[i].substr(hex + 3));
    }
    *lines_seen = lines.size();
    return out;
}

// The records joined into messages: a record shorter than the chunk ends one.
std::vector<std::string> join(const std::vector<std::string>& records) {
    std::vector<std::string> messages;
    std::string current;
    for (const std::string& r : records) {
        current += r;
        if (r.size() < 2 * 237) {
            messages.push_back(current);
            current.clear();
        }
    }
    return messages;
}

TEST(BleStreamingScenario, StreamsWhileAPhoneIsConnected) {
    auto device = boot();
    size_t seen = 0;
    hm10_records(*device, &seen);
    ASSERT_TRUE(device->send("run 3").ok);
    EXPECT_TRUE(hm10_records(*device, &seen).empty()) << "advertising: no stream";

    ASSERT_TRUE(device->send("phone connect AA:BB:CC:DD:EE:01").ok);
    ASSERT_TRUE(device->send("run 4.5").ok);
    std::vector<std::string> records = hm10_records(*device, &seen);
    bool chunked = false;
    for (const std::string& r : records) {
        EXPECT_LE(r.size(), 2u * 237) << r;
        chunked |= r.size() == 2u * 237;
    }
    EXPECT_TRUE(chunked) << "the frames need more than one chunk";
    std::vector<std::string> messages = join(records);
    ASSERT_GE(messages.size(), 4u);
    ASSERT_LE(messages.size(), 6u) << "one per second at most";
    for (size_t i = 0; i < messages.size(); i++) {
        HostCommand decoded = state_protoc_decode_hex(messages[i], device_temp_path("ble_stream_message.bin"));
        EXPECT_EQ(decoded.status, 0) << i << ": " << decoded.output;
        if (i) {
            EXPECT_GE(state_hex_timestamp(messages[i]) - state_hex_timestamp(messages[i - 1]), 990u) << i;
        }
    }
    EXPECT_NE(state_protoc_decode_hex(messages[0], device_temp_path("ble_stream_message.bin"))
                  .output.find("remote_address: \"AA:BB:CC:DD:EE:01\""),
              std::string::npos)
        << "the connection itself is the first update";

    // Without a confirmation the rest of the message is given up: the co-processor gets its first chunk
    // and nothing after it (the BLE service holds back further values until the confirmation).
    ASSERT_TRUE(device->send("phone hold-ack on").ok);
    ASSERT_TRUE(device->send("run 4").ok);
    records = hm10_records(*device, &seen);
    ASSERT_LE(records.size(), 2u);
    if (!records.empty()) {
        EXPECT_EQ(records.back().substr(0, 2), "09") << "the last record starts a message";
    }
    ASSERT_TRUE(device->send("phone hold-ack off").ok);
    ASSERT_TRUE(device->send("run 3").ok);
    EXPECT_GE(join(hm10_records(*device, &seen)).size(), 2u) << "confirmed again, the stream goes on";

    // The phone goes away: the stream ends.
    ASSERT_TRUE(device->send("phone disconnect").ok);
    ASSERT_TRUE(device->send("run 1").ok);
    hm10_records(*device, &seen);
    ASSERT_TRUE(device->send("run 3").ok);
    EXPECT_TRUE(hm10_records(*device, &seen).empty());

    // Back again: the same thread streams again.
    ASSERT_TRUE(device->send("phone connect AA:BB:CC:DD:EE:02").ok);
    ASSERT_TRUE(device->send("run 3").ok);
    EXPECT_GE(join(hm10_records(*device, &seen)).size(), 2u);
    DeviceRun end = device->quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
}

}  // namespace
