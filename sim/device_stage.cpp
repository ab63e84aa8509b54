/*
 * Plays the update stage that the firmware jumps to, on the device model: it checks the machine at
 * the jump, reads what to install from the card, writes flash or card, and resets the chip.
 * device_stage_attach registers stage_enter, which checks the entry and passes control to
 * stage_install, and that never returns. A good firmware copy ends in a bank swap and a reset, so
 * the resources wait for the next pass, which finds the new image already active. The boot mode is
 * set to update first and to normal at the end, so a pass broken in between is run again. An armed
 * power cut lives in g_cut and in stage.fault, and is tested between the steps.
 */
#include "device_stage.h"

#include "device_control.h"

#include "board_card_host.h"
#include "chip.h"
#include "chip_flash_host.h"
#include "chip_host.h"
#include "cpu.h"
#include "fat.h"
#include "host_control.h"
#include "rtos_host.h"

#include <cjson/cJSON.h>
#include <zlib.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

namespace {

// Set by device_stage_attach before the handler is registered, because the log and the fault file
// are both opened below this folder.
std::string g_state_dir;
bool g_stop_after_entry = false;
// Written just before the stage halts the CPU and read through device_stage_closing; stays empty
// when the run ends in another way.
std::string g_closing;

// The attribute has the compiler check the arguments against the pattern: parameter 1 is the
// pattern, and the values start at parameter 2.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
    // vsnprintf cuts longer text to 511 characters and a terminator, so a message with a very long
    // path loses its end.
    char text[512];
    va_list args;
    va_start(args, pattern);
    vsnprintf(text, sizeof(text), pattern, args);
    va_end(args);
    return text;
}

// Copies instead of casting because the bytes need not be aligned for a 32-bit read. The caller
// makes sure that four bytes exist at the offset.
uint32_t word_at(const uint8_t* image, size_t offset) {
    uint32_t value;
    std::memcpy(&value, image + offset, sizeof(value));
    return value;  // the core and the host are both little-endian
}

uint32_t crc_of(const uint8_t* data, size_t size) {
    return static_cast<uint32_t>(::crc32(0, data, static_cast<uInt>(size)));
}

// The stage's own console (the firmware's log has no console at this point of a boot) and its log.
void stage_say(const std::string& line) {
    // The console gets a carriage return with the line feed, the log a bare line feed. The log is
    // opened for appending and closed again for each line, so its text outlives the reset or halt
    // that may follow.
    device_control_console_print(line + "\r\n");
    fflush(stdout);
    std::ofstream(g_state_dir + "/stage.log", std::ios::app) << line << "\n";
}

// ---- the armed power cut, kept in the state folder so that it outlives the resets before the stage ----

enum class CutAt { None, Copy, Verified, Swapped, Finished };
// Same order as CutAt from Copy on: stage_fault_command adds 1 to the index of the chosen word, so
// "verified" at index 1 becomes CutAt 2, Verified.
constexpr const char* kCutNames = "copy|verified|swapped|finished";

struct Cut {
    CutAt at = CutAt::None;
    int64_t pages = 0;  // Copy: programmed pages still to go
};

std::string cut_path() { return g_state_dir + "/stage.fault"; }

// A missing or empty file, an unknown word, or a copy without a positive count all load as no cut.
// That keeps a count of 0 away from flash_copy, whose countdown would step to -1 and never strike.
Cut cut_load() {
    Cut cut;
    std::ifstream file(cut_path());
    std::string word;
    if (!(file >> word)) return cut;
    if (word == "copy" && file >> cut.pages && cut.pages > 0) cut.at = CutAt::Copy;
    if (word == "verified") cut.at = CutAt::Verified;
    if (word == "swapped") cut.at = CutAt::Swapped;
    if (word == "finished") cut.at = CutAt::Finished;
    return cut;
}

void cut_save(const Cut& cut) {
    // Indexed by the CutAt value, so a new step needs its word here at the same place, and the
    // same word in cut_load.
    static const char* const kWords[] = {"", "copy", "verified", "swapped", "finished"};
    if (cut.at == CutAt::None) {
        // No file stands for no cut, which is how cut_load reads its absence.
        std::remove(cut_path().c_str());
        return;
    }
    std::ofstream file(cut_path(), std::ios::trunc);
    file << kWords[static_cast<int>(cut.at)];
    if (cut.at == CutAt::Copy) file << " " << cut.pages;
    file << "\n";
}

// The working copy of the armed cut. flash_copy counts its pages down here alone, so the paths
// that reset the chip write it back to the file first.
Cut g_cut;

// The power goes: nothing more is written, and the CPU stands still until a reset. It stands with
// interrupts on at the core (every line is off since the jump) so that host calls still run, in
// stepped time too: the controls answer, time moves inside runs, and a reset restarts the firmware.
[[noreturn]] void power_cut(const std::string& step) {
    // Disarmed in memory and in the file before the CPU stops; otherwise the stage would strike
    // the same cut again after the next reset and never get past it.
    g_cut = Cut{};
    cut_save(g_cut);
    device_control_console_print("power cut: " + step + "\r\n");
    fflush(stdout);
    cpu_basepri_set(0);
    cpu_irq_enable();
    // In stepped time a spin beyond the limit waits there, so long steps make each one a pause;
    // otherwise short ones keep the controls' latency low.
    uint32_t spin_ns = rtos_host_get_time_mode() == RtosHostTimeStepped ? 1000000000u : 10000000u;
    // Each pass spins one second in stepped time and 10 ms otherwise. The loop has no exit of its
    // own.
    for (;;) cpu_spin(spin_ns);
}

