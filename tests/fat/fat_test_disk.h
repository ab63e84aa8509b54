// A block device over an image file for the FAT layer's tests, and the host tools run against it.
#pragma once

#include "host_command.h"

#include <fat.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace fat_test {

// The image file of physical drive 0, linked for the life of the object.
class ImageDisk {
public:
    ImageDisk(const std::string& path, uint64_t bytes);  // a new sparse image of that size
    explicit ImageDisk(const std::string& path);         // an existing image
    ~ImageDisk();
    ImageDisk(const ImageDisk&) = delete;
    ImageDisk& operator=(const ImageDisk&) = delete;

    const std::string& path() const { return path_; }
    uint32_t sectors() const { return sectors_; }
    // Writes the layer issued so far (each sector counts once per write).
    uint64_t sectors_written() const { return written_; }
    // The drive answers "not initialised" while not ready.
    void set_ready(bool ready) { ready_ = ready; }
    // Writes fail (a failed transfer) while set; the drive still reports itself ready.
    void fail_writes(bool fail) { fail_writes_ = fail; }

private:
    void link();
    std::string path_;
    int fd_ = -1;
    uint32_t sectors_ = 0;
    uint64_t written_ = 0;
    bool ready_ = true;
    bool fail_writes_ = false;
    char drive_path_[4] = {};
    friend struct DiskCalls;
};

// A fresh folder for one test's files.
std::string temp_dir();

using CommandResult = HostCommand;
CommandResult run(const std::string& command);

// The used entries of an image's MBR partition table.
struct PartitionEntry {
    uint32_t start, size;
    uint8_t type;
};
std::vector<PartitionEntry> read_mbr(const std::string& image);
std::string quote(const std::string& text);

std::vector<uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);
// Copies sectors [start, start + count) of an image into a file of their own.
void extract(const std::string& image, uint32_t start, uint32_t count, const std::string& out);
// Puts a file into an image at a sector.
void implant(const std::string& image, uint32_t start, const std::string& part);

// A tree as path -> content; directories end in "/".
using Tree = std::map<std::string, std::vector<uint8_t>>;
// The tree under a volume path, read through the layer ("0:" or "0:/dir").
Tree read_tree(const std::string& root);
// The tree of a host folder.
Tree read_host_tree(const std::string& dir);
// Writes a tree through the layer below root ("0:").
void write_tree(const std::string& root, const Tree& tree);

std::vector<uint8_t> random_bytes(size_t count, uint32_t seed);

}  // namespace fat_test
