// The co-processor's Matter stack as the firmware sees it on channel 8, and the smart-home controller
// that commissions it and turns its switch (`controller ...` rows).
#include "coproc_matter.h"

#include "coproc_far_end.h"

#include "coproc_host.h"

#include <chip_model.h>
#include <host_control.h>
#include <rtos_host.h>

#include <array>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace coproc {
namespace {

// Plays a Matter stack that takes fixed-size frames on channel 8, keeps a switch, a start-up mode
// and a fabric count, and sends its answers over the link. attach loads the lasting values,
// power_on marks the stack down and applies the start-up mode, and receive acts on nothing but
// Initialization until one with an acceptable declaration sets ready. The controller functions
// work on the same Stack s from the other side and send the firmware the frames that result.
// Commissioning needs the window that a Commission frame opens, and its result comes later from an
// alarm.
constexpr uint8_t kChannel = 8;
// The declaration's length at 536 takes the last two bytes, hence 538. Every frame has this size
// in both directions, so short members are followed by zeros.
constexpr size_t kRecordSize = 538;
constexpr size_t kBody = 2;  // the member starts here
// Initialization: version number, version text (20), one spare byte, declaration (512) and its length.
constexpr size_t kHwVersion = 2, kHwVersionText = 3, kHwVersionTextSize = 20, kCd = 24, kCdSize = 512, kCdLength = 536;
// Offsets count from the start of the frame, as for Initialization. commission() builds only the
// part after the header, so it subtracts kBody from them.
constexpr size_t kQrCode = 2, kQrCodeSize = 256, kManualCode = 258, kManualCodeSize = 27;
constexpr uint64_t kWindowNs = 900ull * 1000000000ull;
constexpr size_t kLogMax = 256;
constexpr uint64_t kCommissionResultNs = 500ull * 1000000ull;  // from Started to the result

// These are the values of a frame's first byte. SwitchState travels both ways; BackendReady,
// PairingCodes, CommissionStatus and FabricCountUpdate are only sent, and receive logs them as not
// for the stack if they come in.
enum FrameType : uint8_t {
    Initialization = 0,
    BackendReady = 1,
    SwitchState = 2,
    SwitchStartupMode = 3,
    Reset = 4,
    Commission = 5,
    PairingCodes = 6,
    CommissionStatus = 7,
    FabricCountUpdate = 8,
};
// Zero is neither state, so a SwitchState frame with an empty body is not taken for "off".
constexpr uint8_t kSwitchOff = 1, kSwitchOn = 2;
enum StartupMode : uint8_t { StartOff = 0, StartOn = 1, StartToggle = 2, StartLast = 3 };
// Indexed by StartupMode, so the order must follow the enum. The same words are written to the
// state file and compared when it is read, so renaming one makes load fall back to "off" for older
// files.
constexpr const char* kStartupNames[] = {"off", "on", "toggle", "last"};
enum CommissioningStatus : uint8_t { Started = 1, Complete = 2, Failed = 3 };

// Fields differ in how long they live. save writes the lasting ones, power_on clears ready and
// window_open, and attach replaces everything. windows survives a power-up, so the codes of an
// earlier window do not come back after one.
struct Stack {
    std::string state_path;
    // lasting
    uint8_t switch_state = kSwitchOff;
    uint8_t startup_mode = StartOff;
    uint32_t fabrics = 0;
    // until the next power-up
    bool ready = false;
    bool window_open = false;
    uint64_t window_end_ns = 0;
    uint32_t windows = 0;  // windows opened since attach: each gets codes of its own
    // the controller's side
    bool silent = false;
    std::vector<std::string> log;
};

Stack s;

uint64_t now() { return rtos_host_time_ns(); }

// ---- lasting state ----

void save() {
    // Without a path the values simply stay in s, which is enough to carry them over a power_on
    // but not over an attach.
    if (s.state_path.empty()) return;
    std::ofstream file(s.state_path, std::ios::trunc);
    file << "{\"fabrics\": " << s.fabrics << ", \"switch\": \"" << (s.switch_state == kSwitchOn ? "on" : "off")
         << "\", \"startup_mode\": \"" << kStartupNames[s.startup_mode] << "\"}\n";
}

// The text of a member ("name": "text" or "name": number); empty when absent.
std::string member(const std::string& json, const std::string& name) {
    // A plain text search, enough for the flat object that save writes. For "fabrics" in
    // {"fabrics": 3, "switch": "on"} it finds the quoted name, then the colon, skips to the 3 and
    // stops at the comma, giving "3". Nesting and escaped quotes are not understood.
    size_t at = json.find("\"" + name + "\"");
    if (at == std::string::npos) return {};
    at = json.find(':', at);
    if (at == std::string::npos) return {};
    at = json.find_first_not_of(" \t\r\n\"", at + 1);
    if (at == std::string::npos) return {};
    size_t end = json.find_first_of("\",} \t\r\n", at);
    return json.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The defaults are set first, so a missing file or member leaves off, off and 0 fabrics instead of
// what s held before.
void load() {
    s.switch_state = kSwitchOff;
    s.startup_mode = StartOff;
    s.fabrics = 0;
    if (s.state_path.empty()) return;
    std::ifstream file(s.state_path);
    if (!file) return;
    std::stringstream text;
    text << file.rdbuf();
    std::string json = text.str();
    std::string fabrics = member(json, "fabrics");
    // Only one to three digits get through, which keeps std::stoul from throwing on text or on a
    // number too large. Anything else leaves the count at 0.
    if (!fabrics.empty() && fabrics.size() < 4 && fabrics.find_first_not_of("0123456789") == std::string::npos) {
        s.fabrics = static_cast<uint32_t>(std::stoul(fabrics));
    }
    s.switch_state = member(json, "switch") == "on" ? kSwitchOn : kSwitchOff;
    // An unknown word matches no name and leaves StartOff, so startup_mode stays a valid index
    // into kStartupNames for save.
    for (uint8_t mode = 0; mode < std::size(kStartupNames); mode++) {
        if (member(json, "startup_mode") == kStartupNames[mode]) s.startup_mode = mode;
    }
}

// ---- frames ----

void send(uint8_t type, const uint8_t* body = nullptr, size_t size = 0) {
    // Silence stops only the answers: incoming frames are still logged and still change the state,
    // and the controller's actions do too.
    if (s.silent) return;
    // The frame starts as zeros, so byte 1 and whatever the body does not fill go out as 0. A body
    // may hold at most 536 bytes, the record less its two-byte header.
    std::array<uint8_t, kRecordSize> frame{};
    frame[0] = type;
    if (size) std::memcpy(&frame[kBody], body, size);
    far_end::send(kChannel, frame.data(), frame.size());
}

void send_switch() {
    const uint8_t state = s.switch_state;
    send(SwitchState, &state, 1);
}

void note(std::string line) {
    s.log.push_back(std::move(line));
    // Drops the oldest line once there are 257, so the log keeps the latest 256 in order of
    // arrival.
    if (s.log.size() > kLogMax) s.log.erase(s.log.begin());
}

std::string hex(const uint8_t* data, size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; i++) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0xFu];
    }
    return out;
}

