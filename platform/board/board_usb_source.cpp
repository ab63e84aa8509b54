// The USB-C port's far end: a Type-C source, optionally speaking Power Delivery as a source.
#include <rtos_host.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "board_bq25798_host.h"
#include "board_power_host.h"
#include "board_usb_computer_host.h"
#include "board_usb_host.h"
#include "chip.h"
#include "chip_model.h"
#include "chip_ucpd_host.h"
#include "chip_usb_host.h"
#include "host_control.h"

namespace {

// Times here are in nanoseconds, the unit of chip::now_ns(), to which each delay is added to get
// an alarm's due time.
constexpr uint64_t kMs = 1000000;
// kReceive is how long a sent message waits for its GoodCRC. kGoodCrcDelay works out as 1000000 /
// 20 = 50000 ns, so the sink gets our GoodCRC 50 us after its message, well inside such a 1 ms
// wait.
constexpr uint64_t kFirstCaps = 150 * kMs, kCapsRepeat = 150 * kMs, kReceive = 1 * kMs, kGoodCrcDelay = kMs / 20;
// kSenderResponse runs from the acknowledged capabilities to the Request, kAnswer from the Request
// to Accept or Reject, and kTransition from the acknowledged Accept to the new voltage.
constexpr uint64_t kSenderResponse = 30 * kMs, kAnswer = 5 * kMs, kTransition = 30 * kMs;
constexpr uint64_t kPpsTimeout = 15000 * kMs, kAfterHardReset = 250 * kMs;
constexpr uint64_t kReplugGap = 1000 * kMs;
// kRetries counts repeats after the first transmission, so a message goes out three times in all.
// kCapsCount bounds the rounds of capabilities, each of which has its own three transmissions.
constexpr uint32_t kRetries = 2, kCapsCount = 50;

// Message types.
constexpr uint8_t kGoodCrc = 1, kAccept = 3, kReject = 4, kPsRdy = 6, kNotSupported = 16;
// Data messages reuse the numbers of control messages: type 1 is GoodCRC without objects and
// Source_Capabilities with them. A type therefore has to be tested together with the object count.
constexpr uint8_t kSourceCaps = 1, kRequest = 2, kSinkCaps = 4;

// A message as it goes to the sink: two header bytes, then four bytes per object. The CRC is not
// part of the bytes. The id repeats the header's field, so that an incoming GoodCRC can be matched
// without decoding them.
struct Message {
    std::vector<uint8_t> bytes;
    uint8_t id = 0;
};

// What on_step does when step_alarm fires. One step can be waiting at a time, and scheduling
// another replaces it.
enum Step : uint8_t { StepNone, StepCaps, StepAccept, StepReject, StepPsRdy, StepSenderResponse };

// The whole state of the port, driven by alarms and by messages from the sink. A step fires in
// on_step and sends a message; its GoodCRC or its loss ends in message_done, which schedules the
// step that follows. Requests from the sink enter through on_sink_message and replace the waiting
// step with an answer. Each alarm field holds 0 when no alarm is set, and every callback zeroes
// its own field first, so that cancel() is not called with an alarm that already fired.
struct Source {
    BoardUsbSource config{};
    BoardUsbSourceStatus status{};
    uint8_t tx_id = 0;
    // Id of the last sink message handled, or -1 for none yet. As -1 equals no 3-bit id, the first
    // message after a plug or Hard Reset is never taken for a repeat.
    int rx_id = -1;
    // True from send() until the pending message is acknowledged, lost or dropped by a reset or
    // unplug. A GoodCRC that arrives while it is false has no effect.
    bool awaiting = false;
    Message pending;
    uint32_t tries = 0;
    uint32_t crc_alarm = 0;
    uint32_t step_alarm = 0;
    Step step = StepNone;
    // Rounds of capabilities since the plug or the last Hard Reset. An acknowledgement does not
    // set it back.
    uint32_t caps_rounds = 0;
    // Terms of the last granted Request. They become the contract in status when StepPsRdy runs,
    // so until then status shows the contract still in force.
    uint32_t accepted_mv = 0, accepted_ma = 0;
    uint8_t accepted_position = 0;
    bool accepted_pps = false;
    uint32_t pps_alarm = 0;
    std::vector<uint32_t> good_crc_ids;  // GoodCRCs owed to the sink
    uint32_t good_crc_alarm = 0;
    BoardUsbSource next{};  // plugged in when the replug alarm fires
    uint32_t replug_alarm = 0;
};

Source g_source;

bool speaks_pd() { return g_source.config.kind == BoardUsbSourcePd; }

// Picks the level by thresholds: 3000 mA gives 3, 1500 mA gives 2, and anything lower gives 1,
// even 0 mA. The open port is therefore set with a plain 0 in unplug() and not through here.
uint32_t cc_level(uint32_t ma) { return ma >= 3000 ? 3 : ma >= 1500 ? 2 : 1; }

// Builds a header with the source's roles: bit 5 is the data role DFP, bits 6-7 hold 2 for
// revision 3.0, and bit 8 is the power role source. Capabilities (type 1) with id 0 and two
// objects give 0x01 + 0x20 + 0x80 + 0x100 + 0x2000 = 0x21A1.
uint16_t header(uint8_t type, uint8_t id, uint8_t objects) {
    return static_cast<uint16_t>(type | (1u << 5) | (2u << 6) | (1u << 8) | ((id & 7u) << 9) | ((objects & 7u) << 12));
}

// Power Delivery sends the low byte first, whatever the host's own byte order, so 0x21A1 goes out
// as A1 21.
void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Takes the field by reference and zeroes it, so cancelling twice does nothing and tests such as
// !good_crc_alarm stay true to the alarm's state.
void cancel(uint32_t& alarm) {
    if (alarm) rtos_host_alarm_cancel(alarm);
    alarm = 0;
}

// The one place where VBUS changes, which keeps the status, the power model, the USB controller
// and the computer in step. The port type comes from g_source.config, so plug() has to store the
// new config before it calls this. A Type-C source of 500 mA counts as SDP, while 1500 mA or a
// Power Delivery source counts as DCP.
void set_vbus(uint32_t mv) {
    g_source.status.vbus_mv = mv;
    BoardUsbPortType type = g_source.config.kind == BoardUsbSourceTypeC && g_source.config.typec_ma <= 500
                                ? BoardUsbPortSdp
                                : BoardUsbPortDcp;
    board_power_host_set_usb_supply(mv != 0, mv, type);
    // A plugged source is a computer's port: its data lines come and go with VBUS.
    chip_usb_host_set_vbus(mv != 0);
    board_usb_computer_host_set_cable(mv != 0);
}

void schedule(Step step, uint64_t delay);
void send(uint8_t type, const std::vector<uint32_t>& objects);

void on_crc_timeout(void*);

// Counts the attempt and starts a new wait. A repeat sends the same bytes with the same id, which
// lets the receiver recognise it as a repeat.
void transmit_pending() {
    g_source.tries++;
    chip_ucpd_host_receive(ChipUcpdHostOrderedSetSop, g_source.pending.bytes.data(), g_source.pending.bytes.size(),
                           true);
    g_source.crc_alarm = rtos_host_alarm_add(chip::now_ns() + kReceive, on_crc_timeout, nullptr);
}

void message_done(bool acknowledged);

void on_crc_timeout(void*) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    g_source.crc_alarm = 0;
    if (!g_source.awaiting) return;
    // tries already includes the transmission that timed out: after the first and second it is 1
    // and 2 and the message is repeated, after the third it is 3 and the message is lost.
    if (g_source.tries <= kRetries) {
        transmit_pending();
        return;
    }
    g_source.awaiting = false;
    g_source.status.messages_lost++;
    message_done(false);
}

