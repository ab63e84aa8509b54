// The virtual device's memory card for mtools: the drives of the card image's partitions in a state folder,
// and files written onto it (for tests and benches linked with scenario_support).
#pragma once

#include <device_session.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

// The drive of either partition: 0 is the backup partition ("/bkp"), 1 the main one ("/ext").
inline std::string card_partition_drive(const std::string& state_dir, int index) {
    std::string image = state_dir + "/card.img";
    return image + "@@" + std::to_string(device_card_partition_offset(image, index));
}

inline std::string card_drive(const std::string& state_dir) { return card_partition_drive(state_dir, 1); }

// Writes a file onto partition index (0 "/bkp", 1 "/ext": "/apps_data/audio/audio.json") with mtools while
// the device is not running, making its folders as needed; false when mtools failed.
inline bool card_partition_write_file(const std::string& state_dir, int index, const std::string& path,
                                      const std::string& content) {
    const std::string drive = card_partition_drive(state_dir, index);
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        // A folder that is there already is no failure.
        std::system(("MTOOLS_SKIP_CHECK=1 mmd -i " + drive + " ::" + path.substr(0, slash) + " 2>/dev/null").c_str());
    }
    const std::string host = device_temp_path("card_write_file");
    std::ofstream(host, std::ios::binary | std::ios::trunc) << content;
    const int status = std::system(("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + drive + " " + host + " ::" + path).c_str());
    std::remove(host.c_str());
    return status == 0;
}

// The same on the main partition.
inline bool card_write_file(const std::string& state_dir, const std::string& path, const std::string& content) {
    return card_partition_write_file(state_dir, 1, path, content);
}

// A file of partition index, or "" when it is not there.
inline std::string card_partition_read_file(const std::string& state_dir, int index, const std::string& path) {
    const std::string host = device_temp_path("card_read_file");
    std::remove(host.c_str());
    const std::string command = "MTOOLS_SKIP_CHECK=1 mcopy -n -i " + card_partition_drive(state_dir, index) +
                                " ::" + path + " " + host + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return "";
    return device_read_file(host);
}