// Called right after the named step is complete; returns at once when no cut or a different one is
// armed.
void cut_after(CutAt step, const char* name) {
    if (g_cut.at == step) power_cut(name);
}

// ---- backup memory: the boot mode, the low byte of the firmware's record word 3 ----

constexpr uint32_t kBootModeWord = 3;
constexpr uint32_t kBootModeNormal = 0;
constexpr uint32_t kBootModeUpdate = 1;

// The mask 0xFF limits the change to the low byte, so the other 24 bits of the firmware's word
// keep their value.
void set_boot_mode(uint32_t mode) { chip_reg_modify(&CHIP_BKPSRAM->WORD[kBootModeWord], 0xFFu, mode); }

// The stage's resets carry what is left of an armed copy cut.
[[noreturn]] void stage_reset() {
    // Example: a cut armed as "copy 20" meets a programming error after 5 good pages; the file
    // then says "copy 15", and the next pass goes on counting from there.
    cut_save(g_cut);
    chip_host_system_reset();
    // Keeps the [[noreturn]] promise should the reset call come back.
    for (;;) {
    }
}

// ---- the card, through the FAT layer on the card's blocks ----

DSTATUS card_status(BYTE) { return board_card_host_powered() ? 0 : STA_NOINIT; }

// Sector numbers pass through unchanged, so the FAT layer's sectors are the card's blocks, counted
// from the start of the card.
DRESULT card_read(BYTE, BYTE* buffer, LBA_t sector, UINT count) {
    return board_card_host_read_blocks(sector, buffer, count) ? RES_OK : RES_ERROR;
}

DRESULT card_write(BYTE, const BYTE* buffer, LBA_t sector, UINT count) {
    return board_card_host_write_blocks(sector, buffer, count) ? RES_OK : RES_ERROR;
}

DRESULT card_ioctl(BYTE, BYTE command, void* buffer) {
    switch (command) {
        // Nothing is held back in this driver, as card_write hands its blocks on at once, so a
        // sync has no work to do.
        case CTRL_SYNC: return RES_OK;
        case GET_SECTOR_COUNT: *static_cast<LBA_t*>(buffer) = board_card_host_block_count(); return RES_OK;
        case GET_SECTOR_SIZE: *static_cast<WORD*>(buffer) = FAT_SECTOR_SIZE; return RES_OK;
        // The erase block size in sectors; 1 tells the FAT layer that there is no larger unit to
        // align to.
        case GET_BLOCK_SIZE: *static_cast<DWORD*>(buffer) = 1; return RES_OK;
        default: return RES_PARERR;
    }
}

// The slots are initialise, status, read, write and ioctl. card_status fills the first two,
// because starting the drive needs no more than knowing that the card has power.
const Diskio_drvTypeDef kCardDriver = {card_status, card_status, card_read, card_write, card_ioctl};

// FatFs keeps pointers to the volumes it mounts, so this object must live as long as files are
// used. It is a local of stage_install, which never returns, so it does.
struct Card {
    FATFS volumes[2];
    bool mounted = false;

    // The stage owns the machine now: the loader's drive links and mounts go, its own come.
    bool mount() {
        for (const char* drive : {"0:/", "1:/"}) {
            // The FatFs call takes a writable string, so the literal is copied: three characters
            // and the terminator.
            char path[4];
            std::memcpy(path, drive, 4);
            FATFS_UnLinkDriver(path);
        }
        char path[4] = {};
        if (FATFS_LinkDriver(&kCardDriver, path) != 0) return false;
        // Option 1 mounts at once, so a card without a usable volume fails here and not at the
        // first open. Both volumes must mount.
        mounted = f_mount(&volumes[0], "0:", 1) == FR_OK && f_mount(&volumes[1], "1:", 1) == FR_OK;
        return mounted;
    }

    // The whole file, or false (missing, unreadable, or larger than max).
    static bool read(const std::string& path, size_t max, std::vector<uint8_t>* bytes) {
        FIL file;
        if (f_open(&file, path.c_str(), FA_READ) != FR_OK) return false;
        // Compared before the buffer grows, so a file over the limit costs no memory and leaves
        // the caller's bytes as they were.
        bool ok = f_size(&file) <= max;
        if (ok) {
            bytes->resize(static_cast<size_t>(f_size(&file)));
            UINT got = 0;
            // An empty file counts as read, with no bytes, so callers that need content test for
            // that themselves. A read that stops short of the file size is a failure.
            ok = bytes->empty() || (f_read(&file, bytes->data(), static_cast<UINT>(bytes->size()), &got) == FR_OK &&
                                    got == bytes->size());
        }
        f_close(&file);
        return ok;
    }
};

