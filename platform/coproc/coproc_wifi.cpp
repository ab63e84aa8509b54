// The co-processor model's Wi-Fi end: channel 1 answers each 100-byte request with a 1016-byte
// response of the same type and reports lost and regained connections unsolicited; channel 2 carries
// one Ethernet frame per payload between the firmware and the network behind the joined access point.
#include "coproc_far_end.h"
#include "coproc_host.h"

#include <chip_model.h>
#include <host_control.h>
#include <rtos_host.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

namespace coproc {
namespace {

// ---- the records, as this side reads them ----
constexpr uint8_t kChannelControl = 1;
constexpr uint8_t kChannelData = 2;
// The 100 bytes are the type, 34 of SSID, 64 of passphrase and the security byte: 1 + 34 + 64 + 1.
constexpr size_t kRequestSize = 100;
constexpr size_t kResponseSize = 1016;
constexpr size_t kSsidField = 34;
constexpr size_t kPassphraseField = 64;
constexpr size_t kScanRecord = 36;
// 28 records of 36 bytes take 1008 bytes after the 4-byte response header, so they end at offset
// 1012, exactly where the count byte lies. Changing either size moves that boundary.
constexpr size_t kScanRecords = 28;
constexpr size_t kScanCountOffset = 1012;
constexpr size_t kLogMax = 64;
constexpr size_t kDataPayloadMax = 1019;  // one link payload
constexpr const char* kNoDhcpSuffix = "-nodhcp";
constexpr uint64_t kOutOfRangeDropNs = 10ull * 1000000000ull;  // a lost AP gives up after 10 s

// The first four values also index fail_next, fail_status and kTypeNames, so they must stay 0 to
// 3. BackendInfo lies outside those arrays and is what the unsolicited reports carry.
enum Type : uint8_t { Init = 0, Scan = 1, Connect = 2, Disconnect = 3, BackendInfo = 4 };
enum Status : uint8_t { Ok = 0, Error = 1, AccessPointNotFound = 6, AuthenticationFailed = 7 };
enum Backend : uint8_t { NotConnected = 0, Connected = 1, Reestablishing = 2 };

// By the security byte of the wire.
constexpr const char* kSecurityNames[] = {
    "open", "wpa", "wpa2", "wep", "wpa_wpa2_mixed", "wpa3", "wpa3_transition", "unsupported"};
constexpr const char* kTypeNames[] = {"init", "scan", "connect", "disconnect"};

struct Ap {
    WifiAp ap;
    uint8_t security = 0;
    bool lost = false;  // out of sight for a while (`wifi ap lost`), still configured
    std::array<uint8_t, 6> bssid{};
};

// The joined network is held by name, not by pointer, so it survives changes to the vector. After
// a removal the name can stay set for a while with no matching entry in aps, and find(joined) then
// gives null.
struct Wifi {
    std::vector<Ap> aps;
    std::string joined;
    bool fail_next[4] = {};
    uint8_t fail_status[4] = {};
    std::deque<WifiRequest> log;
    // Counts only the frames that were not passed on, in both directions.
    uint32_t data_frames = 0;
    uint32_t drop_sequence = 0;  // the out-of-range alarm that is still meant
    WifiNetworkSink network;
};

Wifi w;

// Low byte first: channel 165 becomes A5 00.
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// The position in kSecurityNames is the byte on the wire, so "wpa2" gives 2 and the table's order
// must not change. On an unknown name *out is left as it was.
bool security_byte(const std::string& name, uint8_t* out) {
    for (size_t i = 0; i < std::size(kSecurityNames); i++) {
        if (name == kSecurityNames[i]) {
            *out = static_cast<uint8_t>(i);
            return true;
        }
    }
    return false;
}

std::string security_name(uint8_t byte) {
    return byte < std::size(kSecurityNames) ? kSecurityNames[byte] : std::to_string(byte);
}

// A locally administered BSSID of the SSID's own, so the same network always shows the same one.
std::array<uint8_t, 6> bssid_of(const std::string& ssid) {
    // This is 32-bit FNV-1a over the SSID. The cast to uint8_t keeps a character above 127 from
    // being sign-extended into the upper hash bits.
    uint32_t h = 2166136261u;
    for (char c : ssid) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
    return {0x02,
            0x5A,
            static_cast<uint8_t>(h >> 24),
            static_cast<uint8_t>(h >> 16),
            static_cast<uint8_t>(h >> 8),
            static_cast<uint8_t>(h)};
}

// The result starts in sight. A caller that replaces an entry which may be lost has to carry that
// flag over itself.
Ap make_ap(const WifiAp& ap) {
    Ap out;
    out.ap = ap;
    security_byte(ap.security, &out.security);
    out.bssid = bssid_of(ap.ssid);
    return out;
}

// The pointer leads into w.aps and is good only until an entry is added or erased. wifi_ap_parse
// refuses empty SSIDs, so for entries that came through it, looking up an empty joined name finds
// nothing.
Ap* find(const std::string& ssid) {
    for (Ap& ap : w.aps) {
        if (ap.ap.ssid == ssid) return &ap;
    }
    return nullptr;
}

// The response has its full 1016 bytes whatever the body: what the body doesn't fill stays zero,
// and a body beyond 1012 bytes is cut. Bytes 2 and 3 stay zero.
void respond(uint8_t type, uint8_t status, const uint8_t* body = nullptr, size_t body_size = 0) {
    uint8_t response[kResponseSize] = {};
    response[0] = type;
    response[1] = status;
    if (body_size) std::memcpy(response + 4, body, std::min(body_size, kResponseSize - 4));
    far_end::send(kChannelControl, response, sizeof(response));
}

// The body holds the state at 0, the BSSID at 1 to 6, the RSSI at 8 to 11 and the channel at 12,
// both low byte first; an RSSI of -50 goes out as CE FF FF FF. The details come from the joined
// access point, so joined must be set before a Connected report. With no matching entry, only the
// state is filled in.
void report(uint8_t state) {
    uint8_t body[14] = {};
    body[0] = state;
    const Ap* ap = find(w.joined);
    if (ap) {
        std::memcpy(body + 1, ap->bssid.data(), 6);
        uint32_t rssi = static_cast<uint32_t>(ap->ap.rssi);
        for (int i = 0; i < 4; i++) body[8 + i] = static_cast<uint8_t>(rssi >> (8 * i));
        put16(body + 12, ap->ap.channel);
    }
    respond(BackendInfo, Ok, body, sizeof(body));
}

// The trailing %c catches leftovers: a clean address converts exactly six fields, while
// "02:00:00:00:00:01x" converts seven and is refused. mac is written only on success.
bool mac_parse(const std::string& text, uint8_t mac[6]) {
    unsigned v[6];
    char tail;
    if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) != 6)
        return false;
    for (int i = 0; i < 6; i++) mac[i] = static_cast<uint8_t>(v[i]);
    return true;
}

