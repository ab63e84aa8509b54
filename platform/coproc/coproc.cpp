// The network co-processor model: link start-up, framing, channel table and the far ends.
#include "coproc_far_end.h"
#include "coproc_host.h"
#include "coproc_ble.h"
#include "coproc_matter.h"
#include "coproc_tls_key.h"

#include <chip.h>
#include <chip_host.h>
#include <chip_model.h>
#include <host_control.h>
#include <rtos_host.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>

namespace coproc {
namespace {

// ---- the wire format, as this side reads it ----
constexpr size_t kDataMax = 1019;
// The check has a fixed place however short the payload is: one byte of channel, two of size and
// 1019 of data end at 1022.
constexpr size_t kCheckOffset = 1022;
// The channel that carries announcements and heartbeats. It comes right after channels 0 to 10, so
// a valid data channel is one below kChannels.
constexpr uint8_t kMetaChannel = 11;
constexpr uint8_t kChannels = 11;
constexpr uint8_t kMetaChannelReady = 0;
constexpr uint8_t kMetaHeartbeat = 1;
constexpr size_t kHandshakeLength = 8;
constexpr uint32_t kBaud = 11250000;

constexpr uint8_t kChannelInput = 0;
constexpr uint8_t kChannelWifiControl = 1;
constexpr uint8_t kChannelWifiData = 2;
constexpr uint8_t kChannelStatusLights = 3;
constexpr size_t kStatusLightsLogMax = 64;
constexpr uint8_t kChannelCli = 4;
constexpr uint8_t kChannelBle = 5;
constexpr uint8_t kChannelCryptoBackup = 6;
constexpr uint8_t kChannelTlsCrypto = 7;
constexpr uint8_t kChannelMatter = 8;
constexpr uint8_t kChannelSlInfo = 9;
constexpr uint8_t kAnnouncedChannels = 10;  // 0-9; Debug (10) is not served

// Pins: port index and pin number.
constexpr uint32_t kPortA = 0, kPortB = 1, kPortC = 2;
constexpr uint32_t kResetPin = 4;  // PA4
constexpr uint32_t kStrapPin = 7;  // PC7
constexpr uint32_t kCtsPin = 4;    // PB4

// CRC-16 x^16 + x^2 + x + 1, initial 0, most significant bit first, bit by bit (the firmware uses
// the shift-and-XOR form; two different forms keep one mistake from hiding in both).
uint16_t crc16(const uint8_t* data, size_t size) {
    // For the single byte 0x01 the register starts at 0x0100, reaches 0x8000 after seven shifts,
    // and the eighth shifts that bit out and leaves 0x0007.
    uint16_t crc = 0;
    for (size_t i = 0; i < size; i++) {
        crc ^= static_cast<uint16_t>(data[i] << 8);
        for (int bit = 0; bit < 8; bit++) {
            crc = (crc & 0x8000u) ? static_cast<uint16_t>((crc << 1) ^ 0x0007u) : static_cast<uint16_t>(crc << 1);
        }
    }
    return crc;
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Key backup records: cmd, address, data_size (32-bit each), 512 data bytes.
constexpr size_t kBackupRecord = 524;
// The unit of both reads and writes. A record is three 32-bit words and one chunk: 12 + 512 = 524.
constexpr size_t kBackupChunk = 512;
// BackupAsk is the positive answer and BackupNack the refusal; backup_receive sends them and
// refuses them when they arrive as commands.
enum BackupCmd : uint32_t {
    BackupRead = 0,
    BackupWrite = 1,
    BackupNwpInit = 2,
    BackupNwpDeinit = 3,
    BackupWipe = 4,
    BackupAsk = 5,
    BackupNack = 6,
};

// Co-processor shell records: status byte type << 6 | length, then length bytes.
constexpr uint8_t kCliSpawn = 0, kCliDisconnect = 1, kCliData = 2;
// The largest length that fits the low six bits of the status byte.
constexpr size_t kCliChunk = 63;

// Two texts of 129 bytes, a name and a value, and one byte that marks the last record: 2 * 129 + 1
// = 259.
constexpr size_t kSlInfoRecord = 259;
constexpr size_t kSlInfoText = 129;

// Reset low gives Off. On release the strap chooses between Bootloader and Booting; Booting
// becomes Handshake after boot_ns, and Handshake becomes Frames after eight bytes. Bytes from the
// firmware are taken in Handshake and Frames alone.
enum class Phase { Off, Booting, Handshake, Frames, Bootloader };

// One stretch of bytes waiting in Model::out. It leaves at due_ns at the earliest, later if the
// wire is busy, RTS is off or its channel is not announced yet.
struct WireItem {
    std::vector<uint8_t> bytes;
    int channel;  // -1: raw bytes (handshake echo), else the frame's channel
    uint64_t due_ns;
};

// One thing a hand does: a button's press (then its release hold_ms later when hold_ms is not 0) or
// release, a move of the switch, or one step of the encoder.
struct HandStep {
    enum Kind : uint8_t { Press, Release, Switch, Step } kind;
    uint8_t value;  // the button, the position, or the step's direction (1 up, 0 down)
    uint32_t hold_ms;
};

// The meaning of argument depends on the fault: a frame count, a channel number or a count of
// writes. The faults without an argument leave it 0.
struct PendingFault {
    bool active = false;
    uint32_t argument = 0;
};

struct Model {
    bool attached = false;
    Config config;
    uint32_t generation = 0;  // alarms of an earlier attach do nothing
    Phase phase = Phase::Off;
    // Kept beside phase so that booted() can tell that the chip is being held in reset.
    bool reset_low = false;
    bool held[3] = {};  // ok, back, start: pressed and not released yet
    bool cts_asserted = false;
    // Handshake bytes answered since the last power_on; the eighth brings the link up.
    size_t echoed = 0;
    std::array<uint8_t, kFrameSize> rx{};
    size_t rx_fill = 0;
    std::array<uint8_t, kFrameSize> tx{};  // the model's own send buffer: tails keep old bytes
    std::deque<WireItem> out;
    // Set when the firmware announces a channel, not when the model does. Until then queued frames
    // of that channel stay in out.
    bool announced[kChannels] = {};
    // The time at which the last sent bytes have left the wire; it moves in real-time mode alone.
    uint64_t wire_free_ns = 0;
    // Zero means that no pump alarm is pending; pump_deadline has a meaning only while this is
    // set.
    uint32_t pump_alarm = 0;
    uint64_t pump_deadline = 0;
    Counters counters;
    // Indexed by the numeric value of Fault, like sent_since_fault and the two tables kFaultNames
    // and kFaultTakesArgument; a new fault needs an entry in all four.
    PendingFault faults[9];
    uint32_t sent_since_fault[9] = {};
    FrameObserver observer;
    std::unique_ptr<std::ofstream> trace;
    // far ends
    std::deque<std::vector<uint8_t>> status_lights;  // the newest kStatusLightsLogMax commands
    bool shell_open = false;
    std::string shell_line;
    std::vector<uint8_t> area = std::vector<uint8_t>(kUserDataSize);
    bool maintenance = false;
    // Counts write commands, refused ones included, so that the nack-write fault can pick one by
    // its number.
    uint32_t writes_since_init = 0;
    bool switch_report_held = false;  // the link's first switch report waits for switch_delay_ms
    // The hand on the keys (the control rows): what it still has to do, in order, and when it last did
    // something. A click's release comes when it is due, between the steps.
    std::deque<HandStep> hand;
    uint64_t hand_release_due[3] = {};  // 0: no click of that button waiting for its release
    bool hand_moved = false;
    uint64_t hand_last_ns = 0;
    uint32_t hand_alarm = 0;
    // Looks ahead of the queue, so that a second "press ok" is recognised even while the first one
    // still waits.
    bool hand_held[3] = {};  // each button as the hand leaves it once its steps are done
};

Model g;

PendingFault& fault(Fault f) { return g.faults[static_cast<size_t>(f)]; }

uint64_t now() { return rtos_host_time_ns(); }

// ---- pins ----

void set_cts(bool asserted) {
    g.cts_asserted = asserted;
    chip_serial_host_set_cts(1, asserted);
    chip_gpio_host_set_input(kPortB, kCtsPin, !asserted);  // active low
}

// The line as the firmware programmed it: 8N1 at the link's rate, within 3 %.
bool line_matches() {
    const ChipUsart& u = chip_usart[0];
    // With both M bits and parity off, the frame is eight data bits without parity; a zero STOP
    // field then means one stop bit.
    if (u.CR1 & (CHIP_USART_CR1_M0 | CHIP_USART_CR1_M1 | CHIP_USART_CR1_PCE)) return false;
    if (u.CR2 & CHIP_USART_CR2_STOP) return false;
    static constexpr uint32_t kPrescalers[12] = {1, 2, 4, 6, 8, 10, 12, 16, 32, 64, 128, 256};
    uint32_t presc = u.PRESC & CHIP_USART_PRESC_PRESCALER;
    // Prescaler codes past the table count as its last entry, 256, which keeps the index in range.
    uint64_t clock = chip::sysclk_hz() / kPrescalers[presc < 12 ? presc : 11];
    uint32_t brr = u.BRR & 0xFFFFu;
    bool over8 = u.CR1 & CHIP_USART_CR1_OVER8;
    // With eightfold oversampling the register holds the low divider bits shifted right by one, so
    // they are shifted back here.
    uint64_t div = over8 ? ((brr & 0xFFF0u) | ((brr & 7u) << 1)) : brr;
    if (div == 0) return false;
    uint64_t baud = over8 ? clock * 2 / div : clock / div;
    // Accepts 10912500 to 11587500 baud. A 180 MHz clock with a divider of 16 gives 11250000
    // exactly.
    return baud * 100 >= uint64_t{kBaud} * 97 && baud * 100 <= uint64_t{kBaud} * 103;
}

// ---- trace ----

// Text by hand: the image routes the printf family to the firmware's formatter.
void append_hex(std::string& out, uint32_t value, int digits) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (int i = digits - 1; i >= 0; i--) out += kDigits[(value >> (4 * i)) & 0xFu];
}

// One line per frame: seconds.microseconds, direction, channel, size, check, the payload in hex.
void trace_frame(Direction direction, const uint8_t* frame, size_t size) {
    // The observer sees the frame even when no trace file is open.
    if (g.observer) g.observer(direction, now(), frame, size);
    if (!g.trace) return;
    uint64_t us = now() / 1000u;
    std::string micro = std::to_string(us % 1000000u);
    // Pads the microseconds to six digits, so 42 is written as "000042" and the lines stay
    // comparable as numbers.
    std::string line = std::to_string(us / 1000000u) + "." + std::string(6 - micro.size(), '0') + micro;
    uint16_t data_size = get16(frame + 1);
    line += direction == Direction::ToCoproc ? " fw>cp" : " cp>fw";
    line += " chan=" + std::to_string(frame[0]) + " size=" + std::to_string(data_size) + " check=";
    append_hex(line, get16(frame + kCheckOffset), 4);
    line += " data=";
    // The size field may claim more than a frame can hold, as with the oversize fault, so the dump
    // stops at the data area.
    size_t shown = std::min<size_t>(data_size, kDataMax);
    for (size_t i = 0; i < shown; i++) append_hex(line, frame[3 + i], 2);
    if (size != kFrameSize) line += " (" + std::to_string(size) + " bytes)";
    line += '\n';
    g.trace->write(line.data(), static_cast<std::streamsize>(line.size()));
    // Flushed line by line, so the trace is complete up to the last frame if the program stops
    // abruptly.
    g.trace->flush();
}

// ---- sending ----

void pump_alarm(void* context);

// One alarm at a time: an earlier or equal deadline stands, a later one is replaced. The
// generation travels as the alarm's context, so that an alarm set before a reset can be told
// apart.
void schedule_pump(uint64_t at) {
    if (g.pump_alarm && g.pump_deadline <= at) return;
    if (g.pump_alarm) rtos_host_alarm_cancel(g.pump_alarm);
    g.pump_deadline = at;
    g.pump_alarm = rtos_host_alarm_add(at, pump_alarm, reinterpret_cast<void*>(static_cast<uintptr_t>(g.generation)));
}

// Raw bytes and meta frames must pass without an announcement, since the link could not come up
// otherwise.
bool eligible(const WireItem& item) {
    return item.channel < 0 || item.channel == kMetaChannel || g.announced[item.channel];
}

// The fault that hits the frame about to leave, counted from when the fault was set.
bool fault_hits(Fault f) {
    // Counts frames from 1 and disarms itself on a hit: with an argument of 3, two frames pass and
    // the third is damaged, once.
    PendingFault& pending = fault(f);
    if (!pending.active) return false;
    uint32_t& count = g.sent_since_fault[static_cast<size_t>(f)];
    count++;
    if (count != pending.argument) return false;
    pending.active = false;
    return true;
}

// The last step before the serial port. Faults are applied here rather than on queueing, so they
// count frames in the order they leave; handshake echoes, channel -1, are neither damaged nor
// counted.
void send_now(WireItem& item) {
    std::vector<uint8_t>& bytes = item.bytes;
    if (item.channel >= 0) {
        // Flipping a fixed set of bits is certain to make the check wrong, whatever it was.
        if (fault_hits(Fault::CrcError))
            put16(&bytes[kCheckOffset], static_cast<uint16_t>(get16(&bytes[kCheckOffset]) ^ 0x5A5Au));
        // The check is computed again after the size is changed, so it fits the altered bytes and
        // it is the size, one past the limit, that the receiver has to catch.
        if (fault_hits(Fault::Oversize)) {
            put16(&bytes[1], kDataMax + 1);
            put16(&bytes[kCheckOffset], crc16(bytes.data(), kCheckOffset));
        }
        if (fault_hits(Fault::DropByte)) bytes.pop_back();
        g.counters.frames_sent++;
        trace_frame(Direction::FromCoproc, bytes.data(), bytes.size());
    }
    // On a wrongly set up line the bytes still arrive, but with a framing error, much as a
    // receiver at another rate would see them.
    if (line_matches()) {
        chip_serial_host_receive(1, bytes.data(), bytes.size());
    } else {
        for (uint8_t b : bytes) chip_serial_host_receive_with_error(1, b, ChipSerialHostErrorFraming);
    }
    // Ten bits per byte go over the wire, so 1024 bytes keep it busy for 910222 ns. In the other
    // time modes a frame takes no time.
    if (rtos_host_get_time_mode() == RtosHostTimeReal) {
        uint64_t start = std::max(now(), g.wire_free_ns);
        g.wire_free_ns = start + bytes.size() * 10ull * 1000000000ull / kBaud;
    }
}

// Sends whatever may leave now and sets an alarm for the rest. The search starts at the front and
// skips frames of channels not announced yet, so one waiting channel does not block the others and
// the order within a channel is kept.
void pump() {
    for (;;) {
        auto it = g.out.begin();
        while (it != g.out.end() && !eligible(*it)) ++it;
        // No alarm is needed here: the announcement that makes a waiting frame eligible schedules
        // the pump itself, and so does a newly queued item.
        if (it == g.out.end()) return;
        uint64_t t = now();
        // The first eligible item sets the time even if a later one is due sooner, so items do not
        // overtake each other for being ready earlier.
        uint64_t ready_at = std::max(it->due_ns, g.wire_free_ns);
        if (ready_at > t) {
            schedule_pump(ready_at);
            return;
        }
        // RTS is polled, since nothing here is told when the firmware raises it; the frame stays
        // at its place in the queue meanwhile.
        if (!chip_serial_host_get_rts(1)) {
            schedule_pump(t + 1000000);  // look again in 1 ms
            return;
        }
        WireItem item = std::move(*it);
        g.out.erase(it);
        send_now(item);
    }
}

void pump_alarm(void* context) {
    chip::HostAccess access;
    if (static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context)) != g.generation || !g.attached) return;
    // Cleared before pumping, or schedule_pump would take the alarm that has just fired for one
    // still pending and set no new one.
    g.pump_alarm = 0;
    pump();
}

