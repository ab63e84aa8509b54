// The co-processor's BLE stack as the firmware sees it on channel 5: system commands, the GATT server's
// five services and the phone that connects and writes (`phone ...` rows).
#include "coproc_ble.h"

#include "coproc_far_end.h"
#include "coproc_host.h"

#include <chip_model.h>
#include <host_control.h>
#include <rtos_host.h>

#include <array>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace coproc {
namespace {

// Answers the firmware's frames from one global Stack, s, and raises frames of its own when the
// phone connects, disconnects or writes. ble::receive checks a frame's size and splits by its
// source byte: system_receive moves the advertising and connection status, service_receive stores
// characteristic values and answers them record by record. ble::attach sets the bond path and
// loads the bonds; ble::power_on then wipes all but the path, the bonds and the log. The ble_phone
// functions act on the same state and return an empty string for success or a reason, which the
// control rows at the end turn into an error.
constexpr uint8_t kChannel = 5;
// Header bytes: result 0, command 1, service 2 to 3, frame number 4 to 7, source 8, type 9, data
// size 10 to 13; the numbers are little-endian.
constexpr size_t kHeader = 14;
// Record bytes: characteristic index 0 to 1, value size 2 to 3, record type 4, sequence number 5
// to 8; the value follows directly.
constexpr size_t kRecordHeader = 9;
constexpr size_t kFrameMax = 1004;
constexpr size_t kStateSize = 19;
// The 17 characters of AA:BB:CC:DD:EE:FF and a terminating zero; with the status byte in front
// that makes kStateSize, 19.
constexpr size_t kAddressSize = 18;
constexpr size_t kLogMax = 256;
constexpr uint64_t kLateAdvertisingNs = 100000000;

enum Source : uint8_t { SourceSystem = 1, SourceService = 2 };
enum FrameType : uint8_t { Request = 1, Response = 2 };
// The values index both kSystemNames and Stack::fail_next. system_receive checks a command against
// the number of names only, so the two arrays must grow together.
enum SystemCommand : uint8_t {
    Init = 1,
    Deinit = 2,
    Enable = 3,
    Disable = 4,
    GetStatus = 5,
    SetStatus = 6,
    ForgetPairing = 7,
    SetDeviceName = 8,
};
constexpr const char* kSystemNames[] = {"Unknown",   "Init",      "Deinit",        "Enable",       "Disable",
                                        "GetStatus", "SetStatus", "ForgetPairing", "SetDeviceName"};
// The service frames' commands, as the wire numbers them.
enum ServiceCommand : uint8_t { ServiceInit = 1, ServiceDeinit = 2, ServiceRun = 3, ServiceUpdate = 4 };
constexpr const char* kServiceCommandNames[] = {"Unknown", "Init", "Deinit", "Run", "Update"};
// Init and Disable lead to Ready and Enable from there to Advertising. A phone turns Advertising
// or Connectable into Connected, and its leaving gives Connectable.
enum Status : uint8_t {
    Reset = 0,
    Initialization = 1,
    Ready = 2,
    Advertising = 3,
    Connectable = 4,
    Connected = 5,
    Error = 6,
};

struct Characteristic {
    const char* name;
    const char* row;  // its name in the `phone` rows, or nullptr
    // A longer value from the firmware is cut to this many bytes when stored; a longer one from
    // the phone is refused.
    size_t max;
    std::vector<uint8_t> value;
    uint32_t seq = 0;  // exchanges finished, as both sides count them
};

struct Service {
    const char* name;
    std::vector<Characteristic> chars;
    bool up = false;  // its Init Request has come
};

// The position in this list is the service index on the wire, and the position within a service is
// the characteristic index. value_text picks its formats by the same positions (1 for the battery,
// 4 for the events), so moving an entry changes both.
std::vector<Service> make_services() {
    return {
        {"Device Information",
         {{"Serial Number", "serial", 255, {}},
          {"Hardware Revision", "hw-rev", 255, {}},
          {"Software Revision", "sw-rev", 255, {}}}},
        {"Battery Service", {{"Battery Level", "battery-level", 1, {}}, {"Battery Status", "battery-status", 3, {}}}},
        {"Nordic UART",
         {{"Uart Rx", "nordic-rx", 237, {}}, {"Uart Tx", "nordic-tx", 237, {}}, {"Uart Cnt", "nordic-cnt", 4, {}}}},
        {"HM10 UART", {{"HM10 Rx", "hm10-rx", 237, {}}, {"HM10 Tx", "hm10-tx", 237, {}}}},
        {"Device Events", {{"Event Flags", "event-flags", 4, {}}}},
    };
}

// The defaults are the state after power-up. ble::power_on assigns a fresh Stack and puts back the
// path, the bonds and the log, so a new field that must last has to be carried over there too.
struct Stack {
    std::string state_path;
    std::vector<std::string> bonds;  // lasting
    uint8_t status = Reset;
    std::string address;  // the connected phone
    std::string name;     // advertised
    std::vector<Service> services = make_services();
    uint32_t frame_num = 0;
    bool hold_ack = false;
    // These frames are complete and have their frame number already, so they may go out after
    // frames with higher numbers.
    std::vector<std::vector<uint8_t>> held;  // Update Responses waiting for hold-ack off
    bool late_advertising = false;           // Enable answered before advertising starts
    std::optional<uint32_t> next_seq;
    bool fail_next[9] = {};
    std::vector<std::string> log;
};

Stack s;

uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void note(std::string line) {
    s.log.push_back(std::move(line));
    if (s.log.size() > kLogMax) s.log.erase(s.log.begin());
}

// ---- lasting state ----

void save() {
    if (s.state_path.empty()) return;
    // The whole list is rewritten each time. Nothing needs escaping, since load and
    // ble_phone_connect let only hexadecimal digits and colons into the bonds.
    std::ofstream file(s.state_path, std::ios::trunc);
    file << "{\"bonds\": [";
    for (size_t i = 0; i < s.bonds.size(); i++) file << (i ? ", " : "") << "\"" << s.bonds[i] << "\"";
    file << "]}\n";
}

bool address_valid(const std::string& text) {
    if (text.size() != 17) return false;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (i % 3 == 2 ? c != ':' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// Looks for quoted strings after the first '[' instead of parsing JSON, which is enough for what
// save writes. A missing file gives an empty list, and a string that is not an address is dropped
// while the scan goes on.
void load() {
    s.bonds.clear();
    if (s.state_path.empty()) return;
    std::ifstream file(s.state_path);
    if (!file) return;
    std::stringstream text;
    text << file.rdbuf();
    std::string json = text.str();
    size_t at = json.find('[');
    while (at != std::string::npos) {
        size_t open = json.find('"', at + 1), close = open == std::string::npos ? open : json.find('"', open + 1);
        if (close == std::string::npos || json.find(']', at + 1) < open) break;
        std::string bond = json.substr(open + 1, close - open - 1);
        if (address_valid(bond)) s.bonds.push_back(bond);
        // The next search starts behind the closing quote; otherwise that quote would open a
        // string made of the separator.
        at = close;
    }
}

// ---- texts ----

std::string hex(const uint8_t* data, size_t size) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < size; i++) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0xFu];
    }
    return out;
}

