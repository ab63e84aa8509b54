// Flash controller: OTP programming, option bytes, the unique id, the firmware banks, and their
// persistence.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "chip.h"
#include "chip_flash_ctrl.h"
#include "chip_flash_host.h"
#include "chip_model.h"
#include "chip_state_file.h"

extern "C" {
// The register and memory blocks that firmware reads and writes. They are visible copies:
// apply_registers refills them from g_state, g_page and the bank that is not running, so a value
// changed only here is gone after the next reset.
ChipFlashCtrl chip_flash_ctrl;
ChipOtp chip_otp;
ChipUid chip_uid;
ChipFlashPage chip_flash_data_page;
ChipFlashBank chip_flash_bank2;
}

namespace {

// The state file's record.
struct FlashState {
    uint32_t magic;
    uint32_t version;
    uint32_t optr;  // programmed option register
    uint32_t reserved;
    uint32_t otp[CHIP_OTP_SIZE / 4];
    uint32_t uid[CHIP_UID_SIZE / 4];
    uint32_t reserved_end;
};
// The record goes to the state file as raw bytes, so its layout is the file format. A changed
// layout needs a new kFlashVersion, or load would take an old record of the same size for a
// current one.
static_assert(sizeof(FlashState) == 16 + CHIP_OTP_SIZE + CHIP_UID_SIZE + 4, "fixed layout without padding");

constexpr uint32_t kFlashMagic = 0x48534C46u;  // "FLSH"
constexpr uint32_t kFlashVersion = 1;
constexpr const char* kFlashFile = "flash.bin";
constexpr const char* kPageFile = "flash_page.bin";
constexpr uint32_t kErased = 0xFFFFFFFFu;
constexpr const char* kBankFiles[2] = {"flash_bank1.bin", "flash_bank2.bin"};
constexpr uint32_t kBankWords = CHIP_FLASH_IMAGE_AREA / 4;
constexpr uint32_t kPageWords = CHIP_FLASH_PAGE_SIZE / 4;
// The trailer is the last four words of the image area: size, CRC-32 and the complement of both.
constexpr uint32_t kTrailerWord = kBankWords - 4;

// Progress of key sequences and quad word programming. None of it is saved; apply_registers
// replaces it whole, which is what ends a key lock-out and forgets a half-filled quad word.
struct Run {
    uint32_t key_stage = 0;   // NSKEYR: 1 after the first key
    bool key_failed = false;  // a wrong key locks until the next reset
    uint32_t optkey_stage = 0;
    int open_quad = -1;  // quad word being filled
    uint32_t pending[4] = {};
    // A bit mask, not a count: bit n stands for word n of the quad word, so 0xF means that all
    // four are in, whatever order they came in.
    uint32_t written = 0;  // words of the open quad word received
};

// What the chip has stored, apart from the data page and the banks. With a state folder, changes
// here need save() to outlive the process.
FlashState g_state;
uint32_t g_page[CHIP_FLASH_PAGE_SIZE / 4];
// The physical banks' image areas: with a state folder its two bank files, mapped, so that what is
// programmed is in the file at once, as the chip keeps it through a cut; without one, memory of our own.
uint32_t g_bank_memory[2][kBankWords];
uint32_t* g_bank[2] = {g_bank_memory[0], g_bank_memory[1]};
constexpr size_t kBankBytes = sizeof(g_bank_memory[0]);
// Kept apart from g_state.optr because newly programmed options, the bank swap among them, must
// not take effect before a reset.
uint32_t g_loaded_optr = CHIP_FLASH_OPTR_FACTORY;  // the options as the last reset loaded them
const char kDefaultFactoryImage[] = "factory firmware";
// The size less one leaves out the string's terminating zero: the default image is 16 bytes.
std::vector<uint8_t> g_factory_image(kDefaultFactoryImage, kDefaultFactoryImage + sizeof(kDefaultFactoryImage) - 1);
int64_t g_flip_countdown = -1;  // test hook: the programmed byte that is stored with a flipped bit
Run g_run;
// The state folder; an empty string means there is none, and then the save functions do nothing.
char g_dir[4096];

// The physical bank mapped at 0x08000000 (0 or 1).
uint32_t running_bank() { return (g_loaded_optr & CHIP_FLASH_OPTR_SWAP_BANK) ? 1u : 0u; }
// The bank behind the chip_flash_bank2 window. With SWAP_BANK loaded, running_bank() is 1 and this
// is g_bank[0]; without it, g_bank[1].
uint32_t* other_bank() { return g_bank[1u - running_bank()]; }

// An image record as programming leaves it: the bytes, then the trailer.
void put_record(uint32_t* bank, const uint8_t* data, size_t size) {
    // The whole area is erased first, so that bytes between the image and the trailer read as
    // blank and nothing of a longer earlier image remains.
    for (uint32_t i = 0; i < kBankWords; i++) bank[i] = kErased;
    std::memcpy(bank, data, size);
    uint32_t crc = static_cast<uint32_t>(::crc32(0, data, static_cast<uInt>(size)));
    // The complements let a reader tell a trailer from erased or half-written words. For the
    // 16-byte default image the size words are 0x00000010 and 0xFFFFFFEF.
    bank[kTrailerWord] = static_cast<uint32_t>(size);
    bank[kTrailerWord + 1] = crc;
    bank[kTrailerWord + 2] = ~static_cast<uint32_t>(size);
    bank[kTrailerWord + 3] = ~crc;
}

// Back to the banks in memory (what they held before the files were mapped).
void close_banks() {
    // Works on any mix of mapped and unmapped banks, so map_banks can also call it after only the
    // first file was mapped.
    for (uint32_t bank = 0; bank < 2; bank++) {
        if (g_bank[bank] != g_bank_memory[bank]) munmap(g_bank[bank], kBankBytes);
        g_bank[bank] = g_bank_memory[bank];
    }
}

// Resets more than s: the data page and both banks are overwritten too. Call close_banks first
// when bank files may be mapped, since the writes through g_bank would otherwise land in those
// files.
void factory_state(FlashState& s) {
    std::memset(&s, 0, sizeof(s));
    s.magic = kFlashMagic;
    s.version = kFlashVersion;
    s.optr = CHIP_FLASH_OPTR_FACTORY;
    for (uint32_t& w : s.otp) w = kErased;
    for (uint32_t& w : g_page) w = kErased;
    // A new chip comes with the factory's firmware in bank 1 and bank 2 blank.
    put_record(g_bank[0], g_factory_image.data(), g_factory_image.size());
    std::fill_n(g_bank[1], kBankWords, kErased);
    std::random_device random;
    for (uint32_t& w : s.uid) w = random();
}

// Call with the chip lock held, as the host functions do. The whole record is written each time,
// not just the changed field.
void save() {
    if (g_dir[0]) chip::state_file::write(g_dir, kFlashFile, &g_state, sizeof(g_state));
}

void save_page() {
    if (g_dir[0]) chip::state_file::write(g_dir, kPageFile, g_page, sizeof(g_page));
}

// Needed only to create the bank files from the banks in memory; once they are mapped, a store to
// g_bank is already a store to the file.
void save_banks() {
    if (!g_dir[0]) return;
    for (uint32_t bank = 0; bank < 2; bank++) {
        chip::state_file::write(g_dir, kBankFiles[bank], g_bank[bank], kBankBytes);
    }
}

// The state folder's bank files in place of the banks in memory: both, or false and neither (a file
// missing or of another size).
bool map_banks() {
    close_banks();
    if (!g_dir[0]) return false;
    for (uint32_t bank = 0; bank < 2; bank++) {
        std::string path = std::string(g_dir) + "/" + kBankFiles[bank];
        int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        struct stat st;
        void* mapped = MAP_FAILED;
        // The size must match exactly: touching mapped pages that lie beyond the end of a short
        // file would kill the process with SIGBUS.
        if (fd >= 0 && fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) == kBankBytes) {
            // MAP_SHARED carries the stores to the file; a private mapping would keep them in this
            // process.
            mapped = mmap(nullptr, kBankBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        }
        // The mapping stays valid after its descriptor is closed.
        if (fd >= 0) ::close(fd);
        if (mapped == MAP_FAILED) {
            // Also releases the first bank if only the second failed, so the two banks never come
            // from different places.
            close_banks();
            return false;
        }
        g_bank[bank] = static_cast<uint32_t*>(mapped);
    }
    return true;
}

void load() {
    // Must come first: the factory images below are written through g_bank and have to go to
    // memory, not into files still mapped from before.
    close_banks();
    FlashState stored{};
    if (g_dir[0] && chip::state_file::read(g_dir, kFlashFile, &stored, sizeof(stored)) && stored.magic == kFlashMagic &&
        stored.version == kFlashVersion) {
        g_state = stored;
        // A folder from before the data page was modelled has an erased one.
        if (!chip::state_file::read(g_dir, kPageFile, g_page, sizeof(g_page))) {
            for (uint32_t& w : g_page) w = kErased;
        }
        // A folder from before the banks were modelled has the factory's firmware.
        if (!map_banks()) {
            // Here map_banks has put both banks back in memory. They get the factory contents, are
            // written out as files of the right size and then mapped. If that second mapping fails
            // too, the model goes on with the banks in memory.
            put_record(g_bank[0], g_factory_image.data(), g_factory_image.size());
            std::fill_n(g_bank[1], kBankWords, kErased);
            save_banks();
            map_banks();
        }
    } else {
        // No usable record: a new chip is made up and stored at once, in full, so that the next
        // load finds the same one.
        factory_state(g_state);
        save();  // the unique id is drawn once per chip
        save_page();
        save_banks();
        map_banks();
    }
}

// Power-on or system reset: locked controller, programmed options loaded.
void apply_registers() {
    g_run = Run{};
    chip_flash_ctrl.NSKEYR = 0;
    chip_flash_ctrl.OPTKEYR = 0;
    chip_flash_ctrl.NSSR = 0;
    chip_flash_ctrl.NSCR = CHIP_FLASH_NSCR_LOCK | CHIP_FLASH_NSCR_OPTLOCK;
    chip_flash_ctrl.OPTR = g_state.optr;
    // Has to precede the copy into the bank window below, because other_bank() chooses the bank by
    // the loaded options.
    g_loaded_optr = g_state.optr;
    for (uint32_t i = 0; i < CHIP_OTP_SIZE / 4; i++) chip_otp.WORD[i] = g_state.otp[i];
    for (uint32_t i = 0; i < CHIP_UID_SIZE / 4; i++) chip_uid.WORD[i] = g_state.uid[i];
    for (uint32_t i = 0; i < CHIP_FLASH_PAGE_SIZE / 4; i++) chip_flash_data_page.WORD[i] = g_page[i];
    // The window's memory is the model's own here (under the lock or before anything runs): copied in
    // one go, not a volatile word at a time.
    std::memcpy(const_cast<uint32_t*>(chip_flash_bank2.WORD), other_bank(), sizeof(chip_flash_bank2.WORD));
}

// Closes the quad word, after an error as well as after successful programming. The pending words
// may stay as they are, since the written mask decides which of them count.
void abort_quad() {
    g_run.open_quad = -1;
    g_run.written = 0;
    chip_flash_ctrl.NSSR &= ~CHIP_FLASH_NSSR_WDW;
}

// AIRCR accepts a write only with the key in its upper half, and the write replaces the priority
// grouping too, so the current grouping is passed along.
void option_load_reset(uint32_t) {
    // Loading the option bytes restarts the chip.
    chip_reg_write(&chip_scb.AIRCR,
                   CHIP_SCB_AIRCR_VECTKEY | (chip_scb.AIRCR & CHIP_SCB_AIRCR_PRIGROUP) | CHIP_SCB_AIRCR_SYSRESETREQ);
}

// Key registers read as 0, so that a key cannot be read back.
void ctrl_read(uint32_t offset) {
    if (offset == offsetof(ChipFlashCtrl, NSKEYR) || offset == offsetof(ChipFlashCtrl, OPTKEYR)) {
        *reinterpret_cast<volatile uint32_t*>(reinterpret_cast<uintptr_t>(&chip_flash_ctrl) + offset) = 0;
    }
}

// Runs after the new value is already in the register. Each case therefore either accepts it, puts
// old_value back or computes what the register should hold.
void ctrl_write(uint32_t offset, uint32_t old_value) {
    volatile uint32_t* reg =
        reinterpret_cast<volatile uint32_t*>(reinterpret_cast<uintptr_t>(&chip_flash_ctrl) + offset);
    uint32_t value = *reg;
    uint32_t cr = chip_flash_ctrl.NSCR;
    switch (offset) {
        case offsetof(ChipFlashCtrl, NSKEYR):
            // Keys count only while the controller is locked. KEY1 then KEY2 opens it; KEY2 first,
            // or KEY1 twice, sets key_failed, and from then on even the right sequence is ignored
            // until apply_registers runs.
            if ((cr & CHIP_FLASH_NSCR_LOCK) && !g_run.key_failed) {
                if (g_run.key_stage == 0 && value == CHIP_FLASH_KEY1) {
                    g_run.key_stage = 1;
                } else if (g_run.key_stage == 1 && value == CHIP_FLASH_KEY2) {
                    g_run.key_stage = 0;
                    chip_flash_ctrl.NSCR = cr & ~CHIP_FLASH_NSCR_LOCK;
                } else {
                    g_run.key_failed = true;
                }
            }
            *reg = 0;
            break;
        case offsetof(ChipFlashCtrl, OPTKEYR):
            // The option lock opens only after the main one. A wrong option key merely starts the
            // sequence over, unlike a wrong key in NSKEYR.
            if (!(cr & CHIP_FLASH_NSCR_LOCK) && (cr & CHIP_FLASH_NSCR_OPTLOCK)) {
                if (g_run.optkey_stage == 0 && value == CHIP_FLASH_OPTKEY1) {
                    g_run.optkey_stage = 1;
                } else if (g_run.optkey_stage == 1 && value == CHIP_FLASH_OPTKEY2) {
                    g_run.optkey_stage = 0;
                    chip_flash_ctrl.NSCR = cr & ~CHIP_FLASH_NSCR_OPTLOCK;
                } else {
                    g_run.optkey_stage = 0;
                }
            }
            *reg = 0;
            break;
        case offsetof(ChipFlashCtrl, NSSR): {
            // Write 1 to clear, for EOP and the error flags only. With EOP and WDW set, writing
            // EOP leaves WDW; writing ones to clear flags sets nothing.
            uint32_t clear = value & (CHIP_FLASH_NSSR_EOP | CHIP_FLASH_NSSR_ERRORS);
            chip_flash_ctrl.NSSR = old_value & ~clear;
            break;
        }
        case offsetof(ChipFlashCtrl, NSCR): {
            if (old_value & CHIP_FLASH_NSCR_LOCK) {
                // Clearing LOCK by writing NSCR has no effect; only the key sequence in NSKEYR
                // does it.
                chip_flash_ctrl.NSCR = old_value;  // locked: nothing changes
                break;
            }
            // Locking wins over all other bits of the same write: an erase or option start given
            // with it is not carried out. The option lock closes as well, so both key sequences
            // are needed again.
            if (value & CHIP_FLASH_NSCR_LOCK) {
                abort_quad();
                g_run.optkey_stage = 0;
                chip_flash_ctrl.NSCR = CHIP_FLASH_NSCR_LOCK | CHIP_FLASH_NSCR_OPTLOCK;
                break;
            }
            // A write can close the option lock but not open it: the bit stays set if it was set
            // before or is set now. Code that writes NSCR with OPTLOCK at 1 therefore locks the
            // options again.
            bool optlock = (old_value | value) & CHIP_FLASH_NSCR_OPTLOCK;
            if (value & CHIP_FLASH_NSCR_OPTSTRT) {
                if (optlock) {
                    chip_flash_ctrl.NSSR |= CHIP_FLASH_NSSR_OPTWERR;
                } else {
                    // Programs the options only. g_loaded_optr keeps its value, so a new SWAP_BANK
                    // changes the running bank at the next reset.
                    g_state.optr = chip_flash_ctrl.OPTR;
                    save();
                    chip_flash_ctrl.NSSR |= CHIP_FLASH_NSSR_EOP;
                }
            }
            // Deferred, so that the reset does not run in the middle of this register write, which
            // still has NSCR to update.
            if ((value & CHIP_FLASH_NSCR_OBL_LAUNCH) && !optlock) chip::defer(option_load_reset, 0);
            // An erase needs STRT and PER in the same write. BKER selects the bank seen through
            // the window, whichever physical bank that is at the moment.
            if ((value & CHIP_FLASH_NSCR_STRT) && (value & CHIP_FLASH_NSCR_PER)) {
                uint32_t page = (value & CHIP_FLASH_NSCR_PNB) >> CHIP_FLASH_NSCR_PNB_SHIFT;
                // The data page has its own array and file and is tested first; the other branch
                // covers the image pages.
                if (page == CHIP_FLASH_DATA_PAGE_NUMBER && (value & CHIP_FLASH_NSCR_BKER)) {
                    for (uint32_t i = 0; i < CHIP_FLASH_PAGE_SIZE / 4; i++) {
                        g_page[i] = kErased;
                        chip_flash_data_page.WORD[i] = kErased;
                    }
                    save_page();
                    chip_flash_ctrl.NSSR |= CHIP_FLASH_NSSR_EOP;
                } else if (page < CHIP_FLASH_IMAGE_PAGES && (value & CHIP_FLASH_NSCR_BKER)) {
                    // Stored bank and window are erased together, as firmware reads the window and
                    // the host functions read g_bank. No save is needed here: with a state folder
                    // the bank is its mapped file.
                    uint32_t bank = 1u - running_bank();
                    for (uint32_t i = page * kPageWords; i < (page + 1) * kPageWords; i++) {
                        g_bank[bank][i] = kErased;
                        chip_flash_bank2.WORD[i] = kErased;
                    }
                    chip_flash_ctrl.NSSR |= CHIP_FLASH_NSSR_EOP;
                } else {
                    chip_flash_ctrl.NSSR |= CHIP_FLASH_NSSR_WRPERR;  // the running image's bank
                }
            }
            // Clearing PG drops a quad word that is not yet complete; its words never reach the
            // flash.
            if (!(value & CHIP_FLASH_NSCR_PG)) abort_quad();
            // The start and launch bits are commands and read back as 0. OPTLOCK is taken from the
            // value worked out above, not from what was written.
            chip_flash_ctrl.NSCR = (value & ~(CHIP_FLASH_NSCR_OPTSTRT | CHIP_FLASH_NSCR_STRT | CHIP_FLASH_NSCR_OPTLOCK |
                                              CHIP_FLASH_NSCR_OBL_LAUNCH)) |
                                   (optlock ? CHIP_FLASH_NSCR_OPTLOCK : 0);
            break;
        }
        case offsetof(ChipFlashCtrl, OPTR):
            // Edits to OPTR stick only with both locks open, and even then they stay in the
            // register until OPTSTRT programs them.
            if (cr & (CHIP_FLASH_NSCR_LOCK | CHIP_FLASH_NSCR_OPTLOCK)) chip_flash_ctrl.OPTR = old_value;
            break;
        default: break;
    }
}

// Has no reset callback: flash_reset, registered with the unique id's block, refills these
// registers.
chip::ModelRegistration ctrl_model(&chip_flash_ctrl, sizeof(chip_flash_ctrl), {ctrl_read, ctrl_write, nullptr});

// A word written into a programmable area (OTP or the data page): quad words program whole.
void program_write(volatile uint32_t* visible, uint32_t* stored, int area, uint32_t offset, uint32_t old_value,
                   void (*persist)(uint32_t first_word)) {
    // Collects single word writes until a quad word is complete, then stores it in the backing
    // array and the visible block together. Until then a read returns the old contents.
    uint32_t index = offset / 4;
    uint32_t value = visible[index];
    visible[index] = old_value;  // flash changes only when a whole quad word is programmed
    uint32_t cr = chip_flash_ctrl.NSCR;
    // The area is part of the number so that equal offsets in two areas differ. In area 2, offset
    // 0x24 is word 9, quad word 2, and gives 0x20002.
    int quad = static_cast<int>(index / 4) + area * 0x10000;
    uint32_t error = 0;
    // Only the first failing test is reported, in this order: locked, PG not set, a word outside
    // the open quad word, a word already programmed.
    if (cr & CHIP_FLASH_NSCR_LOCK) {
        error = CHIP_FLASH_NSSR_WRPERR;
    } else if (!(cr & CHIP_FLASH_NSCR_PG)) {
        error = CHIP_FLASH_NSSR_PGSERR;
    } else if (g_run.open_quad >= 0 && quad != g_run.open_quad) {
        error = CHIP_FLASH_NSSR_PGAERR;
    } else if (stored[index] != kErased) {
        error = CHIP_FLASH_NSSR_PROGERR;
    }
    // An error also discards the words collected so far, so the writer has to begin again with all
    // four words of the quad word.
    if (error) {
        chip_flash_ctrl.NSSR |= error;
        abort_quad();
        return;
    }
    g_run.open_quad = quad;
    // For word 9 this is slot 1 and mask bit 1. Writing the same word again before the quad word
    // is full replaces the pending value.
    g_run.pending[index % 4] = value;
    g_run.written |= 1u << (index % 4);
    chip_flash_ctrl.NSSR |= CHIP_FLASH_NSSR_WDW;
    if (g_run.written != 0xFu) return;
    // Only bank programming counts down. With 20, the first quad word lowers it to 4 and the
    // second has the lowest bit of its byte 4 inverted; -1 then switches the hook off.
    if (area == 2 && g_flip_countdown >= 0) {
        if (g_flip_countdown < 16) {
            auto* bytes = reinterpret_cast<uint8_t*>(g_run.pending);
            bytes[g_flip_countdown] ^= 1u;
            g_flip_countdown = -1;
        } else {
            g_flip_countdown -= 16;
        }
    }
    for (uint32_t i = 0; i < 4; i++) {
        // Rounds down to the quad word's first word: if word 9 came last, words 8 to 11 are
        // stored.
        uint32_t word = (index & ~3u) + i;
        stored[word] = g_run.pending[i];
        visible[word] = g_run.pending[i];
    }
    // The quad word is closed before EOP is set, so that firmware seeing EOP no longer finds WDW
    // set.
    abort_quad();
    chip_flash_ctrl.NSSR |= CHIP_FLASH_NSSR_EOP;
    persist(index & ~3u);
}

void otp_write(uint32_t offset, uint32_t old_value) {
    program_write(chip_otp.WORD, g_state.otp, 0, offset, old_value, [](uint32_t) { save(); });
}

chip::ModelRegistration otp_model(&chip_otp, sizeof(chip_otp), {nullptr, otp_write, nullptr});

void page_write(uint32_t offset, uint32_t old_value) {
    program_write(chip_flash_data_page.WORD, g_page, 1, offset, old_value, [](uint32_t) { save_page(); });
}

chip::ModelRegistration page_model(&chip_flash_data_page, sizeof(chip_flash_data_page), {nullptr, page_write, nullptr});

void bank_write(uint32_t offset, uint32_t old_value) {
    // What the bank holds is already in its file when the folder's files are mapped.
    program_write(chip_flash_bank2.WORD, other_bank(), 2, offset, old_value, [](uint32_t) {});
}

// Before the unique id's block, whose reset fills every block of the controller.
chip::ModelRegistration bank_model(&chip_flash_bank2, sizeof(chip_flash_bank2), {nullptr, bank_write, nullptr});

// The unique id is read-only: the old value goes back.
void uid_write(uint32_t offset, uint32_t old_value) { chip_uid.WORD[offset / 4] = old_value; }

// Registered last here: runs after all three blocks have been cleared by a reset.
void flash_reset() { apply_registers(); }

chip::ModelRegistration uid_model(&chip_uid, sizeof(chip_uid), {nullptr, uid_write, flash_reset});

// Gives the model a factory-new chip before any state folder is named. It must stay below the
// variables it uses, since g_factory_image is constructed in the order of definition within this
// source file.
struct FactoryInit {
    FactoryInit() {
        factory_state(g_state);
        apply_registers();
    }
} g_factory_init;

}  // namespace