// Bytes without a frame around them, used for the handshake echo.
void queue_raw(std::vector<uint8_t> bytes, uint64_t delay_ns) {
    g.out.push_back(WireItem{std::move(bytes), -1, now() + delay_ns});
    schedule_pump(now() + delay_ns);
}

bool silent(uint8_t channel);

// Builds a whole frame in g.tx and queues a copy. Nothing is sent directly from here: the frame
// waits for the latency and for its channel's announcement. A payload over 1019 bytes is cut
// short.
void queue_frame(uint8_t channel, const uint8_t* payload, size_t size) {
    // A silent channel says nothing either way, its unsolicited records (the information list) included.
    if (channel != kMetaChannel && silent(channel)) return;
    if (size > kDataMax) size = kDataMax;
    g.tx[0] = channel;
    put16(&g.tx[1], static_cast<uint16_t>(size));
    // A frame without data may come with a null payload, which memcpy must not be given.
    if (size) std::memcpy(&g.tx[3], payload, size);
    // The check covers the header and the payload but not the old bytes left behind them, so a
    // receiver has to read the size before it can verify the frame.
    put16(&g.tx[kCheckOffset], crc16(g.tx.data(), 3 + size));
    g.out.push_back(WireItem{std::vector<uint8_t>(g.tx.begin(), g.tx.end()), channel, now() + g.config.latency_ns});
    schedule_pump(now() + g.config.latency_ns);
}

