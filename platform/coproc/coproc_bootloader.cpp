// The co-processor's serial boot loader on USART2: after a reset that ends with the boot strap low it
// prints its prompt at 115200 baud, answers its text menu, changes its rate on request, takes one
// image with Kermit and gives its verdict after a delay. An installed radio-stack image becomes the
// "sl_nwp_firmware" of the information list at the next normal start (the version fields of its RPS
// header). It hears only bytes sent 8N1 at its own rate (within 3 %); other bytes reach it garbled,
// and what it sends arrives garbled at a port set to another rate.
#include "coproc_far_end.h"
#include "coproc_host.h"
#include "coproc_kermit.h"

#include <chip.h>
#include <chip_host.h>
#include <chip_model.h>
#include <host_control.h>
#include <rtos_host.h>

#include <array>
#include <cstring>
#include <memory>

namespace coproc {
namespace {

// Runs a serial boot loader as a state machine over one global Loader, l. bootloader_start opens a
// run, line_sink passes on each byte the firmware sends, and byte_received lets the phase decide
// what it means, from the prompt through the menu to a Kermit transfer and its verdict. Replies go
// through say_always, which works out when their last byte would have left and sets an alarm to
// deliver them then. Each alarm carries the generation it was set in and does nothing once a
// start, stop or detach has moved that on.
constexpr uint32_t kUsart = 2;
constexpr uint32_t kBootBaud = 115200;
constexpr size_t kRpsHeaderMin = 48;  // both version fields: offsets 12 and 44, four bytes each
constexpr uint64_t kGapNs = 2000000;  // between a confirmation and the prompt that follows it

// kPhaseNames must keep this order, as bootloader_status uses the phase as an index into it.
enum class Phase { Off, Prompt, Menu, BaudChoice, BaudSwitch, ImageSlot, Kermit, Install };
constexpr const char* kPhaseNames[] = {"off",         "prompt",     "menu",   "baud-choice",
                                       "baud-switch", "image-slot", "kermit", "install"};

// The texts a bl-silent fault can withhold, by the menu step that prints them.
enum class Step { Prompt, Menu, BaudList, BaudSwitch, ImageType, ImageSlot, KermitInit, Kermit, Install, Count };
// Must keep the order of Step: the index at which a bl-silent argument is found here goes straight
// into Faults::silent, which Step::Count sizes.
constexpr const char* kStepNames[] = {"prompt",     "menu",        "baud-list", "baud-switch", "image-type",
                                      "image-slot", "kermit-init", "kermit",    "install"};

constexpr std::array<uint32_t, 6> kRates = {9600, 38400, 230400, 460800, 921600, 115200};  // choices '0'..'5'

// A fault is not used up when it acts. It stays armed for later texts and transfers until
// bootloader_faults_clear or a new attach.
struct Faults {
    bool silent[static_cast<size_t>(Step::Count)] = {};
    bool nak = false;
    bool bad_check = false;
    bool install_fail = false;
};

struct Loader {
    bool attached = false;
    Config config;
    uint32_t generation = 0;
    Phase phase = Phase::Off;
    uint32_t baud = kBootBaud;
    uint32_t switch_answers = 0;  // 'U's answered at the new rate
    bool stack_image = false;
    std::unique_ptr<KermitReceiver> kermit;
    uint32_t bytes_received = 0;
    std::string verdict = "none";
    std::string pending_version;  // becomes sl_nwp_firmware at the next normal start
    uint64_t in_free_ns = 0;      // when the last byte from the firmware has fully arrived
    uint64_t out_free_ns = 0;     // when the loader's own last byte has left
    Faults faults;
};

Loader l;

// Bytes on their way to the firmware. The rate is the one in force when they were queued, so a
// rate change before the alarm fires does not alter them.
struct Delivery {
    uint32_t generation;
    uint32_t baud;
    std::vector<uint8_t> bytes;
};

uint64_t now() { return rtos_host_time_ns(); }
// Ten bit times per byte, start and stop bits included: 86805 ns at 115200 baud.
uint64_t byte_ns(uint32_t baud) { return 10ull * 1000000000ull / baud; }

void deliver(void* context) {
    // Takes ownership before any check, so the Delivery allocated in say_always is freed even when
    // it is too stale to deliver.
    std::unique_ptr<Delivery> d(static_cast<Delivery*>(context));
    chip::HostAccess access;
    if (!l.attached || d->generation != l.generation) return;
    chip_serial_host_receive_at_rate(kUsart, d->bytes.data(), d->bytes.size(), d->baud);
}

// Sends at the loader's current rate once the firmware's bytes so far have arrived (plus a gap).
void say_always(const std::vector<uint8_t>& bytes, uint64_t gap_ns = 0) {
    // Waits for the latest of now, the end of the firmware's bytes and the end of the loader's own
    // earlier text, so replies queue in order and do not overlap. The bytes are handed over
    // together when the last would have left: ten of them at 115200 baud arrive 868050 ns after
    // start.
    uint64_t start = std::max({now(), l.in_free_ns, l.out_free_ns}) + l.config.latency_ns + gap_ns;
    l.out_free_ns = start + bytes.size() * byte_ns(l.baud);
    auto* d = new Delivery{l.generation, l.baud, bytes};
    rtos_host_alarm_add(l.out_free_ns, deliver, d);
}

void say(Step step, const std::vector<uint8_t>& bytes, uint64_t gap_ns = 0) {
    // A withheld text takes no time on the line, and the callers change phase just as if it had
    // been sent.
    if (!l.faults.silent[static_cast<size_t>(step)]) say_always(bytes, gap_ns);
}

void say(Step step, const char* text, uint64_t gap_ns = 0) {
    say(step, std::vector<uint8_t>(text, text + std::strlen(text)), gap_ns);
}

// The USART2 line as the firmware programmed it: 8N1 at the loader's rate, within 3 %.
bool line_matches() {
    const ChipUsart& u = chip_usart[kUsart - 1];
    // M0 and M1 clear mean eight data bits, PCE clear means no parity, and zero STOP bits below
    // mean one stop bit.
    if (u.CR1 & (CHIP_USART_CR1_M0 | CHIP_USART_CR1_M1 | CHIP_USART_CR1_PCE)) return false;
    if (u.CR2 & CHIP_USART_CR2_STOP) return false;
    static constexpr uint32_t kPrescalers[12] = {1, 2, 4, 6, 8, 10, 12, 16, 32, 64, 128, 256};
    uint32_t presc = u.PRESC & CHIP_USART_PRESC_PRESCALER;
    uint64_t clock = chip::sysclk_hz() / kPrescalers[presc < 12 ? presc : 11];
    uint32_t brr = u.BRR & 0xFFFFu;
    bool over8 = u.CR1 & CHIP_USART_CR1_OVER8;
    // With OVER8 set, the low three bits of BRR hold the divisor's low four bits shifted right by
    // one. For 16 MHz and 115200 baud the divisor is 278 (0x116), stored as 0x113; this restores
    // 0x116, and 32000000 / 278 gives 115107.
    uint64_t div = over8 ? ((brr & 0xFFF0u) | ((brr & 7u) << 1)) : brr;
    if (div == 0) return false;
    uint64_t baud = over8 ? clock * 2 / div : clock / div;
    // Whole-number form of the 3 % limit: at 115200 baud, 111744 to 118656 passes.
    return baud * 100 >= uint64_t{l.baud} * 97 && baud * 100 <= uint64_t{l.baud} * 103;
}

std::string hex(uint32_t v) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), kDigits[v & 0xFu]);
        v >>= 4;
    } while (v);
    return out;
}

