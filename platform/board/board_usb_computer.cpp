// The computer on the USB cable: a host that enumerates the device and talks NCM to it.
#include <rtos_host.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "board_usb_computer_host.h"
#include "chip_model.h"
#include "chip_usb_host.h"
#include "host_control.h"

namespace {

// Plays a USB host: it resets the bus, works through a list of control requests, then exchanges
// NCM blocks, gets an address by DHCP and answers ARP for it. The state sits in g_pc and on_alarm
// moves it on, one alarm at a time. Received packets go through run_step, handle_block and
// handle_frame to the log, the computer's own protocols and the sink; frames to send pass
// queue_frame into out_blocks. A link with nothing to move rests until a notice, a queued frame or
// a DHCP retry. The exported functions and the alarms take chip::lock(); the helpers rely on it.
constexpr uint64_t kUs = 1000, kMs = 1000000;
// kTurn is the short pause before the next round while there is progress, kPoll the wait after the
// device had nothing to give.
constexpr uint64_t kResetTime = 10 * kMs, kAfterReset = 1 * kMs, kTurn = 20 * kUs, kPoll = 1 * kMs;
constexpr uint64_t kSetAddressRecovery = 2 * kMs;
constexpr uint64_t kSuspendAfter = 3 * kMs, kDhcpRetry = 1000 * kMs;
constexpr uint8_t kAddress = 5;
// The count starts again at each answer other than a NAK, and silence counts like a NAK. At one
// try per kPoll the limit is about 20 s without progress.
constexpr uint32_t kNakLimit = 20000;  // NAKs of one control transfer before the computer gives up
constexpr int kDhcpTries = 10;
constexpr uint8_t kNotifyEp = 1, kDataEp = 2;
constexpr size_t kFrameLogMax = 256;  // frames from the device the computer keeps for "usb frames"

// The name is more than a label: request_done chooses its special handling by it, so renaming
// "configuration" or "string-5" changes what the computer does.
struct Request {
    uint8_t setup[8];
    std::string name;
};

// The answer to one device-to-host request. A refused request is kept too, under its name with
// "-stall" and without bytes.
struct Descriptor {
    std::string name;
    std::vector<uint8_t> bytes;
};

// Failed ends only when the cable or the data is taken away, which puts the phase back to Idle;
// on_alarm and on_notice start nothing in it.
enum class Phase { Idle, Reset, Enumerating, Running, Failed };
// A device-to-host request goes Setup, DataIn, StatusOut. The other requests used here carry no
// data and go Setup, StatusIn.
enum class Stage { Setup, DataIn, StatusOut, StatusIn };
enum class Dhcp { None, Discovering, Requesting, Bound };

// requests[next] and stage say where enumeration stands, so a step can stop at a NAK and the next
// alarm repeats just that transaction. start_running resets the link's queues, lease and DHCP
// state, while sequence, frame_log and enumerations carry on from one enumeration to the next.
struct Computer {
    bool attached = false;
    bool cable = false;
    BoardUsbComputerData data = BoardUsbComputerDataOn;
    Phase phase = Phase::Idle;
    uint8_t address = 0;
    bool high_speed = true;
    std::vector<Request> requests;
    size_t next = 0;
    Stage stage = Stage::Setup;
    std::vector<uint8_t> got;
    uint32_t naks = 0;
    std::vector<Descriptor> descriptors;
    uint32_t alarm = 0;
    uint64_t alarm_at = 0;
    // The running link at rest: the last poll moved nothing, and the polls the device would NAK are
    // skipped until something can move; poll_at is the next one of the 1 ms polling that skipping
    // replaced (the computer comes back on that grid).
    bool resting = false;
    uint64_t poll_at = 0;
    uint8_t mac[6] = {};
    std::vector<uint8_t> in_block;
    std::deque<std::vector<uint8_t>> out_blocks;
    // Bytes of the front block the device has taken so far.
    size_t out_at = 0;
    bool out_zlp = false;
    uint16_t sequence = 0;
    Dhcp dhcp = Dhcp::None;
    uint32_t xid = 0x5a17c0de;
    int dhcp_tries = 0;
    uint64_t dhcp_next = 0;
    uint8_t offered[4] = {};
    uint8_t server[4] = {};
    BoardUsbComputerLease lease{};
    uint32_t enumerations = 0;
    uint64_t hold_until = 0;  // the set-address recovery interval
    std::deque<std::pair<uint64_t, std::vector<uint8_t>>> frame_log;
    BoardUsbComputerFrameSink sink = nullptr;
    void* sink_context = nullptr;
};

Computer g_pc;

// Packet size of the bulk endpoints. In both directions a packet shorter than this ends a block,
// so a wrong speed would cut or join blocks.
uint16_t mps() { return g_pc.high_speed ? 512 : 64; }

void schedule(uint64_t delay);

void on_alarm(void*);

// Asks for a round no later than the delay. With an alarm due in 20 us a call for 1 ms changes
// nothing; with one due in 1 ms a call for 20 us moves it forward.
void schedule(uint64_t delay) {
    uint64_t at = chip::now_ns() + delay;
    if (g_pc.alarm && g_pc.alarm_at <= at) return;
    if (g_pc.alarm) rtos_host_alarm_cancel(g_pc.alarm);
    g_pc.alarm_at = at;
    g_pc.alarm = rtos_host_alarm_add(at, on_alarm, nullptr);
}

// Resting has to end too: if it stayed true, a later wake() would set an alarm again for a link
// that was told to stop.
void cancel_alarm() {
    if (g_pc.alarm) rtos_host_alarm_cancel(g_pc.alarm);
    g_pc.alarm = 0;
    g_pc.resting = false;
}

// The first poll of the resting link's 1 ms grid at or after the time.
uint64_t grid_point_from(uint64_t at) {
    // Past poll_at the time is rounded up to whole polls: with poll_at at 5 ms, 7.3 ms gives 8 ms,
    // while exactly 7 ms stays 7 ms. This early return also keeps the unsigned subtraction below
    // from wrapping.
    if (at <= g_pc.poll_at) return g_pc.poll_at;
    return g_pc.poll_at + (at - g_pc.poll_at + kPoll - 1) / kPoll * kPoll;
}

// Unlike schedule(), replaces the alarm even when the new time is later.
void set_alarm(uint64_t at) {
    if (g_pc.alarm) rtos_host_alarm_cancel(g_pc.alarm);
    g_pc.alarm_at = at;
    g_pc.alarm = rtos_host_alarm_add(at, on_alarm, nullptr);
}

// The running link moved nothing at its last poll: every poll until the device or the computer has
// something to move would be NAKed and change nothing on either side, so none runs, except the one a
// DHCP retry falls due on.
void rest() {
    g_pc.resting = true;
    g_pc.poll_at = chip::now_ns() + kPoll;
    // on_alarm has cleared the alarm by now, so without a retry to wait for none is set and the
    // link stays still until wake().
    if (g_pc.dhcp == Dhcp::Discovering && g_pc.dhcp_tries < kDhcpTries) set_alarm(grid_point_from(g_pc.dhcp_next));
}

// Something may move from now on: the polls run again from the grid's next point. The polls due up to
// now already had their turn (alarms run before what the CPU does at their time), all NAKed.
void wake() {
    if (!g_pc.resting) return;
    g_pc.resting = false;
    // The extra 1 ns passes over a grid point at this very moment: at 7 ms on the grid the next
    // poll is at 8 ms.
    set_alarm(grid_point_from(chip::now_ns() + 1));
}

Request request(uint8_t type, uint8_t code, uint16_t value, uint16_t index, uint16_t length, std::string name) {
    Request r{{type, code, static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(index),
               static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)},
              std::move(name)};
    return r;
}

