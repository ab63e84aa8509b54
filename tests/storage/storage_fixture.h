// The storage service on the card model over an image made by the host's own tools (sfdisk,
// mkfs.fat), with a stand-in for the power service's record, so that tests control the Shutdown event.
//
//   storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
//   if(!storage_fixture::run(card, [](Storage* storage) { ... })) return;  // body in a thread "Test"
//
// Records and the POSIX table live for the whole process, so a test whose run is not the first of its
// process runs again, alone, in a child process of the same binary: run then answers false and the
// test returns (the child checks everything, and its failures fail this test).
#pragma once

#include "host_command.h"

#include <storage.h>

#include <functional>
#include <string>

namespace storage_fixture {

enum class Layout {
    Normal,        // "/bkp" of 8 MiB, "/ext" the rest, both FAT
    Large,         // the same on a 264 MiB card, room for the device's own partition table
    Fat32,         // "/bkp" of 8 MiB, "/ext" of 40 MiB as FAT32 (512-byte clusters), as the device's "/ext"
    Exfat,         // the same with "/ext" as exFAT (4 KiB clusters)
    BigBackup,     // a first partition of 514 MiB (an old partition table)
    NoTable,       // a blank card
    CorruptTable,  // a partition table that points beyond the card
};

struct Card {
    std::string dir;          // the state folder
    std::string image;        // dir + "/card.img"
    uint64_t bkp_offset = 0;  // byte offsets of the partitions (for mtools' @@offset)
    uint64_t ext_offset = 0;
};

Card make_card(Layout layout);

// Boots the hardware layer's card path and the storage service, then runs body; the log is captured.
// False when the test was run in a child process instead.
bool run(const Card& card, const std::function<void(Storage*)>& body);

// Log lines captured since the last take.
std::string log_take();

// Publishes the power service's Shutdown event (as the power service does before a power-off).
void publish_shutdown();

// Runs body in a new thread with the given application id and waits for it to end.
void run_as(const char* appid, const std::function<void()>& body);

// Output and exit status of a host command line.
using Command = HostCommand;
inline Command host(const std::string& command_line) { return host_command(command_line); }

// A file of a partition read with mtools ("" when mtype fails); path without the drive, "/a/b".
std::string mtype(const Card& card, bool ext, const std::string& path);

}  // namespace storage_fixture