std::string hex_word(uint32_t value, int digits) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out = "0x";
    for (int i = digits - 1; i >= 0; i--) out += kDigits[(value >> (4 * i)) & 0xFu];
    return out;
}

// Battery Level as a number, Battery Status and Event Flags in hexadecimal, text or 0xHEX otherwise.
std::string value_text(size_t service, size_t index, const uint8_t* data, size_t size) {
    if (size == 0) return "";
    if (service == 1 && index == 0 && size == 1) return std::to_string(data[0]);
    // The bytes 0x01, 0x34, 0x12 give "flags 0x01 state 0x1234".
    if (service == 1 && index == 1 && size == 3)
        return "flags " + hex_word(data[0], 2) + " state " + hex_word(get16(data + 1), 4);
    if (service == 4 && size == 4) return hex_word(get32(data), 8);
    bool text = true;
    // Printable ASCII, 0x20 to 0x7E, counts as text. One byte outside it turns the whole value
    // into hexadecimal, so 0x41, 0x00 shows as 0x4100.
    for (size_t i = 0; i < size; i++) text = text && data[i] >= 0x20 && data[i] < 0x7F;
    return text ? std::string(reinterpret_cast<const char*>(data), size) : "0x" + hex(data, size);
}

// ---- frames ----

std::vector<uint8_t> header(uint8_t result, uint8_t command, uint16_t service, uint32_t num, uint8_t source,
                            uint8_t type, size_t data_size) {
    std::vector<uint8_t> frame(kHeader + data_size);
    frame[0] = result;
    frame[1] = command;
    put16(&frame[2], service);
    put32(&frame[4], num);
    frame[8] = source;
    frame[9] = type;
    put32(&frame[10], static_cast<uint32_t>(data_size));
    return frame;
}