void queue_meta(uint8_t type, uint8_t channel) {
    const uint8_t payload[2] = {type, channel};
    queue_frame(kMetaChannel, payload, sizeof(payload));
}

// ---- far ends ----

void input_record(uint8_t device, uint8_t b2, uint8_t b3) {
    const uint8_t record[4] = {device, 0, b2, b3};
    queue_frame(kChannelInput, record, sizeof(record));
}

void sl_info_send() {
    const auto& list = g.config.sl_info;
    for (size_t i = 0; i < list.size(); i++) {
        uint8_t record[kSlInfoRecord] = {};
        // At most 128 characters are copied into a zeroed record, so both texts keep their
        // terminator.
        std::strncpy(reinterpret_cast<char*>(record), list[i].first.c_str(), kSlInfoText - 1);
        std::strncpy(reinterpret_cast<char*>(record + kSlInfoText), list[i].second.c_str(), kSlInfoText - 1);
        // Marks the last record so that the receiver knows the list is complete. An empty list
        // sends no record, and so no mark.
        record[2 * kSlInfoText] = i + 1 == list.size() ? 1 : 0;
        queue_frame(kChannelSlInfo, record, sizeof(record));
    }
}

void cli_send_status(uint8_t type) {
    const uint8_t status = static_cast<uint8_t>(type << 6);
    queue_frame(kChannelCli, &status, 1);
}

// Cuts the text into records of up to 63 bytes: 100 characters leave as 63 with the status byte
// 0xBF and 37 with 0xA5. An empty text sends nothing.
void cli_print(const std::string& text) {
    for (size_t at = 0; at < text.size(); at += kCliChunk) {
        size_t n = std::min(kCliChunk, text.size() - at);
        uint8_t record[1 + kCliChunk];
        record[0] = static_cast<uint8_t>(kCliData << 6 | n);
        std::memcpy(record + 1, text.data() + at, n);
        queue_frame(kChannelCli, record, 1 + n);
    }
}

const char kShellPrompt[] = "nwp> ";

// Returns "unknown" for a missing key, so the shell has something to print in any case.
std::string sl_value(const std::string& key) {
    for (const auto& [k, v] : g.config.sl_info) {
        if (k == key) return v;
    }
    return "unknown";
}

void shell_execute(const std::string& line) {
    std::string command = line.substr(0, line.find(' '));
    std::string rest = line.size() > command.size() ? line.substr(command.size() + 1) : std::string();
    // A line taken by this far end ends here, without the prompt that is printed below for the
    // built-in commands.
    if (far_end::per_shell_line(line)) return;
    // An empty line is no mistake; it just gets a new prompt.
    if (command.empty()) {
    } else if (command == "help") {
        cli_print("Commands:\r\n  help\r\n  version\r\n  echo TEXT\r\n  exit\r\n");
    } else if (command == "version") {
        cli_print(sl_value("sl_nwp_firmware") + "\r\n");
    } else if (command == "echo") {
        cli_print(rest + "\r\n");
    } else if (command == "exit") {
        cli_print("bye\r\n");
        cli_send_status(kCliDisconnect);
        g.shell_open = false;
        // Leaves before the prompt, as the disconnect record has already closed the session on the
        // other side.
        return;
    } else {
        cli_print("unknown command: " + command + "\r\n");
    }
    cli_print(kShellPrompt);
}