// The running firmware's version text, from the image's version fields.
std::string nwp_version(const std::vector<uint8_t>& image) {
    // The image must have at least kRpsHeaderMin bytes, which verdict_alarm checks first. With 7,
    // 0, 3, 2 at offset 12 and 5, 0, 0x0B, 0x18 at offset 44 the text is 18b.2.3.0.5.0.7, as hex
    // writes no leading zeros.
    const uint8_t* fw = image.data() + 12;   // build, security, minor, major
    const uint8_t* ext = image.data() + 44;  // patch, customer id, ROM id, chip id
    auto dec = [](uint8_t v) { return std::to_string(v); };
    return hex(ext[3]) + hex(ext[2]) + "." + dec(fw[3]) + "." + dec(fw[2]) + "." + dec(fw[1]) + "." + dec(ext[0]) +
           "." + dec(ext[1]) + "." + dec(fw[0]);
}

// The version line goes out on its own, its line end a moment later, the menu after a gap.
void menu() {
    std::string banner = "\r\nBootLoader Version " + l.config.bootloader_version;
    // Sent whatever faults are armed; bl-silent:menu withholds just the line end and the menu
    // text.
    say_always(std::vector<uint8_t>(banner.begin(), banner.end()));
    say(Step::Menu, "\r\n");
    std::string text = "1 Load Default Wireless Firmware\r\n"
                       "B Burn Wireless Firmware (Image No : 0-f)\r\n"
                       "4 Burn M4 Image (Image No : 1-f)\r\n"
                       "b Change UART Baud Rate\r\n"
                       "\r\nEnter Next Command\r\n";
    say(Step::Menu, text.c_str(), kGapNs);
}

