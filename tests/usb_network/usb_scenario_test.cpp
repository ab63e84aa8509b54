// The USB network link through the control socket in stepped time: what the computer on the cable read
// at enumeration, the lease it got, and how it goes away and comes back.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "device_session.h"

namespace {

std::string joined(const DeviceAnswer& answer) {
    std::string out;
    for (const std::string& line : answer.lines) out += line + "\n";
    return out + answer.text;
}

// name -> hex bytes of the last read of that name; and the order of names.
struct Reads {
    std::map<std::string, std::string> last;
    std::vector<std::string> order;
};

Reads read_descriptors(const std::string& path) {
    Reads reads;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string name, length, hex;
        words >> name >> length >> hex;
        reads.last[name] = hex;
        reads.order.push_back(name);
    }
    return reads;
}

std::string hex_of(const std::string& text) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A string descriptor's text (UTF-16LE of ASCII).
std::string string_text(const std::string& hex) {
    std::string out;
    for (size_t at = 4; at + 4 <= hex.size(); at += 4)
        out += static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16));
    return out;
}

// A frame of "usb frames" (bytes in hex) is a DHCP server's message: IPv4, UDP from port 67.
bool from_dhcp_server(const std::string& hex) {
    auto byte = [&hex](size_t at) {
        return at * 2 + 2 <= hex.size() ? std::stoi(hex.substr(at * 2, 2), nullptr, 16) : -1;
    };
    if (byte(12) != 0x08 || byte(13) != 0x00 || byte(23) != 17) return false;
    const size_t udp = 14 + 4 * static_cast<size_t>(byte(14) & 0x0F);
    return byte(udp) == 0 && byte(udp + 1) == 67;
}

void expect_lease(DeviceSession& device) {
    DeviceAnswer lease = device.send("usb lease");
    ASSERT_TRUE(lease.ok) << joined(lease);
    std::vector<std::string> want = {"address 10.0.4.21", "router none", "dns none", "domain usb", "lease 86400 s"};
    EXPECT_EQ(lease.lines, want) << joined(lease);
}

TEST(UsbNetwork, TheComputerEnumeratesTheAdapterAndGetsALease) {
    DeviceSession device;
    ASSERT_TRUE(device.connected());
    ASSERT_TRUE(device.send("run-until 60 Startup complete").ok);
    ASSERT_TRUE(device.send("run 3").ok);
    expect_lease(device);
    std::string path = device.state_dir() + "/descriptors.txt";
    ASSERT_TRUE(device.send("usb descriptors " + path).ok);
    Reads reads = read_descriptors(path);
    std::vector<std::string> order = {"device",      "device",      "qualifier", "configuration", "configuration",
                                      "other-speed", "other-speed", "string-0",  "string-1",      "string-2",
                                      "string-3",    "string-4",    "string-5",  "bos",           "bos",
                                      "vendor-1",    "vendor-2"};
    EXPECT_EQ(reads.order, order);
    const std::string& dev = reads.last["device"];
    ASSERT_EQ(dev.size(), 36u) << dev;
    EXPECT_EQ(dev.substr(0, 16), "12011002ef020140") << "USB 2.10, EF/02/01, 64-byte endpoint 0";
    EXPECT_EQ(dev.substr(24, 12), "010101020301") << "release 1.01, strings 1-3, one configuration";
    EXPECT_EQ(reads.last["qualifier"], "0a061002ef0201400100");
    const std::string& hs = reads.last["configuration"];
    const std::string& fs = reads.last["other-speed"];
    ASSERT_EQ(hs.size(), 188u);
    ASSERT_EQ(fs.size(), 188u);
    EXPECT_EQ(hs.substr(0, 4), "0902");
    EXPECT_EQ(fs.substr(0, 4), "0907") << "the other speed's configuration comes with type 7";
    EXPECT_EQ(hs.substr(4, 14), "5e0002010080fa");
    EXPECT_NE(hs.find("0705820200020007050202000200"), std::string::npos) << "bulk 512 at high speed: " << hs;
    EXPECT_NE(fs.find("0705820240000007050202400000"), std::string::npos) << "bulk 64 at full speed: " << fs;
    EXPECT_NE(hs.find("0705810340000a"), std::string::npos) << "interrupt IN 64, interval 10: " << hs;
    EXPECT_EQ(reads.last["string-0"], "04030904");
    EXPECT_EQ(string_text(reads.last["string-1"]), "Vantrel");
    EXPECT_EQ(string_text(reads.last["string-2"]), "DAVO Dav USB Ethernet");
    std::string uid = string_text(reads.last["string-3"]);
    EXPECT_EQ(uid.size(), 24u);
    EXPECT_EQ(uid.find_first_not_of("0123456789abcdef"), std::string::npos) << uid;
    EXPECT_EQ(string_text(reads.last["string-4"]), "Network Interface");
    std::string mac = string_text(reads.last["string-5"]);
    EXPECT_EQ(mac.size(), 12u);
    EXPECT_EQ(mac.find_first_not_of("0123456789ABCDEF"), std::string::npos) << mac;
    const std::string& bos = reads.last["bos"];
    ASSERT_EQ(bos.size(), 128u);
    EXPECT_EQ(bos.substr(0, 10), "050f400003");
    EXPECT_NE(bos.find("b20002"), std::string::npos) << "MS OS 2.0 set of 178 bytes, vendor code 2";
    EXPECT_EQ(bos.substr(114), "07100200000000") << "USB 2.0 extension without LPM";
    const std::string& set = reads.last["vendor-2"];
    ASSERT_EQ(set.size(), 356u);
    EXPECT_NE(set.find(hex_of("WINNCM")), std::string::npos);
    EXPECT_EQ(reads.last["vendor-1"], "100300" + hex_of("davodav.local")) << "length 9 + 7";

    // mDNS: the device announced its host name and the web service with its path to the computer.
    std::string frames_path = device.state_dir() + "/frames.txt";
    ASSERT_TRUE(device.send("usb frames " + frames_path).ok);
    std::ifstream frames(frames_path);
    bool announced = false;
    for (std::string line; std::getline(frames, line) && !announced;) {
        bool mdns = line.find("14e914e9") != std::string::npos;  // UDP 5353 to 5353
        announced = mdns && line.find("07" + hex_of("davodav") + "05" + hex_of("local")) != std::string::npos &&
                    line.find("05" + hex_of("_http") + "04" + hex_of("_tcp")) != std::string::npos &&
                    line.find("06" + hex_of("path=/")) != std::string::npos;
    }
    EXPECT_TRUE(announced) << "no mDNS announcement of davodav.local with _http._tcp and path=/";
    device.quit();
}