// Starts a message that needs a GoodCRC. There is one pending slot: a message still waiting there
// is dropped without a call to message_done, and its timeout is cancelled so that it cannot hit
// the new one. The id advances on acknowledgement, so the message after a lost one carries the
// same id.
void send(uint8_t type, const std::vector<uint32_t>& objects) {
    Message m;
    m.id = g_source.tx_id;
    put16(m.bytes, header(type, m.id, static_cast<uint8_t>(objects.size())));
    for (uint32_t o : objects) put32(m.bytes, o);
    cancel(g_source.crc_alarm);
    g_source.pending = m;
    g_source.awaiting = true;
    g_source.tries = 0;
    transmit_pending();
}

// Encodes the offered objects in order, since the sink asks for one by its position, counted from
// 1. Voltages and currents are divided down to the units of the object, so a remainder is cut off.
std::vector<uint32_t> capability_objects() {
    std::vector<uint32_t> out;
    const BoardUsbSource& c = g_source.config;
    for (uint32_t i = 0; i < c.object_count; i++) {
        const BoardUsbSourceObject& o = c.objects[i];
        if (o.pps) {
            // Programmable object: bits 30-31 are 3, the voltages are in 100 mV and the current in
            // 50 mA. For 3300-11000 mV at 3000 mA the fields are 110, 33 and 60, which gives
            // 0xC0DC213C.
            out.push_back((3u << 30) | ((o.max_mv / 100) << 17) | ((o.min_mv / 100) << 8) | (o.current_ma / 50));
        } else {
            // Fixed object: 50 mV and 10 mA units. 5000 mV at 3000 mA gives 100 << 10 | 300 =
            // 0x1912C, and 0x0401912C as the first object with bit 26 set.
            uint32_t word = ((o.min_mv / 50) << 10) | (o.current_ma / 10);
            if (i == 0) word |= 1u << 26;  // USB communications capable
            out.push_back(word);
        }
    }
    return out;
}