// "/ext/..." and "/bkp/..." as the card's drives name them; any other path as it is.
std::string drive_path(const std::string& path) {
    // rfind with start 0 matches at the beginning only. The four characters go and the slash
    // stays: "/ext/upd/a.tar" becomes "1:/upd/a.tar".
    if (path.rfind("/ext", 0) == 0) return "1:" + path.substr(4);
    if (path.rfind("/bkp", 0) == 0) return "0:" + path.substr(4);
    return path;
}

// ---- the resources: a ustar archive unpacked onto "/ext" ----

constexpr size_t kTarBlock = 512;

// Reads leading spaces, octal digits, then nothing but spaces or zero bytes: "0000644" gives 420.
// A field without digits is bad. The flag is cleared on a bad field and never set, so one flag can
// gather the result of several fields.
uint64_t tar_octal(const uint8_t* field, size_t size, bool* ok) {
    uint64_t value = 0;
    size_t i = 0;
    while (i < size && field[i] == ' ') i++;
    size_t digits = 0;
    for (; i < size && field[i] >= '0' && field[i] <= '7'; i++, digits++) value = value * 8 + (field[i] - '0');
    for (; i < size; i++)
        if (field[i] != ' ' && field[i] != 0) *ok = false;
    if (digits == 0) *ok = false;
    return value;
}

// A name that fills its whole field has no terminator, so the length is bounded by the field size.
std::string tar_text(const uint8_t* field, size_t size) {
    return std::string(reinterpret_cast<const char*>(field), strnlen(reinterpret_cast<const char*>(field), size));
}

// The entry's path below "/ext", or "" for the archive's own folder; false for a name that would
// leave it (absolute, "..") or that the card cannot hold.
bool tar_entry_path(const std::string& name, std::string* path) {
    // Rebuilds the path part by part, dropping empty parts and ".": "./a//b/" becomes "/a/b", and
    // "./" leaves it empty.
    path->clear();
    size_t at = 0;
    while (at <= name.size()) {
        size_t slash = name.find('/', at);
        if (slash == std::string::npos) slash = name.size();
        std::string part = name.substr(at, slash - at);
        at = slash + 1;
        // An empty first part means a leading slash. An entirely empty name has one too, hence the
        // extra test; it ends as the archive's own folder.
        if (part.empty() && slash == 0 && !name.empty()) return false;  // absolute
        if (part.empty() || part == ".") continue;
        // Besides "..", a colon could be taken for a drive and a backslash for a separator by the
        // FAT layer, so names with either are refused.
        if (part == ".." || part.find_first_of(":\\") != std::string::npos) return false;
        *path += "/" + part;
    }
    return true;
}

// Every folder above the path, made where missing.
bool make_parents(const std::string& path) {
    // The search starts behind the leading slash, and the part after the last slash is not made:
    // "/a/b/c" makes "/a" and "/a/b". A folder that exists already is fine.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        FRESULT made = f_mkdir(("1:" + path.substr(0, slash)).c_str());
        if (made != FR_OK && made != FR_EXIST) return false;
    }
    return true;
}

