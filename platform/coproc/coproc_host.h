// The network co-processor: the far end of the framed serial link, as a peripheral model on the
// USART1 and GPIO models.
//
// Only sim/ and tests/ include this header; the firmware reaches the model only through its pins.
//
// What it stands in for: the co-processor's side of the link. It watches its reset line (PA4; its own
// pull-up holds the line high while the firmware leaves it floating) and its boot strap (PC7, low at
// the end of a reset: the serial boot loader on USART2, coproc_bootloader.cpp). After a reset it boots, pulls
// CTS (PB4) low, and echoes the first eight characters it receives (the firmware's commit hash). Then
// it speaks fixed 1024-byte checked frames: it announces channels 0-9 with ChannelReady, sends only
// while the USART asserts RTS (PB3 in its alternate function, receiver on, RTS flow control on, room in
// the receive FIFO), and holds every record for a channel until the firmware has announced that
// channel. It only understands bytes sent at 11,250,000 baud 8N1 (within 3 %); other bytes are noise
// to it, and what it sends then arrives with framing errors.
//
// Far ends: Input (buttons, mode switch, encoder: 4-byte records on channel 0), StatusLights (keeps a
// log of the last 64 commands), Cli (a small shell: help, version, echo, exit), CryptoBackup (a
// 20,480-byte user-data area, kept in a file when a path is given), SlInfo (its key/value list once
// after the link is up), Wi-Fi (channel 1: the access points in range, see WifiAp; channel 2 frames are
// counted and dropped), Matter (an on/off switch's stack and the smart-home controller that drives it:
// coproc_matter.cpp), BLE (channel 5: the stack, its GATT server and a phone: coproc_ble.cpp),
// TlsCrypto (the protected device key: coproc_tls_key.cpp). Its record layouts are its own, written
// from the wire formats, not shared with the firmware.
//
// Time: replies are scheduled at now + latency as kernel host alarms, so they run on the simulated
// CPU in virtual and in real time; in real time frames leave at the wire's rate. Every call below must
// be made on the simulated CPU (a firmware or test thread, a control command) or before the scheduler
// starts, except where noted.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace coproc {

constexpr size_t kFrameSize = 1024;
constexpr size_t kUserDataSize = 20480;

// Injected faults; each starts when set and lasts until attach or clear.
enum class Fault : uint8_t {
    NoPresence,         // CTS stays high after a reset
    WrongEcho,          // every handshake character comes back changed
    JunkEcho,           // every handshake echo is preceded by other bytes (a link that still syncs)
    CtsHighAfterFrame,  // CTS goes high after receiving frame K (argument) and stays high
    CrcError,           // the K-th frame sent from now has a wrong check
    Oversize,           // the K-th frame sent from now carries size 1020
    DropByte,           // the K-th frame sent from now loses its last byte
    SilentChannel,      // channel K (argument) is never announced; frames for it are ignored
    NackWrite,          // the K-th user-data write after an init is refused
};

// "no-presence", "wrong-echo", "junk-echo", "cts-high-after:K", "crc-error:K", "oversize:K",
// "drop-byte:K", "silent-channel:K", "nack-write:K"; false for anything else, with why it is refused.
bool fault_parse(const std::string& text, Fault* fault, uint32_t* argument, std::string* why = nullptr);

// An access point in the model's range. Security by the firmware's settings names: open, wpa, wpa2,
// wep, wpa_wpa2_mixed, wpa3, wpa3_transition, unsupported.
struct WifiAp {
    std::string ssid;  // 1 to 33 characters
    std::string security = "open";
    std::string passphrase;  // ignored for open networks
    int32_t rssi = -50;      // dBm, -127 to 0
    uint16_t channel = 6;    // 1 to 165
    bool nodhcp = false;     // the network behind it gives no lease (static configurations still work)
};

// "SSID,SECURITY[,PASSPHRASE[,RSSI[,CHANNEL]]]", SECURITY with "-nodhcp" for an access point whose
// network gives no lease; false with why for anything else.
bool wifi_ap_parse(const std::string& text, WifiAp* ap, std::string* why = nullptr);