// Forgets the granted terms and the contract, and stops the PPS deadline, which would otherwise
// send a Hard Reset for a contract that is gone. VBUS is left alone: the callers decide about it.
void end_contract() {
    g_source.accepted_mv = g_source.accepted_ma = 0;
    g_source.accepted_position = 0;
    g_source.status.contract_mv = g_source.status.contract_ma = 0;
    g_source.status.contract_position = 0;
    g_source.status.contract_pps = false;
    cancel(g_source.pps_alarm);
}

// Protocol back to its start after a Hard Reset (either way).
void protocol_reset() {
    // Both alarms go first: a message or step from before the reset must not carry on into the new
    // negotiation. Message ids start over in both directions.
    cancel(g_source.crc_alarm);
    cancel(g_source.step_alarm);
    g_source.awaiting = false;
    g_source.tx_id = 0;
    g_source.rx_id = -1;
    g_source.step = StepNone;
    g_source.caps_rounds = 0;
    end_contract();
    // Skipped when VBUS is already at 5 V, so the supply and the data lines are not set again for
    // nothing.
    if (g_source.status.vbus_mv != 5000) set_vbus(5000);
    schedule(StepCaps, kAfterHardReset);
}

// The signal goes out before protocol_reset() drops VBUS to 5 V and schedules new capabilities. It
// is an ordered set without data, so it has no id, gets no GoodCRC and is not repeated.
void send_hard_reset() {
    g_source.status.hard_resets_sent++;
    chip_ucpd_host_receive(ChipUcpdHostOrderedSetHardReset, nullptr, 0, true);
    protocol_reset();
}

// Fires when no Request was granted for 15 s after a PPS Request. Each granted PPS Request sets
// the alarm anew, and a granted fixed one removes it.
void on_pps_timeout(void*) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    g_source.pps_alarm = 0;
    send_hard_reset();
}

void on_step(void*) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    g_source.step_alarm = 0;
    Step step = g_source.step;
    // Cleared before the switch, because a case may schedule the next step: send_hard_reset() ends
    // by scheduling StepCaps, which a later clear would wipe out.
    g_source.step = StepNone;
    switch (step) {
        case StepCaps:
            g_source.status.caps_sent++;
            g_source.caps_rounds++;
            send(kSourceCaps, capability_objects());
            break;
        case StepAccept: send(kAccept, {}); break;
        case StepReject: send(kReject, {}); break;
        case StepPsRdy:
            // The voltage changes before PS_RDY is sent, as that message tells the sink that the
            // new supply is ready for use.
            set_vbus(g_source.accepted_mv);
            g_source.status.contract_mv = g_source.accepted_mv;
            g_source.status.contract_ma = g_source.accepted_ma;
            g_source.status.contract_position = g_source.accepted_position;
            g_source.status.contract_pps = g_source.accepted_pps;
            send(kPsRdy, {});
            break;
        case StepSenderResponse: send_hard_reset(); break;
        default: break;
    }
}

// Replaces whatever step was waiting, so a new event, such as a Request that arrives during the
// wait for one, overrides the older plan.
void schedule(Step step, uint64_t delay) {
    cancel(g_source.step_alarm);
    g_source.step = step;
    g_source.step_alarm = rtos_host_alarm_add(chip::now_ns() + delay, on_step, nullptr);
}