void verdict_alarm(void* context) {
    chip::HostAccess access;
    if (!l.attached || static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context)) != l.generation) return;
    if (l.phase != Phase::Install) return;
    // The receiver is still the one that took the image. bootloader_start drops it but also moves
    // the generation on, which the check above catches.
    const std::vector<uint8_t>& image = l.kermit->file();
    bool ok = !l.faults.install_fail && image.size() >= kRpsHeaderMin;
    l.verdict = ok ? "success" : "failed";
    // An M4 image leaves the radio stack's version alone.
    if (ok && l.stack_image) l.pending_version = nwp_version(image);
    l.phase = Phase::Menu;
    say(Step::Install, ok ? "\r\nUpgradation Successful\r\n" : "\r\nUpgradation Failed\r\n");
    say(Step::Install, "\r\nEnter Next Command\r\n", kGapNs);
}

void kermit_byte(uint8_t byte) {
    std::optional<std::vector<uint8_t>> answer = l.kermit->feed(byte);
    // Queued before the outcome is looked at, so the reply to the last packet goes out ahead of
    // "Upgrading image...".
    if (answer) say(Step::Kermit, *answer);
    l.bytes_received = static_cast<uint32_t>(l.kermit->file().size());
    switch (l.kermit->outcome()) {
        case KermitReceiver::Outcome::Receiving: break;
        case KermitReceiver::Outcome::Failed:
            l.verdict = "transfer-failed";
            l.phase = Phase::Menu;
            break;
        case KermitReceiver::Outcome::Done:
            l.phase = Phase::Install;
            say(Step::Kermit, "\r\nUpgrading image...\r\n", kGapNs);
            // Counted from the arrival of the firmware's last byte, not from the text just queued.
            // Even with 0 ms the verdict text comes after that one, because say_always waits for
            // out_free_ns.
            rtos_host_alarm_add(std::max(now(), l.in_free_ns) + uint64_t{l.config.bootloader_install_ms} * 1000000ull,
                                verdict_alarm, reinterpret_cast<void*>(static_cast<uintptr_t>(l.generation)));
            break;
    }
}