// Handles one shell record. Typed characters gather in g.shell_line across records until a
// carriage return or line feed runs them; the text to send back is collected and sent in one
// piece.
void cli_receive(const uint8_t* data, size_t size) {
    if (size < 1) return;
    uint8_t type = data[0] >> 6, length = data[0] & 0x3Fu;
    // The length in the status byte must agree with the frame's size; a record where they differ
    // is dropped without an answer.
    if (size != 1u + length) return;
    if (type == kCliSpawn && length == 0) {
        far_end::per_shell_reset();
        g.shell_open = true;
        g.shell_line.clear();
        cli_print("\r\nNetwork co-processor shell\r\nType help for the commands.\r\n");
        cli_print(kShellPrompt);
    } else if (type == kCliDisconnect && length == 0) {
        far_end::per_shell_reset();
        g.shell_open = false;
    } else if (type == kCliData && g.shell_open) {
        std::string echo;
        // The shell may close in the middle of a record, when a line in it says exit; the
        // characters after that are dropped.
        for (size_t i = 1; i < size && g.shell_open; i++) {
            char c = static_cast<char>(data[i]);
            if (c == '\r' || c == '\n') {
                // The echo goes out before the command runs, so the typed text comes ahead of the
                // output it causes.
                if (!echo.empty()) cli_print(echo);
                echo.clear();
                cli_print("\r\n");
                std::string line = g.shell_line;
                g.shell_line.clear();
                shell_execute(line);
            } else if ((c == 0x7F || c == 0x08) && !g.shell_line.empty()) {
                g.shell_line.pop_back();
                // Steps back, overwrites the character with a blank and steps back again, which
                // erases it on a terminal.
                echo += "\b \b";
            } else if (c >= 0x20 && c < 0x7F) {
                g.shell_line += c;
                echo += c;
            }
        }
        if (!echo.empty() && g.shell_open) cli_print(echo);
    }
}

void area_save() {
    // Without a path the area lives in memory alone.
    if (g.config.user_data_path.empty()) return;
    std::ofstream file(g.config.user_data_path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(g.area.data()), static_cast<std::streamsize>(g.area.size()));
}

// A fresh area: a fixed pattern, so a backup and the area can be compared byte for byte.
void area_load() {
    g.area.assign(kUserDataSize, 0);
    if (!g.config.user_data_path.empty()) {
        std::ifstream file(g.config.user_data_path, std::ios::binary);
        file.read(reinterpret_cast<char*>(g.area.data()), static_cast<std::streamsize>(kUserDataSize));
        // A missing or short file falls through to the pattern, which overwrites whatever part was
        // read.
        if (file.gcount() == static_cast<std::streamsize>(kUserDataSize)) return;
    }
    // A xorshift generator with a fixed start value, so each fresh area holds the same bytes.
    uint32_t x = 0x917u;
    for (uint8_t& b : g.area) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    area_save();
}

// Sends a full record whatever it carries; without data the 512 data bytes stay zero.
void backup_answer(uint32_t cmd, uint32_t address, uint32_t data_size, const uint8_t* data) {
    uint8_t record[kBackupRecord] = {};
    put32(record, cmd);
    put32(record + 4, address);
    put32(record + 8, data_size);
    if (data_size) std::memcpy(record + 12, data, data_size);
    queue_frame(kChannelCryptoBackup, record, sizeof(record));
}

// One backup command per record, of exactly the record's size; others are dropped without an
// answer. Read, write and wipe are refused unless an init has opened maintenance mode.
void backup_receive(const uint8_t* data, size_t size) {
    if (size != kBackupRecord) return;
    uint32_t cmd = get32(data), address = get32(data + 4), data_size = get32(data + 8);
    auto answer = [&](bool ok) { backup_answer(ok ? BackupAsk : BackupNack, address, 0, nullptr); };
    switch (cmd) {
        case BackupNwpInit:
            g.maintenance = true;
            g.writes_since_init = 0;
            answer(true);
            break;
        case BackupNwpDeinit:
            // The answer comes before the flag is cleared, since it tells whether maintenance mode
            // was on.
            answer(g.maintenance);
            g.maintenance = false;
            break;
        case BackupRead:
            // The acknowledgement goes first and the chunks follow. The whole area is sent,
            // whatever address the command gave.
            answer(g.maintenance);
            if (!g.maintenance) break;
            for (uint32_t at = 0; at < kUserDataSize; at += kBackupChunk) {
                backup_answer(BackupRead, at, kBackupChunk, &g.area[at]);
            }
            break;
        case BackupWipe:
            if (g.maintenance) {
                // A wipe leaves zeros, not the pattern of a fresh area, and is saved at once, so
                // it outlasts a new attach when a file is used.
                std::fill(g.area.begin(), g.area.end(), 0);
                area_save();
            }
            answer(g.maintenance);
            break;
        case BackupWrite: {
            g.writes_since_init++;
            PendingFault& nack = fault(Fault::NackWrite);
            // The fault stays armed after it has struck, but the count moves on, so one write is
            // refused after each init.
            bool refused = nack.active && g.writes_since_init == nack.argument;
            bool ok = g.maintenance && !refused && data_size == kBackupChunk && address % kBackupChunk == 0 &&
                      address + data_size <= kUserDataSize;
            if (ok) {
                std::memcpy(&g.area[address], data + 12, kBackupChunk);
                area_save();
            }
            answer(ok);
            break;
        }
        default: answer(false); break;
    }
}

// ---- receiving ----

bool silent(uint8_t channel) {
    const PendingFault& f = fault(Fault::SilentChannel);
    return f.active && f.argument == channel;
}

// The switch's first report after a held start; a move made meanwhile was reported already.
void held_switch_report(void* context) {
    chip::HostAccess access;
    // A reset, a link that is not up or a switch move made in the meantime each make this late
    // report pointless or wrong, so it is dropped.
    if (static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context)) != g.generation || g.phase != Phase::Frames ||
        !g.switch_report_held) {
        return;
    }
    g.switch_report_held = false;
    input_record(1, g.config.switch_position, 0);
}

// Announces the served channels and queues the first records. Announcements leave without waiting
// for the firmware; the switch position and the information list stay queued until it announces
// their channels. A silenced channel is not announced.
void link_up() {
    g.phase = Phase::Frames;
    g.rx_fill = 0;
    for (uint8_t ch = 0; ch < kAnnouncedChannels; ch++) {
        if (!silent(ch)) queue_meta(kMetaChannelReady, ch);
    }
    // Unsolicited records wait for their channel's announcement.
    if (g.config.switch_delay_ms == 0) {
        input_record(1, g.config.switch_position, 0);
    } else {
        g.switch_report_held = true;
        rtos_host_alarm_add(now() + uint64_t{g.config.switch_delay_ms} * 1000000ull, held_switch_report,
                            reinterpret_cast<void*>(static_cast<uintptr_t>(g.generation)));
    }
    sl_info_send();
}