// Entries marked lost are left out. The count byte is clamped to 255, since 256 access points
// would otherwise wrap to 0.
void answer_scan() {
    std::vector<const Ap*> seen;
    for (const Ap& ap : w.aps) {
        if (!ap.lost) seen.push_back(&ap);
    }
    // Strongest first, so that when more than 28 are in range the weakest are the ones without a
    // record. Equal strengths keep the order in which they were added.
    std::stable_sort(seen.begin(), seen.end(), [](const Ap* a, const Ap* b) { return a->ap.rssi > b->ap.rssi; });
    uint8_t body[kResponseSize - 4] = {};
    for (size_t i = 0; i < seen.size() && i < kScanRecords; i++) {
        uint8_t* record = body + i * kScanRecord;
        // At most 33 bytes are copied into the 34-byte field, so the zeroed body always leaves a
        // terminator.
        std::memcpy(record, seen[i]->ap.ssid.data(), std::min(seen[i]->ap.ssid.size(), kSsidField - 1));
        record[kSsidField] = seen[i]->security;
        record[kSsidField + 1] = static_cast<uint8_t>(-seen[i]->ap.rssi);  // the magnitude in dB
    }
    // The count says how many are in range, even beyond the records that fit.
    body[kScanCountOffset - 4] = static_cast<uint8_t>(std::min<size_t>(seen.size(), 255));
    respond(Scan, Ok, body, sizeof(body));
}