// SHA-256 of the declaration, for the log (the stack does not verify it).
std::array<uint8_t, 32> sha256(const uint8_t* data, size_t size) {
    static constexpr uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
    uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::vector<uint8_t> m(data, data + size);
    // The padding is one 0x80 byte, zeros up to 56 modulo 64 and the bit count in eight bytes,
    // high byte first. A full declaration of 512 bytes grows to 513, then 568, then 576, which is
    // nine blocks.
    m.push_back(0x80);
    while (m.size() % 64 != 56) m.push_back(0);
    uint64_t bits = static_cast<uint64_t>(size) * 8;
    for (int i = 7; i >= 0; i--) m.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    auto rotr = [](uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
    for (size_t block = 0; block < m.size(); block += 64) {
        uint32_t w[64];
        for (int i = 0; i < 16; i++) {
            const uint8_t* p = &m[block + 4 * i];
            w[i] = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
        }
        // The 16 message words are stretched to 64, each new one from four earlier ones. The sums
        // rely on uint32_t wrapping modulo 2^32.
        for (int i = 16; i < 64; i++) {
            uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int i = 0; i < 64; i++) {
            uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            hh = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
    }
    std::array<uint8_t, 32> out;
    // Words leave high byte first whatever the host's byte order: byte 5 comes from h[1] shifted
    // right by 16.
    for (int i = 0; i < 32; i++) out[i] = static_cast<uint8_t>(h[i / 4] >> (24 - 8 * (i % 4)));
    return out;
}

// A text field that may lack its terminator.
std::string text_field(const uint8_t* p, size_t size) {
    // The search stops at the field's end, so a version text that fills all 20 bytes is taken
    // whole and does not run on into the spare byte.
    const void* end = std::memchr(p, 0, size);
    return std::string(reinterpret_cast<const char*>(p),
                       end ? static_cast<size_t>(static_cast<const uint8_t*>(end) - p) : size);
}

std::string switch_name(uint8_t state) {
    return state == kSwitchOn ? "ON" : state == kSwitchOff ? "OFF" : "state " + std::to_string(state);
}

// Starts the stack. It is accepted again while the stack runs, and then repeats the same answers;
// a refused declaration gets no answer and leaves ready as it was.
void initialization(const uint8_t* f) {
    // The length is little-endian: bytes 00 02 give 512. It can say up to 65535, so it is checked
    // before the hash reads that many bytes from the frame.
    uint16_t length = static_cast<uint16_t>(f[kCdLength] | (f[kCdLength + 1] << 8));
    std::string line = "Initialization hw " + std::to_string(f[kHwVersion]) + " code " +
                       text_field(f + kHwVersionText, kHwVersionTextSize) + " cd " + std::to_string(length) + " bytes";
    if (length < 1 || length > kCdSize) {
        note(line + " (refused: the declaration must hold 1 to 512 bytes)");
        return;
    }
    auto digest = sha256(f + kCd, length);
    note(line + " sha256 " + hex(digest.data(), digest.size()));
    s.ready = true;
    // BackendReady goes first, then the current switch state, so the firmware learns at once what
    // power_on or the file made of it.
    send(BackendReady);
    send_switch();
}

// A Commission frame during an open window starts the 900 seconds again and hands out new codes.
void commission() {
    s.window_open = true;
    s.window_end_ns = now() + kWindowNs;
    s.windows++;
    // Codes of the model's own: a payload text and an 11-digit manual code, new for each window.
    std::string manual = std::to_string(10000000000ull + (s.windows * 7919ull) % 90000000000ull);
    std::string qr = "MT:VIRTUAL-SWITCH-" + std::to_string(s.windows) + "-" + manual;
    uint8_t body[kManualCode + kManualCodeSize - kBody] = {};
    // At most 255 bytes are copied into a zeroed field of 256, so the text keeps its terminator.
    // The manual code's 11 digits leave zeros after them in their 27 bytes too.
    std::memcpy(body + (kQrCode - kBody), qr.data(), std::min(qr.size(), kQrCodeSize - 1));
    std::memcpy(body + (kManualCode - kBody), manual.data(), manual.size());
    send(PairingCodes, body, sizeof(body));
}

// Expiry is noticed only when someone asks; no timer closes the window. At exactly the end time it
// counts as closed.
bool window_open() {
    if (s.window_open && now() >= s.window_end_ns) s.window_open = false;
    return s.window_open;
}

}  // namespace

void matter::attach(const std::string& state_path) {
    // A fresh Stack also ends the silence and empties the log. The path must be set before load,
    // which reads it from s.
    s = Stack{};
    s.state_path = state_path;
    load();
}

void matter::power_on() {
    s.ready = false;
    s.window_open = false;
    switch (s.startup_mode) {
        case StartOff: s.switch_state = kSwitchOff; break;
        case StartOn: s.switch_state = kSwitchOn; break;
        // Works on the state kept from the last run, so the save below is what makes the switch
        // alternate from one power-up to the next when a file is used.
        case StartToggle: s.switch_state = s.switch_state == kSwitchOn ? kSwitchOff : kSwitchOn; break;
        default: break;  // Last: as it was
    }
    save();
}

void matter::receive(const uint8_t* data, size_t size) {
    // The size is checked before anything is read, so the fixed offsets used later lie within
    // data.
    if (size != kRecordSize) {
        note("Frame of " + std::to_string(size) + " bytes (refused)");
        return;
    }
    uint8_t type = data[0];
    if (type == Initialization) {
        initialization(data);
        return;
    }
    if (!s.ready) {
        note("Frame type " + std::to_string(type) + " before the stack started (ignored)");
        return;
    }
    switch (type) {
        case SwitchState: {
            uint8_t state = data[kBody];
            note("SwitchState " + switch_name(state));
            // A value that is neither state is logged but changes nothing and gets no answer. A
            // valid one is stored and sent back as confirmation, even if it is the state already
            // held.
            if (state != kSwitchOn && state != kSwitchOff) return;
            s.switch_state = state;
            save();
            send_switch();
            break;
        }
        case SwitchStartupMode: {
            uint8_t mode = data[kBody];
            note("SwitchStartupMode " +
                 (mode < std::size(kStartupNames) ? std::string(kStartupNames[mode]) : "mode " + std::to_string(mode)));
            // The check keeps kStartupNames from being indexed out of range in save. The mode
            // takes effect at the next power_on and no frame confirms it.
            if (mode >= std::size(kStartupNames)) return;
            s.startup_mode = mode;
            save();
            break;
        }
        // Forgets the fabrics and closes the window, while switch state and start-up mode stay. No
        // frame answers it.
        case Reset:
            note("Reset");
            s.fabrics = 0;
            s.window_open = false;
            save();
            break;
        case Commission:
            note("Commission");
            commission();
            break;
        default: note("Frame type " + std::to_string(type) + " (not for the stack)"); break;
    }
}

// ---- the controller ----

namespace {

// Gives the reason as text, or nullptr when the controller can reach a started stack.
const char* stack_missing() { return !far_end::link_up() || !s.ready ? "the Matter stack is not started" : nullptr; }

}  // namespace

// An empty return means success, here and in matter_controller_commission. The firmware gets the
// same SwitchState frame as after its own change.
std::string matter_controller_switch(bool on) {
    chip::HostAccess access;
    if (const char* why = stack_missing()) return why;
    s.switch_state = on ? kSwitchOn : kSwitchOff;
    save();
    send_switch();
    return {};
}

namespace {

// The controller's exchange with the stack between Started and the result. A power-up meanwhile
// (another generation) ends it without a result.
void commission_result(void* context) {
    chip::HostAccess access;
    uintptr_t packed = reinterpret_cast<uintptr_t>(context);
    // The generation sits above the lowest bit, which carries the outcome. Generation 3 with
    // success is packed as 7: 7 >> 1 gives 3 again and 7 & 1 gives 1.
    if (static_cast<uint32_t>(packed >> 1) != far_end::generation() || !s.ready) return;
    if (packed & 1) {
        s.fabrics++;
        save();
        const uint8_t complete = Complete;
        send(CommissionStatus, &complete, 1);
        // The frame has one byte for the count, so 300 fabrics are reported as 255 instead of
        // wrapping to 44.
        const uint8_t count = static_cast<uint8_t>(std::min<uint32_t>(s.fabrics, 255));
        send(FabricCountUpdate, &count, 1);
    } else {
        const uint8_t failed = Failed;
        send(CommissionStatus, &failed, 1);
    }
}

}  // namespace

std::string matter_controller_commission(bool succeeds) {
    chip::HostAccess access;
    if (const char* why = stack_missing()) return why;
    if (!window_open()) return "no commissioning window is open";
    const uint8_t started = Started;
    send(CommissionStatus, &started, 1);
    // Success uses the window up at once, not when the result arrives. After a failure it stays
    // open until its time runs out, so the controller can try again with the same codes.
    if (succeeds) s.window_open = false;
    uintptr_t packed = (static_cast<uintptr_t>(far_end::generation()) << 1) | (succeeds ? 1u : 0u);
    rtos_host_alarm_add(now() + kCommissionResultNs, commission_result, reinterpret_cast<void*>(packed));
    return {};
}

void matter_set_silent(bool silent) {
    chip::HostAccess access;
    s.silent = silent;
}

std::vector<std::string> matter_log() {
    chip::HostAccess access;
    return s.log;
}

// ---- control rows ----

namespace {

// Turns the controller functions' convention into a row's result: empty text reports nothing,
// other text becomes the error.
void answer(HostControlCall* call, const std::string& why) {
    if (!why.empty()) host_control_error(call, why.c_str());
}

void on_command(HostControlCall* call) {
    if (!host_control_checking(call)) answer(call, matter_controller_switch(true));
}
void off_command(HostControlCall* call) {
    if (!host_control_checking(call)) answer(call, matter_controller_switch(false));
}

void commission_command(HostControlCall* call) {
    size_t choice;
    if (!host_control_read_choice(call, 0, "ok|fail", &choice) || host_control_checking(call)) return;
    // Choice 0 is the first word of the "ok|fail" list, so the order of the words decides the
    // meaning.
    answer(call, matter_controller_commission(choice == 0));
}

void silent_command(HostControlCall* call) {
    size_t choice;
    if (!host_control_read_choice(call, 0, "on|off", &choice) || host_control_checking(call)) return;
    matter_set_silent(choice == 0);
}

void log_command(HostControlCall* call) {
    if (host_control_checking(call)) return;
    // matter_log returns a copy, so the lines are printed after its HostAccess has ended.
    for (const std::string& line : matter_log()) host_control_line(call, line.c_str());
}

// The 500 ms and the 256 in the help texts are plain words; they have to be changed together with
// kCommissionResultNs and kLogMax.
HOST_CONTROL_ROWS(g_matter_rows,
                  {"controller on", "", "the smart-home controller turns the switch on", 0, 0, 0, on_command},
                  {"controller off", "", "the smart-home controller turns the switch off", 0, 0, 0, off_command},
                  {"controller commission", "ok|fail",
                   "the controller commissions the device in its open window: Started at once, 500 ms later it succeeds "
                   "(one more fabric) or fails",
                   1, 1, 0, commission_command},
                  {"controller silent", "on|off", "the Matter stack gives no answers at all (on) or answers again", 1,
                   1, 0, silent_command},
                  {"controller log", "", "the frames the Matter stack received, one decoded line each (the last 256)",
                   0, 0, 0, log_command});

}  // namespace

}  // namespace coproc