// Unpacks the archive onto "/ext", files replaced whole; "" and the count of files, or what failed.
std::string install_resources(const std::string& archive, size_t* files) {
    *files = 0;
    FIL in;
    if (f_open(&in, drive_path(archive).c_str(), FA_READ) != FR_OK) return "cannot open " + archive;
    // Closes the archive on each of the returns below.
    std::unique_ptr<FIL, FRESULT (*)(FIL*)> closer(&in, f_close);
    // 32 blocks, 16384 bytes: a whole number of blocks, so the reads leave the archive at a block
    // boundary.
    std::vector<uint8_t> chunk(32 * kTarBlock);
    for (;;) {
        uint8_t header[kTarBlock];
        UINT got = 0;
        if (f_read(&in, header, kTarBlock, &got) != FR_OK) return "cannot read " + archive;
        if (got == 0) return "";  // an archive without its end blocks still ends here
        if (got != kTarBlock) return format("%s: a cut header at entry %zu", archive.c_str(), *files + 1);
        // The first block of zeros ends the archive; what follows is not looked at.
        if (std::all_of(header, header + kTarBlock, [](uint8_t b) { return b == 0; })) return "";
        bool ok = true;
        uint64_t check = tar_octal(header + 148, 8, &ok);
        uint64_t sum = 0;
        // The header sum is defined with its own eight bytes taken as spaces, so they add 8 * 32 =
        // 256 whatever they hold.
        for (size_t i = 0; i < kTarBlock; i++) sum += (i >= 148 && i < 156) ? ' ' : header[i];
        uint64_t size = tar_octal(header + 124, 12, &ok);
        if (!ok || sum != check) return format("%s: a damaged header after %zu files", archive.c_str(), *files);
        std::string name = tar_text(header, 100);
        std::string prefix = tar_text(header + 345, 155);
        // The prefix field exists only with the ustar mark. It carries the front of a long path:
        // prefix "a/b" and name "c" give "a/b/c".
        if (std::memcmp(header + 257, "ustar", 5) == 0 && !prefix.empty()) name = prefix + "/" + name;
        char type = static_cast<char>(header[156]);
        std::string path;
        // Older archives mark a regular file with a zero byte instead of the digit '0'.
        bool regular = type == '0' || type == 0;
        // Entries of other types, such as links, keep an empty path: nothing is written for them,
        // but the loop below still reads past their data to reach the next header.
        if ((regular || type == '5') && !tar_entry_path(name, &path)) {
            return format("%s: the entry \"%s\" leaves /ext", archive.c_str(), name.c_str());
        }
        if (type == '5' && !path.empty()) {
            // The added slash makes the folder itself count as a parent, so make_parents creates
            // it too.
            if (!make_parents(path + "/")) return "cannot make the folder /ext" + path;
        }
        FIL out;
        bool writing = regular && !path.empty();
        // Parents are made for files as well, since an archive need not list a folder before what
        // is in it. An older file of the same name is emptied first.
        if (writing && (!make_parents(path) || f_open(&out, ("1:" + path).c_str(), FA_WRITE | FA_CREATE_ALWAYS) != FR_OK)) {
            return "cannot write /ext" + path;
        }
        // Data fill whole blocks, so the reads go to the rounded size and the writes stop at the
        // real one. A size of 20000 rounds to 20480: the first pass reads and writes 16384 bytes,
        // the second reads 4096 and writes 3616.
        uint64_t left = (size + kTarBlock - 1) / kTarBlock * kTarBlock;
        uint64_t data_left = size;
        bool wrote = true;
        while (left > 0) {
            UINT want = static_cast<UINT>(std::min<uint64_t>(left, chunk.size()));
            if (f_read(&in, chunk.data(), want, &got) != FR_OK || got != want) {
                if (writing) f_close(&out);
                return format("%s: the data of %s are cut short", archive.c_str(), name.c_str());
            }
            UINT keep = static_cast<UINT>(std::min<uint64_t>(data_left, want));
            UINT put = 0;
            // A failed write is only noted here, so that the file is closed before the error is
            // returned.
            if (writing && keep > 0 && (f_write(&out, chunk.data(), keep, &put) != FR_OK || put != keep)) wrote = false;
            left -= want;
            data_left -= keep;
        }
        if (writing) {
            // Closing flushes what the FAT layer still holds, so a failed close is a failed write.
            // The file is counted only after it.
            if (f_close(&out) != FR_OK || !wrote) return "cannot write /ext" + path;
            (*files)++;
        }
    }
}

// ---- the flash, through the flash controller ----

void flash_unlock() {
    // The controller unlocks only for both keys in this order.
    chip_reg_write(&CHIP_FLASH_CTRL->NSKEYR, CHIP_FLASH_KEY1);
    chip_reg_write(&CHIP_FLASH_CTRL->NSKEYR, CHIP_FLASH_KEY2);
}

void flash_lock() { chip_reg_write(&CHIP_FLASH_CTRL->NSCR, CHIP_FLASH_NSCR_LOCK); }

// False when the controller reported an error (it is cleared).
bool flash_ok() {
    uint32_t status = chip_reg_read(&CHIP_FLASH_CTRL->NSSR);
    // The status bits clear when 1 is written to them, so the bits found set are written back. The
    // end-of-operation bit goes with them, leaving none for the next check.
    chip_reg_write(&CHIP_FLASH_CTRL->NSSR, status & (CHIP_FLASH_NSSR_EOP | CHIP_FLASH_NSSR_ERRORS));
    return !(status & CHIP_FLASH_NSSR_ERRORS);
}

bool flash_erase_other_bank() {
    // Takes every image page whatever the new image's size, so no rest of a longer, older image
    // stays behind the new one.
    for (uint32_t page = 0; page < CHIP_FLASH_IMAGE_PAGES; page++) {
        // The bank and page are selected first, and a second write of the same bits adds the start
        // bit.
        uint32_t cr = CHIP_FLASH_NSCR_PER | CHIP_FLASH_NSCR_BKER | (page << CHIP_FLASH_NSCR_PNB_SHIFT);
        chip_reg_write(&CHIP_FLASH_CTRL->NSCR, cr);
        chip_reg_write(&CHIP_FLASH_CTRL->NSCR, cr | CHIP_FLASH_NSCR_STRT);
        if (!flash_ok()) return false;
    }
    chip_reg_write(&CHIP_FLASH_CTRL->NSCR, 0);
    return true;
}