// Checks and hands out one full frame. Rejected frames are traced and counted but get no answer,
// and a frame for a channel without a case below is counted as received and then ignored.
void frame_received() {
    const uint8_t* f = g.rx.data();
    trace_frame(Direction::ToCoproc, f, kFrameSize);
    uint16_t size = get16(f + 1);
    // The size is tested first, so that the check is not computed past the data area of the
    // buffer.
    if (size > kDataMax || crc16(f, 3u + size) != get16(f + kCheckOffset)) {
        g.counters.frames_rejected++;
        return;
    }
    g.counters.frames_received++;
    const PendingFault& hold = fault(Fault::CtsHighAfterFrame);
    // The count runs from the attach and includes meta frames. The frame that reaches it is still
    // handled; it is the following ones that find CTS high.
    if (hold.active && g.counters.frames_received >= hold.argument) set_cts(false);
    uint8_t channel = f[0];
    const uint8_t* data = f + 3;
    if (channel == kMetaChannel) {
        if (size != 2) return;
        if (data[0] == kMetaChannelReady && data[1] < kChannels) {
            g.announced[data[1]] = true;
            // Frames queued for this channel may have been waiting for just this announcement, so
            // the pump must look again now.
            schedule_pump(now());
        } else if (data[0] == kMetaHeartbeat) {
            g.counters.heartbeats++;
        }
        return;
    }
    if (channel >= kChannels || silent(channel)) return;
    switch (channel) {
        case kChannelStatusLights:
            g.status_lights.emplace_back(data, data + size);
            if (g.status_lights.size() > kStatusLightsLogMax) g.status_lights.pop_front();
            break;
        case kChannelCli: cli_receive(data, size); break;
        case kChannelCryptoBackup: backup_receive(data, size); break;
        case kChannelWifiControl:
        case kChannelWifiData: far_end::wifi_receive(channel, data, size); break;
        case kChannelMatter: matter::receive(data, size); break;
        case kChannelBle: ble::receive(data, size); break;
        case kChannelTlsCrypto: tls_key::receive(data, size); break;
        default: break;
    }
}

// Answers a byte whatever its value; it is the count that brings the link up, so a wrong or junk
// echo does not stop this side from going on to frames.
void handshake_byte(uint8_t byte) {
    std::vector<uint8_t> echo;
    // The junk comes before the echo, and its last byte differs from the real one in one bit, so
    // the firmware has to search for the right byte.
    if (fault(Fault::JunkEcho).active) echo = {0x00, 0xFF, static_cast<uint8_t>(byte ^ 0x01)};
    echo.push_back(fault(Fault::WrongEcho).active ? static_cast<uint8_t>(byte ^ 0x20) : byte);
    // Queued before link_up, so the last echo stands ahead of the announcements in the queue.
    queue_raw(std::move(echo), 2000);
    if (++g.echoed == kHandshakeLength) link_up();
}

// Takes the bytes the firmware sends. They are told apart by phase alone: handshake bytes first,
// then frames of fixed size put together in g.rx. In other phases they are dropped.
void line_sink(const uint8_t* data, size_t size, void*) {
    if (!g.attached) return;
    for (size_t i = 0; i < size; i++) {
        // Tested for each byte, as the firmware may set up the port again at any time; mismatched
        // bytes are counted as noise and do not enter a frame.
        if (!line_matches()) {
            g.counters.noise_bytes++;
            continue;
        }
        if (g.phase == Phase::Handshake) {
            handshake_byte(data[i]);
        } else if (g.phase == Phase::Frames) {
            // A frame the firmware is sending while CTS is high waits in its FIFO; what gets here was let go.
            g.rx[g.rx_fill++] = data[i];
            if (g.rx_fill == kFrameSize) {
                // Cleared before the frame is handled, so the buffer is ready for the next frame's
                // first byte.
                g.rx_fill = 0;
                frame_received();
            }
        }
    }
}

void booted(void* context) {
    chip::HostAccess access;
    if (static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context)) != g.generation || !g.attached) return;
    if (g.phase != Phase::Booting || g.reset_low) return;
    g.phase = Phase::Handshake;
    // CTS going active is the sign of presence. With the no-presence fault the phase moves on all
    // the same, but the line stays high.
    if (!fault(Fault::NoPresence).active) set_cts(true);
}

// Starts a run from reset. Whatever belongs to the link is cleared, while the faults, the
// counters, the switch position, the status lights log and the backup area carry over.
void power_on() {
    // Raised before the boot alarm is set, so that booted() gets the new number and alarms of the
    // run before are ignored.
    g.generation++;
    g.phase = Phase::Booting;
    g.echoed = 0;
    g.rx_fill = 0;
    g.out.clear();
    g.wire_free_ns = 0;
    // The old alarm need not be cancelled: its generation no longer matches, so pump_alarm returns
    // without touching this field.
    g.pump_alarm = 0;
    std::fill(std::begin(g.announced), std::end(g.announced), false);
    g.shell_open = false;
    far_end::per_shell_reset();
    g.maintenance = false;
    g.switch_report_held = false;
    far_end::wifi_power_on();
    matter::power_on();
    ble::power_on();
    rtos_host_alarm_add(now() + g.config.boot_ns, booted,
                        reinterpret_cast<void*>(static_cast<uintptr_t>(g.generation)));
}

// Follows the reset pin's edges. Low ends the current run at once; high starts either the boot
// loader or a normal boot.
void reset_watch(uint32_t, uint16_t levels, uint16_t changed, void*) {
    if (!g.attached || !(changed & (1u << kResetPin))) return;
    bool high = levels & (1u << kResetPin);
    if (!high) {
        g.reset_low = true;
        g.generation++;  // whatever was scheduled belongs to the run that ended
        g.phase = Phase::Off;
        g.out.clear();
        set_cts(false);
        far_end::bootloader_stop();
        return;
    }
    g.reset_low = false;
    // The strap is read at the moment reset is released, so the firmware must have set it by then;
    // changing it later has no effect until the next reset.
    bool strap_high = chip_gpio[kPortC].IDR & (1u << kStrapPin);
    if (!strap_high) {
        g.phase = Phase::Bootloader;  // the link stays silent: the boot loader speaks on USART2
        far_end::bootloader_start();
        return;
    }
    far_end::bootloader_power_on();
    power_on();
}

// In the order of the Fault values, since fault_parse turns the index of the name into the
// enumerator.
constexpr const char* kFaultNames[] = {"no-presence", "wrong-echo", "junk-echo",      "cts-high-after", "crc-error",
                                       "oversize",    "drop-byte",  "silent-channel", "nack-write"};
constexpr bool kFaultTakesArgument[] = {false, false, false, true, true, true, true, true, true};

}  // namespace

namespace far_end {
void cli_write(const std::string& text) { cli_print(text); }
void send(uint8_t channel, const uint8_t* payload, size_t size) { queue_frame(channel, payload, size); }
uint32_t generation() { return g.generation; }
// detach() leaves the phase as it was, so attached has to be tested as well.
bool link_up() { return g.attached && g.phase == Phase::Frames; }
std::string info_value(const std::string& key) { return sl_value(key); }
// Changes the stored list alone; the firmware gets the new value with the next list, when the link
// comes up again.
void set_info_value(const std::string& key, const std::string& value) {
    for (auto& entry : g.config.sl_info) {
        if (entry.first == key) {
            entry.second = value;
            return;
        }
    }
    g.config.sl_info.emplace_back(key, value);
}
}  // namespace far_end