uint8_t connect(const std::string& ssid, const std::string& passphrase, uint8_t security) {
    Ap* ap = find(ssid);
    if (!ap || ap->lost) return AccessPointNotFound;
    if (ap->security != security) return AuthenticationFailed;
    if (ap->security != 0 && ap->ap.passphrase != passphrase) return AuthenticationFailed;
    w.joined = ssid;
    return Ok;
}

// strnlen bounds the read, because a field filled to its last byte carries no terminator; such a
// field is taken at its full length.
std::string field_text(const uint8_t* data, size_t size) {
    return std::string(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
}

// The request is logged first, then checked against an armed failure, and only then carried out.
// The log therefore also shows requests that were made to fail.
void control_receive(const uint8_t* data, size_t size) {
    if (size != kRequestSize) return;  // not a request of this protocol: the co-processor ignores it
    uint8_t type = data[0];
    WifiRequest entry{type, "", 0};
    if (type == Connect) {
        entry.ssid = field_text(data + 1, kSsidField);
        // Offset 1 + 34 + 64 = 99, the last byte of the request.
        entry.security = data[1 + kSsidField + kPassphraseField];
    }
    w.log.push_back(entry);
    if (w.log.size() > kLogMax) w.log.pop_front();

    // An armed failure is used up by one request and skips the switch, so nothing else changes: a
    // Connect failed this way neither joins nor leaves a network. The bound check matters because
    // the type byte comes straight from the request.
    if (type < std::size(w.fail_next) && w.fail_next[type]) {
        w.fail_next[type] = false;
        respond(type, w.fail_status[type]);
        return;
    }
    switch (type) {
        case Init: {
            w.joined.clear();
            uint8_t mac[6] = {};
            // When the value is no MAC address, mac stays all zero and Init still answers Ok.
            mac_parse(far_end::info_value("sl_wifi_mac"), mac);
            respond(Init, Ok, mac, sizeof(mac));
            break;
        }
        case Scan: answer_scan(); break;
        case Connect: {
            uint8_t status = connect(entry.ssid, field_text(data + 1 + kSsidField, kPassphraseField), entry.security);
            // The response goes out before the Connected report. connect() has already set
            // w.joined, which the report needs to find the BSSID, RSSI and channel.
            respond(Connect, status);
            if (status == Ok) report(Connected);
            break;
        }
        case Disconnect:
            // Leaving a network is confirmed by the response alone, without a connection report,
            // and is Ok even when nothing was joined.
            w.joined.clear();
            respond(Disconnect, Ok);
            break;
        default: respond(type, Error); break;
    }
}

// Alarms are never cancelled but checked when they fire. This one does nothing if the link
// generation has changed, a later removal has set a newer alarm, the firmware has disconnected, or
// the joined name is configured again, either because the access point was re-added or because
// another one was joined meanwhile.
void out_of_range_alarm(void* context) {
    chip::HostAccess access;
    uintptr_t packed = reinterpret_cast<uintptr_t>(context);
    if (static_cast<uint32_t>(packed >> 32) != far_end::generation() ||
        static_cast<uint32_t>(packed) != w.drop_sequence || w.joined.empty() || find(w.joined)) {
        return;
    }
    report(NotConnected);
    w.joined.clear();
}

// ---- control rows ----

bool read_type(HostControlCall* call, size_t index, uint8_t* type) {
    size_t choice;
    // The words stand in the order of the first four Type values, because the index of the choice
    // becomes the type byte.
    if (!host_control_read_choice(call, index, "init|scan|connect|disconnect", &choice)) return false;
    *type = static_cast<uint8_t>(choice);
    return true;
}

std::string ap_line(const Ap& ap) {
    std::string line =
        ap.ap.ssid + " " + ap.ap.security + " " + std::to_string(ap.ap.rssi) + " " + std::to_string(ap.ap.channel);
    if (ap.ap.nodhcp) line += " nodhcp";
    if (ap.ap.ssid == w.joined) line += " joined";
    if (ap.lost) line += " lost";
    return line;
}

// The arguments are joined with commas again so that wifi_ap_parse is the one place that checks
// them: "home wpa2 secret12" becomes "home,wpa2,secret12".
void ap_add_command(HostControlCall* call) {
    std::string text;
    for (size_t i = 0; i < host_control_argument_count(call); i++) {
        if (i) text += ',';
        text += host_control_argument(call, i);
    }
    WifiAp ap;
    std::string why;
    if (!wifi_ap_parse(text, &ap, &why)) {
        host_control_error(call, why.c_str());
        return;
    }
    // Parsing comes before this return, so a mere check still reports a bad description but
    // changes nothing.
    if (host_control_checking(call)) return;
    chip::HostAccess access;
    Ap* existing = find(ap.ssid);
    if (existing) {
        // The assignment below overwrites the whole entry, and a network that is out of sight must
        // stay so when its settings are replaced.
        bool lost = existing->lost;
        *existing = make_ap(ap);
        existing->lost = lost;
        host_control_ok(call, "(replaced)");
    } else {
        w.aps.push_back(make_ap(ap));
    }
}

// The AP named by the first argument, or an error.
Ap* named_ap(HostControlCall* call) {
    Ap* ap = find(host_control_argument(call, 0));
    if (!ap) host_control_error(call, (std::string("no access point ") + host_control_argument(call, 0)).c_str());
    return ap;
}

void ap_remove_command(HostControlCall* call) {
    chip::HostAccess access;
    Ap* ap = named_ap(call);
    if (!ap || host_control_checking(call)) return;
    // Must be read before the erase, after which ap no longer refers to the removed entry.
    bool was_joined = ap->ap.ssid == w.joined;
    w.aps.erase(w.aps.begin() + (ap - w.aps.data()));
    if (!was_joined || !far_end::link_up()) return;
    // The entry is already gone, so this report carries the state with a zero BSSID, RSSI and
    // channel. w.joined stays set until the alarm gives the connection up.
    report(Reestablishing);
    // The generation fills the upper 32 bits and the sequence the lower: generation 3 and sequence
    // 2 give 0x0000000300000002. This needs a 64-bit uintptr_t. The increment makes every earlier
    // alarm of the same generation stale.
    uintptr_t packed = (static_cast<uintptr_t>(far_end::generation()) << 32) | ++w.drop_sequence;
    rtos_host_alarm_add(rtos_host_time_ns() + kOutOfRangeDropNs, out_of_range_alarm, reinterpret_cast<void*>(packed));
}

// The access point stays configured and joined keeps its name. Unlike a removal, this sets no
// alarm, so the connection is not given up after 10 s. Repeating the current state sends no second
// report.
void ap_lost_or_back(HostControlCall* call, bool lost) {
    chip::HostAccess access;
    Ap* ap = named_ap(call);
    if (!ap || host_control_checking(call)) return;
    if (ap->lost == lost) {
        host_control_ok(call, lost ? "(already lost)" : "(already in sight)");
        return;
    }
    ap->lost = lost;
    if (ap->ap.ssid == w.joined && far_end::link_up()) {
        report(lost ? Reestablishing : Connected);
    } else {
        host_control_ok(call, "(not joined: no report)");
    }
}

void ap_nodhcp_command(HostControlCall* call) {
    chip::HostAccess access;
    Ap* ap = named_ap(call);
    if (!ap || host_control_checking(call)) return;
    // Takes effect with the next frame, as wifi_receive reads the flag each time. Adding the
    // access point again without -nodhcp clears it.
    ap->ap.nodhcp = true;
}

void ap_lost_command(HostControlCall* call) { ap_lost_or_back(call, true); }
void ap_back_command(HostControlCall* call) { ap_lost_or_back(call, false); }

void ap_list_command(HostControlCall* call) {
    if (host_control_checking(call)) return;
    chip::HostAccess access;
    for (const Ap& ap : w.aps) host_control_line(call, ap_line(ap).c_str());
}

// One failure can be armed per type; arming the same type again before it is used replaces the
// status.
void fail_command(HostControlCall* call) {
    uint8_t type;
    int64_t status;
    if (!read_type(call, 0, &type) || !host_control_read_integer(call, 1, 0, 255, &status)) return;
    if (host_control_checking(call)) return;
    chip::HostAccess access;
    w.fail_next[type] = true;
    w.fail_status[type] = static_cast<uint8_t>(status);
}

void report_command(HostControlCall* call) {
    int64_t state, count = 1;
    if (!host_control_read_integer(call, 0, 0, 255, &state)) return;
    if (host_control_argument_count(call) > 1 && !host_control_read_integer(call, 1, 1, 1000, &count)) return;
    if (host_control_checking(call)) return;
    chip::HostAccess access;
    if (!far_end::link_up()) {
        host_control_error(call, "the co-processor link is not up");
        return;
    }
    // The state is sent as given and changes nothing in the model: w.joined stays as it is, and
    // the details are those of the access point joined now, if any.
    for (int64_t i = 0; i < count; i++) report(static_cast<uint8_t>(state));
}

void requests_command(HostControlCall* call) {
    if (host_control_checking(call)) return;
    // Works on a copy of the log. A type above 3 is printed as its number alone, a connect for
    // example as "2 connect home wpa2".
    for (const WifiRequest& r : wifi_requests()) {
        std::string line = std::to_string(r.type);
        if (r.type < std::size(kTypeNames)) line += std::string(" ") + kTypeNames[r.type];
        if (r.type == Connect) line += " " + r.ssid + " " + security_name(r.security);
        host_control_line(call, line.c_str());
    }
}

HOST_CONTROL_ROWS(
    g_wifi_rows,
    {"wifi ap add", "SSID SECURITY [PASSPHRASE] [RSSI] [CHANNEL]",
     "an access point comes in range (security: open, wpa, wpa2, wep, wpa_wpa2_mixed, wpa3, "
     "wpa3_transition, unsupported, each with -nodhcp for a network without leases; RSSI dBm, default -50; "
     "channel default 6)",
     2, 5, 0, ap_add_command},
    {"wifi ap remove", "SSID", "the access point goes out of range (joined: connection lost now, given up after 10 s)",
     1, 1, 0, ap_remove_command},
    {"wifi ap lost", "SSID", "the access point drops out of sight (joined: connection lost)", 1, 1, 0, ap_lost_command},
    {"wifi ap back", "SSID", "the access point is in sight again (joined: connection back)", 1, 1, 0, ap_back_command},
    {"wifi ap nodhcp", "SSID", "the access point's network gives no more leases (static configurations still work)", 1,
     1, 0, ap_nodhcp_command},
    {"wifi ap list", "", "the access points: SSID, security, RSSI, channel, nodhcp, joined, lost", 0, 0, 0,
     ap_list_command},
    {"wifi fail", "init|scan|connect|disconnect STATUS",
     "the next request of that type is answered with STATUS (0 to 255)", 2, 2, 0, fail_command},
    {"wifi report", "STATE [COUNT]",
     "COUNT (default 1, at most 1000) connection reports with STATE (0 none, 1 connected, 2 lost)", 1, 2, 0,
     report_command},
    {"wifi requests", "", "the last 64 Wi-Fi requests: type, and SSID and security of a connect", 0, 0, 0,
     requests_command});

}  // namespace