struct Config {
    // Where the user-data area lives; empty keeps it in memory (a fresh area each attach).
    std::string user_data_path;
    // Where the Matter stack keeps its fabrics, switch state and start-up mode; empty keeps them in memory.
    std::string matter_state_path;
    // Where the BLE stack keeps its bonded phones; empty keeps them in memory.
    std::string ble_state_path;
    // The information list, sent in this order after the link is up (the last one flagged).
    std::vector<std::pair<std::string, std::string>> sl_info = default_sl_info();
    uint8_t switch_position = 0;  // reported once the firmware announces the input channel
    // Holds that first report back this long after the link is up (a move meanwhile is reported at once).
    uint32_t switch_delay_ms = 0;
    std::string trace_path;        // every frame both ways with its time; empty: none
    uint64_t boot_ns = 50000000;   // from the end of a reset to CTS low
    uint64_t latency_ns = 20000;   // from a request to its answer
    std::vector<WifiAp> wifi_aps;  // in range from power-on
    std::string bootloader_version = "1.6.2";  // the boot loader's "BootLoader Version" text
    uint32_t bootloader_install_ms = 2000;      // from the end of a transfer to the install verdict
    // The TLS key's files (device.key, device.crt, intermediate.crt, PEM); empty: a chain of the
    // model's own, kept in tls_state_dir (device.key, device.crt, intermediate.crt and root.crt, which
    // peers trust), made there once; with both empty it is made in memory, once per process.
    std::string tls_key_dir;
    std::string tls_state_dir;

    static std::vector<std::pair<std::string, std::string>> default_sl_info();
};

// Puts the model on USART1 and its pins, powered on (it boots as after a reset). Replaces a model
// attached before. Any host thread before the scheduler starts, else the simulated CPU.
void attach(const Config& config);
// Takes the model off the line (pins and sink back to nothing).
void detach();

// The serial boot loader on USART2 (after a reset that ends with the strap low): its phase (off,
// prompt, menu, baud-choice, baud-switch, image-slot, kermit, install), its rate, the image bytes of
// the current or last transfer, and the last verdict (none, success, failed, transfer-failed).
struct BootloaderStatus {
    std::string phase;
    uint32_t baud;
    uint32_t bytes_received;
    std::string verdict;
};
BootloaderStatus bootloader_status();
// A boot loader fault, as the `coproc fault` row takes it: bl-silent:STEP (prompt, menu, baud-list,
// baud-switch, image-type, image-slot, kermit-init, kermit, install: that step's text is withheld),
// bl-nak, bl-bad-check (the answer to the next data packet), bl-install-fail. False with why.
bool bootloader_fault_set(const std::string& text, std::string* why);
// The boot loader faults set and not cleared, as bootloader_fault_set takes them.
std::vector<std::string> bootloader_faults_armed();
// A value of the model's information list as it stands ("unknown" when missing).
std::string info_value(const std::string& key);

void fault_set(Fault fault, uint32_t argument = 0);
void faults_clear();
// The faults set and not cleared, each with its argument.
std::vector<std::pair<Fault, uint32_t>> faults_armed();

// Input far end. Buttons: 0 ok, 1 back, 2 start. Switch positions 0-4 (nolt, status, off, apps,
// settings). A click is a press now and a release after ms.
void button(uint8_t button, bool pressed);
void button_click(uint8_t button, uint32_t ms);
void switch_position(uint8_t position);
void encoder(int16_t delta);
// Where the switch stands (also while the link is down).
uint8_t switch_position_now();

enum class Direction : uint8_t { ToCoproc, FromCoproc };
// Called with every frame on the line (both ways, as sent), on the simulated CPU; nullptr removes.
using FrameObserver = std::function<void(Direction direction, uint64_t time_ns, const uint8_t* frame, size_t size)>;
void set_frame_observer(FrameObserver observer);

struct Counters {
    uint32_t frames_received = 0;  // valid frames from the firmware
    uint32_t frames_rejected = 0;  // frames from the firmware with a bad size or check
    uint32_t frames_sent = 0;
    uint32_t heartbeats = 0;
    uint32_t noise_bytes = 0;  // bytes sent at a rate or format the model does not speak
};
Counters counters();