void byte_received(uint8_t byte) {
    switch (l.phase) {
        case Phase::Off: return;
        case Phase::Prompt:
            if (byte == 'U') {
                l.phase = Phase::Menu;
                menu();
            }
            return;
        case Phase::Menu:
            if (byte == 'b') {
                l.phase = Phase::BaudChoice;
                say(Step::BaudList, "\r\n0 9600\r\n1 38400\r\n2 230400\r\n3 460800\r\n4 921600\r\n5 115200\r\n");
            } else if (byte == 'B' || byte == '4') {
                l.stack_image = byte == 'B';
                l.phase = Phase::ImageSlot;
                say(Step::ImageSlot,
                    l.stack_image ? "\r\nEnter Wireless Image No(0-f)\r\n" : "\r\nEnter M4 Image No(1-f)\r\n");
            }
            return;  // anything else, the rate confirmations included, is no command
        case Phase::BaudChoice:
            if (byte >= '0' && byte <= '5') {
                // Takes effect at once and without a reply: from here on the firmware's bytes must
                // come at the new rate, 921600 for choice '4'.
                l.baud = kRates[byte - '0'];
                l.switch_answers = 0;
                l.phase = Phase::BaudSwitch;
            } else {
                say(Step::BaudList, "\r\nInvalid choice\r\n");
            }
            return;
        case Phase::BaudSwitch:
            if (byte != 'U') return;
            // The first 'U' is echoed and the second ends the switch. A 'U' still sent at the old
            // rate arrives garbled and is ignored above.
            if (l.switch_answers++ == 0) {
                say(Step::BaudSwitch, "U");
            } else {
                l.phase = Phase::Menu;
                say(Step::BaudSwitch, "\r\nBaud Rate was updated successfully!\r\n");
                say(Step::ImageType, "\r\nEnter Next Command\r\n", kGapNs);
            }
            return;
        case Phase::ImageSlot: {
            bool hex_digit = (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'f');
            // Slot 0 exists for a radio-stack image only. The digit opens the transfer but is not
            // kept, and a byte that does not fit leaves the phase as it is.
            if (!hex_digit || (!l.stack_image && byte == '0')) return;
            l.phase = Phase::Kermit;
            l.kermit = std::make_unique<KermitReceiver>();
            if (l.faults.nak) l.kermit->nak_next_data();
            if (l.faults.bad_check) l.kermit->corrupt_next_data_ack();
            l.bytes_received = 0;
            say(Step::KermitInit, l.stack_image ? "\r\nSend NWP firmware(*.rps) " : "\r\nSend MCU firmware(*.rps) ");
            return;
        }
        case Phase::Kermit: kermit_byte(byte); return;
        case Phase::Install: return;
    }
}

void line_sink(const uint8_t* data, size_t size, void*) {
    if (!l.attached) return;
    for (size_t i = 0; i < size; i++) {
        // Bytes passed in one call queue behind each other, so a reply waits until the firmware
        // could have finished sending them. Done before byte_received, which may change the rate.
        l.in_free_ns = std::max(now(), l.in_free_ns) + byte_ns(l.baud);
        // Sampled at the wrong bit times, a byte still arrives, as some other byte.
        byte_received(line_matches() ? data[i] : static_cast<uint8_t>(~data[i] ^ 0x5Au));
    }
}

void prompt_alarm(void* context) {
    chip::HostAccess access;
    if (!l.attached || static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context)) != l.generation) return;
    say(Step::Prompt, "\r\nEnter 'U' to continue\r\n");
}

}  // namespace