void send(const std::vector<uint8_t>& frame) { far_end::send(kChannel, frame.data(), frame.size()); }

void system_answer(uint8_t command, bool result, const uint8_t* data = nullptr, size_t size = 0) {
    std::vector<uint8_t> frame = header(result ? 1 : 0, command, 0, 0, SourceSystem, Response, size);
    if (size) std::memcpy(&frame[kHeader], data, size);
    send(frame);
}

// A report nobody asked for, sent as a SetStatus Request with the same block that answers
// GetStatus. Callers must update s.status and s.address first, as both are read here.
void send_state() {
    uint8_t state[kStateSize] = {};
    state[0] = s.status;
    // At most 17 characters are copied, so the last byte of the field stays zero as the
    // terminator; an empty address leaves the whole field zero.
    std::memcpy(state + 1, s.address.data(), std::min(s.address.size(), kAddressSize - 1));
    std::vector<uint8_t> frame = header(1, SetStatus, 0, 0, SourceSystem, Request, sizeof(state));
    std::memcpy(&frame[kHeader], state, sizeof(state));
    send(frame);
}

// The stack's own status report once advertising has started, after an Enable it answered at once.
void late_advertising_alarm(void* context) {
    chip::HostAccess access;
    // The context carries the link generation in which Enable set the alarm. If it is no longer
    // the current one, the alarm is stale and must not touch the status.
    if (static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context)) != far_end::generation()) return;
    // Two Enables within 100 ms set two alarms. The first to fire moves the status off Ready and
    // the second stops here, so one report goes out.
    if (s.status != Ready) return;
    s.status = Advertising;
    send_state();
}

// Logs the request, then lets an armed failure win over the command, then carries it out and
// answers. The frame must hold a full header and data_size must not exceed the bytes behind it, as
// ble::receive ensures.
void system_receive(const uint8_t* frame, size_t data_size) {
    uint8_t command = frame[1];
    const uint8_t* data = frame + kHeader;
    std::string line =
        "System " +
        std::string(command < std::size(kSystemNames) ? kSystemNames[command] : "command " + std::to_string(command));
    // Command 0 has a name but is no command. The range check also guards the index into fail_next
    // below.
    if (frame[9] != Request || command == 0 || command >= std::size(kSystemNames)) {
        note(line + " (not a request of the stack: ignored)");
        return;
    }
    if (command == SetDeviceName) {
        const void* end = std::memchr(data, 0, data_size);
        line += " " + std::string(reinterpret_cast<const char*>(data),
                                  end ? static_cast<size_t>(static_cast<const uint8_t*>(end) - data) : data_size);
    }
    note(line);
    // A failed request changes no stack state: it is answered with result 0 before the switch, and
    // the flag is spent.
    if (s.fail_next[command]) {
        s.fail_next[command] = false;
        system_answer(command, false);
        return;
    }
    switch (command) {
        case Init:
            s.status = Ready;
            system_answer(Init, true);
            break;
        case Enable: {
            // Only an Enable that finds Ready starts advertising. In another status it changes
            // nothing, and the answer carries the status as it was.
            const bool later = s.late_advertising && s.status == Ready;
            if (s.status == Ready && !later) s.status = Advertising;
            const uint8_t status = s.status;
            system_answer(Enable, true, &status, 1);
            if (later) {
                rtos_host_alarm_add(rtos_host_time_ns() + kLateAdvertisingNs, late_advertising_alarm,
                                    reinterpret_cast<void*>(static_cast<uintptr_t>(far_end::generation())));
            }
            break;
        }
        case Disable:
            s.status = Ready;
            s.address.clear();
            system_answer(Disable, true);
            break;
        case GetStatus: {
            uint8_t state[kStateSize] = {};
            state[0] = s.status;
            std::memcpy(state + 1, s.address.data(), std::min(s.address.size(), kAddressSize - 1));
            system_answer(GetStatus, true, state, sizeof(state));
            break;
        }
        case ForgetPairing:
            s.bonds.clear();
            save();
            system_answer(ForgetPairing, true);
            break;
        case SetDeviceName: {
            const void* end = std::memchr(data, 0, data_size);
            s.name.assign(reinterpret_cast<const char*>(data),
                          end ? static_cast<size_t>(static_cast<const uint8_t*>(end) - data) : data_size);
            system_answer(SetDeviceName, true);
            break;
        }
        default: break;  // Deinit and SetStatus are never the stack's requests: no answer
    }
}

