// The memory card: an eMMC or an SD card over a disk image file.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chip_sdmmc_host.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "board_card_format.h"
#include "board_card_host.h"
#include "host_control.h"

namespace {

constexpr uint32_t kBlockSize = 512;
// An SD card publishes its own relative address in answer to CMD3; an eMMC takes the one the host
// assigns.
constexpr uint32_t kSdRca = 0xB368;

// The values are the current-state numbers of the R1 card status, which r1() shifts into place, so
// they must not be renumbered.
enum class State : uint32_t { Idle = 0, Ready = 1, Ident = 2, Standby = 3, Transfer = 4, Sending = 5, Receiving = 6 };

// What the next data phase moves. A command sets it, and card_data carries it out.
enum class Pending { None, Read, Write, ExtCsd, SdStatus, Scr };

// Commands set the state and the pending transfer, and the data callbacks act on them. The image,
// its descriptor and its size belong to this object from open to close.
struct Card {
    std::mutex mutex;  // host calls against the simulated CPU's calls
    int fd = -1;
    // The image read through a shared mapping: a block read is a copy from the host's page cache,
    // not a system call. Writes go through the descriptor into the same cache.
    const uint8_t* image = nullptr;
    // The length of the mapping, needed to unmap it.
    size_t image_bytes = 0;
    std::string path;
    BoardCardOptions options{};
    // Transfers that reach past this count are refused.
    uint32_t blocks = 0;
    State state = State::Idle;
    uint32_t rca = 0;
    // Set by CMD55 and valid for the next command only.
    bool app_command = false;
    // False after a power cut: commands go unanswered and data times out until power is restored.
    bool powered = true;
    bool sd_wide = false;
    std::array<uint32_t, 4> cid{};
    std::array<uint32_t, 4> csd{};
    std::array<uint8_t, 512> ext_csd{};
    Pending pending = Pending::None;
    bool pending_multi = false;
    // The block the next data call starts at; it moves on after each successful one, so a
    // multi-block command can be served in several calls.
    uint32_t pending_block = 0;
    // faults
    int timeout_command = -1;
    // Used up by the next block transfer, as is the late completion below.
    bool crc_error = false;
    uint64_t late_ns = 0;
    bool power_cut_armed = false;
    // Blocks that may still be written before the power goes; counted down only while the cut is
    // armed.
    uint32_t power_cut_blocks = 0;
    uint64_t written = 0;  // blocks stored since the image was opened
    // Unlike the one-shot faults, this one lasts until it is cleared.
    bool never_ready = false;
    // Command indexes in order of arrival; application commands are logged with 0x40 added.
    std::vector<uint32_t> commands;
    ChipSdmmcHostBus last_bus{};
};

Card g_card;

// Bits hi..lo of a 128-bit register kept as four words, bits 127..96 first.
void set_bits(std::array<uint32_t, 4>& reg, int hi, int lo, uint64_t value) {
    for (int bit = lo; bit <= hi; bit++) {
        // Bit 127 is the top bit of word 0. A field may cross words: of bits 73..62, the upper ten
        // go to word 1 and the last two to word 2. Bits of the value beyond the field are dropped.
        uint32_t& word = reg[3 - bit / 32];
        uint32_t mask = 1u << (bit % 32);
        word = (value >> (bit - lo)) & 1 ? (word | mask) : (word & ~mask);
    }
}

void set_text(std::array<uint32_t, 4>& reg, int hi, const char* text, int chars) {
    // The first character takes the highest byte: with hi at 103 it fills bits 103..96 and the
    // next one 95..88.
    for (int i = 0; i < chars; i++) set_bits(reg, hi - 8 * i, hi - 8 * i - 7, static_cast<uint8_t>(text[i]));
}

bool is_emmc() { return g_card.options.type == BoardCardTypeEmmc; }
bool high_capacity() { return !g_card.options.byte_addressed; }

// Runs when an image is opened and again on CMD0, so whatever CMD6 switched in the extended CSD is
// lost when the card is reset. It reads the options and the block count, which must be set first.
void build_registers() {
    Card& c = g_card;
    c.cid = {};
    c.csd = {};
    c.ext_csd = {};
    if (is_emmc()) {
        set_bits(c.cid, 127, 120, 0x15);
        set_bits(c.cid, 113, 112, 1);
        set_bits(c.cid, 111, 104, 0x4B);
        set_text(c.cid, 103, "VEMMC6", 6);
        set_bits(c.cid, 55, 48, 0x12);
        set_bits(c.cid, 47, 16, 0x1234ABCD);
        set_bits(c.cid, 15, 12, 6);  // June
        set_bits(c.cid, 11, 8, 10);  // 2013 + 10 with an extended CSD revision above 4
        set_bits(c.csd, 127, 126, 3);
        set_bits(c.csd, 125, 122, 4);
        set_bits(c.csd, 119, 112, 0x27);
        set_bits(c.csd, 111, 104, 0x01);
        set_bits(c.csd, 103, 96, 0x32);
        set_bits(c.csd, 95, 84, 0x8F5);
        set_bits(c.csd, 83, 80, 9);
        set_bits(c.csd, 49, 47, 7);
        // With the multiplier of 7 set above, one unit is 512 blocks, and the field holds the
        // units minus one: 1048576 blocks (512 MiB) give 2047. A high-capacity card holds the
        // maximum here and states its real size in the extended CSD.
        set_bits(c.csd, 73, 62, high_capacity() ? 0xFFF : c.blocks / 512 - 1);
        set_bits(c.csd, 25, 22, 9);
        c.ext_csd[192] = 8;
        c.ext_csd[196] = 0x07;  // high speed 26 and 52 MHz, dual data rate 52 MHz
        c.ext_csd[200] = 0x22;
        c.ext_csd[201] = 0x11;
        c.ext_csd[238] = 0x33;
        // Zero sectors tells the driver to take the size from the CSD instead.
        uint32_t sectors = high_capacity() ? c.blocks : 0;
        // The count is stored low byte first in bytes 212 to 215.
        for (int i = 0; i < 4; i++) c.ext_csd[212 + i] = static_cast<uint8_t>(sectors >> (8 * i));
    } else {
        set_bits(c.cid, 127, 120, 0x03);
        set_text(c.cid, 119, "VT", 2);
        set_text(c.cid, 103, "VCARD", 5);
        set_bits(c.cid, 63, 56, 0x21);
        set_bits(c.cid, 55, 24, 0x87654321);
        set_bits(c.cid, 19, 12, 23);
        set_bits(c.cid, 11, 8, 5);
        set_bits(c.csd, 119, 112, 0x0E);
        set_bits(c.csd, 103, 96, 0x32);
        set_bits(c.csd, 95, 84, 0x5B5);
        set_bits(c.csd, 83, 80, 9);
        set_bits(c.csd, 25, 22, 9);
        if (high_capacity()) {
            set_bits(c.csd, 127, 126, 1);
            // This CSD layout counts units of 1024 blocks (512 KiB), minus one: 16777216 blocks (8
            // GiB) give 16383.
            set_bits(c.csd, 69, 48, c.blocks / 1024 - 1);
        } else {
            // The older layout counts 512 blocks per unit here, as for the byte-addressed eMMC.
            set_bits(c.csd, 73, 62, c.blocks / 512 - 1);
            set_bits(c.csd, 49, 47, 7);
        }
    }
}

constexpr uint32_t kStateProgramming = 7;
constexpr uint32_t kIllegalCommand = 1u << 22;

// The state goes in bits 12..9 and ready-for-data in bit 8, so Transfer reads as 0x900. A card
// that is never ready gives 0xE00.
uint32_t r1() {
    // A card that never becomes ready reports itself programming, never ready for data.
    uint32_t status =
        g_card.never_ready ? kStateProgramming << 9 : (static_cast<uint32_t>(g_card.state) << 9) | (1u << 8);
    // Bit 5 tells the host that the card takes the next command as an application command.
    if (g_card.app_command) status |= 1u << 5;
    return status;
}

// A byte-addressed card gets a byte offset: argument 1024 is block 2. A high-capacity card gets
// the block number itself.
uint32_t block_of(uint32_t argument) { return high_capacity() ? argument : argument / kBlockSize; }

ChipSdmmcHostAnswer emmc_command(uint32_t index, uint32_t argument, uint32_t* response) {
    Card& c = g_card;
    switch (index) {
        case 1:
            c.state = State::Ready;
            // Bit 31 reports power-up finished at the first request, so the driver need not poll.
            // Bit 30 announces sector addressing.
            response[0] = high_capacity() ? 0xC0FF8080u : 0x80FF8080u;
            return ChipSdmmcHostAnswerOk;
        case 3:
            c.rca = argument >> 16;
            c.state = State::Standby;
            response[0] = r1();
            return ChipSdmmcHostAnswerOk;
        case 6: {
            uint32_t access = (argument >> 24) & 3;
            uint32_t byte = (argument >> 16) & 0xFF;
            uint32_t value = (argument >> 8) & 0xFF;
            // Only the write-byte access is modelled; the other modes get no answer. Argument
            // 0x03B90100, for example, writes 1 to byte 185, which board_card_host_bus later
            // reports as high-speed timing.
            if (access != 3) return ChipSdmmcHostAnswerNone;
            c.ext_csd[byte] = static_cast<uint8_t>(value);
            response[0] = r1();
            return ChipSdmmcHostAnswerOk;
        }
        case 8:
            // CMD8 is a data command on an eMMC and needs a selected card; on an SD card the same
            // index is the interface check. Silence before selection is how a driver can tell the
            // two apart.
            if (c.state != State::Transfer) return ChipSdmmcHostAnswerNone;
            c.pending = Pending::ExtCsd;
            response[0] = r1();
            return ChipSdmmcHostAnswerOk;
        default: return ChipSdmmcHostAnswerNone;
    }
}

ChipSdmmcHostAnswer sd_command(uint32_t index, uint32_t argument, uint32_t* response, bool app) {
    Card& c = g_card;
    if (app) {
        switch (index) {
            case 41:
                c.state = State::Ready;
                // Bit 31 reports power-up finished at once, and bit 30 marks a high-capacity card.
                response[0] = 0x80FF8000u | (high_capacity() ? 0x40000000u : 0);
                return ChipSdmmcHostAnswerOk;
            case 6:
                // The width is kept only for the SD status; the transfer time comes from the
                // controller's bus settings.
                c.sd_wide = (argument & 3) == 2;
                response[0] = r1();
                return ChipSdmmcHostAnswerOk;
            case 13:
                c.pending = Pending::SdStatus;
                response[0] = r1();
                return ChipSdmmcHostAnswerOk;
            case 51:
                c.pending = Pending::Scr;
                response[0] = r1();
                return ChipSdmmcHostAnswerOk;
            default: return ChipSdmmcHostAnswerNone;
        }
    }
    switch (index) {
        // The check pattern and voltage are echoed: 0x1AA comes back as 0x1AA.
        case 8: response[0] = argument & 0xFFF; return ChipSdmmcHostAnswerOk;
        case 55:
            // Set before r1() is called, so that this answer already carries the application bit.
            c.app_command = true;
            response[0] = r1();
            return ChipSdmmcHostAnswerOk;
        case 3:
            c.rca = kSdRca;
            c.state = State::Standby;
            // The new address is in the upper half. The lower half holds status bits:
            // identification state (2 << 9) plus ready-for-data (0x100).
            response[0] = (kSdRca << 16) | 0x0500;
            return ChipSdmmcHostAnswerOk;
        default: return ChipSdmmcHostAnswerNone;
    }
}

ChipSdmmcHostAnswer card_command(void*, uint32_t index, uint32_t argument, uint32_t response[4]) {
    std::lock_guard<std::mutex> guard(g_card.mutex);
    Card& c = g_card;
    // Taken at every command, even one that goes unanswered, so board_card_host_bus reports the
    // settings of the latest command.
    c.last_bus = chip_sdmmc_host_bus();
    // A repeated CMD55 is handled as CMD55 again, and an eMMC has no application commands.
    bool app = c.app_command && !is_emmc() && index != 55;
    c.app_command = false;
    // Logged before the power and fault checks, so unanswered commands appear as well. ACMD41 is
    // stored as 0x40 + 41 = 105.
    c.commands.push_back(app ? 0x40 + index : index);
    if (!c.powered || c.fd < 0) return ChipSdmmcHostAnswerNone;
    // The match is on the bare index, so 6 catches CMD6 as well as ACMD6. The fault is spent here,
    // and the command has no effect on the card's state.
    if (c.timeout_command == static_cast<int>(index)) {
        c.timeout_command = -1;
        return ChipSdmmcHostAnswerNone;
    }
    if (app) return sd_command(index, argument, response, true);
    switch (index) {
        case 0:
            c.state = State::Idle;
            c.rca = 0;
            c.sd_wide = false;
            c.pending = Pending::None;
            // Restores the extended CSD, so the driver has to make its switches again after a
            // reset.
            build_registers();
            return ChipSdmmcHostAnswerOk;
        case 2:
            c.state = State::Ident;
            std::copy(c.cid.begin(), c.cid.end(), response);
            return ChipSdmmcHostAnswerOk;
        case 9: std::copy(c.csd.begin(), c.csd.end(), response); return ChipSdmmcHostAnswerOk;
        case 7:
            if ((argument >> 16) != c.rca) return ChipSdmmcHostAnswerNone;
            c.state = State::Transfer;
            response[0] = r1();
            return ChipSdmmcHostAnswerOk;
        case 12:
            // Ends a multi-block transfer, which otherwise stays pending however many data calls
            // were served.
            if (c.state == State::Sending || c.state == State::Receiving) c.state = State::Transfer;
            c.pending = Pending::None;
            response[0] = r1();
            return ChipSdmmcHostAnswerOk;
        case 13:
            if ((argument >> 16) != c.rca) return ChipSdmmcHostAnswerNone;
            response[0] = r1();
            return ChipSdmmcHostAnswerOk;
        // Acknowledged without effect: the block size is fixed at 512 bytes.
        case 16: response[0] = r1(); return ChipSdmmcHostAnswerOk;
        case 17:
        case 18:
        case 24:
        case 25: {
            // A multi-block transfer has to be ended by CMD12 or an abort before the next one can
            // start.
            if (c.state != State::Transfer) return ChipSdmmcHostAnswerNone;
            if (c.never_ready) {
                response[0] = r1() | kIllegalCommand;  // busy: no transfer starts
                return ChipSdmmcHostAnswerOk;
            }
            // Taken before the state moves on, so the answer still reports Transfer.
            response[0] = r1();
            bool read = index < 20;
            c.pending = read ? Pending::Read : Pending::Write;
            c.pending_multi = index == 18 || index == 25;
            c.pending_block = block_of(argument);
            // A single-block command stays in Transfer, since its one data call ends it and no
            // CMD12 follows.
            if (c.pending_multi) c.state = read ? State::Sending : State::Receiving;
            return ChipSdmmcHostAnswerOk;
        }
        default: break;
    }
    return is_emmc() ? emmc_command(index, argument, response) : sd_command(index, argument, response, false);
}

bool block_transfer_pending() { return g_card.pending == Pending::Read || g_card.pending == Pending::Write; }

// The card's own time per data command before its data move: a read's access time, a write's
// programming (its busy signal after the last block, counted here once per command).
constexpr uint64_t kReadLatencyNs = 100000;
constexpr uint64_t kWriteLatencyNs = 250000;

// The data on the bus at the clock, width and rate the driver set: per block its bits over the data
// lines, then a 16-bit CRC on each line and the start and end bits.
uint64_t bus_time_ns(uint32_t size, const ChipSdmmcHostBus& bus) {
    // With the clock or width not yet set there is nothing to compute, and dividing would fail.
    if (bus.clock_hz == 0 || bus.bus_width == 0) return 0;
    uint64_t blocks = (size + kBlockSize - 1) / kBlockSize;
    uint64_t data_clocks = uint64_t{size} * 8 / bus.bus_width;
    uint64_t frame_clocks = blocks * (16 + 2);
    if (bus.ddr) data_clocks /= 2;  // both edges carry data; the CRC is per edge
    uint64_t clocks = data_clocks + frame_clocks;
    // Rounded up to whole nanoseconds. One block on 8 lines at 50 MHz takes 512 + 18 = 530 clocks,
    // or 10600 ns; at dual data rate it takes 256 + 18 = 274 clocks, or 5480 ns.
    return (clocks * 1000000000ull + bus.clock_hz - 1) / bus.clock_hz;
}

// Block transfers take their time on the bus. The few register reads of a start-up (extended CSD,
// SD status, SCR) are polled by the driver and answer at once.
uint64_t card_data_delay(void*, uint32_t size) {
    std::lock_guard<std::mutex> guard(g_card.mutex);
    Card& c = g_card;
    // Returning here leaves an armed late completion in place for the next block transfer.
    if (!block_transfer_pending() || !c.powered) return 0;
    // The latency is added on every call: the 10600 ns block above takes 110600 ns as a read.
    uint64_t delay = bus_time_ns(size, chip_sdmmc_host_bus()) +
                     (c.pending == Pending::Read ? kReadLatencyNs : kWriteLatencyNs) + c.late_ns;
    c.late_ns = 0;
    return delay;
}

void fill_sd_status(uint8_t* out, uint32_t size) {
    std::array<uint8_t, 64> status{};
    status[0] = g_card.sd_wide ? 0x80 : 0x00;
    status[8] = 4;      // speed class 10
    status[10] = 0x90;  // allocation unit 4 MiB
    // At most the 64 bytes of the status are copied; the rest of a longer buffer is left as it
    // was.
    std::memcpy(out, status.data(), std::min<uint32_t>(size, 64));
}

ChipSdmmcHostData card_data(void*, bool to_card, uint8_t* buffer, uint32_t size) {
    std::lock_guard<std::mutex> guard(g_card.mutex);
    Card& c = g_card;
    Pending pending = c.pending;
    // Cleared before any check, so a single-block command is used up even when its transfer fails.
    // A multi-block one stays pending until CMD12, CMD0 or an abort.
    if (!c.pending_multi) c.pending = Pending::None;
    if (!c.powered || pending == Pending::None) return ChipSdmmcHostDataTimeout;
    bool block = pending == Pending::Read || pending == Pending::Write;
    // A single-block command moves one block: the rest of a longer transfer never comes.
    if (block && !c.pending_multi && size > kBlockSize) return ChipSdmmcHostDataTimeout;
    // Register reads neither fail from an armed CRC error nor use it up.
    bool crc = block && c.crc_error;
    if (block) c.crc_error = false;
    switch (pending) {
        case Pending::ExtCsd: std::memcpy(buffer, c.ext_csd.data(), std::min<uint32_t>(size, 512)); break;
        case Pending::SdStatus: fill_sd_status(buffer, size); break;
        case Pending::Scr: {
            const uint8_t scr[8] = {0x02, 0x35, 0x80, 0x00, 0, 0, 0, 0};
            std::memcpy(buffer, scr, std::min<uint32_t>(size, 8));
            break;
        }
        case Pending::Read: {
            uint32_t count = size / kBlockSize;
            // Added in 64 bits, so a start block near the top of the 32-bit range cannot wrap past
            // the check.
            if (static_cast<uint64_t>(c.pending_block) + count > c.blocks) return ChipSdmmcHostDataTimeout;
            // With a CRC error armed the data is still copied, and only the result at the end
            // reports the damage.
            std::memcpy(buffer, c.image + static_cast<size_t>(c.pending_block) * kBlockSize, size);
            break;
        }
        case Pending::Write: {
            if (!to_card) return ChipSdmmcHostDataTimeout;
            uint32_t count = size / kBlockSize;
            if (static_cast<uint64_t>(c.pending_block) + count > c.blocks) return ChipSdmmcHostDataTimeout;
            if (crc) return ChipSdmmcHostDataCrcError;  // the card refuses the damaged data
            for (uint32_t i = 0; i < count; i++) {
                // Checked before each block, so a cut can fall inside a transfer: with 3 blocks
                // left, a write of 8 stores the first 3, then the power drops and the transfer
                // times out. With 0 left, the next write stores nothing.
                if (c.power_cut_armed && c.power_cut_blocks == 0) {
                    c.powered = false;
                    c.power_cut_armed = false;
                    return ChipSdmmcHostDataTimeout;
                }
                if (c.power_cut_armed) c.power_cut_blocks--;
                off_t at = static_cast<off_t>(c.pending_block + i) * kBlockSize;
                // Written one block at a time so that the blocks before a cut or a failure are on
                // the image and counted.
                if (pwrite(c.fd, buffer + i * kBlockSize, kBlockSize, at) != kBlockSize)
                    return ChipSdmmcHostDataTimeout;
                c.written++;
            }
            break;
        }
        default: return ChipSdmmcHostDataTimeout;
    }
    // Reached only when the data moved, so the next call of a multi-block command goes on where
    // this one ended.
    if (pending == Pending::Read || pending == Pending::Write) c.pending_block += size / kBlockSize;
    return crc ? ChipSdmmcHostDataCrcError : ChipSdmmcHostDataOk;
}

void card_abort(void*) {
    std::lock_guard<std::mutex> guard(g_card.mutex);
    g_card.pending = Pending::None;
    // Puts the card back where CMD12 would, ready for the next data command.
    if (g_card.state == State::Sending || g_card.state == State::Receiving) g_card.state = State::Transfer;
}

const ChipSdmmcHostCard kCardOps = {card_command, card_data_delay, card_data, card_abort};

}  // namespace