TEST(UsbNetwork, TheComputerGoesAwayAndComesBackWithANewEnumerationAndLease) {
    DeviceSession device;
    ASSERT_TRUE(device.connected());
    ASSERT_TRUE(device.send("run-until 60 Startup complete").ok);
    ASSERT_TRUE(device.send("run 3").ok);
    expect_lease(device);
    ASSERT_TRUE(device.send("usb data off").ok);
    ASSERT_TRUE(device.send("run 1").ok);
    EXPECT_FALSE(device.send("usb lease").ok) << "the computer left with its lease";
    EXPECT_FALSE(device.send("usb data resume").ok) << "nothing is suspended";
    ASSERT_TRUE(device.send("usb data on").ok);
    ASSERT_TRUE(device.send("run 3").ok);
    expect_lease(device);
    ASSERT_TRUE(device.send("usb none").ok);
    ASSERT_TRUE(device.send("run 1").ok);
    EXPECT_FALSE(device.send("usb lease").ok);
    ASSERT_TRUE(device.send("usb typec 500").ok);
    ASSERT_TRUE(device.send("run 4").ok);
    expect_lease(device);
    ASSERT_TRUE(device.send("usb data suspend").ok);
    ASSERT_TRUE(device.send("run 1").ok);
    ASSERT_TRUE(device.send("usb data resume").ok);
    ASSERT_TRUE(device.send("run 1").ok);
    expect_lease(device);
    DeviceRun end = device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
}

// The probe's answer: "send ERR refused COUNT" as the two numbers.
std::pair<int, long> probe_send(DeviceSession& device) {
    DeviceAnswer answer = device.send("shell usb_network_probe send");
    EXPECT_TRUE(answer.ok) << joined(answer);
    int err = 99;
    long refused = -1;
    std::string text = joined(answer);
    size_t at = text.find("send ");
    if (at != std::string::npos) sscanf(text.c_str() + at, "send %d refused %ld", &err, &refused);
    return {err, refused};
}