// The descriptor type goes into the high byte of value, so string 5 is asked for as 0x0305.
Request get_descriptor(uint8_t type, uint8_t index, uint16_t length, const std::string& name, uint16_t lang = 0) {
    return request(0x80, 6, static_cast<uint16_t>((type << 8) | index), lang, length, name);
}

// Writes the list of requests in advance; control_step walks it and request_done may lengthen it.
// The order matters: the first read and set-address go to address 0, and the configuration has to
// be set before an interface can be.
void start_enumeration() {
    std::vector<Request>& r = g_pc.requests;
    r.clear();
    r.push_back(get_descriptor(1, 0, 64, "device"));
    r.push_back(request(0x00, 5, kAddress, 0, 0, "set-address"));
    r.push_back(get_descriptor(1, 0, 18, "device"));
    r.push_back(get_descriptor(6, 0, 10, "qualifier"));
    r.push_back(get_descriptor(2, 0, 9, "configuration"));
    r.push_back(get_descriptor(7, 0, 9, "other-speed"));
    for (uint8_t i = 0; i <= 5; i++) {
        // String 0 is the list of languages and is read without one; the others are asked for in
        // US English, 0x0409.
        r.push_back(get_descriptor(3, i, 255, "string-" + std::to_string(i), i ? 0x0409 : 0));
    }
    r.push_back(get_descriptor(15, 0, 5, "bos"));
    r.push_back(request(0x00, 9, 1, 0, 0, "set-configuration"));
    // Selects alternate setting 1 of interface 1. An NCM data interface has no endpoints in its
    // setting 0, so frames need the other one.
    r.push_back(request(0x01, 11, 1, 1, 0, "set-interface"));
    r.push_back(request(0xC0, 1, 1, 2, 255, "vendor-1"));
    r.push_back(request(0xC0, 2, 0, 7, 178, "vendor-2"));
    g_pc.descriptors.clear();
    g_pc.next = 0;
    g_pc.stage = Stage::Setup;
    g_pc.naks = 0;
    g_pc.address = 0;
    g_pc.phase = Phase::Enumerating;
}