// Whether the firmware has announced the channel (ChannelReady received since the last reset).
bool channel_announced(uint8_t channel);
// The last StatusLights command (empty before the first), and the last 64 of them, oldest first.
std::vector<uint8_t> status_lights();
std::vector<std::vector<uint8_t>> status_lights_log();
// The user-data area as it is now.
std::vector<uint8_t> user_data();
bool cli_shell_open();

// One Wi-Fi request as the model took it: its type, and for Connect the SSID and security byte (never
// the passphrase). The last 64, oldest first.
struct WifiRequest {
    uint8_t type;
    std::string ssid;
    uint8_t security;
};
std::vector<WifiRequest> wifi_requests();
// Frames on channel 2 (WifiData) dropped by the model: the firmware's while no access point is joined
// or no network is behind it, and the network's while none is joined or larger than one payload.
uint32_t wifi_data_frames_dropped();

// The network behind the joined access point (hostnet's Wi-Fi network): every frame the firmware sends
// on channel 2 while joined goes to it, with whether the access point's network hands out leases.
// Called on the simulated CPU with the models' lock held; nullptr removes.
using WifiNetworkSink = std::function<void(const uint8_t* frame, size_t size, bool dhcp)>;
void set_wifi_network(WifiNetworkSink sink);
// A frame from the network to the firmware: sent on channel 2 while an access point is joined, else
// dropped and counted, as is one larger than a payload (never cut). On the simulated CPU.
void wifi_network_frame(const uint8_t* frame, size_t size);
// The SSID the model is joined to ("" when none).
std::string wifi_joined();
// The access points in range, in order, each with whether it is out of sight (`wifi ap lost`).
std::vector<std::pair<WifiAp, bool>> wifi_aps();
// An access point of the list drops out of sight, quietly (false when there is none of that SSID).
bool wifi_ap_set_lost(const std::string& ssid);
// The smart-home controller on the Matter far end (the `controller ...` rows). Each returns "" when
// done, else why not (the stack is not started; no commissioning window is open).
std::string matter_controller_switch(bool on);            // the controller turns the switch (SwitchState)
std::string matter_controller_commission(bool succeeds);  // Started, 500 ms later Complete (+1 fabric) or Failed
void matter_set_silent(bool silent);                      // the stack answers nothing at all
// One decoded line per frame the stack received, oldest first (the last 256).
std::vector<std::string> matter_log();

// The BLE far end (channel 5, coproc_ble.cpp) and the phone that connects to it (the `phone ...` rows).
// The phone calls return "" when done, else why not.
std::string ble_phone_connect(const std::string& address);  // only while advertising; bonds the phone
std::string ble_phone_disconnect();
// An Update Request from the phone: nordic-rx, hm10-rx or nordic-cnt, 1 byte up to the value's size.
std::string ble_phone_write(const std::string& characteristic, const std::vector<uint8_t>& value);
void ble_phone_next_seq(uint32_t seq);  // the next write carries this sequence number
void ble_phone_hold_ack(bool hold);     // Update Responses wait (on); off sends the held ones
void ble_late_advertising(bool late);  // Enable answered while Ready; Advertising reported 100 ms later
// The value the stack holds, as the `phone read` row shows it.
std::string ble_phone_read(const std::string& characteristic, std::string* value);
void ble_fail_next(uint8_t command);  // the next system request of that command is answered with result 0
// One line per system frame and per characteristic record the stack received, oldest first (the last 256).
std::vector<std::string> ble_log();
std::vector<std::string> ble_bonds();
std::string ble_advertised_name();
// The TLS-key far end (`tls ...` rows). Faults last until None or the next attach: Silent (no answer),
// Internal (status ErrorInternal), Oversize (length 801 for a certificate, 81 for a signature),
// Mismatch (signed by another key), Stale (the previous request's id answered first, then the right
// answer).
enum class TlsFault : uint8_t { None, Silent, Internal, Oversize, Mismatch, Stale };
void tls_fault(TlsFault fault);
// One line per request received, oldest first (the last 256): "TYPE id ID key KEY length N sha256 HEX".
std::vector<std::string> tls_log();
// The root certificate of the chain in use, PEM ("" when the files given hold no root).
std::string tls_root_pem();

}  // namespace coproc