extern "C" {

BoardCardOptions board_card_host_default_options(void) {
    BoardCardOptions options;
    options.type = BoardCardTypeEmmc;
    options.size_bytes = BOARD_CARD_DEFAULT_SIZE;
    options.byte_addressed = false;
    options.format = BoardCardFormatBlank;
    options.bundle_dir = nullptr;
    options.recovery_dir = nullptr;
    return options;
}

bool board_card_host_open(const char* state_dir, const BoardCardOptions* options) {
    // The previous card is detached and its image released first, so a failure below leaves no
    // card attached.
    board_card_host_close();
    BoardCardOptions chosen = options ? *options : board_card_host_default_options();
    std::string path = std::string(state_dir) + "/card.img";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return false;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    // Blocks are read where the firmware asks: the host's read-ahead only zero-filled pages of a
    // sparse image (a new card's formatting spent most of its time there).
    posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    // An empty file means a new card. An existing image keeps its own size and contents, and the
    // chosen size and format are ignored; the card type and addressing still come from the
    // options.
    if (size == 0) {
        size = chosen.size_bytes;
        // Extending the file this way leaves it sparse, so a large blank card takes hardly any
        // space on the host.
        if (ftruncate(fd, static_cast<off_t>(size)) != 0 ||
            (chosen.format != BoardCardFormatBlank &&
             !board_card_format_new_image(fd, size, chosen.format, chosen.bundle_dir, chosen.recovery_dir))) {
            close(fd);
            // A half-formatted image must not stay: the next open would find a size other than 0
            // and take it for a finished card.
            unlink(path.c_str());
            return false;
        }
    }
    // Shared, so that blocks stored with pwrite show up in later reads through the mapping.
    void* image = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (image == MAP_FAILED) {
        close(fd);
        return false;
    }
    madvise(image, size, MADV_RANDOM);  // as the descriptor: no read-around of a sparse image
    {
        std::lock_guard<std::mutex> guard(g_card.mutex);
        Card& c = g_card;
        c.fd = fd;
        c.image = static_cast<const uint8_t*>(image);
        c.image_bytes = size;
        c.path = path;
        c.options = chosen;
        c.blocks = static_cast<uint32_t>(size / kBlockSize);
        c.state = State::Idle;
        c.powered = true;
        c.pending = Pending::None;
        c.timeout_command = -1;
        c.crc_error = false;
        c.late_ns = 0;
        c.power_cut_armed = false;
        c.written = 0;
        c.commands.clear();
        // Comes after the options and the block count, from which it derives the capacity fields.
        build_registers();
    }
    // Attached last, so the first command meets a complete card. The mutex has been released by
    // then.
    chip_sdmmc_host_attach_card(&kCardOps, nullptr);
    return true;
}

void board_card_host_close(void) {
    // Detached before the image is unmapped, so that the controller starts no new transfer on
    // memory that is gone.
    chip_sdmmc_host_attach_card(nullptr, nullptr);
    std::lock_guard<std::mutex> guard(g_card.mutex);
    // The checks on the image and the descriptor let this run with no card open, as
    // board_card_host_open does on first use.
    if (g_card.image) munmap(const_cast<uint8_t*>(g_card.image), g_card.image_bytes);
    g_card.image = nullptr;
    g_card.image_bytes = 0;
    if (g_card.fd >= 0) {
        // Pushes the written blocks to the host's storage before the descriptor goes.
        fsync(g_card.fd);
        close(g_card.fd);
    }
    g_card.fd = -1;
    g_card.path.clear();
    g_card.blocks = 0;
}

const char* board_card_host_image_path(void) { return g_card.path.c_str(); }

uint32_t board_card_host_block_count(void) {
    std::lock_guard<std::mutex> guard(g_card.mutex);
    return g_card.blocks;
}

void board_card_host_inject_command_timeout(uint32_t command_index) {
    std::lock_guard<std::mutex> guard(g_card.mutex);
    // One value is held, so a second call replaces the first.
    g_card.timeout_command = static_cast<int>(command_index);
}

void board_card_host_inject_data_crc_error(void) {
    std::lock_guard<std::mutex> guard(g_card.mutex);
    g_card.crc_error = true;
}

void board_card_host_inject_late_completion(uint32_t delay_ms) {
    std::lock_guard<std::mutex> guard(g_card.mutex);
    g_card.late_ns = static_cast<uint64_t>(delay_ms) * 1000000u;
}

void board_card_host_inject_power_cut(uint32_t blocks) {
    std::lock_guard<std::mutex> guard(g_card.mutex);
    g_card.power_cut_armed = true;
    // 0 cuts the power at the next block written, before it is stored.
    g_card.power_cut_blocks = blocks;
}

bool board_card_host_read_blocks(uint32_t block, uint8_t* data, uint32_t count) {
    std::lock_guard<std::mutex> guard(g_card.mutex);
    Card& c = g_card;
    if (c.fd < 0 || !c.powered || static_cast<uint64_t>(block) + count > c.blocks) return false;
    // Reads the image directly: no bus time passes, and no armed fault is used up.
    std::memcpy(data, c.image + static_cast<size_t>(block) * kBlockSize, static_cast<size_t>(count) * kBlockSize);
    return true;
}

bool board_card_host_write_blocks(uint32_t block, const uint8_t* data, uint32_t count) {
    std::lock_guard<std::mutex> guard(g_card.mutex);
    Card& c = g_card;
    if (c.fd < 0 || !c.powered || static_cast<uint64_t>(block) + count > c.blocks) return false;
    for (uint32_t i = 0; i < count; i++) {
        // Writes from the host spend the same power-cut budget as the firmware's and count as
        // written blocks too, but an armed CRC error does not touch them.
        if (c.power_cut_armed && c.power_cut_blocks == 0) {
            c.powered = false;
            c.power_cut_armed = false;
            return false;
        }
        if (c.power_cut_armed) c.power_cut_blocks--;
        off_t at = static_cast<off_t>(block + i) * kBlockSize;
        if (pwrite(c.fd, data + static_cast<size_t>(i) * kBlockSize, kBlockSize, at) != kBlockSize) return false;
        c.written++;
    }
    return true;
}

bool board_card_host_powered(void) {
    std::lock_guard<std::mutex> guard(g_card.mutex);
    return g_card.powered;
}

uint64_t board_card_host_written_blocks(void) {
    std::lock_guard<std::mutex> guard(g_card.mutex);
    return g_card.written;
}

void board_card_host_inject_never_ready(void) {
    std::lock_guard<std::mutex> guard(g_card.mutex);
    g_card.never_ready = true;
}

// A snapshot in the form board_card_host_arm_faults takes, so armed faults can be carried over to
// another card object or process. Whether the card has power is not part of it.
BoardCardFaults board_card_host_faults(void) {
    std::lock_guard<std::mutex> guard(g_card.mutex);
    const Card& c = g_card;
    return BoardCardFaults{c.timeout_command, c.crc_error, static_cast<uint32_t>(c.late_ns / 1000000u),
                           c.power_cut_armed, c.power_cut_blocks, c.never_ready};
}

void board_card_host_arm_faults(const BoardCardFaults* faults) {
    std::lock_guard<std::mutex> guard(g_card.mutex);
    // Replaces the whole set: a fault that is not armed in the argument is disarmed here.
    Card& c = g_card;
    c.timeout_command = faults->timeout_command;
    c.crc_error = faults->crc_error;
    c.late_ns = uint64_t{faults->late_ms} * 1000000u;
    c.power_cut_armed = faults->power_cut_armed;
    c.power_cut_blocks = faults->power_cut_blocks;
    c.never_ready = faults->never_ready;
}

void board_card_host_power_restore(void) {
    std::lock_guard<std::mutex> guard(g_card.mutex);
    g_card.powered = true;
    g_card.power_cut_armed = false;
    // As after a real power-up, the driver has to identify and select the card again before it can
    // move data.
    g_card.state = State::Idle;
}

void board_card_host_clear_faults(void) {
    std::lock_guard<std::mutex> guard(g_card.mutex);
    // This leaves a card that has already lost power off; board_card_host_power_restore brings it
    // back.
    g_card.timeout_command = -1;
    g_card.crc_error = false;
    g_card.late_ns = 0;
    g_card.power_cut_armed = false;
    g_card.never_ready = false;
}

size_t board_card_host_commands(uint32_t* indexes, size_t max, size_t* total) {
    std::lock_guard<std::mutex> guard(g_card.mutex);
    // When the buffer is too small, the oldest entries are returned, and the total tells the
    // caller how many there are.
    size_t n = std::min(max, g_card.commands.size());
    for (size_t i = 0; i < n; i++) indexes[i] = g_card.commands[i];
    if (total) *total = g_card.commands.size();
    return n;
}

void board_card_host_clear_commands(void) {
    std::lock_guard<std::mutex> guard(g_card.mutex);
    g_card.commands.clear();
}

BoardCardBus board_card_host_bus(void) {
    std::lock_guard<std::mutex> guard(g_card.mutex);
    BoardCardBus bus;
    bus.clock_hz = g_card.last_bus.clock_hz;
    bus.bus_width = g_card.last_bus.bus_width;
    bus.ddr = g_card.last_bus.ddr;
    // Read from the extended CSD byte that CMD6 writes on an eMMC. An SD card leaves it 0 and so
    // reports false.
    bus.high_speed_timing = g_card.ext_csd[185] != 0;
    return bus;
}

}  // extern "C"