void fail(const char* why) {
    fprintf(stderr, "usb computer: enumeration failed at %s: %s\n",
            g_pc.next < g_pc.requests.size() ? g_pc.requests[g_pc.next].name.c_str() : "?", why);
    // The phase stops the polling: on_alarm sets another alarm after a waiting request only while
    // it is still Enumerating.
    g_pc.phase = Phase::Failed;
}

int hex_value(uint16_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// What a finished request teaches the computer.
void request_done() {
    // A copy, because the insert below can move the vector's elements and r is still read after
    // it.
    const Request r = g_pc.requests[g_pc.next];
    const std::vector<uint8_t>& bytes = g_pc.got;
    uint16_t length = static_cast<uint16_t>(r.setup[6] | (r.setup[7] << 8));
    if (r.setup[0] & 0x80) g_pc.descriptors.push_back({r.name, bytes});
    if (r.setup[1] == 5 && r.setup[0] == 0) {
        // The status stage was still answered at address 0, so the change waits until the request
        // is finished.
        g_pc.address = kAddress;
        g_pc.hold_until = chip::now_ns() + kSetAddressRecovery;
    }
    // Configuration, other-speed and BOS descriptors hold their total length in bytes 2 and 3, low
    // byte first.
    uint16_t total = bytes.size() >= 4 ? static_cast<uint16_t>(bytes[2] | (bytes[3] << 8)) : 0;
    bool header_only = r.name == "configuration" || r.name == "other-speed" || r.name == "bos";
    // A 9-byte read that reports a total of 75 puts a 75-byte read next in the list. That one adds
    // no further read, as its length is no longer below the total. Both answers are recorded under
    // the same name.
    if (header_only && length <= 9 && total > length) {
        Request full = r;
        full.setup[6] = static_cast<uint8_t>(total);
        full.setup[7] = static_cast<uint8_t>(total >> 8);
        g_pc.requests.insert(g_pc.requests.begin() + static_cast<long>(g_pc.next) + 1, full);
    }
    // Two header bytes and twelve UTF-16 digits make 26 bytes. Each address byte takes two digits,
    // so byte 1 comes from offsets 6 and 8. The result is the computer's own MAC, the source of
    // the frames it builds.
    if (r.name == "string-5" && bytes.size() >= 2 + 24) {
        for (int i = 0; i < 6; i++) {
            int hi = hex_value(static_cast<uint16_t>(bytes[2 + 4 * i] | (bytes[3 + 4 * i] << 8)));
            int lo = hex_value(static_cast<uint16_t>(bytes[4 + 4 * i] | (bytes[5 + 4 * i] << 8)));
            g_pc.mac[i] = static_cast<uint8_t>((hi << 4) | lo);
        }
    }
}

void start_running();

// Moves the control transfer on as far as the device lets it; false when it waits for the device.
bool control_step() {
    uint8_t packet[64];
    size_t size = 0;
    for (;;) {
        Request& r = g_pc.requests[g_pc.next];
        uint16_t length = static_cast<uint16_t>(r.setup[6] | (r.setup[7] << 8));
        // Keeps the stage this transaction ran in. The switch may already set the next one, and
        // testing that below would finish a read before its status stage was sent.
        Stage stage = g_pc.stage;
        ChipUsbHostResult result = ChipUsbHostAck;
        switch (stage) {
            case Stage::Setup:
                result = chip_usb_host_setup(g_pc.address, r.setup);
                if (result == ChipUsbHostAck) {
                    g_pc.got.clear();
                    g_pc.stage = (r.setup[0] & 0x80) ? Stage::DataIn : Stage::StatusIn;
                }
                break;
            case Stage::DataIn:
                result = chip_usb_host_in(g_pc.address, 0, packet, sizeof(packet), &size);
                if (result == ChipUsbHostAck) {
                    g_pc.got.insert(g_pc.got.end(), packet, packet + size);
                    // A short packet ends the data early: an 18-byte descriptor asked for with 64
                    // comes as one packet of 18. An answer that fills the asked length needs no
                    // short packet.
                    if (size < 64 || g_pc.got.size() >= length) g_pc.stage = Stage::StatusOut;
                }
                break;
            case Stage::StatusOut: result = chip_usb_host_out(g_pc.address, 0, nullptr, 0); break;
            case Stage::StatusIn: result = chip_usb_host_in(g_pc.address, 0, packet, sizeof(packet), &size); break;
        }
        if (result == ChipUsbHostNak || result == ChipUsbHostNoResponse) {
            // The stage is left as it is, so the next call repeats the same transaction.
            if (++g_pc.naks > kNakLimit) fail(result == ChipUsbHostNak ? "the device NAKs for ever" : "no answer");
            return false;
        }
        g_pc.naks = 0;
        if (result == ChipUsbHostStall) {
            // A refused request: the host notes it and goes on.
            g_pc.descriptors.push_back({r.name + "-stall", {}});
            g_pc.next++;
            g_pc.stage = Stage::Setup;
        } else if (stage == Stage::StatusOut || stage == Stage::StatusIn) {
            // next still points at the finished request here. A follow-up read is inserted right
            // behind it, where the increment then lands.
            request_done();
            g_pc.next++;
            g_pc.stage = Stage::Setup;
        }
        if (g_pc.next >= g_pc.requests.size()) {
            start_running();
            return true;
        }
        // After set-address this leaves the loop with 2 ms to wait. The poll 1 ms later finds the
        // hold still running, and on_alarm waits out the other 1 ms.
        if (g_pc.hold_until > chip::now_ns()) return false;
    }
}

// ---- frames ----

void put16be(std::vector<uint8_t>& v, size_t at, uint16_t x) {
    v[at] = static_cast<uint8_t>(x >> 8);
    v[at + 1] = static_cast<uint8_t>(x);
}

void put16le(std::vector<uint8_t>& v, size_t at, uint16_t x) {
    v[at] = static_cast<uint8_t>(x);
    v[at + 1] = static_cast<uint8_t>(x >> 8);
}

// Ones' complement sum of big-endian pairs, with an odd last byte taken as a high byte. Carries
// are folded back in: 0x2A3F1 becomes 0xA3F3, and the result is its complement 0x5C0C.
uint16_t ip_checksum(const uint8_t* data, size_t size) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < size; i += 2) sum += static_cast<uint32_t>((data[i] << 8) | data[i + 1]);
    if (size & 1) sum += static_cast<uint32_t>(data[size - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

void queue_frame(const std::vector<uint8_t>& frame) {
    // Frames are dropped without a word unless the link is running and they hold 1 to 1514 bytes,
    // the longest Ethernet frame without its checksum.
    if (g_pc.phase != Phase::Running || frame.empty() || frame.size() > 1514) return;
    // The block header fills bytes 0 to 11 and the datagram table 12 to 27: 8 bytes of header, the
    // frame's entry at 20 and an empty entry at 24 that ends the table. That last entry is not
    // written below; it relies on the block starting zeroed.
    constexpr size_t kDatagramAt = 32;
    std::vector<uint8_t> block(kDatagramAt + frame.size(), 0);
    std::memcpy(block.data(), "NCMH", 4);
    put16le(block, 4, 12);
    put16le(block, 6, g_pc.sequence++);
    put16le(block, 8, static_cast<uint16_t>(block.size()));
    put16le(block, 10, 12);
    std::memcpy(block.data() + 12, "NCM0", 4);
    put16le(block, 16, 16);
    put16le(block, 18, 0);
    put16le(block, 20, kDatagramAt);
    put16le(block, 22, static_cast<uint16_t>(frame.size()));
    std::memcpy(block.data() + kDatagramAt, frame.data(), frame.size());
    g_pc.out_blocks.push_back(std::move(block));
    // A resting link gets the next poll of its grid, up to 1 ms away, and schedule() then brings
    // that forward to 20 us.
    wake();
    schedule(kTurn);
}

std::vector<uint8_t> udp_broadcast(uint16_t src_port, uint16_t dst_port, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> f(14 + 20 + 8 + payload.size(), 0);
    std::memset(f.data(), 0xFF, 6);
    std::memcpy(f.data() + 6, g_pc.mac, 6);
    put16be(f, 12, 0x0800);
    uint8_t* ip = f.data() + 14;
    ip[0] = 0x45;
    put16be(f, 16, static_cast<uint16_t>(20 + 8 + payload.size()));
    ip[8] = 64;
    ip[9] = 17;
    std::memset(ip + 16, 0xFF, 4);
    // Comes after the other IP fields because it covers them, and its own two bytes must still be
    // zero while it is summed.
    put16be(f, 24, ip_checksum(ip, 20));
    put16be(f, 34, src_port);
    put16be(f, 36, dst_port);
    put16be(f, 38, static_cast<uint16_t>(8 + payload.size()));
    std::memcpy(f.data() + 42, payload.data(), payload.size());
    return f;
}

// Builds a discover (type 1) or a request (type 3). The fixed part is 240 bytes, the magic number
// included, and the options follow it.
void send_dhcp(uint8_t type) {
    std::vector<uint8_t> p(240, 0);
    p[0] = 1;
    p[1] = 1;
    p[2] = 6;
    for (int i = 0; i < 4; i++) p[4 + i] = static_cast<uint8_t>(g_pc.xid >> (24 - 8 * i));
    p[10] = 0x80;  // replies by broadcast: the computer has no address yet
    std::memcpy(p.data() + 28, g_pc.mac, 6);
    const uint8_t magic[4] = {99, 130, 83, 99};
    std::memcpy(p.data() + 236, magic, 4);
    p.insert(p.end(), {53, 1, type});
    // A request names the offered address (50) and the chosen server (54), so other servers can
    // tell that their offers were not taken.
    if (type == 3) {
        p.insert(p.end(), {50, 4, g_pc.offered[0], g_pc.offered[1], g_pc.offered[2], g_pc.offered[3]});
        p.insert(p.end(), {54, 4, g_pc.server[0], g_pc.server[1], g_pc.server[2], g_pc.server[3]});
    }
    // Asks for the mask, router, DNS, domain and lease time, which dhcp_reply reads. The 255 ends
    // the options and is not part of the 5 counted bytes.
    p.insert(p.end(), {55, 5, 1, 3, 6, 15, 51, 255});
    queue_frame(udp_broadcast(68, 67, p));
}

// Options are gathered in a local lease that reaches g_pc only with an acknowledgement, so an
// offer or a refusal leaves the known lease alone.
void dhcp_reply(const uint8_t* p, size_t size) {
    if (size < 240 || p[0] != 2) return;
    uint32_t xid = static_cast<uint32_t>((p[4] << 24) | (p[5] << 16) | (p[6] << 8) | p[7]);
    if (xid != g_pc.xid || std::memcmp(p + 28, g_pc.mac, 6)) return;
    int type = -1;
    BoardUsbComputerLease lease{};
    uint8_t server[4] = {};
    for (size_t at = 240; at < size;) {
        uint8_t code = p[at++];
        // Padding is a single byte without a length, so it has to be passed over before a length
        // is read.
        if (code == 0) continue;
        if (code == 255 || at >= size) break;
        size_t length = p[at++];
        // An option that claims more than is left ends the parsing; what was read before it still
        // counts.
        if (length > size - at) break;
        const uint8_t* v = p + at;
        if (code == 53 && length == 1) type = v[0];
        if (code == 54 && length == 4) std::memcpy(server, v, 4);
        if (code == 1 && length == 4) std::memcpy(lease.mask, v, 4);
        if (code == 3 && length >= 4) {
            lease.has_router = true;
            std::memcpy(lease.router, v, 4);
        }
        if (code == 6 && length >= 4) {
            lease.has_dns = true;
            std::memcpy(lease.dns, v, 4);
        }
        // One byte less than the array is the most copied, and the lease started zeroed, so a long
        // domain is cut but still ends in a zero.
        if (code == 15)
            std::memcpy(lease.domain, v, length < sizeof(lease.domain) - 1 ? length : sizeof(lease.domain) - 1);
        if (code == 51 && length == 4)
            lease.lease_seconds = static_cast<uint32_t>((v[0] << 24) | (v[1] << 16) | (v[2] << 8) | v[3]);
        at += length;
    }
    // The state test takes the first offer alone: it moves on to Requesting, where a second offer
    // is ignored.
    if (type == 2 && g_pc.dhcp == Dhcp::Discovering) {
        std::memcpy(g_pc.offered, p + 16, 4);
        std::memcpy(g_pc.server, server, 4);
        g_pc.dhcp = Dhcp::Requesting;
        send_dhcp(3);
    } else if (type == 5 && g_pc.dhcp == Dhcp::Requesting) {
        lease.leased = true;
        std::memcpy(lease.address, p + 16, 4);
        std::memcpy(lease.server, server, 4);
        g_pc.lease = lease;
        g_pc.dhcp = Dhcp::Bound;
    } else if (type == 6 && g_pc.dhcp == Dhcp::Requesting) {
        g_pc.dhcp = Dhcp::Discovering;
        // The next discover waits a second, and dhcp_tries is not reset, so a server that keeps
        // refusing is asked a limited number of times.
        g_pc.dhcp_next = chip::now_ns() + kDhcpRetry;
    }
}

// Answers only requests for the leased address. The 42 bytes are 14 of Ethernet header and 28 of
// ARP.
void arp_reply(const uint8_t* f, size_t size) {
    if (size < 42 || !g_pc.lease.leased) return;
    const uint8_t* arp = f + 14;
    if (arp[6] != 0 || arp[7] != 1 || std::memcmp(arp + 24, g_pc.lease.address, 4)) return;
    std::vector<uint8_t> r(42, 0);
    std::memcpy(r.data(), arp + 8, 6);
    std::memcpy(r.data() + 6, g_pc.mac, 6);
    put16be(r, 12, 0x0806);
    std::memcpy(r.data() + 14, arp, 6);
    r[21] = 2;
    std::memcpy(r.data() + 22, g_pc.mac, 6);
    std::memcpy(r.data() + 28, g_pc.lease.address, 4);
    // The asker's MAC and IP address lie side by side, so ten bytes fill both target fields of the
    // reply.
    std::memcpy(r.data() + 32, arp + 8, 10);
    queue_frame(r);
}

void handle_own_frame(const uint8_t* f, size_t size);

void handle_frame(const uint8_t* f, size_t size) {
    g_pc.frame_log.emplace_back(chip::now_ns(), std::vector<uint8_t>(f, f + size));
    if (g_pc.frame_log.size() > kFrameLogMax) g_pc.frame_log.pop_front();
    handle_own_frame(f, size);
    // After the computer's own handling, so the sink sees the lease the acknowledgement brought.
    if (g_pc.sink) g_pc.sink(f, size, g_pc.sink_context);
}

void handle_own_frame(const uint8_t* f, size_t size) {
    if (size < 14) return;
    uint16_t type = static_cast<uint16_t>((f[12] << 8) | f[13]);
    if (type == 0x0806) {
        arp_reply(f, size);
        return;
    }
    if (type != 0x0800 || size < 42 || (f[14] >> 4) != 4 || f[23] != 17) return;
    // The low nibble counts 4-byte words: 5 gives 20 bytes and puts UDP at 34. Options can make
    // the header longer, hence the second size test.
    size_t header = (f[14] & 0xFu) * 4u;
    if (14 + header + 8 > size) return;
    const uint8_t* udp = f + 14 + header;
    uint16_t dst_port = static_cast<uint16_t>((udp[2] << 8) | udp[3]);
    if (dst_port == 68) dhcp_reply(udp + 8, size - 14 - header - 8);
}

uint16_t le16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

void handle_block(const std::vector<uint8_t>& b) {
    if (b.size() < 12 || std::memcmp(b.data(), "NCMH", 4)) return;
    // Takes the smaller of the length the header claims and the bytes that came, so neither can
    // lead the reads past the block.
    size_t length = le16(b, 8) < b.size() ? le16(b, 8) : b.size();
    size_t ndp = le16(b, 10);
    if (ndp + 16 > length || (std::memcmp(b.data() + ndp, "NCM0", 4) && std::memcmp(b.data() + ndp, "NCM1", 4))) return;
    size_t ndp_length = le16(b, ndp + 4);
    // A table of 16 bytes has entries at 8 and 12: one frame and the zero entry that ends the
    // list. The second limit is for a table that claims more than the block holds.
    for (size_t at = ndp + 8; at + 4 <= ndp + ndp_length && at + 4 <= length; at += 4) {
        size_t index = le16(b, at), size = le16(b, at + 2);
        if (index == 0 || size == 0) break;
        if (index + size <= length) handle_frame(b.data() + index, size);
    }
}

void start_running() {
    g_pc.phase = Phase::Running;
    g_pc.enumerations++;
    g_pc.in_block.clear();
    g_pc.out_blocks.clear();
    g_pc.out_at = 0;
    g_pc.out_zlp = false;
    g_pc.lease = BoardUsbComputerLease{};
    g_pc.dhcp = Dhcp::Discovering;
    g_pc.dhcp_tries = 0;
    // Due at once, so the first round of the running link already sends a discover.
    g_pc.dhcp_next = chip::now_ns();
}

// One round of the running link; true when something moved.
bool run_step() {
    bool moved = false;
    uint8_t packet[512];
    size_t size = 0;
    while (chip_usb_host_in(g_pc.address, kNotifyEp, packet, 64, &size) == ChipUsbHostAck) moved = true;
    // Stops at 64 packets, 32 KiB at high speed, so a device that keeps sending cannot hold the
    // loop. The next round then follows after kTurn.
    for (int i = 0; i < 64 && chip_usb_host_in(g_pc.address, kDataEp, packet, mps(), &size) == ChipUsbHostAck; i++) {
        moved = true;
        g_pc.in_block.insert(g_pc.in_block.end(), packet, packet + size);
        // An empty packet is short too and ends a block. Without a short packet the part received
        // stays in in_block for a later round.
        if (size < mps()) {
            handle_block(g_pc.in_block);
            g_pc.in_block.clear();
        }
    }
    // Runs after the reading, so ARP and DHCP answers queued there can leave in the same round. A
    // NAK breaks off with out_at unchanged, and the same packet is offered again later.
    while (!g_pc.out_blocks.empty()) {
        const std::vector<uint8_t>& block = g_pc.out_blocks.front();
        size_t chunk = g_pc.out_zlp ? 0 : std::min<size_t>(mps(), block.size() - g_pc.out_at);
        if (chip_usb_host_out(g_pc.address, kDataEp, block.data() + g_pc.out_at, chunk) != ChipUsbHostAck) break;
        moved = true;
        g_pc.out_at += chunk;
        // With packets of 512, a block of 1000 bytes goes as 512 and 488 and is done. One of 1024
        // goes as 512 and 512, then needs an empty packet before it is removed.
        if (g_pc.out_zlp || (g_pc.out_at == block.size() && chunk < mps())) {
            g_pc.out_blocks.pop_front();
            g_pc.out_at = 0;
            g_pc.out_zlp = false;
        } else if (g_pc.out_at == block.size()) {
            g_pc.out_zlp = true;  // a block of whole packets ends with a zero-length one
        }
    }
    if (g_pc.dhcp == Dhcp::Discovering && chip::now_ns() >= g_pc.dhcp_next && g_pc.dhcp_tries < kDhcpTries) {
        g_pc.dhcp_tries++;
        g_pc.dhcp_next = chip::now_ns() + kDhcpRetry;
        send_dhcp(1);
        moved = true;
    }
    return moved;
}

// A suspended bus still counts as wanted; callers test for it separately, because the link keeps
// its phase and lease meanwhile.
bool link_wanted() { return g_pc.attached && g_pc.cable && g_pc.data != BoardUsbComputerDataOff; }

void on_alarm(void*) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    // Cleared before anything else: schedule() would take the alarm that has just run for an
    // earlier one still to come, and would set no new one.
    g_pc.alarm = 0;
    g_pc.resting = false;
    if (!link_wanted()) return;
    if (g_pc.data == BoardUsbComputerDataSuspended) return;
    switch (g_pc.phase) {
        case Phase::Idle:
            if (!chip_usb_host_device_present()) return;  // the device's notice brings the computer back
            chip_usb_host_bus_reset(true, true);
            g_pc.phase = Phase::Reset;
            schedule(kResetTime);
            return;
        case Phase::Reset:
            g_pc.high_speed = chip_usb_host_bus_reset(false, true);
            start_enumeration();
            schedule(kAfterReset);
            return;
        case Phase::Enumerating:
            if (g_pc.hold_until > chip::now_ns()) {
                schedule(g_pc.hold_until - chip::now_ns());
                return;
            }
            if (!control_step() && g_pc.phase == Phase::Enumerating) schedule(kPoll);
            if (g_pc.phase == Phase::Running) schedule(kTurn);
            return;
        case Phase::Running:
            if (run_step()) {
                schedule(kTurn);
            } else {
                rest();
            }
            return;
        case Phase::Failed: return;
    }
}

void on_notice(void*) {
    wake();
    if (!link_wanted() || g_pc.data == BoardUsbComputerDataSuspended || g_pc.phase == Phase::Failed) return;
    // schedule() would pull the alarm forward and cut the 10 ms of reset short.
    if (g_pc.phase == Phase::Reset) return;
    if (!chip_usb_host_device_present()) {
        g_pc.phase = Phase::Idle;  // the device went off the bus: a new enumeration when it is back
        return;
    }
    schedule(kTurn);
}

// Has an effect only on a resting link; otherwise the polling finds the change itself.
void on_changed(void*) { wake(); }

const ChipUsbHostPeer kPeer{on_notice, on_changed};

void on_suspend_done(void*) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    // The alarm's handle is not kept, so it cannot be cancelled. The state is tested again here,
    // in case the computer came back within the 3 ms.
    if (g_pc.data != BoardUsbComputerDataOn || !g_pc.cable) chip_usb_host_set_suspended(true);
}