namespace far_end {

void bootloader_attach(const Config& config) {
    l = Loader{};
    l.config = config;
    l.attached = true;
    chip_serial_host_set_sink(kUsart, line_sink, nullptr);
}

void bootloader_detach() {
    chip_serial_host_set_sink(kUsart, nullptr, nullptr);
    l.generation++;
    l.attached = false;
}

void bootloader_start() {
    // Moved on before the prompt alarm takes its copy, so alarms of the last run die and this one
    // lives. Faults, the verdict and a pending version carry over.
    l.generation++;
    l.phase = Phase::Prompt;
    l.baud = kBootBaud;
    l.kermit.reset();
    l.bytes_received = 0;
    l.in_free_ns = l.out_free_ns = 0;
    rtos_host_alarm_add(now() + l.config.boot_ns, prompt_alarm,
                        reinterpret_cast<void*>(static_cast<uintptr_t>(l.generation)));
}

void bootloader_stop() {
    // The byte count and the verdict are left alone, so bootloader_status still shows the last
    // transfer.
    l.generation++;
    l.phase = Phase::Off;
}

void bootloader_power_on() {
    if (l.pending_version.empty()) return;
    // Published once and then cleared, so later starts do not set the value again.
    set_info_value("sl_nwp_firmware", l.pending_version);
    l.pending_version.clear();
}

// With apply false it judges the text and arms nothing. bl-silent needs a step after the colon, as
// in bl-silent:menu; the other faults take no argument, so bl-nak:2 is refused.
bool bootloader_fault(const std::string& text, bool apply, std::string* why) {
    std::string name = text.substr(0, text.find(':'));
    bool has_argument = name.size() < text.size();
    if (name == "bl-silent") {
        std::string phase = has_argument ? text.substr(name.size() + 1) : "";
        for (size_t i = 0; i < std::size(kStepNames); i++) {
            if (phase != kStepNames[i]) continue;
            if (apply) l.faults.silent[i] = true;
            return true;
        }
        *why = "bl-silent needs a step (bl-silent:STEP, STEP one of prompt, menu, baud-list, baud-switch, "
               "image-type, image-slot, kermit-init, kermit, install)";
        return false;
    }
    bool* flag = name == "bl-nak"            ? &l.faults.nak
                 : name == "bl-bad-check"    ? &l.faults.bad_check
                 : name == "bl-install-fail" ? &l.faults.install_fail
                                             : nullptr;
    if (!flag) {
        *why = "unknown fault " + text;
        return false;
    }
    if (has_argument) {
        *why = name + " takes no count";
        return false;
    }
    if (apply) *flag = true;
    return true;
}

void bootloader_faults_clear() { l.faults = Faults{}; }

}  // namespace far_end

BootloaderStatus bootloader_status() {
    chip::HostAccess access;
    return BootloaderStatus{kPhaseNames[static_cast<size_t>(l.phase)], l.baud, l.bytes_received, l.verdict};
}

bool bootloader_fault_set(const std::string& text, std::string* why) {
    chip::HostAccess access;
    return far_end::bootloader_fault(text, true, why);
}

std::vector<std::string> bootloader_faults_armed() {
    chip::HostAccess access;
    std::vector<std::string> armed;
    for (size_t i = 0; i < std::size(kStepNames); i++) {
        if (l.faults.silent[i]) armed.push_back(std::string("bl-silent:") + kStepNames[i]);
    }
    if (l.faults.nak) armed.push_back("bl-nak");
    if (l.faults.bad_check) armed.push_back("bl-bad-check");
    if (l.faults.install_fail) armed.push_back("bl-install-fail");
    return armed;
}

std::string info_value(const std::string& key) {
    chip::HostAccess access;
    return far_end::info_value(key);
}

namespace {

void bootloader_command(HostControlCall* call) {
    if (host_control_checking(call)) return;
    BootloaderStatus s = bootloader_status();
    host_control_line(call, ("phase " + s.phase).c_str());
    host_control_line(call, ("rate " + std::to_string(s.baud)).c_str());
    host_control_line(call, ("received " + std::to_string(s.bytes_received)).c_str());
    host_control_line(call, ("verdict " + s.verdict).c_str());
    std::string faults;
    for (const std::string& fault : bootloader_faults_armed()) faults += " " + fault;
    host_control_line(call, ("faults" + (faults.empty() ? std::string(" none") : faults)).c_str());
}

void bootloader_install_command(HostControlCall* call) {
    int64_t ms = 0;
    if (!host_control_read_integer(call, 0, 0, 600000, &ms) || host_control_checking(call)) return;
    chip::HostAccess access;
    // Read when a transfer ends, so an install already running keeps the time its alarm was set
    // with.
    l.config.bootloader_install_ms = static_cast<uint32_t>(ms);
}

HOST_CONTROL_ROWS(g_bootloader_rows,
                  {"coproc bootloader", "",
                   "the co-processor's boot loader: its phase, its rate, the image bytes received by the current or "
                   "last transfer, the last install verdict and the faults armed",
                   0, 0, 0, bootloader_command},
                  {"coproc bootloader install", "MS",
                   "how long the boot loader's next installs take, from the end of a transfer to the verdict "
                   "(default 2000)",
                   1, 1, 0, bootloader_install_command});

}  // namespace

}  // namespace coproc