std::vector<std::pair<std::string, std::string>> Config::default_sl_info() {
    return {
        {"sl_nwp_firmware", "1.4.2-model"}, {"sl_wifi_mac", "02:91:70:00:00:01"}, {"sl_ble_mac", "02:91:70:00:00:02"},
        {"sl_nwp_signature", "true"},       {"sl_m4_signature", "true"},          {"sl_nwp_encrypt", "none"},
        {"sl_m4_encrypt", "true"},
    };
}

// Parses NAME or NAME:N. "crc-error:3" gives the fault's index and the argument 3. out and
// argument are written on success alone, and why may be null.
bool fault_parse(const std::string& text, Fault* out, uint32_t* argument, std::string* why) {
    auto refuse = [&](const std::string& reason) {
        if (why) *why = reason;
        return false;
    };
    std::string name = text.substr(0, text.find(':'));
    for (size_t i = 0; i < std::size(kFaultNames); i++) {
        if (name != kFaultNames[i]) continue;
        bool has_argument = name.size() < text.size();
        // The colon decides, not what follows it: "crc-error:" counts as having an argument and
        // then fails as an empty number.
        if (has_argument != kFaultTakesArgument[i]) {
            return refuse(name + (has_argument ? " takes no count" : " needs a count (" + name + ":N)"));
        }
        uint32_t value = 0;
        if (has_argument) {
            std::string digits = text.substr(name.size() + 1);
            bool channel = name == "silent-channel";
            // A silent channel is one of the ten announced, 0 to 9; the other arguments are counts
            // and start at 1.
            uint32_t low = channel ? 0 : 1, high = channel ? kAnnouncedChannels - 1 : 999999;
            std::string range = " (" + std::to_string(low) + " to " + std::to_string(high) + ")";
            if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
                return refuse(text + ": " + digits + " is not a whole number");
            }
            // Six digits cover the largest bound, 999999, and keep stoul from overflowing. Leading
            // zeros count towards the length.
            if (digits.size() > 6) return refuse(text + ": the count is out of range" + range);
            value = static_cast<uint32_t>(std::stoul(digits));
            if (value < low || value > high) return refuse(text + ": the count is out of range" + range);
        }
        *out = static_cast<Fault>(i);
        *argument = value;
        return true;
    }
    return refuse("unknown fault " + text);
}

// Builds the model anew from config. The watch goes before the old state does, and power_on comes
// last because it needs the configuration and the far ends in place.
void attach(const Config& config) {
    chip::HostAccess access;
    if (g.attached) {
        chip_gpio_host_unwatch(reset_watch, nullptr);
    }
    // The observer is carried over, so a test may set it before it attaches the model.
    FrameObserver observer = std::move(g.observer);
    g = Model{};
    g.observer = std::move(observer);
    g.config = config;
    g.attached = true;
    if (!config.trace_path.empty()) {
        g.trace = std::make_unique<std::ofstream>(config.trace_path, std::ios::trunc);
    }
    area_load();
    far_end::wifi_attach(config);
    far_end::per_shell_reset();
    matter::attach(config.matter_state_path);
    ble::attach(config.ble_state_path);
    tls_key::attach(config.tls_key_dir, config.tls_state_dir);
    // Its pull-ups hold reset and strap high while the firmware leaves them floating.
    chip_gpio_host_set_input(kPortA, kResetPin, true);
    chip_gpio_host_set_input(kPortC, kStrapPin, true);
    set_cts(false);
    chip_serial_host_set_sink(1, line_sink, nullptr);
    far_end::bootloader_attach(config);
    chip_gpio_host_watch(kPortA, 1u << kResetPin, reset_watch, nullptr);
    power_on();
}

void detach() {
    chip::HostAccess access;
    if (!g.attached) return;
    chip_gpio_host_unwatch(reset_watch, nullptr);
    chip_serial_host_set_sink(1, nullptr, nullptr);
    far_end::bootloader_detach();
    // Alarms still pending carry the old number and find nothing to do. Counters, status lights
    // and the area stay readable after this.
    g.generation++;
    g.attached = false;
    g.trace.reset();
}

void fault_set(Fault f, uint32_t argument) {
    chip::HostAccess access;
    fault(f) = PendingFault{true, argument};
    // The frame faults count from here, so setting one again starts its count over.
    g.sent_since_fault[static_cast<size_t>(f)] = 0;
    // The frame count may have passed the argument already, in which case CTS goes high at once
    // and not after another frame.
    if (f == Fault::CtsHighAfterFrame && g.counters.frames_received >= argument) set_cts(false);
    // A link that is already up is left alone and feels the fault at its next start; one still
    // starting loses CTS now.
    if (f == Fault::NoPresence && g.phase != Phase::Frames) set_cts(false);
}

// Disarms the faults without touching the lines: a CTS that a fault took high stays high until
// booted() drives it again after the next reset.
void faults_clear() {
    chip::HostAccess access;
    for (PendingFault& f : g.faults) f = PendingFault{};
    far_end::bootloader_faults_clear();
}

// Lists the faults of the link itself; those of the boot loader are kept elsewhere and do not
// appear.
std::vector<std::pair<Fault, uint32_t>> faults_armed() {
    chip::HostAccess access;
    std::vector<std::pair<Fault, uint32_t>> armed;
    for (size_t i = 0; i < std::size(g.faults); i++) {
        if (g.faults[i].active) armed.emplace_back(static_cast<Fault>(i), g.faults[i].argument);
    }
    return armed;
}

uint8_t switch_position_now() {
    chip::HostAccess access;
    return g.config.switch_position;
}

// With the link down the press is lost, not queued, and the stored state of the button does not
// change.
void button(uint8_t which, bool pressed) {
    chip::HostAccess access;
    if (g.phase != Phase::Frames) return;
    input_record(0, which, pressed ? 0 : 1);
    if (which < std::size(g.held)) g.held[which] = pressed;
}

namespace {
void release_alarm(void* context) {
    chip::HostAccess access;
    // The low byte is the button and the rest is the generation: generation 3 and button 1 travel
    // as 0x301.
    uintptr_t packed = reinterpret_cast<uintptr_t>(context);
    if (static_cast<uint32_t>(packed >> 8) != g.generation || g.phase != Phase::Frames) return;
    uint8_t which = static_cast<uint8_t>(packed & 0xFFu);
    input_record(0, which, 1);
    if (which < std::size(g.held)) g.held[which] = false;
}
}  // namespace

// Sends the press now and leaves the release to an alarm of its own. It goes past the hand's
// queue, so the 50 ms spacing does not apply here.
void button_click(uint8_t which, uint32_t ms) {
    chip::HostAccess access;
    if (g.phase != Phase::Frames) return;
    input_record(0, which, 0);
    if (which < std::size(g.held)) g.held[which] = true;
    uintptr_t packed = (static_cast<uintptr_t>(g.generation) << 8) | which;
    rtos_host_alarm_add(now() + uint64_t{ms} * 1000000ull, release_alarm, reinterpret_cast<void*>(packed));
}