// What follows a message of ours once it was acknowledged (or lost).
void message_done(bool acknowledged) {
    // The pending message still holds what was sent, and its type is in the low five bits of the
    // first byte. More than the two header bytes means that it carries objects.
    uint8_t type = g_source.pending.bytes.empty() ? 0 : (g_source.pending.bytes[0] & 0x1Fu);
    bool data = g_source.pending.bytes.size() > 2;
    // The id has three bits and wraps from 7 to 0.
    if (acknowledged) g_source.tx_id = static_cast<uint8_t>((g_source.tx_id + 1) & 7u);
    if (data && type == kSourceCaps) {
        if (acknowledged) {
            // The sink has the capabilities and now owes a Request. Unless handle_request()
            // cancels this step in time, it ends in a Hard Reset.
            schedule(StepSenderResponse, kSenderResponse);
        } else if (g_source.caps_rounds < kCapsCount) {
            // The 150 ms run from the loss, which comes about 3 ms after the first transmission.
            // After the 50th round nothing more is scheduled, and the source stays quiet until a
            // Hard Reset or a new plug.
            schedule(StepCaps, kCapsRepeat);
        }
    } else if (!data && type == kAccept && acknowledged) {
        // An Accept that was lost schedules nothing, so VBUS and the recorded contract stay as
        // they were.
        schedule(StepPsRdy, kTransition);
    }
}

// Sends the owed GoodCRCs directly and not through send(): they carry the id of the sink's
// message, are not acknowledged themselves and must leave the pending message untouched.
void on_good_crc_due(void*) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    g_source.good_crc_alarm = 0;
    std::vector<uint32_t> ids;
    // The list is emptied before sending. An id that is added while these go out lands in the
    // empty list and sets a new alarm, and the loop's own list does not change under it.
    ids.swap(g_source.good_crc_ids);
    for (uint32_t id : ids) {
        std::vector<uint8_t> bytes;
        put16(bytes, header(kGoodCrc, static_cast<uint8_t>(id), 0));
        chip_ucpd_host_receive(ChipUcpdHostOrderedSetSop, bytes.data(), bytes.size(), true);
    }
}

// Checks a Request against the offered object and schedules the answer. A refused one leaves the
// contract, the accepted terms and a running PPS deadline as they are.
void handle_request(uint32_t rdo) {
    g_source.status.requests++;
    g_source.status.last_request_ns = chip::now_ns();
    uint32_t position = rdo >> 28;
    const BoardUsbSource& c = g_source.config;
    // The position counts from 1, so 0 names no object. This check also guards the array index
    // below.
    bool ok = position >= 1 && position <= c.object_count;
    uint32_t mv = 0, ma = 0;
    bool pps = false;
    if (ok) {
        const BoardUsbSourceObject& o = c.objects[position - 1];
        pps = o.pps;
        if (pps) {
            // A PPS Request has the voltage in 20 mV units from bit 9 and the current in 50 mA
            // units from bit 0. 0x2003843C asks for object 2 with 450 * 20 = 9000 mV and 60 * 50 =
            // 3000 mA.
            mv = ((rdo >> 9) & 0xFFFu) * 20;
            ma = (rdo & 0x7Fu) * 50;
            ok = mv >= o.min_mv && mv <= o.max_mv && ma <= o.current_ma;
        } else {
            mv = o.min_mv;
            // A fixed Request has the operating current in bits 10-19 and the maximum current in
            // bits 0-9, both in 10 mA units. Both must fit the object; 0x1004B12C asks for object
            // 1 with 3000 mA in each. The operating current goes into the contract.
            ma = ((rdo >> 10) & 0x3FFu) * 10;
            ok = ma <= o.current_ma && (rdo & 0x3FFu) * 10 <= o.current_ma;
        }
    }
    // The Request has arrived, so the wait that would end in a Hard Reset is over.
    cancel(g_source.step_alarm);
    g_source.step = StepNone;
    if (!ok) {
        g_source.status.rejects_sent++;
        schedule(StepReject, kAnswer);
        return;
    }
    g_source.accepted_mv = mv;
    g_source.accepted_ma = ma;
    g_source.accepted_position = static_cast<uint8_t>(position);
    g_source.accepted_pps = pps;
    cancel(g_source.pps_alarm);
    if (pps) g_source.pps_alarm = rtos_host_alarm_add(chip::now_ns() + kPpsTimeout, on_pps_timeout, nullptr);
    schedule(StepAccept, kAnswer);
}