// Quad words from the byte offset of the other bank's image area; the tail of the last one erased.
bool flash_program(uint32_t offset, const uint8_t* data, size_t size) {
    chip_reg_write(&CHIP_FLASH_CTRL->NSCR, CHIP_FLASH_NSCR_PG);
    bool ok = true;
    for (size_t at = 0; at < size && ok; at += 16) {
        uint8_t quad[16];
        // 0xFF is what erased flash reads as. 20 bytes take two quad words, the second with 4
        // bytes of data and 12 of 0xFF.
        std::memset(quad, 0xFF, sizeof(quad));
        std::memcpy(quad, data + at, std::min<size_t>(16, size - at));
        for (uint32_t i = 0; i < 4; i++) {
            // Flash takes 16 bytes at a time, so the status is read after the fourth word. The
            // offset must be a multiple of 16 and its pages erased beforehand.
            chip_reg_write(&CHIP_FLASH_BANK2->WORD[(offset + at) / 4 + i], word_at(quad, i * 4));
        }
        ok = flash_ok();
    }
    chip_reg_write(&CHIP_FLASH_CTRL->NSCR, 0);
    return ok;
}

// The other bank's first size bytes, as they read back.
uint32_t flash_read_back_crc(size_t size) {
    // Reads the flash itself and not the buffer that was programmed, so a byte stored wrongly
    // changes the CRC.
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; i += 4) {
        uint32_t word = chip_reg_read(&CHIP_FLASH_BANK2->WORD[i / 4]);
        // The last word may reach past the end: for 10 bytes three words are read and two bytes of
        // the third are kept.
        std::memcpy(bytes.data() + i, &word, std::min<size_t>(4, size - i));
    }
    return crc_of(bytes.data(), size);
}

// Gives 1 or 2, which lets callers get the other bank as 3 minus this.
uint32_t active_bank() { return chip_flash_host_bank(1).active ? 1 : 2; }

// Copies the image into the other bank page by page, the trailer last; "" or what failed.
std::string flash_copy(const std::vector<uint8_t>& image, uint32_t crc) {
    flash_unlock();
    if (!flash_erase_other_bank()) {
        flash_lock();
        return "the erase failed";
    }
    for (size_t page = 0; page * CHIP_FLASH_PAGE_SIZE < image.size(); page++) {
        size_t at = page * CHIP_FLASH_PAGE_SIZE;
        if (!flash_program(static_cast<uint32_t>(at), image.data() + at,
                           std::min<size_t>(CHIP_FLASH_PAGE_SIZE, image.size() - at))) {
            flash_lock();
            return format("programming page %zu failed", page);
        }
        // Counts after the page is complete. "copy 3" strikes after the third page, which the
        // message calls page 2 since pages count from 0. An image with fewer pages leaves the rest
        // of the count armed.
        if (g_cut.at == CutAt::Copy && --g_cut.pages == 0) power_cut(format("copy page %zu", page));
    }
    uint32_t size = static_cast<uint32_t>(image.size());
    uint8_t trailer[16];
    // Size and CRC-32, each followed by its complement. Erased flash cannot pass for this, because
    // a value and its complement are never both all ones. Being written last, it is absent from a
    // bank whose copy was cut.
    uint32_t words[4] = {size, crc, ~size, ~crc};
    std::memcpy(trailer, words, sizeof(trailer));
    bool ok = flash_program(CHIP_FLASH_IMAGE_MAX, trailer, sizeof(trailer));
    flash_lock();
    if (!ok) return "programming the trailer failed";
    // Any difference is returned as a failure, and the caller then does not swap, so the old bank
    // stays active.
    uint32_t back = flash_read_back_crc(image.size());
    if (back != crc) return format("read back CRC-32 %08" PRIX32 ", file CRC-32 %08" PRIX32, back, crc);
    return "";
}

// The one commit point: the swap bit programmed, then the option load, which resets the chip.
[[noreturn]] void flash_swap_banks() {
    flash_unlock();
    // The option register has a key pair of its own, taken after the control register is unlocked.
    chip_reg_write(&CHIP_FLASH_CTRL->OPTKEYR, CHIP_FLASH_OPTKEY1);
    chip_reg_write(&CHIP_FLASH_CTRL->OPTKEYR, CHIP_FLASH_OPTKEY2);
    // Toggling instead of setting works from either bank: each update flips to the bank that was
    // not running.
    chip_reg_write(&CHIP_FLASH_CTRL->OPTR, chip_reg_read(&CHIP_FLASH_CTRL->OPTR) ^ CHIP_FLASH_OPTR_SWAP_BANK);
    chip_reg_set_bits(&CHIP_FLASH_CTRL->NSCR, CHIP_FLASH_NSCR_OPTSTRT);
    // Saved now because the launch below resets the chip without passing through stage_reset, and
    // what is left of a copy count would be lost.
    cut_save(g_cut);
    // At this point the swap bit is already programmed but not yet loaded, so this cut falls after
    // the commit.
    cut_after(CutAt::Swapped, "swapped");
    chip_reg_set_bits(&CHIP_FLASH_CTRL->NSCR, CHIP_FLASH_NSCR_OBL_LAUNCH);
    stage_reset();  // the option load resets the chip; this only runs if it did not
}

// ---- the install ----

struct Session {
    // stage_install fills these by position, so their order must match its list of session keys.
    bool u5 = false, coproc = false, radio = false, resources = false;
};

// A missing key, or a value that is not a boolean, reads as false.
bool json_bool(const cJSON* root, const char* key) { return cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(root, key)); }