void switch_position(uint8_t position) {
    chip::HostAccess access;
    // Stored before the link is tested, so a move made while the link is down is reported when it
    // comes up.
    g.config.switch_position = position;
    if (g.phase != Phase::Frames) return;
    // This record replaces the delayed first report, which would otherwise repeat the position.
    g.switch_report_held = false;
    input_record(1, position, 0);
}

// The movement leaves as a signed 16-bit number, low byte first: -1 becomes FF FF and 1 becomes 01
// 00.
void encoder(int16_t delta) {
    chip::HostAccess access;
    uint16_t raw = static_cast<uint16_t>(delta);
    if (g.phase == Phase::Frames) input_record(2, static_cast<uint8_t>(raw), static_cast<uint8_t>(raw >> 8));
}

namespace {

// Records of one key reaching the firmware together merge into one event there, so a hand's keys leave
// one at a time, this far apart at least: a quick hand (20 encoder steps a second).
constexpr uint64_t kHandPaceNs = 50000000;
// Limits the steps still waiting, not the total; it is also the largest turn the encoder command
// takes.
constexpr size_t kHandStepsMax = 256;

void hand_alarm(void* context);

// A button cannot be pressed or released by a new step while its click is still waiting for its
// release. The kind is tested before the array is indexed, since a switch step's value can go up
// to 4 and the array has three entries.
bool hand_step_waits(const HandStep& step) {
    return (step.kind == HandStep::Press || step.kind == HandStep::Release) && g.hand_release_due[step.value] != 0;
}

// Does what is due now, and sets the alarm for what comes next.
void hand_pump() {
    // button() and encoder() would drop their records while the link is down, so the steps are
    // kept instead.
    if (g.phase != Phase::Frames) return;
    for (;;) {
        uint64_t t = now();
        // The first movement is free; each later one has to wait for the pace after the one before
        // it.
        uint64_t free_at = g.hand_moved ? g.hand_last_ns + kHandPaceNs : 0;
        int release = -1;
        for (int key = 0; key < 3; key++) {
            // Finds the release that is due first; zero marks a button without one.
            if (g.hand_release_due[key] && (release < 0 || g.hand_release_due[key] < g.hand_release_due[release])) {
                release = key;
            }
        }
        uint64_t release_at = release >= 0 ? std::max(g.hand_release_due[release], free_at) : UINT64_MAX;
        bool step_ready = !g.hand.empty() && !hand_step_waits(g.hand.front());
        uint64_t step_at = step_ready ? free_at : UINT64_MAX;
        uint64_t next = std::min(release_at, step_at);
        // Nothing is waiting, so no alarm is set; hand_add starts the hand again with the next
        // keys.
        if (next == UINT64_MAX) return;
        if (next > t) {
            if (g.hand_alarm) rtos_host_alarm_cancel(g.hand_alarm);
            g.hand_alarm =
                rtos_host_alarm_add(next, hand_alarm, reinterpret_cast<void*>(static_cast<uintptr_t>(g.generation)));
            return;
        }
        g.hand_moved = true;
        g.hand_last_ns = t;
        // At the same time the release goes first, so a long queue of steps cannot hold a button
        // down past its time.
        if (release_at <= step_at) {
            g.hand_release_due[release] = 0;
            button(static_cast<uint8_t>(release), false);
            continue;
        }
        HandStep step = g.hand.front();
        g.hand.pop_front();
        switch (step.kind) {
            case HandStep::Press:
                button(step.value, true);
                // Counted from the moment the press leaves and not from when it was queued, so a
                // click keeps its length even after a long wait.
                if (step.hold_ms) g.hand_release_due[step.value] = t + uint64_t{step.hold_ms} * 1000000ull;
                break;
            case HandStep::Release: button(step.value, false); break;
            case HandStep::Switch: switch_position(step.value); break;
            case HandStep::Step: encoder(step.value ? 1 : -1); break;
        }
    }
}

void hand_alarm(void* context) {
    chip::HostAccess access;
    if (static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context)) != g.generation) return;
    // The alarm has fired, so hand_pump must not try to cancel it.
    g.hand_alarm = 0;
    hand_pump();
}

// False when the hand has more to do than it can keep in mind.
bool hand_add(const std::vector<HandStep>& steps) {
    // All or nothing: when the steps do not fit, none is queued and hand_held stays as it was.
    if (g.hand.size() + steps.size() > kHandStepsMax) return false;
    for (const HandStep& step : steps) {
        g.hand.push_back(step);
        // A press without a release time leaves the button down; a click counts as released
        // already, although its release is still to come.
        if (step.kind == HandStep::Press) g.hand_held[step.value] = step.hold_ms == 0;
        if (step.kind == HandStep::Release) g.hand_held[step.value] = false;
    }
    hand_pump();
    return true;
}

}  // namespace

void set_frame_observer(FrameObserver observer) {
    chip::HostAccess access;
    g.observer = std::move(observer);
}

Counters counters() {
    chip::HostAccess access;
    return g.counters;
}

// Tells whether the firmware has announced the channel, not whether the model serves it.
bool channel_announced(uint8_t channel) {
    chip::HostAccess access;
    return channel < kChannels && g.announced[channel];
}

// The newest command, or an empty one when none has arrived; an empty result can also be a command
// without data.
std::vector<uint8_t> status_lights() {
    chip::HostAccess access;
    return g.status_lights.empty() ? std::vector<uint8_t>{} : g.status_lights.back();
}

std::vector<std::vector<uint8_t>> status_lights_log() {
    chip::HostAccess access;
    return {g.status_lights.begin(), g.status_lights.end()};
}

std::vector<uint8_t> user_data() {
    chip::HostAccess access;
    return g.area;
}

bool cli_shell_open() {
    chip::HostAccess access;
    return g.shell_open;
}

// ---- control rows ----