// Entry point for what the sink transmits. The order matters: a Hard Reset works without a header,
// a bad header gets no GoodCRC, a GoodCRC is not itself acknowledged, and a repeat is acknowledged
// but not handled again.
void on_sink_message(ChipUcpdHostOrderedSet ordered_set, const uint8_t* data, size_t size, void*) {
    if (!speaks_pd()) return;
    if (ordered_set == ChipUcpdHostOrderedSetHardReset) {
        g_source.status.hard_resets_received++;
        protocol_reset();
        return;
    }
    if (ordered_set != ChipUcpdHostOrderedSetSop || size < 2) return;
    uint16_t h = static_cast<uint16_t>(data[0] | (data[1] << 8));
    uint8_t type = h & 0x1Fu, id = (h >> 9) & 7u, objects = (h >> 12) & 7u;
    uint8_t revision = (h >> 6) & 3u;
    // Bit 8 clear means power role sink, bit 5 clear means data role UFP.
    bool from_sink_ufp = !(h & (1u << 8)) && !(h & (1u << 5));
    // Revision values 0 and 3 are refused, as are extended messages (bit 15). The size must match
    // the object count exactly, so the reads of objects further down stay inside the data.
    if (!from_sink_ufp || revision == 0 || revision == 3 || size != 2u + 4u * objects || (h & 0x8000u)) {
        g_source.status.ignored++;
        return;
    }
    if (objects == 0 && type == kGoodCrc) {
        // A GoodCRC with another id, or one that comes after the message was given up, changes
        // nothing.
        if (g_source.awaiting && id == g_source.pending.id) {
            g_source.awaiting = false;
            cancel(g_source.crc_alarm);
            message_done(true);
        }
        return;
    }
    // Queued before the test for a repeat: the sink repeats a message when it missed our GoodCRC,
    // so a repeat needs one too.
    g_source.good_crc_ids.push_back(id);
    if (!g_source.good_crc_alarm) {
        g_source.good_crc_alarm = rtos_host_alarm_add(chip::now_ns() + kGoodCrcDelay, on_good_crc_due, nullptr);
    }
    if (static_cast<int>(id) == g_source.rx_id) return;  // a repeat of the last message
    g_source.rx_id = id;
    // Reads object i, low byte first. The top byte is widened to unsigned before the shift, as a
    // value of 0x80 or more would not fit a signed int.
    auto word = [&](size_t i) {
        const uint8_t* p = data + 2 + 4 * i;
        return static_cast<uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24));
    };
    if (objects == 1 && type == kRequest) {
        handle_request(word(0));
    } else if (objects > 0 && type == kSinkCaps) {
        g_source.status.sink_cap_count = objects;
        // The count is a 3-bit field, so at most 7 objects arrive, which is the size of sink_caps.
        for (uint8_t i = 0; i < objects; i++) g_source.status.sink_caps[i] = word(i);
    } else if (objects == 0 && type == kNotSupported) {
        g_source.status.not_supported_received++;
    }
}

constexpr ChipUcpdHostPeer kPeer = {on_sink_message};

// Stops the alarms of the negotiation, opens CC and takes VBUS away. Status is cleared last
// because set_vbus() writes to it, and with it go all counters. The replug alarm is left to the
// callers.
void unplug() {
    cancel(g_source.crc_alarm);
    cancel(g_source.step_alarm);
    cancel(g_source.pps_alarm);
    cancel(g_source.good_crc_alarm);
    g_source.good_crc_ids.clear();
    g_source.awaiting = false;
    chip_ucpd_host_set_cc(0, 0);
    set_vbus(0);
    BoardUsbSourceStatus cleared{};
    g_source.status = cleared;
}

// Expects a port that unplug() has cleared. The config is stored first, since set_vbus() and
// speaks_pd() read it. Only a Power Delivery source schedules a step, so the other kinds never
// start to talk.
void plug(const BoardUsbSource& source) {
    g_source.config = source;
    g_source.tx_id = 0;
    g_source.rx_id = -1;
    g_source.caps_rounds = 0;
    end_contract();
    if (source.kind == BoardUsbSourceNone) return;
    g_source.status.attached = true;
    chip_ucpd_host_set_cc(cc_level(source.typec_ma), 0);
    set_vbus(5000);
    if (speaks_pd()) schedule(StepCaps, kFirstCaps);
}