// One Response record per Request record taken, in a frame of the same command.
void service_receive(const uint8_t* frame, size_t data_size) {
    uint8_t command = frame[1], type = frame[9];
    uint16_t index = get16(frame + 2);
    std::string prefix = "Service " +
                         std::string(command < std::size(kServiceCommandNames) ? kServiceCommandNames[command]
                                                                               : std::to_string(command)) +
                         (type == Request ? " Request " : " Response ") + std::to_string(index);
    if (index >= s.services.size()) {
        note(prefix + " (no such service)");
        return;
    }
    Service& service = s.services[index];
    prefix += " " + std::string(service.name) + ": ";
    const uint8_t* data = frame + kHeader;
    if (data_size < 4) {
        note(prefix + "(no records)");
        return;
    }
    // Taken from the frame as it stands. The size checks in the loop, not this count, keep the
    // reads inside the data.
    uint32_t count = get32(data);
    size_t at = 4;
    std::vector<std::array<uint8_t, kRecordHeader>> answers;
    for (uint32_t i = 0; i < count; i++) {
        // at never passes data_size, so this unsigned subtraction cannot wrap; the value check
        // below relies on the same.
        if (data_size - at < kRecordHeader) {
            note(prefix + "(record " + std::to_string(i) + " cut short)");
            break;
        }
        uint16_t char_index = get16(data + at), size = get16(data + at + 2);
        uint8_t record_type = data[at + 4];
        uint32_t seq = get32(data + at + 5);
        at += kRecordHeader;
        if (char_index >= service.chars.size() || size > data_size - at) {
            note(prefix + "(record " + std::to_string(i) + " does not fit)");
            break;
        }
        Characteristic& c = service.chars[char_index];
        std::string line = prefix + c.name + (record_type == Request ? " Request " : " Response ") +
                           std::to_string(size) + (size == 1 ? " byte" : " bytes");
        std::string value = value_text(index, char_index, data + at, size);
        if (!value.empty()) line += " " + value;
        // A wrong number is logged and nothing more. If a Request carries 9 where 7 is due, its
        // value is still taken, the answer carries 7 and the count moves to 8.
        if (seq != c.seq) line += " (seq " + std::to_string(seq) + ", expected " + std::to_string(c.seq) + ")";
        note(line);
        if (record_type == Request) {
            c.value.assign(data + at, data + at + std::min<size_t>(size, c.max));
            // The size bytes 2 and 3 stay zero, as an answer record has no value; three answers
            // therefore make 4 + 9 * 3 = 31 data bytes.
            std::array<uint8_t, kRecordHeader> answer{};
            put16(&answer[0], char_index);
            answer[4] = Response;
            put32(&answer[5], c.seq);
            answers.push_back(answer);
            c.seq++;
        } else if (record_type == Response) {
            c.seq++;  // the firmware took the phone's value
        }
        // Steps over the full size sent, not the part stored, or the next record header would be
        // read from inside this value.
        at += size;
    }
    if (type != Request) return;
    // Comes before the check for answers, so an Init whose record count is 0 also brings the
    // service up.
    if (command == ServiceInit) service.up = true;
    if (answers.empty()) return;
    std::vector<uint8_t> out =
        header(1, command, index, s.frame_num++, SourceService, Response, 4 + kRecordHeader * answers.size());
    put32(&out[kHeader], static_cast<uint32_t>(answers.size()));
    for (size_t i = 0; i < answers.size(); i++) {
        std::memcpy(&out[kHeader + 4 + kRecordHeader * i], answers[i].data(), kRecordHeader);
    }
    // The value is already stored and counted by now, so holding delays just the answer the
    // firmware waits for.
    if (command == ServiceUpdate && s.hold_ack) {
        s.held.push_back(std::move(out));
    } else {
        send(out);
    }
}