extern "C" {

// Turns an address on the chip into the host address of the same word in the OTP area, the data
// page or the unique id, and returns NULL for any other address. The image banks are not covered.
volatile uint32_t* chip_otp_address(uint32_t chip_address) {
    if (chip_address >= CHIP_OTP_ADDRESS && chip_address < CHIP_OTP_ADDRESS + CHIP_OTP_SIZE) {
        return reinterpret_cast<volatile uint32_t*>(reinterpret_cast<uintptr_t>(&chip_otp) +
                                                    (chip_address - CHIP_OTP_ADDRESS));
    }
    if (chip_address >= CHIP_FLASH_DATA_PAGE_ADDRESS &&
        chip_address < CHIP_FLASH_DATA_PAGE_ADDRESS + CHIP_FLASH_PAGE_SIZE) {
        return reinterpret_cast<volatile uint32_t*>(reinterpret_cast<uintptr_t>(&chip_flash_data_page) +
                                                    (chip_address - CHIP_FLASH_DATA_PAGE_ADDRESS));
    }
    if (chip_address >= CHIP_UID_ADDRESS && chip_address < CHIP_UID_ADDRESS + CHIP_UID_SIZE) {
        return reinterpret_cast<volatile uint32_t*>(reinterpret_cast<uintptr_t>(&chip_uid) +
                                                    (chip_address - CHIP_UID_ADDRESS));
    }
    return nullptr;
}

void chip_flash_host_set_state_dir(const char* path) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    // With a path, load takes over that folder's chip or creates one there. With NULL the chip
    // becomes a new one in memory, with a new unique id.
    if (path) {
        std::strncpy(g_dir, path, sizeof(g_dir) - 1);
        g_dir[sizeof(g_dir) - 1] = 0;
        load();
    } else {
        g_dir[0] = 0;
        // Before factory_state, which would otherwise overwrite the bank files of the folder being
        // left.
        close_banks();
        factory_state(g_state);
    }
    apply_registers();
}