BoardUsbSource default_source() {
    BoardUsbSource s{};
    s.kind = BoardUsbSourceTypeC;
    s.typec_ma = 500;
    return s;
}

}  // namespace

extern "C" {

// Builds the result in a local and copies it at the end, so *source is untouched on failure. A
// null text is treated as empty and fails; error may be null.
bool board_usb_host_parse(const char* text, BoardUsbSource* source, const char** error) {
    BoardUsbSource s{};
    std::string t = text ? text : "";
    auto fail = [&](const char* why) {
        if (error) *error = why;
        return false;
    };
    if (t == "none") {
        s.kind = BoardUsbSourceNone;
    } else if (t == "silent") {
        s.kind = BoardUsbSourceSilent;
        s.typec_ma = 3000;
    } else if (t == "pps") {
        s.kind = BoardUsbSourcePd;
        s.typec_ma = 3000;
        s.object_count = 2;
        s.objects[0] = BoardUsbSourceObject{false, 5000, 5000, 3000};
        s.objects[1] = BoardUsbSourceObject{true, 3300, 11000, 3000};
    } else if (t.rfind("typec ", 0) == 0) {
        std::string ma = t.substr(6);
        if (ma != "500" && ma != "1500" && ma != "3000") return fail("usb typec takes 500, 1500 or 3000");
        s.kind = BoardUsbSourceTypeC;
        s.typec_ma = static_cast<uint32_t>(std::atoi(ma.c_str()));
    } else if (t.rfind("pd ", 0) == 0) {
        s.kind = BoardUsbSourcePd;
        s.typec_ma = 3000;
        std::string list = t.substr(3);
        size_t at = 0;
        // The test is <= so that an empty item after a trailing comma is still looked at: with
        // "5," the second pass starts at 2, the size of the list, finds an empty item and fails.
        while (at <= list.size()) {
            size_t comma = list.find(',', at);
            std::string item = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
            char* end = nullptr;
            long volts = std::strtol(item.c_str(), &end, 10);
            // *end is not zero when something follows the number, as in "9v". The count is tested
            // before the store below, so an eighth voltage fails and does not run past the array.
            if (item.empty() || *end || volts < 5 || volts > 20 || s.object_count == BOARD_USB_SOURCE_OBJECTS) {
                return fail("usb pd takes up to 7 voltages from 5 to 20, 5 first, such as 5,9,15");
            }
            s.objects[s.object_count++] = BoardUsbSourceObject{false, static_cast<uint32_t>(volts) * 1000, 0, 3000};
            if (comma == std::string::npos) break;
            at = comma + 1;
        }
        if (s.objects[0].min_mv != 5000)
            return fail("usb pd takes up to 7 voltages from 5 to 20, 5 first, such as 5,9,15");
    } else {
        return fail("usb takes none, typec 500|1500|3000, pd V,V,.., pps or silent");
    }
    *source = s;
    return true;
}

void on_replug(void*) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    g_source.replug_alarm = 0;
    plug(g_source.next);
}

void board_usb_host_set_source(const BoardUsbSource* source) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    // Read before unplug(), which clears the status. An empty port needs no gap and takes the new
    // source at once.
    bool was_attached = g_source.status.attached;
    // A replug still waiting is dropped, so the latest call decides what gets plugged in.
    cancel(g_source.replug_alarm);
    unplug();
    if (was_attached && source->kind != BoardUsbSourceNone) {
        // A hand takes the old plug out and puts the new one in: the port is open for a while.
        g_source.next = *source;
        // With an empty config the port counts as having no source during the gap: speaks_pd() is
        // false, so messages from the sink are dropped, and board_usb_host_get_source() reports
        // none.
        g_source.config = BoardUsbSource{};
        g_source.replug_alarm = rtos_host_alarm_add(chip::now_ns() + kReplugGap, on_replug, nullptr);
        return;
    }
    plug(*source);
}

BoardUsbSource board_usb_host_get_source(void) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    return g_source.config;
}

BoardUsbSource board_usb_host_get_source_plugging(void) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    // An alarm that is set marks the gap; on_replug() zeroes it before it plugs the source in.
    return g_source.replug_alarm ? g_source.next : g_source.config;
}