// A missing key, a value that is not a string and an empty string all give "", which callers take
// as not named in the manifest.
std::string json_path(const cJSON* root, const char* key, const std::string& folder) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
    if (!cJSON_IsString(item) || !item->valuestring[0]) return "";
    return folder + "/" + item->valuestring;
}

// Nothing installed: the pointer stays for the updater service to find.
[[noreturn]] void give_up(const std::string& why) {
    stage_say("Update stage: " + why + "; nothing installed");
    // Must come before the reset; left in update mode, the chip would be sent back into an update
    // that cannot go ahead.
    set_boot_mode(kBootModeNormal);
    stage_reset();
}

[[noreturn]] void stage_install() {
    set_boot_mode(kBootModeUpdate);  // a cut from here on enters the stage again
    g_cut = cut_load();
    Card card;
    if (!card.mount()) give_up("cannot mount the card");
    std::vector<uint8_t> bytes;
    // The content is used as the path just as it stands, so a line end in the file would become
    // part of the name.
    if (!Card::read("1:/.sys_update.txt", 255, &bytes) || bytes.empty()) give_up("cannot read /ext/.sys_update.txt");
    std::string manifest_path(bytes.begin(), bytes.end());
    if (!Card::read(drive_path(manifest_path), 10240, &bytes)) give_up("cannot read " + manifest_path);
    std::unique_ptr<cJSON, void (*)(cJSON*)> manifest(
        cJSON_ParseWithLength(reinterpret_cast<const char*>(bytes.data()), bytes.size()), cJSON_Delete);
    if (!cJSON_IsObject(manifest.get())) give_up("cannot parse " + manifest_path);
    // The buffer can be used again because cJSON keeps its own copies of the strings it parses.
    if (!Card::read("1:/.update_session.json", 4096, &bytes)) give_up("cannot read /ext/.update_session.json");
    std::unique_ptr<cJSON, void (*)(cJSON*)> session_json(
        cJSON_ParseWithLength(reinterpret_cast<const char*>(bytes.data()), bytes.size()), cJSON_Delete);
    if (!cJSON_IsObject(session_json.get())) give_up("cannot parse /ext/.update_session.json");
    Session session{json_bool(session_json.get(), "do_update_u5_firmware"),
                    json_bool(session_json.get(), "do_update_917_firmware"),
                    json_bool(session_json.get(), "do_update_917_radio_stack"),
                    json_bool(session_json.get(), "do_update_resources")};
    // Names in the manifest are relative to its own folder: "/ext/upd/m.json" gives "/ext/upd".
    std::string folder = manifest_path.substr(0, manifest_path.rfind('/'));
    std::string firmware = json_path(manifest.get(), "updater_dfu", folder);

    std::string result = "no main firmware in this update";
    if (session.u5 && !firmware.empty()) {
        if (!Card::read(drive_path(firmware), CHIP_FLASH_IMAGE_MAX, &bytes) || bytes.empty()) {
            give_up("cannot read " + firmware);
        }
        uint32_t crc = crc_of(bytes.data(), bytes.size());
        uint32_t bank = active_bank();
        ChipFlashHostBank active = chip_flash_host_bank(bank);
        // This ends the cycle. After a swap the stage starts over, finds the same size and CRC-32
        // in the active bank and goes on to the rest. Without the test it would copy and swap
        // again on every pass.
        if (active.state == ChipFlashHostBankWhole && active.size == bytes.size() && active.crc32 == crc) {
            result = format("firmware %zu bytes, CRC-32 %08" PRIX32 " active in bank %" PRIu32, bytes.size(), crc, bank);
        } else {
            uint32_t other = 3 - bank;
            std::string failed = flash_copy(bytes, crc);
            if (failed.empty()) {
                // The old bank is still active here, so the pass after this cut copies the image
                // anew.
                cut_after(CutAt::Verified, "verified");
                stage_say(format("Update stage: firmware %zu bytes, CRC-32 %08" PRIX32 " copied into bank %" PRIu32
                                 "; swapping banks",
                                 bytes.size(), crc, other));
                // Does not return: the resources and the removal of the pointer are left to the
                // pass after the reset.
                flash_swap_banks();
            }
            // A failed copy does not stop the pass. The resources are still installed and the
            // pointer still removed, and this text is logged at the end.
            result = format("copy into bank %" PRIu32 " failed (%s); bank %" PRIu32 " stays active", other,
                            failed.c_str(), bank);
        }
    }
    if (session.coproc) stage_say("Update stage: co-processor firmware asked for, left to its own updater");
    if (session.radio) stage_say("Update stage: co-processor radio stack asked for, left to its own updater");
    if (session.resources) {
        std::string resources = json_path(manifest.get(), "updater_resources", folder);
        size_t files = 0;
        std::string failed = resources.empty() ? "the manifest names no resources archive"
                                               : install_resources(resources, &files);
        // With the card's power gone the failure is treated as a power cut and not as a bad
        // archive: the pointer and the update mode stay, so the next start tries again. Other
        // failures are logged and the pass goes on.
        if (!failed.empty() && !board_card_host_powered()) power_cut("resources");
        stage_say(failed.empty() ? format("Update stage: resources: %zu files from %s onto /ext", files,
                                          resources.c_str())
                                 : "Update stage: resources not installed: " + failed);
    }

    // The session file stays for the updater service; without the pointer the next start is normal.
    FRESULT removed = f_unlink("1:/.sys_update.txt");
    // A pointer that is already gone is as good as one removed.
    if (removed != FR_OK && removed != FR_NO_FILE) {
        if (!board_card_host_powered()) power_cut("pointer removal");
        give_up(format("cannot remove /ext/.sys_update.txt (FAT error %d)", static_cast<int>(removed)));
    }
    // The pointer is gone but the mode is still update. The next entry finds no pointer, gives up
    // and sets the normal mode.
    cut_after(CutAt::Finished, "finished");
    set_boot_mode(kBootModeNormal);
    stage_say("Update stage: " + result);
    stage_reset();
}