namespace {

// card fault KIND [N]: arms one of the card's faults (see the header), or clears them all.
void card_fault_command(HostControlCall* call) {
    size_t kind;
    if (!host_control_read_choice(call, 0, "timeout|crc|late|power-cut|never-ready|none", &kind)) return;
    // The kind is the position in the choice list above, so the list, this test, the limits and
    // the switch below must keep the same order.
    bool counted = kind == 0 || kind == 2 || kind == 3;
    // Catches both a missing number and one given to a fault that takes none.
    if (counted != (host_control_argument_count(call) == 2)) {
        host_control_error(call, counted ? "card fault: this fault needs N (usage: card fault timeout CMD | late MS | "
                                           "power-cut BLOCKS)"
                                         : "card fault: this fault takes no N");
        return;
    }
    int64_t n = 0;
    // Indexed by kind: the highest command index, an unused entry for crc, milliseconds, and
    // blocks.
    static const int64_t kMax[] = {63, 0, 600000, 1000000000};
    // A delay has to be at least 1 ms, while command 0 and a cut after 0 blocks are valid.
    if (counted && !host_control_read_integer(call, 1, kind == 2 ? 1 : 0, kMax[kind], &n)) return;
    // A checking call ends here, with the arguments validated and nothing armed.
    if (host_control_checking(call)) return;
    switch (kind) {
        case 0: board_card_host_inject_command_timeout(static_cast<uint32_t>(n)); break;
        case 1: board_card_host_inject_data_crc_error(); break;
        case 2: board_card_host_inject_late_completion(static_cast<uint32_t>(n)); break;
        case 3: board_card_host_inject_power_cut(static_cast<uint32_t>(n)); break;
        case 4: board_card_host_inject_never_ready(); break;
        default:
            // Both calls are needed: clearing the faults alone would leave a card without power
            // after a cut.
            board_card_host_clear_faults();
            board_card_host_power_restore();
            break;
    }
}

// card bus: the bus as the driver last set it, and the most its data lines can carry.
void card_bus_command(HostControlCall* call) {
    if (host_control_checking(call)) return;
    BoardCardBus bus = board_card_host_bus();
    ChipSdmmcHostBus wire{bus.clock_hz, bus.bus_width, bus.ddr};
    // Leaves out the card's own access and programming time, so the rate is an upper limit that
    // real transfers stay below.
    uint64_t block_ns = bus_time_ns(kBlockSize, wire);
    // A bus that is not set up gives 0 ns and is shown as 0 instead of being divided by. With
    // 10600 ns per block the result is about 46.06 MiB/s.
    double mib_s = block_ns ? kBlockSize * 1e9 / static_cast<double>(block_ns) / (1024.0 * 1024.0) : 0;
    char text[128];
    snprintf(text, sizeof(text), "%u Hz, %u bits%s, at most %.2f MiB/s", static_cast<unsigned>(bus.clock_hz),
             static_cast<unsigned>(bus.bus_width), bus.ddr ? ", dual data rate" : "", mib_s);
    host_control_ok(call, text);
}

HOST_CONTROL_ROWS(g_card_rows,
                  {"card fault", "timeout CMD|crc|late MS|power-cut BLOCKS|never-ready|none",
                   "the card's next command CMD goes unanswered, its next block transfer fails its CRC or completes "
                   "MS late, it loses power after BLOCKS more written blocks, or it stays busy until cleared (armed "
                   "faults last through resets of the chip); none clears faults and restores power",
                   1, 2, 0, card_fault_command},
                  {"card bus", "", "the card's bus as the driver set it: clock, data lines, rate and the most it carries",
                   0, 0, 0, card_bus_command});

}  // namespace