void board_usb_host_hard_reset(void) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    if (speaks_pd() && g_source.status.attached) send_hard_reset();
}

void board_usb_host_send_raw(const uint8_t* data, size_t size, bool crc_ok) {
    chip_ucpd_host_receive(ChipUcpdHostOrderedSetSop, data, size, crc_ok);
}

BoardUsbSourceStatus board_usb_host_get_status(void) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    return g_source.status;
}

// Plugs in without the replug gap, whatever was there before. The computer is put in place first,
// because unplug() and plug() both reach its cable through set_vbus().
void board_usb_host_attach(const BoardUsbSource* source) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    chip_ucpd_host_attach(&kPeer, nullptr);
    board_usb_computer_host_attach();
    cancel(g_source.replug_alarm);
    unplug();
    BoardUsbSource s = source ? *source : default_source();
    plug(s);
}

}  // extern "C"

// ---- control rows: the battery, the USB-C port and what the power models hold ----

namespace {

// battery PERCENT|absent
void battery_command(HostControlCall* call) {
    bool absent = !strcmp(host_control_argument(call, 0), "absent");
    int64_t percent = 0;
    // The argument is read before the checking test, so a bad value is reported in a check as
    // well, while nothing in the model changes.
    if (!absent && !host_control_read_integer(call, 0, 0, 100, &percent)) return;
    if (host_control_checking(call)) return;
    if (absent) {
        board_power_host_set_battery(false, 0, 0);
    } else {
        board_power_host_set_battery_charge(static_cast<float>(percent));
    }
}

// battery temp CELSIUS
void battery_temp_command(HostControlCall* call) {
    double celsius = 0;
    if (!host_control_read_number(call, 0, -40, 100, &celsius)) return;
    if (host_control_checking(call)) return;
    board_power_host_set_battery_celsius(static_cast<float>(celsius));
}

// Plugs in the source a text describes (board_usb_host_parse), or answers why it cannot.
void plug(HostControlCall* call, const std::string& text) {
    // An overload of plug() above for text from a control row. A parse error is answered even when
    // the call is just being checked.
    BoardUsbSource source;
    const char* why = nullptr;
    if (!board_usb_host_parse(text.c_str(), &source, &why)) {
        host_control_error(call, why);
        return;
    }
    if (host_control_checking(call)) return;
    board_usb_host_set_source(&source);
}

// usb none|pps|silent
void usb_command(HostControlCall* call) {
    size_t kind;
    if (!host_control_read_choice(call, 0, "none|pps|silent", &kind)) return;
    // The choices are words that board_usb_host_parse() knows, so the argument is passed on as it
    // is and kind is not needed.
    plug(call, host_control_argument(call, 0));
}

// usb typec [500|1500|3000]
void usb_typec_command(HostControlCall* call) {
    // Without an argument the source is a plain 500 mA port, the same as the default source.
    std::string ma = host_control_argument_count(call) ? host_control_argument(call, 0) : "500";
    plug(call, "typec " + ma);
}

// usb pd V,V,..
void usb_pd_command(HostControlCall* call) { plug(call, std::string("pd ") + host_control_argument(call, 0)); }

void usb_hard_reset_command(HostControlCall* call) {
    // A check returns before looking at the port, as what is plugged in may differ by the time the
    // command runs.
    if (host_control_checking(call)) return;
    // During a replug's gap the source reads as none, so the command fails then too.
    if (board_usb_host_get_source().kind != BoardUsbSourcePd) {
        host_control_error(call, "usb hard-reset needs a Power Delivery source (usb pd or usb pps)");
        return;
    }
    board_usb_host_hard_reset();
}

// One line for the power command. The "pps" source gives "pd 5000 mV 3000 mA, PPS 3300-11000 mV
// 3000 mA".
std::string source_text(const BoardUsbSource& s) {
    char text[64];
    switch (s.kind) {
        case BoardUsbSourceNone: return "none";
        case BoardUsbSourceTypeC:
            snprintf(text, sizeof(text), "typec %u mA", static_cast<unsigned>(s.typec_ma));
            return text;
        case BoardUsbSourceSilent: return "silent (never answers Power Delivery)";
        default: break;
    }
    std::string out = "pd";
    for (uint32_t i = 0; i < s.object_count; i++) {
        const BoardUsbSourceObject& o = s.objects[i];
        if (o.pps) {
            snprintf(text, sizeof(text), " PPS %u-%u mV %u mA", static_cast<unsigned>(o.min_mv),
                     static_cast<unsigned>(o.max_mv), static_cast<unsigned>(o.current_ma));
        } else {
            snprintf(text, sizeof(text), " %u mV %u mA", static_cast<unsigned>(o.min_mv),
                     static_cast<unsigned>(o.current_ma));
        }
        out += i ? "," : "";
        out += text;
    }
    return out;
}

// Reads a 16-bit charger register, which has its high byte at the lower address.
uint32_t charger16(uint8_t address) {
    return static_cast<uint32_t>((board_bq25798_host_get_register(address) << 8) |
                                 board_bq25798_host_get_register(static_cast<uint8_t>(address + 1)));
}

// power: what the models hold (not what the firmware believes).
void power_command(HostControlCall* call) {
    if (host_control_checking(call)) return;
    BoardPowerState p = board_power_host_get();
    BoardUsbSourceStatus usb = board_usb_host_get_status();
    char line[160];
    if (p.battery_present) {
        snprintf(line, sizeof(line), "battery %.1f %%, %u mV, %d mA, %.1f C", board_power_host_get_battery_charge(),
                 static_cast<unsigned>(p.battery_mv), static_cast<int>(p.battery_ma),
                 board_power_host_get_battery_celsius());
    } else {
        snprintf(line, sizeof(line), "battery absent");
    }
    host_control_line(call, line);
    snprintf(line, sizeof(line), "usb %s; VBUS %u mV, %u mA", source_text(board_usb_host_get_source()).c_str(),
             static_cast<unsigned>(p.usb_mv), static_cast<unsigned>(p.usb_ma));
    host_control_line(call, line);
    // contract_mv is 0 until PS_RDY is sent, so a Request that was granted but not yet carried out
    // still shows as no contract.
    if (usb.contract_mv) {
        snprintf(line, sizeof(line), "pd contract %u mV %u mA, object %u%s", static_cast<unsigned>(usb.contract_mv),
                 static_cast<unsigned>(usb.contract_ma), usb.contract_position, usb.contract_pps ? " (PPS)" : "");
    } else {
        snprintf(line, sizeof(line), "pd no contract");
    }
    host_control_line(call, line);
    static const char* const kStatus[8] = {"not charging", "trickle", "pre-charge", "fast charge",
                                           "taper",        "?",       "top-off",    "charge done"};
    // The charge state is in the top three bits, so the index stays within the eight names: a
    // register value of 0x60 gives 3, "fast charge".
    unsigned chg = (board_bq25798_host_get_register(0x1C) >> 5) & 7u;
    snprintf(line, sizeof(line), "charger %s, input limit %u mA, charge limit %u mA, %s", kStatus[chg],
             static_cast<unsigned>(charger16(0x06) * 10), static_cast<unsigned>((charger16(0x03) & 0x1FFu) * 10),
             (board_bq25798_host_get_register(0x0F) & 0x20) ? "charging enabled" : "charging disabled");
    host_control_line(call, line);
}

// Rows marked 1, 1 have handlers that read argument 0 without counting. The row of usb typec
// allows 0, 1, and its handler checks the count itself.
HOST_CONTROL_ROWS(
    g_power_rows,
    {"battery", "PERCENT|absent", "a battery charged to PERCENT (0 to 100), or none", 1, 1, 0, battery_command},
    {"battery temp", "CELSIUS", "the battery's temperature (-40 to 100)", 1, 1, 0, battery_temp_command},
    {"usb", "none|pps|silent", "unplug USB-C, or plug in a PPS charger (5 V, 3.3-11 V) or one that never answers PD", 1,
     1, 0, usb_command},
    {"usb typec", "[500|1500|3000]", "plug in a Type-C source without PD, advertising this current", 0, 1, 0,
     usb_typec_command},
    {"usb pd", "V,V,..", "plug in a PD charger with these fixed voltages (5 first, 3 A each)", 1, 1, 0, usb_pd_command},
    {"usb hard-reset", "", "the PD charger sends a Hard Reset", 0, 0, 0, usb_hard_reset_command},
    {"power", "", "what the battery, USB-C and charger models hold", 0, 0, 0, power_command});

}  // namespace