// "" when the entry is as the stage expects it, else what is wrong.
std::string entry_fault(const ChipHostStageEntry& entry) {
    // The checks run in order and the first fault is the one reported. Negative line numbers mean
    // that no line is enabled or pending.
    if (!entry.irq_disabled) return "interrupts are enabled at the core";
    if (entry.systick_enabled) return "SysTick is still running";
    if (entry.enabled_line >= 0) {
        const char* name = chip_irq_name(static_cast<uint32_t>(entry.enabled_line));
        return format("interrupt line %" PRId32 " (%s) is still enabled", entry.enabled_line, name ? name : "?");
    }
    if (entry.pending_line >= 0) return format("interrupt line %" PRId32 " is still pending", entry.pending_line);
    if (entry.vtor != entry.sram_base) return format("the vector table base 0x%08" PRIX32 " is not SRAM", entry.vtor);
    // Words 0 and 4 are read below, so the image needs at least 8 bytes before that.
    if (entry.image_size < 8) return format("an image of %zu bytes holds no vector table", entry.image_size);
    uint32_t stack = word_at(entry.image, 0);
    uint32_t reset = word_at(entry.image, 4);
    // A full descending stack: the first push goes below the initial value, so the end of SRAM is fine.
    if (stack <= entry.sram_base || stack > entry.sram_base + entry.sram_size) {
        return format("the initial stack pointer 0x%08" PRIX32 " is outside SRAM", stack);
    }
    // Bit 0 of a vector marks Thumb code, the only kind a Cortex-M core runs; it is masked off to
    // get the address.
    if (!(reset & 1u)) return format("the reset vector 0x%08" PRIX32 " is not a Thumb address", reset);
    uint32_t target = reset & ~1u;
    // The lower bound is tested first, as the unsigned subtraction would wrap for an address below
    // SRAM.
    if (target < entry.sram_base || target - entry.sram_base >= entry.image_size) {
        return format("the reset vector 0x%08" PRIX32 " is outside the image of %zu bytes", reset, entry.image_size);
    }
    return "";
}

void stage_enter(const ChipHostStageEntry* entry, void*) {
    std::string fault = entry_fault(*entry);
    if (!fault.empty()) {
        // The closing text is set before the halt, which carries the exit code. The code below
        // relies on the halt not returning.
        g_closing = "update stage entry check failed: " + fault;
        cpu_halt(kDeviceExitStageEntry);
    }
    // Logged after the check, which has made sure that the two words read here exist.
    stage_say(format("Update stage: image %zu bytes, CRC-32 %08" PRIX32 ", stack 0x%08" PRIX32 ", entry 0x%08" PRIX32,
                     entry->image_size, crc_of(entry->image, entry->image_size), word_at(entry->image, 0),
                     word_at(entry->image, 4)));
    if (g_stop_after_entry) {
        g_closing = "stopped in the update stage (--stage-exit)";
        cpu_halt(kDeviceExitStageStopped);
    }
    stage_install();
}

// ---- control rows ----

// nvic keep-enabled LINE|none: a driver that leaves its interrupt line on through a jump.
void keep_enabled_command(HostControlCall* call) {
    // -1 stands for none; the same convention serves the flash fault below.
    int64_t line = -1;
    if (std::strcmp(host_control_argument(call, 0), "none") != 0 &&
        !host_control_read_integer(call, 0, 0, ChipIrqCount - 1, &line)) {
        return;
    }
    // Arguments are read above this test and acted on below it, so a checking call reports bad
    // ones and changes nothing.
    if (host_control_checking(call)) return;
    chip_host_nvic_keep_enabled(static_cast<int32_t>(line));
}

std::string bank_text(uint32_t bank) {
    ChipFlashHostBank info = chip_flash_host_bank(bank);
    std::string text = format("bank %" PRIu32 ": %s, ", bank, info.active ? "active" : "inactive");
    switch (info.state) {
        case ChipFlashHostBankEmpty: return text + "empty";
        case ChipFlashHostBankWhole:
            return text + format("whole, %" PRIu32 " bytes, CRC-32 %08" PRIX32, info.size, info.crc32);
        case ChipFlashHostBankTorn: break;
    }
    // A torn bank without a trailer is a copy stopped before its last step; one with a trailer has
    // a size and CRC-32 to show, but its bytes do not give that CRC.
    if (!info.has_trailer) return text + format("torn, no trailer, %" PRIu32 " bytes programmed", info.programmed);
    return text + format("torn, %" PRIu32 " bytes, CRC-32 %08" PRIX32 " that its bytes do not match", info.size,
                         info.crc32);
}