// Acts like a power cycle: with a folder the state is read again from its files, without one the
// state in memory is kept. Either way the locks close and the programmed options are loaded.
void chip_flash_host_reload(void) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    if (g_dir[0]) load();
    apply_registers();
}

// Bypasses the controller: no lock, no quad words, and programmed bits can go back to 1.
void chip_flash_host_write_otp(uint32_t offset, const uint8_t* data, size_t size) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    // Tested before the subtraction below, which would wrap round for a larger offset. Four bytes
    // before the end, a size of 10 is cut to 4.
    if (offset >= CHIP_OTP_SIZE) return;
    if (size > CHIP_OTP_SIZE - offset) size = CHIP_OTP_SIZE - offset;
    std::memcpy(reinterpret_cast<uint8_t*>(g_state.otp) + offset, data, size);
    for (uint32_t i = 0; i < CHIP_OTP_SIZE / 4; i++) chip_otp.WORD[i] = g_state.otp[i];
    save();
}

// Reads the stored OTP. What lies beyond the area is not filled in, so the caller's buffer keeps
// its old bytes there.
void chip_flash_host_read_otp(uint32_t offset, uint8_t* data, size_t size) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    if (offset >= CHIP_OTP_SIZE) return;
    if (size > CHIP_OTP_SIZE - offset) size = CHIP_OTP_SIZE - offset;
    std::memcpy(data, reinterpret_cast<const uint8_t*>(g_state.otp) + offset, size);
}

