// The virtual device's memory card for mtools: the drive of the card image's first partition in a state
// folder (for tests and benches linked with scenario_support).
#pragma once

#include <device_session.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

inline std::string card_drive(const std::string& state_dir) {
    std::string image = state_dir + "/card.img";
    return image + "@@" + std::to_string(device_card_partition_offset(image, 1));
}

// Writes a file of the main partition ("/apps_data/x/settings.json", the path without "/ext") of a
// device that is not running, making its folders; false when mtools failed.
inline bool card_write_file(const std::string& state_dir, const std::string& path, const std::string& content) {
    const std::string host = device_temp_path("card_file");
    std::ofstream(host, std::ios::binary) << content;
    const std::string drive = card_drive(state_dir);
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        std::system(("MTOOLS_SKIP_CHECK=1 mmd -i " + drive + " ::" + path.substr(0, slash) + " 2>/dev/null").c_str());
    }
    const int status = std::system(("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + drive + " " + host + " ::" + path).c_str());
    std::remove(host.c_str());
    return status == 0;
}

// A file of the main partition as mtools reads it; "" when it is missing.
inline std::string card_read_file(const std::string& state_dir, const std::string& path) {
    const std::string host = device_temp_path("card_file");
    std::system(("MTOOLS_SKIP_CHECK=1 mtype -i " + card_drive(state_dir) + " ::" + path + " > " + host +
                 " 2>/dev/null").c_str());
    std::ifstream in(host, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    std::remove(host.c_str());
    return content.str();
}