void flash_image_command(HostControlCall* call) {
    if (host_control_checking(call)) return;
    for (uint32_t bank = 1; bank <= 2; bank++) host_control_line(call, bank_text(bank).c_str());
    host_control_ok(call, nullptr);
}

// flash fault flip BYTE|none: the test hook of a copy that reads back wrong.
void flash_fault_command(HostControlCall* call) {
    int64_t byte = -1;
    if (std::strcmp(host_control_argument(call, 0), "none") != 0) {
        if (std::strcmp(host_control_argument(call, 0), "flip") != 0 || host_control_argument_count(call) != 2) {
            host_control_error(call, "flash fault: usage: flash fault flip BYTE | none");
            return;
        }
        if (!host_control_read_integer(call, 1, 0, CHIP_FLASH_IMAGE_AREA, &byte)) return;
    } else if (host_control_argument_count(call) != 1) {
        host_control_error(call, "flash fault: none takes no argument");
        return;
    }
    if (host_control_checking(call)) return;
    // With 0 the first byte of the next image is stored wrong; flash_copy then finds another
    // CRC-32 on reading back, and the banks are not swapped.
    chip_flash_host_flip_programmed_byte(byte);
}

// stage fault cut-at copy N|verified|swapped|finished, or none.
void stage_fault_command(HostControlCall* call) {
    Cut cut;
    size_t count = host_control_argument_count(call);
    if (std::strcmp(host_control_argument(call, 0), "none") == 0) {
        if (count != 1) {
            host_control_error(call, "stage fault: none takes no argument");
            return;
        }
    } else {
        size_t step = 0;
        if (std::strcmp(host_control_argument(call, 0), "cut-at") != 0 || count < 2) {
            host_control_error(call, "stage fault: usage: stage fault cut-at copy N|verified|swapped|finished | none");
            return;
        }
        if (!host_control_read_choice(call, 1, kCutNames, &step)) return;
        // The choices start at Copy while the enum starts at None, hence the 1.
        cut.at = static_cast<CutAt>(step + 1);
        // Copy needs exactly three arguments and the other steps exactly two; both mistakes fail
        // this one comparison.
        if ((cut.at == CutAt::Copy) != (count == 3)) {
            host_control_error(call, cut.at == CutAt::Copy ? "stage fault: copy needs N (pages)"
                                                           : "stage fault: this step takes no N");
            return;
        }
        if (cut.at == CutAt::Copy && !host_control_read_integer(call, 2, 1, CHIP_FLASH_IMAGE_PAGES, &cut.pages)) return;
    }
    if (host_control_checking(call)) return;
    // Both copies are set: the file is what stage_install loads on entry, and the variable serves
    // a stage that is already running. For none, saving removes the file.
    g_cut = cut;
    cut_save(cut);
}

// The first two numbers of a row are the fewest and most arguments its handler takes, 1 to 3 for
// the stage fault.
HOST_CONTROL_ROWS(g_stage_rows,
                  {"nvic keep-enabled", "LINE|none",
                   "interrupt line LINE is enabled now and the interrupt controller's disable register "
                   "no longer clears it (a driver that does not de-initialise); none ends it",
                   1, 1, 0, keep_enabled_command},
                  {"flash image", "", "the two firmware banks: active or not, whole, torn or empty, size and CRC-32",
                   0, 0, 0, flash_image_command},
                  {"flash fault", "flip BYTE|none",
                   "the BYTE-th byte programmed into a bank from now on (0 the next) is stored with a bit "
                   "flipped; none ends it",
                   1, 2, 0, flash_fault_command},
                  {"stage fault", "cut-at copy N|verified|swapped|finished | none",
                   "the power goes in the update stage after N more programmed pages or right after the step "
                   "(kept through resets until it strikes); none disarms it",
                   1, 3, 0, stage_fault_command});

}  // namespace

void device_stage_attach(const std::string& state_dir, bool stop_after_entry) {
    g_state_dir = state_dir;
    g_stop_after_entry = stop_after_entry;
    chip_host_set_stage_handler(stage_enter, nullptr);
}

const std::string& device_stage_closing() { return g_closing; }

// Judges the active bank alone, since a torn inactive bank is what a cut copy leaves and does not
// keep the firmware from starting. The exit code is only named in the text; ending the run is up
// to the caller.
std::string device_stage_check_active_bank() {
    uint32_t bank = active_bank();
    ChipFlashHostBank info = chip_flash_host_bank(bank);
    if (info.state == ChipFlashHostBankWhole) return "";
    return format("no whole firmware: the active bank %" PRIu32 " is %s (exit %d)", bank,
                  info.state == ChipFlashHostBankEmpty ? "empty" : "torn", kDeviceExitNoFirmware);
}
