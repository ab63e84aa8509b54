// The "storage" and "assets" modules end to end, in real time: Debian's curl through the forward of port
// 80 on the USB cable writes, reads, lists, renames and removes files, and mtools, minfo and fsck.fat
// judge the card; in access mode 2 a Wi-Fi client without the key gets 403 on every route.
#include <card_image.h>
#include <device_session.h>
#include <gtest/gtest.h>
#include <host_command.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "web_e2e.h"

namespace {

using namespace web_e2e;

const std::string kKey = "24681357";

// The main partition's listing with mtools, recursively (names, sizes, dates).
std::string card_listing(const std::string& dir) {
    return host_command("MTOOLS_SKIP_CHECK=1 mdir -/ -i " + card_drive(dir) + " ::/").output;
}

// A number of minfo's output ("cluster size: 4 sectors", "Big fatlen=4615"); 0 when it is not there.
uint64_t minfo_value(const std::string& text, const std::string& name) {
    for (const char* sep : {": ", "="}) {
        size_t at = text.find(name + sep);
        if (at != std::string::npos) return std::strtoull(text.c_str() + at + name.size() + strlen(sep), nullptr, 10);
    }
    return 0;
}

// The main partition's data area in bytes, from its boot sector as minfo shows it.
uint64_t minfo_total_bytes(const std::string& info) {
    const uint64_t sector = minfo_value(info, "sector size");
    const uint64_t per_cluster = minfo_value(info, "cluster size");
    uint64_t sectors = minfo_value(info, "big size");
    if (sectors == 0) sectors = minfo_value(info, "small size");
    uint64_t fat = minfo_value(info, "sectors per fat");
    if (fat == 0) fat = minfo_value(info, "Big fatlen");
    const uint64_t root = (minfo_value(info, "max available root directory slots") * 32 + sector - 1) / sector;
    const uint64_t data =
        sectors - minfo_value(info, "reserved (boot) sectors") - minfo_value(info, "fats") * fat - root;
    return data / per_cluster * per_cluster * sector;
}

TEST(ApiStorageEndToEnd, FilesThroughTheCableJudgedOnTheCard) {
    std::string dir = device_booted_state_dir();
    std::string host_dir = device_temp_path("api_storage_e2e");
    std::system(("mkdir -p " + host_dir).c_str());
    ASSERT_NO_FATAL_FAILURE(card_join_wifi_with_key(dir, host_dir, kKey));
    const std::string big = host_dir + "/big.bin";
    ASSERT_EQ(host_command("head -c 10485760 /dev/urandom > " + big).status, 0);

    DeviceSession device(device_options(dir));
    ForwardPorts ports;
    ASSERT_NO_FATAL_FAILURE(wait_for_forwards(device, &ports));
    const uint16_t usb = ports.usb, wifi = ports.wifi;
    const std::string ok = "{\"result\":\"OK\"}\n";
    const std::string bad = "{\"error\":\"Bad Request\"}\n";

    // 10 MiB up, back down, the same bytes, listed with its size.
    EXPECT_EQ(curl(usb, "/api/storage/mkdir?path=/ext/t", "-X POST").body, ok);
    Reply wrote = curl(usb, "/api/storage/write?path=/ext/t/f.bin", "--data-binary @" + big);
    EXPECT_EQ(wrote.status(), "HTTP/1.1 200 OK");
    EXPECT_EQ(wrote.body, ok);
    const std::string fetched = host_dir + "/fetched.bin";
    HostCommand got =
        host_command("timeout 120 curl -sS -D " + host_dir + "/head.txt -o " + fetched +
                     " 'http://127.0.0.1:" + std::to_string(usb) + "/api/storage/read?path=/ext/t/f.bin'");
    EXPECT_EQ(got.status, 0) << got.output;
    HostCommand same = host_command("cmp " + big + " " + fetched);
    EXPECT_EQ(same.status, 0) << same.output;
    std::string head = host_command("cat " + host_dir + "/head.txt").output;
    EXPECT_TRUE(contains(head, "Content-Disposition: attachment; filename=\"f.bin\"\r\n")) << head;
    EXPECT_TRUE(contains(head, "Content-Type: application/octet-stream\r\n")) << head;
    EXPECT_EQ(curl(usb, "/api/storage/list?path=/ext/t/").body,
              "{\"list\":[{\"type\":\"file\",\"name\":\"f.bin\",\"size\":10485760}]}\n");
    // What mtools reads from the card is what was sent.
    HostCommand card_copy_back =
        host_command("MTOOLS_SKIP_CHECK=1 mtype -i " + card_drive(dir) + " ::/t/f.bin | cmp - " + big);
    EXPECT_EQ(card_copy_back.status, 0) << card_copy_back.output;

    // Folders one level at a time; rename; remove.
    EXPECT_EQ(curl(usb, "/api/storage/mkdir?path=/ext/a/b", "-X POST").body, bad);
    EXPECT_EQ(curl(usb, "/api/storage/rename?path=/ext/t/f.bin&new_path=/ext/t/g.bin", "-X POST").body, ok);
    EXPECT_EQ(curl(usb, "/api/storage/list?path=/ext/t").body,
              "{\"list\":[{\"type\":\"file\",\"name\":\"g.bin\",\"size\":10485760}]}\n");

    // The partition's space as the card's own tables give it.
    std::string status = curl(usb, "/api/storage/status").body;
    std::string info = host_command("MTOOLS_SKIP_CHECK=1 minfo -i " + card_drive(dir) + " ::").output;
    std::string free_text = card_listing(dir);
    size_t free_at = free_text.rfind(" bytes free");
    ASSERT_NE(free_at, std::string::npos) << free_text;
    size_t free_start = free_text.rfind('\n', free_at) + 1;
    std::string free_digits;
    for (size_t i = free_start; i < free_at; i++)
        if (free_text[i] >= '0' && free_text[i] <= '9') free_digits += free_text[i];
    const uint64_t total = minfo_total_bytes(info);
    const uint64_t free_bytes = std::strtoull(free_digits.c_str(), nullptr, 10);
    EXPECT_EQ(status, "{\"used_bytes\":" + std::to_string(total - free_bytes) + ",\"free_bytes\":" +
                          std::to_string(free_bytes) + ",\"total_bytes\":" + std::to_string(total) + "}\n")
        << info;

    EXPECT_EQ(curl(usb, "/api/storage/remove?path=/ext/t", "-X DELETE").body, ok);
    EXPECT_EQ(curl(usb, "/api/storage/list?path=/ext/t").body, bad);

    // Paths outside the main partition, the partition itself, and a longer rest.
    for (const char* path : {"/bkp/x", "/ext/../bkp", "/ext/..%2Fbkp%2Fx", "/ext//x"}) {
        EXPECT_EQ(curl(usb, std::string("/api/storage/write?path=") + path, "--data-binary x").body, bad) << path;
        EXPECT_EQ(curl(usb, std::string("/api/storage/read?path=") + path).body, bad) << path;
    }
    Reply longer = curl(usb, "/api/storage/write/extra?path=/ext/x", "--data-binary x");
    EXPECT_EQ(longer.status(), "HTTP/1.1 405 Method Not Allowed");
    EXPECT_TRUE(longer.has("Allow: GET"));

    // A client's asset; names that would leave its folder change nothing on the card.
    EXPECT_EQ(curl(usb, "/api/assets/upload?application_name=e2e&file=logo.png", "--data-binary x").body, ok);
    std::string before = card_listing(dir);
    EXPECT_TRUE(contains(before, "logo")) << before;
    EXPECT_EQ(curl(usb, "/api/assets/upload?application_name=e2e&file=..%2F..%2Fx", "--data-binary x").body,
              "{\"error\":\"Failed to open file for writing\"}\n");
    EXPECT_EQ(curl(usb, "/api/assets/upload?application_name=..", "-X DELETE").body, bad);
    EXPECT_EQ(card_listing(dir), before);
    EXPECT_EQ(curl(usb, "/api/assets/upload?application_name=e2e", "-X DELETE").body, ok);
    EXPECT_EQ(curl(usb, "/api/assets/upload?application_name=e2e", "-X DELETE").body,
              "{\"error\":\"Assets missing\"}\n");

    // Every application's data folder is in reach of the listing.
    std::string apps = curl(usb, "/api/storage/list?path=/ext/apps_data").body;
    EXPECT_TRUE(contains(apps, "{\"type\":\"dir\",\"name\":\"web_server\"}")) << apps;
    EXPECT_TRUE(contains(apps, "{\"type\":\"dir\",\"name\":\"wifi\"}")) << apps;

    // Mode 2: Wi-Fi clients need the key on every route; the cable never does.
    const char* const routes[][2] = {
        {"POST", "/api/storage/write?path=/ext/w"},
        {"GET", "/api/storage/read?path=/ext/w"},
        {"DELETE", "/api/storage/remove?path=/ext/w"},
        {"POST", "/api/storage/mkdir?path=/ext/w"},
        {"POST", "/api/storage/rename?path=/ext/w&new_path=/ext/v"},
        {"GET", "/api/storage/list?path=/ext"},
        {"GET", "/api/storage/status"},
        {"POST", "/api/assets/upload?application_name=w&file=w"},
        {"DELETE", "/api/assets/upload?application_name=w"},
    };
    for (const auto& route : routes) {
        SCOPED_TRACE(std::string(route[0]) + " " + route[1]);
        const std::string x = std::string("-X ") + route[0] + " -H 'Content-Length: 0'";
        EXPECT_EQ(curl(wifi, route[1], x).status(), "HTTP/1.1 403 Forbidden");
        EXPECT_FALSE(contains(curl(wifi, route[1], x + " -H 'X-API-Token: " + kKey + "'").status(), " 403 "));
    }
    EXPECT_EQ(curl(usb, "/api/storage/status").status(), "HTTP/1.1 200 OK");

    DeviceRun end = device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;

    // The main partition is sound after all of it.
    const std::string image = dir + "/card.img";
    const uint64_t offset = device_card_partition_offset(image, 1);
    HostCommand extracted =
        host_command("dd if=" + image + " of=" + host_dir +
                     "/ext.img bs=1M iflag=skip_bytes skip=" + std::to_string(offset) + " conv=sparse status=none");
    ASSERT_EQ(extracted.status, 0) << extracted.output;
    HostCommand fsck = host_command("fsck.fat -n " + host_dir + "/ext.img");
    EXPECT_EQ(fsck.status, 0) << fsck.output;
    std::system(("rm -rf " + host_dir).c_str());
}

}  // namespace