// "cafe,wpa2-nodhcp,secret12,-60,11" gives SSID cafe, security wpa2, no leases, passphrase
// secret12, RSSI -60 and channel 11. Fields left out keep the defaults of WifiAp. *out is written
// only when everything is valid, and why may be null. Since commas separate the fields, neither
// SSID nor passphrase can contain one.
bool wifi_ap_parse(const std::string& text, WifiAp* out, std::string* why) {
    auto refuse = [&](const std::string& reason) {
        if (why) *why = reason;
        return false;
    };
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t comma = text.find(',', start);
        // Empty parts are kept, so "home,open,,-70" sets an RSSI without a passphrase.
        parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (parts.size() < 2 || parts.size() > 5)
        return refuse("an access point is SSID,SECURITY[,PASSPHRASE[,RSSI[,CHANNEL]]]");
    WifiAp ap;
    ap.ssid = parts[0];
    if (ap.ssid.empty() || ap.ssid.size() > kSsidField - 1) return refuse("the SSID takes 1 to 33 characters");
    std::string security_text = parts[1];
    size_t suffix = std::strlen(kNoDhcpSuffix);
    // The size must exceed the suffix, so a bare "-nodhcp" isn't cut down to nothing but refused
    // as an unknown security.
    if (security_text.size() > suffix &&
        security_text.compare(security_text.size() - suffix, suffix, kNoDhcpSuffix) == 0) {
        ap.nodhcp = true;
        security_text.resize(security_text.size() - suffix);
    }
    uint8_t security;
    if (!security_byte(security_text, &security)) return refuse("unknown security " + parts[1]);
    ap.security = security_text;
    if (parts.size() > 2) ap.passphrase = parts[2];
    if (ap.passphrase.size() > kPassphraseField - 1) return refuse("the passphrase takes at most 63 characters");
    auto number = [&](const std::string& digits, long low, long high, long* value) {
        char* end = nullptr;
        long v = std::strtol(digits.c_str(), &end, 10);
        // The empty check is needed because strtol turns "" into 0 with *end at the terminator,
        // and 0 is a valid RSSI. A number too large for long is clamped by strtol and then fails
        // the range.
        if (digits.empty() || *end || v < low || v > high) return false;
        *value = v;
        return true;
    };
    long value;
    if (parts.size() > 3) {
        if (!number(parts[3], -127, 0, &value)) return refuse("the RSSI is -127 to 0 dBm, not " + parts[3]);
        ap.rssi = static_cast<int32_t>(value);
    }
    if (parts.size() > 4) {
        if (!number(parts[4], 1, 165, &value)) return refuse("the channel is 1 to 165, not " + parts[4]);
        ap.channel = static_cast<uint16_t>(value);
    }
    *out = ap;
    return true;
}