// The computer leaves the bus: no more traffic, so the device sees a suspend after 3 ms.
void leave() {
    // The alarm goes first, so no round runs for the link being dropped. The frame log and the
    // descriptors read stay available.
    cancel_alarm();
    g_pc.phase = Phase::Idle;
    g_pc.dhcp = Dhcp::None;
    g_pc.lease = BoardUsbComputerLease{};
    g_pc.out_blocks.clear();
    rtos_host_alarm_add(chip::now_ns() + kSuspendAfter, on_suspend_done, nullptr);
}

std::string dotted(const uint8_t* a) {
    char text[20];
    snprintf(text, sizeof(text), "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    return text;
}

}  // namespace

extern "C" {

void board_usb_computer_host_attach(void) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    chip_usb_host_attach(&kPeer, nullptr);
    // Sets no alarm: a notice from the device or plugging in the cable gets the computer going.
    g_pc.attached = true;
}

void board_usb_computer_host_set_cable(bool plugged) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    if (plugged == g_pc.cable) return;
    g_pc.cable = plugged;
    if (!plugged) {
        leave();
        return;
    }
    g_pc.phase = Phase::Idle;
    if (g_pc.attached) schedule(kTurn);
}

void board_usb_computer_host_set_data(BoardUsbComputerData data) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    BoardUsbComputerData before = g_pc.data;
    g_pc.data = data;
    if (data == before) return;
    if (data == BoardUsbComputerDataOff) {
        leave();
    } else if (data == BoardUsbComputerDataSuspended) {
        // Phase, lease and queued blocks are kept, so a resume goes on with the same link and
        // needs no new enumeration.
        cancel_alarm();
        rtos_host_alarm_add(chip::now_ns() + kSuspendAfter, on_suspend_done, nullptr);
    } else {
        chip_usb_host_set_suspended(false);
        if (before == BoardUsbComputerDataOff) g_pc.phase = Phase::Idle;
        // cancel_alarm ended any rest, so wake() would do nothing here and the round has to be
        // scheduled directly.
        schedule(kTurn);
    }
}

