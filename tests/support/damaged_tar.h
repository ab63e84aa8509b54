// A small plain ustar archive made in memory, and copies of it with one byte of its middle entry's
// header changed: every unpacking path is fed them and must stop at that header.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace damaged_tar {

struct Entry {
    std::string name;
    std::string data;
};

// "before.txt", "bad.txt", "after.txt": the middle one's header is the one damaged.
inline const std::vector<Entry> kEntries = {{"before.txt", "before\n"}, {"bad.txt", "bad\n"}, {"after.txt", "after\n"}};
constexpr size_t kDamagedEntry = 1;
// The names the damaged entry or the ones after it could be written under: its own, its name with
// the first byte changed, the entry after it.
inline const std::vector<std::string> kNeverWritten = {"bad.txt", "cad.txt", "after.txt"};

// One byte of a header field; its lowest bit is flipped, so a digit stays an octal digit ('4' and '5'),
// the type a type ('0' becomes '1', a hard link) and a name letter a letter ('b' becomes 'c'): only the
// checksum tells the header is wrong.
struct Damage {
    const char* field;
    size_t offset;  // within the 512-byte header
};
inline const Damage kDamages[] = {
    {"name", 0},
    {"size", 124 + 10},  // the last digit of eleven
    {"type", 156},
    {"checksum", 148 + 5},  // the last digit of six
};

constexpr size_t kRecord = 512;

inline std::string header(const Entry& entry) {
    std::string record(kRecord, '\0');
    auto octal = [&](size_t at, size_t width, unsigned long value) {
        snprintf(&record[at], width, "%0*lo", static_cast<int>(width - 1), value);
    };
    memcpy(&record[0], entry.name.data(), entry.name.size());
    octal(100, 8, 0644);
    octal(108, 8, 0);
    octal(116, 8, 0);
    octal(124, 12, entry.data.size());
    octal(136, 12, 0);
    record[156] = '0';
    const char magic[8] = {'u', 's', 't', 'a', 'r', '\0', '0', '0'};
    memcpy(&record[257], magic, sizeof(magic));
    unsigned sum = 0;
    for (size_t i = 0; i < kRecord; i++) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(record[i]);
    snprintf(&record[148], 7, "%06o", sum);
    record[155] = ' ';
    return record;
}

// The archive, with the damaged entry's header changed at damage (none: the archive whole).
inline std::string archive(const Damage* damage = nullptr) {
    std::string bytes;
    for (size_t i = 0; i < kEntries.size(); i++) {
        std::string record = header(kEntries[i]);
        if (damage && i == kDamagedEntry) record[damage->offset] ^= 1;
        bytes += record;
        std::string data = kEntries[i].data;
        data.resize((data.size() + kRecord - 1) / kRecord * kRecord, '\0');
        bytes += data;
    }
    return bytes + std::string(2 * kRecord, '\0');
}

}  // namespace damaged_tar