void chip_flash_host_set_uid(const uint8_t uid[12]) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    std::memcpy(g_state.uid, uid, CHIP_UID_SIZE);
    for (uint32_t i = 0; i < CHIP_UID_SIZE / 4; i++) chip_uid.WORD[i] = g_state.uid[i];
    save();
}

// The programmed options, which differ from the loaded ones between OPTSTRT and the next reset.
uint32_t chip_flash_host_get_option_bytes(void) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    return g_state.optr;
}

// Needs no unlocking. The register shows the value at once, but the running bank follows only when
// a reset or reload loads it.
void chip_flash_host_set_option_bytes(uint32_t optr) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    g_state.optr = optr;
    chip_flash_ctrl.OPTR = optr;
    save();
}

}  // extern "C"

extern "C" {

// Leaves the present banks alone. The image is used the next time a factory-new chip is made or a
// folder without usable bank files is loaded.
void chip_flash_host_set_factory_image(const uint8_t* data, size_t size) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    if (size > CHIP_FLASH_IMAGE_MAX) size = CHIP_FLASH_IMAGE_MAX;
    g_factory_image.assign(data, data + size);
}

ChipFlashHostBank chip_flash_host_bank(uint32_t bank) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    ChipFlashHostBank info{};
    // Banks are numbered 1 and 2 here, physically and regardless of a swap; any other number gets
    // the zeroed record.
    if (bank < 1 || bank > 2) return info;
    const uint32_t* words = g_bank[bank - 1];
    info.active = bank - 1 == running_bank();
    uint32_t size = words[kTrailerWord];
    uint32_t crc = words[kTrailerWord + 1];
    // An erased trailer fails, since the complement of 0xFFFFFFFF is 0. The size limit also keeps
    // the checksum below from reading past the bank.
    info.has_trailer = words[kTrailerWord + 2] == ~size && words[kTrailerWord + 3] == ~crc && size <= CHIP_FLASH_IMAGE_MAX;
    const auto* bytes = reinterpret_cast<const uint8_t*>(words);
    // The last programmed byte, from the end: erased words are passed over whole.
    uint32_t end = kTrailerWord;
    while (end > 0 && words[end - 1] == kErased) end--;
    for (uint32_t i = end * 4; i > 0; i--) {
        if (bytes[i - 1] != 0xFF) {
            info.programmed = i;
            break;
        }
    }
    if (info.has_trailer) {
        info.size = size;
        info.crc32 = crc;
        // A valid trailer alone does not make the image whole: the bytes must match its checksum,
        // so a single flipped bit shows as torn.
        info.state = static_cast<uint32_t>(::crc32(0, bytes, size)) == crc ? ChipFlashHostBankWhole
                                                                            : ChipFlashHostBankTorn;
    } else {
        // Empty requires the image area and all four trailer words to be blank. Data without a
        // valid trailer, as an interrupted update leaves it, counts as torn.
        info.state = info.programmed == 0 && words[kTrailerWord] == kErased && words[kTrailerWord + 1] == kErased &&
                             words[kTrailerWord + 2] == kErased && words[kTrailerWord + 3] == kErased
                         ? ChipFlashHostBankEmpty
                         : ChipFlashHostBankTorn;
    }
    return info;
}

// Counts from the next quad word programmed into the bank window, with 0 as its first byte. A
// negative number disarms the hook.
void chip_flash_host_flip_programmed_byte(int64_t byte) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    g_flip_countdown = byte;
}

}  // extern "C"