std::vector<WifiRequest> wifi_requests() {
    chip::HostAccess access;
    return {w.log.begin(), w.log.end()};
}

uint32_t wifi_data_frames_dropped() {
    chip::HostAccess access;
    return w.data_frames;
}

void set_wifi_network(WifiNetworkSink sink) {
    chip::HostAccess access;
    w.network = std::move(sink);
}

void wifi_network_frame(const uint8_t* frame, size_t size) {
    chip::HostAccess access;
    // A frame is never split: 1019 bytes still go out, 1020 are dropped and counted.
    if (w.joined.empty() || !far_end::link_up() || size == 0 || size > kDataPayloadMax) {
        w.data_frames++;
        return;
    }
    far_end::send(kChannelData, frame, size);
}

std::vector<std::pair<WifiAp, bool>> wifi_aps() {
    chip::HostAccess access;
    std::vector<std::pair<WifiAp, bool>> aps;
    // The second of each pair is true while the access point is out of sight.
    for (const Ap& ap : w.aps) aps.emplace_back(ap.ap, ap.lost);
    return aps;
}

// Only sets the flag, without the report that `wifi ap lost` sends for a joined network. Returns
// false for an unknown SSID.
bool wifi_ap_set_lost(const std::string& ssid) {
    chip::HostAccess access;
    Ap* ap = find(ssid);
    if (ap) ap->lost = true;
    return ap != nullptr;
}