// ---- the phone ----

struct Target {
    size_t service;
    size_t index;
};

bool find_row(const std::string& row, Target* target) {
    for (size_t i = 0; i < s.services.size(); i++) {
        for (size_t j = 0; j < s.services[i].chars.size(); j++) {
            if (row == s.services[i].chars[j].row) {
                *target = {i, j};
                return true;
            }
        }
    }
    return false;
}

const char* link_missing() { return far_end::link_up() ? nullptr : "the co-processor link is not up"; }

}  // namespace

void ble::attach(const std::string& state_path) {
    s = Stack{};
    s.state_path = state_path;
    load();
}

void ble::power_on() {
    // Moved out first, because the assignment below would destroy them. A hold on answers, late
    // advertising, armed failures and a preset sequence number all go with the old Stack.
    std::vector<std::string> bonds = std::move(s.bonds);
    std::string path = s.state_path;
    std::vector<std::string> log = std::move(s.log);
    s = Stack{};
    s.state_path = path;
    s.bonds = std::move(bonds);
    s.log = std::move(log);
}

void ble::receive(const uint8_t* data, size_t size) {
    // A frame shorter than the header must stop here: the handlers read the header bytes
    // unchecked, and size - kHeader below would wrap.
    if (size < kHeader || size > kFrameMax) {
        note("Frame of " + std::to_string(size) + " bytes (refused)");
        return;
    }
    // The smaller of the size claimed and the bytes present: a 24 byte frame that claims 100 data
    // bytes gives 10.
    size_t data_size = std::min<size_t>(get32(data + 10), size - kHeader);
    if (data[8] == SourceSystem) {
        system_receive(data, data_size);
    } else if (data[8] == SourceService) {
        service_receive(data, data_size);
    } else {
        note("Frame from source " + std::to_string(data[8]) + " (refused)");
    }
}

std::string ble_phone_connect(const std::string& address) {
    chip::HostAccess access;
    if (const char* why = link_missing()) return why;
    if (!address_valid(address)) return "an address is six hexadecimal bytes with colons (AA:BB:CC:DD:EE:FF)";
    if (s.status != Advertising && s.status != Connectable) return "the device is not advertising";
    s.status = Connected;
    s.address = address;
    bool bonded = false;
    for (const std::string& bond : s.bonds) bonded = bonded || bond == address;
    if (!bonded) {
        s.bonds.push_back(address);
        save();
    }
    send_state();
    return {};
}

std::string ble_phone_disconnect() {
    chip::HostAccess access;
    if (const char* why = link_missing()) return why;
    if (s.status != Connected) return "no phone is connected";
    // Connectable and not Ready, so that a phone can connect again without a new Enable. The bond
    // stays.
    s.status = Connectable;
    s.address.clear();
    send_state();
    return {};
}