BoardUsbComputerData board_usb_computer_host_get_data(void) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    return g_pc.data;
}

BoardUsbComputerLease board_usb_computer_host_get_lease(void) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    return g_pc.lease;
}

uint32_t board_usb_computer_host_enumerations(void) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    return g_pc.enumerations;
}

void board_usb_computer_host_send_frame(const uint8_t* frame, size_t size) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    // The bytes are copied, so the caller may reuse its buffer at once.
    queue_frame(std::vector<uint8_t>(frame, frame + size));
}

void board_usb_computer_host_set_frame_sink(BoardUsbComputerFrameSink sink, void* context) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    g_pc.sink = sink;
    g_pc.sink_context = context;
}

}  // extern "C"

// ---- control rows ----

namespace {

void usb_data_command(HostControlCall* call) {
    size_t choice;
    if (!host_control_read_choice(call, 0, "off|on|suspend|resume", &choice)) return;
    if (host_control_checking(call)) return;
    // Indexed by the position in the list of choices, so the two orders must match. "on" and
    // "resume" lead to the same state; only the test below tells them apart.
    static const BoardUsbComputerData kData[4] = {BoardUsbComputerDataOff, BoardUsbComputerDataOn,
                                                  BoardUsbComputerDataSuspended, BoardUsbComputerDataOn};
    if (choice == 3 && g_pc.data != BoardUsbComputerDataSuspended) {
        host_control_error(call, "usb data resume needs a suspended bus (usb data suspend)");
        return;
    }
    board_usb_computer_host_set_data(kData[choice]);
}

void usb_lease_command(HostControlCall* call) {
    if (host_control_checking(call)) return;
    BoardUsbComputerLease lease = board_usb_computer_host_get_lease();
    if (!lease.leased) {
        host_control_error(call, "the computer has no lease");
        return;
    }
    host_control_line(call, ("address " + dotted(lease.address)).c_str());
    host_control_line(call, ("router " + (lease.has_router ? dotted(lease.router) : std::string("none"))).c_str());
    host_control_line(call, ("dns " + (lease.has_dns ? dotted(lease.dns) : std::string("none"))).c_str());
    host_control_line(call, (std::string("domain ") + (lease.domain[0] ? lease.domain : "none")).c_str());
    host_control_line(call, ("lease " + std::to_string(lease.lease_seconds) + " s").c_str());
}

bool save_descriptors(const char* path) {
    FILE* file = fopen(path, "w");
    if (!file) return false;
    for (const Descriptor& d : g_pc.descriptors) {
        // A refused request shows as its name with "-stall" and a size of 0.
        fprintf(file, "%s %zu ", d.name.c_str(), d.bytes.size());
        for (uint8_t b : d.bytes) fprintf(file, "%02x", b);
        fprintf(file, "\n");
    }
    // Buffered output may be written only at the close, so a full disk can show up here.
    return fclose(file) == 0;
}

void usb_descriptors_command(HostControlCall* call) { host_control_save_file(call, save_descriptors); }

bool save_frames(const char* path) {
    FILE* file = fopen(path, "w");
    if (!file) return false;
    // Keeps the alarm from adding or dropping frames while the log is walked.
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    for (const auto& [time, frame] : g_pc.frame_log) {
        // Nanoseconds become seconds and microseconds: 12345678901 is written as 12.345678, cut
        // and not rounded.
        fprintf(file, "%llu.%06llu %zu ", static_cast<unsigned long long>(time / 1000000000u),
                static_cast<unsigned long long>(time / 1000u % 1000000u), frame.size());
        for (uint8_t b : frame) fprintf(file, "%02x", b);
        fprintf(file, "\n");
    }
    return fclose(file) == 0;
}

void usb_frames_command(HostControlCall* call) { host_control_save_file(call, save_frames); }

// The 256 in the text of "usb frames" repeats kFrameLogMax and has to change with it.
HOST_CONTROL_ROWS(g_computer_rows,
                  {"usb data", "off|on|suspend|resume",
                   "the computer on the cable goes away, comes back (a new enumeration), suspends or resumes the bus",
                   1, 1, 0, usb_data_command},
                  {"usb lease", "", "the address, router, DNS, domain and lease time the computer got by DHCP", 0, 0, 0,
                   usb_lease_command},
                  {"usb descriptors", "FILE",
                   "save what the computer read at enumeration, one request a line, in request order", 1, 1,
                   HostControlRowRestOfLine, usb_descriptors_command},
                  {"usb frames", "FILE",
                   "save the last 256 frames the computer got from the device: seconds, size, bytes in hex", 1, 1,
                   HostControlRowRestOfLine, usb_frames_command});

}  // namespace