std::string wifi_joined() {
    chip::HostAccess access;
    return w.joined;
}

namespace far_end {

void wifi_attach(const Config& config) {
    // Moved aside first, because the assignment below resets every field, the sink included.
    WifiNetworkSink network = std::move(w.network);  // the network is the world's and stays
    w = Wifi{};
    w.network = std::move(network);
    for (const WifiAp& ap : config.wifi_aps) {
        // When the configuration names an SSID twice, the later entry wins and keeps the place of
        // the first.
        Ap* existing = find(ap.ssid);
        if (existing) {
            *existing = make_ap(ap);
        } else {
            w.aps.push_back(make_ap(ap));
        }
    }
}

// The radio restarts with the co-processor: nothing joined, no failure armed. The access points are the
// world around it and stay.
void wifi_power_on() {
    // The request log and the dropped-frame count carry on across a restart. fail_status needs no
    // reset, as it is read only while fail_next is set.
    w.joined.clear();
    std::fill(std::begin(w.fail_next), std::end(w.fail_next), false);
}

void wifi_receive(uint8_t channel, const uint8_t* data, size_t size) {
    if (channel == kChannelData) {
        // Looking the entry up, rather than testing the name, drops the firmware's frames as soon
        // as the access point is removed, even while w.joined still holds its name.
        const Ap* ap = find(w.joined);
        if (!ap || !w.network || size == 0) {
            w.data_frames++;
            return;
        }
        // The last argument tells the network whether it may give out leases.
        w.network(data, size, !ap->ap.nodhcp);
        return;
    }
    if (channel == kChannelControl) control_receive(data, size);
}

}  // namespace far_end
}  // namespace coproc