// Sends the value as an Update Request with a single record. The characteristic's count does not
// move here but in service_receive, when the firmware's Response record comes, so a second write
// before that goes out with the same number.
std::string ble_phone_write(const std::string& characteristic, const std::vector<uint8_t>& value) {
    chip::HostAccess access;
    if (const char* why = link_missing()) return why;
    Target t;
    if (!find_row(characteristic, &t) ||
        (characteristic != "nordic-rx" && characteristic != "hm10-rx" && characteristic != "nordic-cnt")) {
        return "the phone writes nordic-rx, hm10-rx or nordic-cnt";
    }
    if (s.status != Connected) return "no phone is connected";
    Service& service = s.services[t.service];
    if (!service.up) return std::string(service.name) + " is not up";
    Characteristic& c = service.chars[t.index];
    if (value.empty() || value.size() > c.max)
        return "a value of " + std::string(c.row) + " takes 1 to " + std::to_string(c.max) + " bytes";
    c.value = value;
    // Taken and cleared only after all the refusals above, so a refused write leaves the preset
    // number waiting for the next one.
    uint32_t seq = s.next_seq.value_or(c.seq);
    s.next_seq.reset();
    std::vector<uint8_t> out = header(1, ServiceUpdate, static_cast<uint16_t>(t.service), s.frame_num++, SourceService,
                                      Request, 4 + kRecordHeader + value.size());
    // From p on: record count at 0, characteristic index at 4, size at 6, record type at 8,
    // sequence number at 9, value at 13. A 5 byte value makes 18 data bytes.
    uint8_t* p = &out[kHeader];
    put32(p, 1);
    put16(p + 4, static_cast<uint16_t>(t.index));
    put16(p + 6, static_cast<uint16_t>(value.size()));
    p[8] = Request;
    put32(p + 9, seq);
    std::memcpy(p + 4 + kRecordHeader, value.data(), value.size());
    send(out);
    return {};
}

void ble_phone_next_seq(uint32_t seq) {
    chip::HostAccess access;
    s.next_seq = seq;
}

void ble_late_advertising(bool late) {
    chip::HostAccess access;
    s.late_advertising = late;
}

void ble_phone_hold_ack(bool hold) {
    chip::HostAccess access;
    s.hold_ack = hold;
    if (hold) return;
    // The frames go out in the order they were made. They leave s.held in either case, so with the
    // link down they are dropped and cannot turn up on a later link.
    std::vector<std::vector<uint8_t>> held = std::move(s.held);
    s.held.clear();
    if (!far_end::link_up()) return;
    for (const auto& frame : held) send(frame);
}

// Works from the stored value, so it needs neither the link nor a connected phone. An unknown name
// leaves *value untouched.
std::string ble_phone_read(const std::string& characteristic, std::string* value) {
    chip::HostAccess access;
    Target t;
    if (!find_row(characteristic, &t)) {
        return "no characteristic " + characteristic +
               " (battery-level, battery-status, event-flags, serial, hw-rev, sw-rev, nordic-tx, hm10-tx)";
    }
    const Characteristic& c = s.services[t.service].chars[t.index];
    *value = value_text(t.service, t.index, c.value.data(), c.value.size());
    return {};
}

void ble_fail_next(uint8_t command) {
    chip::HostAccess access;
    if (command < std::size(s.fail_next)) s.fail_next[command] = true;
}

std::vector<std::string> ble_log() {
    chip::HostAccess access;
    return s.log;
}

std::vector<std::string> ble_bonds() {
    chip::HostAccess access;
    return s.bonds;
}

std::string ble_advertised_name() {
    chip::HostAccess access;
    return s.name;
}

// ---- control rows ----

namespace {

void answer(HostControlCall* call, const std::string& why) {
    if (!why.empty()) host_control_error(call, why.c_str());
}

void connect_command(HostControlCall* call) {
    if (!host_control_checking(call)) answer(call, ble_phone_connect(host_control_argument(call, 0)));
}

void disconnect_command(HostControlCall* call) {
    if (!host_control_checking(call)) answer(call, ble_phone_disconnect());
}

// TEXT, or 0x and an even count of hexadecimal digits.
bool parse_value(const std::string& text, std::vector<uint8_t>* out, std::string* why) {
    out->clear();
    // A bare 0x is only two characters long and counts as text. 0x4142 gives the bytes 0x41 and
    // 0x42, while 0x414 is refused.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        std::string digits = text.substr(2);
        if (digits.size() % 2 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
            *why = "0x takes an even count of hexadecimal digits";
            return false;
        }
        for (size_t i = 0; i < digits.size(); i += 2) {
            out->push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
        }
        return true;
    }
    out->assign(text.begin(), text.end());
    return true;
}