TEST(UsbNetwork, SendsFailWithErrUseAndAreCountedWhileTheComputerIsAway) {
    DeviceSession device{{.program = VANTREL_USB_PROBE_DEVICE}};
    ASSERT_TRUE(device.connected());
    ASSERT_TRUE(device.send("run-until 60 Startup complete").ok);
    ASSERT_TRUE(device.send("run 3").ok);
    expect_lease(device);
    auto [err, before] = probe_send(device);
    EXPECT_EQ(err, 0) << "the link takes frames while the computer is there";
    ASSERT_GE(before, 0);
    ASSERT_TRUE(device.send("usb data off").ok);
    ASSERT_TRUE(device.send("run 1").ok);
    auto [off_err, off_refused] = probe_send(device);
    EXPECT_EQ(off_err, -8) << "ERR_USE";
    EXPECT_GT(off_refused, before);
    auto [again_err, again_refused] = probe_send(device);
    EXPECT_EQ(again_err, -8);
    EXPECT_EQ(again_refused, off_refused + 1) << "each refused send is counted";
    ASSERT_TRUE(device.send("usb data on").ok);
    ASSERT_TRUE(device.send("run 3").ok);
    expect_lease(device);
    auto [on_err, on_refused] = probe_send(device);
    EXPECT_EQ(on_err, 0);
    EXPECT_EQ(probe_send(device).second, on_refused) << "accepted sends are not counted";
    device.quit();
}

TEST(UsbNetwork, TheIperfPortRefusesASynThatArrivesOnAnotherInterface) {
    DeviceSession device{{.program = VANTREL_USB_PROBE_DEVICE}};
    ASSERT_TRUE(device.connected());
    ASSERT_TRUE(device.send("run-until 60 Startup complete").ok);
    ASSERT_TRUE(device.send("run 3").ok);
    DeviceAnswer answer = device.send("shell usb_network_probe syn");
    ASSERT_TRUE(answer.ok) << joined(answer);
    std::string text = joined(answer);
    EXPECT_NE(text.find("T2 rst"), std::string::npos) << "refused with a reset: " << text;
    EXPECT_EQ(text.find("T2 rst accepted"), std::string::npos) << "and no connection: " << text;
    EXPECT_NE(text.find("EX accepted"), std::string::npos) << "the same SYN on the link is taken: " << text;
    device.quit();
}

// The whole device on a link that rests between frames (the computer skips the polls the device would
// NAK; usb_computer_test checks the times against the 1 ms polling's): the DHCP exchange of a new
// device, the part of its traffic whose times the firmware fixes, crosses at the polling's times (the
// OFFER, then the ACK; the card's bus time in the boot before them sets where), and after half a minute
// at rest the link still carries the device's frames and the computer's. The device's other first
// frames (its mDNS responder's probes, its IGMP reports) leave after random delays, and one that leaves
// just before the OFFER holds it back: a fixed seed keeps them where they are.
TEST(UsbNetwork, ALinkAtRestCarriesFramesBothWaysAtThePollingsTimes) {
    DeviceSession device{{.arguments = {"--rng-seed", "1"}, .program = VANTREL_USB_PROBE_DEVICE}};
    ASSERT_TRUE(device.connected());
    ASSERT_TRUE(device.send("run 3").ok);
    std::string path = device.state_dir() + "/frames.txt";
    ASSERT_TRUE(device.send("usb frames " + path).ok);
    std::vector<std::string> got;
    {
        std::ifstream in(path);
        for (std::string line; std::getline(in, line) && got.size() < 2;) {
            std::istringstream words(line);
            std::string time, size, bytes;
            words >> time >> size >> bytes;
            if (from_dhcp_server(bytes)) got.push_back(time + " " + size);
        }
    }
    const std::vector<std::string> want = {"0.170862 342", "0.171005 342"};
    EXPECT_EQ(got, want) << "the DHCP OFFER and ACK";
    expect_lease(device);
    ASSERT_TRUE(device.send("run 30").ok);
    auto [err, refused] = probe_send(device);
    EXPECT_EQ(err, 0);
    ASSERT_TRUE(device.send("run 0.01").ok);
    ASSERT_TRUE(device.send("usb frames " + path).ok);
    std::ifstream in(path);
    std::string last;
    for (std::string line; std::getline(in, line);) last = line;
    EXPECT_NE(last.find(hex_of("ping")), std::string::npos) << "the probe's frame after the rest: " << last;
    // The computer's side after the rest: a new DHCP exchange on a new enumeration.
    ASSERT_TRUE(device.send("usb data off").ok);
    ASSERT_TRUE(device.send("run 1").ok);
    ASSERT_TRUE(device.send("usb data on").ok);
    ASSERT_TRUE(device.send("run 3").ok);
    expect_lease(device);
    device.quit();
}

}  // namespace