namespace {

// The position of a word is the button number used in input records: 0, 1 and 2. It is also the
// index into the hand's arrays, so the order must not change.
constexpr char kKeys[] = "ok|back|start";
// The position of a word is the switch position that is reported; the digits 0 to 4 in
// switch_command stand for the same five.
constexpr char kPositions[] = "nolt|status|off|apps|settings";

// Answers the call itself on failure, so the caller just returns. It reads the model's state, so
// call it after the checking test: a script is checked before there is a link.
bool require_link(HostControlCall* call) {
    if (g.attached && g.phase == Phase::Frames) return true;
    host_control_error(call, "the co-processor link is not up");
    return false;
}

bool read_key(HostControlCall* call, uint8_t* key) {
    size_t choice;
    if (!host_control_read_choice(call, 0, kKeys, &choice)) return false;
    *key = static_cast<uint8_t>(choice);
    return true;
}

// Sends no "ok": the command is answered as soon as its steps are queued, not when they have been
// carried out.
void hand_command(HostControlCall* call, const std::vector<HandStep>& steps) {
    if (!hand_add(steps)) {
        host_control_error(call, ("the keys already waiting and these make more than " +
                                  std::to_string(kHandStepsMax) + " steps: run some time first")
                                     .c_str());
    }
}

// A repeated press or release changes nothing (the button is, or will be, in that state); the answer
// says so.
void press_or_release(HostControlCall* call, bool pressed) {
    uint8_t key;
    if (!read_key(call, &key) || host_control_checking(call)) return;
    chip::HostAccess access;
    if (!require_link(call)) return;
    // Compared with the state after the waiting steps. After "press ok" and "release ok" in a row,
    // a third "press ok" is therefore a real step even if the first has not left yet.
    if (g.hand_held[key] == pressed) {
        host_control_ok(call, pressed ? "(already pressed)" : "(already released)");
        return;
    }
    // A hold time of 0 means that no release is planned; the button stays down until a release
    // command.
    hand_command(call, {HandStep{pressed ? HandStep::Press : HandStep::Release, key, 0}});
}

void press_command(HostControlCall* call) { press_or_release(call, true); }
void release_command(HostControlCall* call) { press_or_release(call, false); }

// click KEY [MS] (default 100 ms) and hold KEY MS: a press now and a release MS later.
void timed_press(HostControlCall* call, int64_t ms) {
    uint8_t key;
    if (!read_key(call, &key)) return;
    // The smallest time is 1 ms because 0 would mean a press without a release. The largest,
    // 600000, fits the 32-bit hold_ms.
    if (host_control_argument_count(call) > 1 && !host_control_read_integer(call, 1, 1, 600000, &ms)) return;
    if (host_control_checking(call)) return;
    chip::HostAccess access;
    if (require_link(call)) hand_command(call, {HandStep{HandStep::Press, key, static_cast<uint32_t>(ms)}});
}

void click_command(HostControlCall* call) { timed_press(call, 100); }
// The 0 is not used as a time: the row for hold demands two arguments, so timed_press reads MS or
// fails.
void hold_command(HostControlCall* call) { timed_press(call, 0); }

void switch_command(HostControlCall* call) {
    const char* text = host_control_argument(call, 0);
    uint8_t position;
    // The second character must be the terminator, so "12" is not taken as position 1 but goes on
    // to the word list and its error.
    if (text[0] >= '0' && text[0] <= '4' && text[1] == 0) {
        position = static_cast<uint8_t>(text[0] - '0');
    } else {
        size_t choice;
        if (!host_control_read_choice(call, 0, kPositions, &choice)) return;
        position = static_cast<uint8_t>(choice);
    }
    if (host_control_checking(call)) return;
    chip::HostAccess access;
    if (g.phase != Phase::Frames) {
        // The switch stands where it was moved whether or not anyone reads it: the co-processor reports
        // it once the link is up.
        switch_position(position);
        return;
    }
    // With the link up the move takes its turn in the queue, so it stays in order with the keys
    // given before it.
    hand_command(call, {HandStep{HandStep::Switch, position, 0}});
}

// DELTA steps, one record each.
void encoder_command(HostControlCall* call) {
    int64_t delta;
    // A single command may fill an empty queue exactly; with other steps still waiting, hand_add
    // may refuse it.
    if (!host_control_read_integer(call, 0, -int64_t{kHandStepsMax}, kHandStepsMax, &delta)) return;
    if (delta == 0) {
        host_control_error(call, "encoder: DELTA 0 turns nothing");
        return;
    }
    if (host_control_checking(call)) return;
    chip::HostAccess access;
    if (!require_link(call)) return;
    // -3 becomes three steps of value 0, which hand_pump turns into encoder(-1) three times, 50 ms
    // apart.
    std::vector<HandStep> steps(static_cast<size_t>(delta < 0 ? -delta : delta),
                                HandStep{HandStep::Step, static_cast<uint8_t>(delta > 0), 0});
    hand_command(call, steps);
}

void fault_command(HostControlCall* call) {
    const char* text = host_control_argument(call, 0);
    Fault fault;
    uint32_t argument;
    bool none = !std::strcmp(text, "none");
    std::string why;
    // Names that start with "bl-" belong to the boot loader, which parses them itself. The first
    // call is for checking the text; the second, with true, follows if the command is really run.
    if (!std::strncmp(text, "bl-", 3)) {
        if (!far_end::bootloader_fault(text, false, &why)) {
            host_control_error(call, ("coproc fault: " + why).c_str());
        } else if (!host_control_checking(call)) {
            chip::HostAccess access;
            far_end::bootloader_fault(text, true, &why);
        }
        return;
    }
    // fault and argument get their values here; with "none" they stay unset and are not used
    // below.
    if (!none && !fault_parse(text, &fault, &argument, &why)) {
        host_control_error(call, ("coproc fault: " + why).c_str());
        return;
    }
    if (host_control_checking(call)) return;
    if (none) {
        faults_clear();
    } else {
        fault_set(fault, argument);
    }
}

// One line per command the status lights were sent, oldest first, as hexadecimal bytes.
void status_lights_command(HostControlCall* call) {
    if (host_control_checking(call)) return;
    for (const std::vector<uint8_t>& command : status_lights_log()) {
        std::string line;
        for (uint8_t byte : command) {
            if (!line.empty()) line += ' ';
            append_hex(line, byte, 2);
        }
        host_control_line(call, line.c_str());
    }
}

// The handlers rely on the argument counts given here: timed_press reads its second argument if
// there is one, and hold has no default time because its row asks for two.
HOST_CONTROL_ROWS(g_coproc_rows,
                  {"press", "ok|back|start",
                   "press a button (it stays pressed until release); keys given while others wait follow them, "
                   "each 50 ms after the one before, a click's release when it is due",
                   1, 1, 0, press_command},
                  {"release", "ok|back|start", "release a button", 1, 1, 0, release_command},
                  {"click", "ok|back|start [MS]", "press a button and release it MS later (default 100)", 1, 2, 0,
                   click_command},
                  {"hold", "ok|back|start MS", "press a button and release it MS later", 2, 2, 0, hold_command},
                  {"switch", "nolt|status|off|apps|settings|0-4", "move the mode switch", 1, 1, 0, switch_command},
                  {"encoder", "DELTA",
                   "turn the encoder by DELTA steps (-256 to 256 but 0): positive to the next row of a menu, negative "
                   "back",
                   1, 1, 0, encoder_command},
                  {"coproc fault", "FAULT|none",
                   "the co-processor misbehaves from now: no-presence, wrong-echo, junk-echo, cts-high-after:K, "
                   "crc-error:K, oversize:K, drop-byte:K (the K-th frame it sends from now), silent-channel:N, "
                   "nack-write:K; the boot loader's bl-silent:STEP (it withholds that menu step's text), bl-nak, "
                   "bl-bad-check (its answer to the next data packet), bl-install-fail; none clears every fault; "
                   "faults last through resets of the chip, start-up faults act at the next start",
                   1, 1, 0, fault_command},
                  {"coproc status-lights", "", "the commands the status lights were sent (the last 64), oldest first",
                   0, 0, 0, status_lights_command});

}  // namespace

}  // namespace coproc