void write_command(HostControlCall* call) {
    size_t choice;
    if (!host_control_read_choice(call, 0, "nordic-rx|hm10-rx|nordic-cnt", &choice)) return;
    std::string text;
    // The words after the characteristic are joined by single spaces, so the arguments hello and
    // world write 11 bytes.
    for (size_t i = 1; i < host_control_argument_count(call); i++) {
        if (i > 1) text += ' ';
        text += host_control_argument(call, i);
    }
    std::vector<uint8_t> value;
    std::string why;
    if (!parse_value(text, &value, &why)) {
        host_control_error(call, why.c_str());
        return;
    }
    // Placed after the parse, so that a checking pass reports malformed hexadecimal too but writes
    // nothing.
    if (host_control_checking(call)) return;
    answer(call, ble_phone_write(host_control_argument(call, 0), value));
}

void seq_command(HostControlCall* call) {
    int64_t seq;
    if (!host_control_read_integer(call, 0, 0, 4294967295LL, &seq) || host_control_checking(call)) return;
    ble_phone_next_seq(static_cast<uint32_t>(seq));
}

void hold_ack_command(HostControlCall* call) {
    size_t choice;
    if (!host_control_read_choice(call, 0, "on|off", &choice) || host_control_checking(call)) return;
    ble_phone_hold_ack(choice == 0);
}

void late_advertising_command(HostControlCall* call) {
    size_t choice;
    if (!host_control_read_choice(call, 0, "on|off", &choice) || host_control_checking(call)) return;
    ble_late_advertising(choice == 0);
}

void read_command(HostControlCall* call) {
    std::string value;
    // Runs on a checking pass as well, since reading changes nothing; an unknown name is thus
    // reported there too, and just the output waits for the real run.
    std::string why = ble_phone_read(host_control_argument(call, 0), &value);
    if (!why.empty()) {
        host_control_error(call, why.c_str());
        return;
    }
    if (!host_control_checking(call)) host_control_line(call, value.c_str());
}

void log_command(HostControlCall* call) {
    if (host_control_checking(call)) return;
    for (const std::string& line : ble_log()) host_control_line(call, line.c_str());
}

HOST_CONTROL_ROWS(g_ble_rows,
                  {"phone connect", "ADDRESS",
                   "a phone connects (only while the device advertises) and bonds; ADDRESS is AA:BB:CC:DD:EE:FF", 1, 1,
                   0, connect_command},
                  {"phone disconnect", "", "the connected phone goes away (the device is connectable again)", 0, 0, 0,
                   disconnect_command},
                  {"phone write", "nordic-rx|hm10-rx|nordic-cnt TEXT|0xHEX",
                   "the connected phone writes the characteristic (an Update Request to the device)", 2, 64, 0,
                   write_command},
                  {"phone seq", "N", "the phone's next write carries sequence number N", 1, 1, 0, seq_command},
                  {"phone hold-ack", "on|off",
                   "the stack holds its Update Responses (on) or sends the held ones and answers again (off)", 1, 1, 0,
                   hold_ack_command},
                  {"phone late-advertising", "on|off",
                   "the stack answers Enable while still Ready and reports Advertising in a status frame of its own "
                   "100 ms later (on), or advertises before it answers (off)",
                   1, 1, 0, late_advertising_command},
                  {"phone read", "CHARACTERISTIC",
                   "the value the stack holds: battery-level, battery-status, event-flags, serial, hw-rev, sw-rev, "
                   "nordic-tx, hm10-tx",
                   1, 1, 0, read_command},
                  {"phone log", "",
                   "what the BLE stack received: one line per system frame and per characteristic record (the last "
                   "256)",
                   0, 0, 0, log_command});

}  // namespace

}  // namespace coproc
