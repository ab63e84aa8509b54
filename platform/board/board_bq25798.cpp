// Battery charger on I2C1.
#include <chip.h>
#include <cpu.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "board_bq25798_host.h"
#include "board_power_host.h"
#include "chip_backup_host.h"
#include "chip_host.h"
#include "chip_i2c_host.h"
#include "chip_model.h"

namespace {

// Addresses run from 0 to 0x48, so this is also the first address out of range, and register
// accesses from the bus and the host are checked against it.
constexpr uint8_t kRegisterCount = 0x49;

constexpr uint8_t kVreg = 0x01, kTermination = 0x09, kControl0 = 0x0F, kControl1 = 0x10, kControl2 = 0x11;
constexpr uint8_t kStatus0 = 0x1B, kFlag0 = 0x22, kFlag3 = 0x25, kAdcControl = 0x2E;
constexpr uint8_t kIbus = 0x31, kIbat = 0x33, kVbus = 0x35, kVbat = 0x3B, kVsys = 0x3D, kTs = 0x3F, kTdie = 0x41;
constexpr uint8_t kPartInfo = 0x48;

constexpr uint8_t kRegRst = 0x40, kEnChg = 0x20, kWdRst = 0x08, kAdcEn = 0x80;
constexpr uint8_t kSdrvCtrlMask = 0x06;

// Registers the chip computes; writes leave them alone.
bool read_only(uint8_t address) {
    // The first range is status and flags, the second the ADC results. The mask registers from
    // 0x28 lie between them and stay writable.
    return (address >= kStatus0 && address <= 0x27) || (address >= kIbus && address <= 0x47) || address == kPartInfo;
}

struct Charger {
    uint8_t regs[kRegisterCount];
    uint8_t pointer;
    // Set by a write start: the next byte written is the register pointer, not data.
    bool first_byte;
    uint8_t status[5];  // as last published, for the change flags
    bool attached;
    int forced_charge_status;  // the value + 1 held from outside; 0: computed from the supply and the cell
};

// The host functions below take chip::lock() before they touch this; the bus callbacks take no
// lock of their own.
Charger g_charger;

void power_on_values() {
    int forced = g_charger.forced_charge_status;
    // This also clears the attached mark, the pointer and the published status. The caller has to
    // set attached again, and a supply that is present counts as a change at the next update, so
    // its flags rise anew.
    std::memset(&g_charger, 0, sizeof(g_charger));
    g_charger.forced_charge_status = forced;  // the outside's, not the chip's: a reset keeps it
    uint8_t* r = g_charger.regs;
    r[0x00] = 0x04;                  // minimal system voltage 3.5 V
    r[0x01] = 0x01, r[0x02] = 0xA4;  // charge voltage 4200 mV
    r[0x03] = 0x00, r[0x04] = 0x64;  // charge current 1000 mA
    r[0x05] = 0x24;                  // input voltage limit 3.6 V
    r[0x06] = 0x01, r[0x07] = 0x2C;  // input current 3000 mA
    r[kTermination] = 0x05;
    r[kControl0] = 0xA2;  // charging enabled
    r[kControl1] = 0x85;  // watchdog 40 s
    r[0x14] = 0x16;
    r[0x17] = 0x7A;
    r[0x18] = 0x54;
    r[kAdcControl] = 0x30;
    r[kPartInfo] = 0x19;  // part number 3, revision 1
}

void put16(uint8_t address, uint16_t value) {
    g_charger.regs[address] = static_cast<uint8_t>(value >> 8);
    g_charger.regs[address + 1] = static_cast<uint8_t>(value);
}

uint16_t get16(uint8_t address) {
    return static_cast<uint16_t>((g_charger.regs[address] << 8) | g_charger.regs[address + 1]);
}

// Flags word bit of each status change the chip reports (flag 0 in the low byte).
constexpr uint32_t kFlagVbusPresent = 1u << 0, kFlagAc1Present = 1u << 1, kFlagPowerGood = 1u << 3;
constexpr uint32_t kFlagVbatPresent = 1u << 9, kFlagVbusStatus = 1u << 12, kFlagChargeStatus = 1u << 15;
constexpr uint32_t kFlagAdcDone = 1u << 21;

// Flags are ORed in, so one stays until it is read even if its cause has gone. Bit 9 (battery
// presence), for example, lands in the second flag register, 0x23, as bit 1.
void raise(uint32_t flags) {
    for (uint8_t i = 0; i < 4; i++) g_charger.regs[kFlag0 + i] |= static_cast<uint8_t>(flags >> (8 * i));
}

constexpr uint8_t kIchg = 0x03, kIindpm = 0x06, kMask0 = 0x28;
constexpr uint32_t kIntPort = 2, kIntPin = 6;  // PC6, open drain with a pull-up on the board

// Status, flags and ADC results from the supply; the battery current from what the charger does.
void update() {
    BoardPowerState p = board_power_host_get();
    bool power_good = p.usb_present && p.usb_mv >= 4000;
    bool adc = g_charger.regs[kAdcControl] & kAdcEn;
    bool enabled = (g_charger.regs[kControl0] & kEnChg) && power_good && p.battery_present;
    // The limit is 11 bits in steps of 10 mV: the power-on value 0x01A4 is 420, so 4200 mV.
    uint32_t vreg_mv = (get16(kVreg) & 0x7FFu) * 10u;
    // Charging counts as done from 50 mV below the limit, so at 4150 mV for a limit of 4200 mV.
    bool done = board_power_battery_full() || (p.battery_mv + 50 >= vreg_mv);
    // The first reading decides whether charge flows; the state returned here replaces it for the
    // status and ADC values below. Both limits are in steps of 10 mA: 0x0064 gives 1000 mA and
    // 0x012C gives 3000 mA.
    p = board_power_charger_flow(enabled && !done, (get16(kIchg) & 0x1FFu) * 10u, get16(kIindpm) * 10u);
    uint8_t chg_stat = 0;  // not charging
    if (enabled) {
        if (done)
            chg_stat = 7;  // charge done
        else if (p.battery_mv < 3000)
            chg_stat = 2;  // pre-charge
        else
            chg_stat = 3;  // fast charge
    }
    // Only the reported field changes; the current flow above still follows the supply and the
    // cell.
    if (g_charger.forced_charge_status > 0) chg_stat = static_cast<uint8_t>(g_charger.forced_charge_status - 1);
    uint8_t s[5] = {};
    s[0] = static_cast<uint8_t>((p.usb_present ? 0x03 : 0) | (power_good ? 0x08 : 0));
    // Bit 0 is VBUS presence, bits 4..1 the supply type, bits 7..5 the charge status. Type 1 in
    // fast charge gives 0x01 | 0x02 | 0x60 = 0x63.
    s[1] = static_cast<uint8_t>((p.usb_present ? 0x01 : 0) | ((p.usb_present ? p.usb_type & 0xF : 0) << 1) |
                                (chg_stat << 5));
    s[2] = p.battery_present ? 0x01 : 0;
    s[3] = adc ? 0x20 : 0;
    uint32_t changes = 0;
    const uint8_t* was = g_charger.status;
    if ((s[0] ^ was[0]) & 0x01) changes |= kFlagVbusPresent;
    if ((s[0] ^ was[0]) & 0x02) changes |= kFlagAc1Present;
    if ((s[0] ^ was[0]) & 0x08) changes |= kFlagPowerGood;
    if ((s[1] ^ was[1]) & 0x1E) changes |= kFlagVbusStatus;
    if ((s[1] ^ was[1]) & 0xE0) changes |= kFlagChargeStatus;
    if ((s[2] ^ was[2]) & 0x01) changes |= kFlagVbatPresent;
    // Only the rise of this bit is reported; the other changes are reported in both directions.
    if ((s[3] & ~was[3]) & 0x20) changes |= kFlagAdcDone;
    raise(changes);
    std::memcpy(g_charger.status, s, sizeof(s));
    // Only 0x1B to 0x1F are overwritten, so a value forced from outside into 0x20 or 0x21 survives
    // updates. Changes are judged against the separate copy, so forcing a status register raises
    // no flag by itself.
    std::memcpy(&g_charger.regs[kStatus0], s, sizeof(s));
    // With the ADC off, the result registers keep their last values.
    if (adc) {
        put16(kIbus, static_cast<uint16_t>(p.usb_ma));
        // Negative currents are stored in two's complement: -500 mA reads as 0xFE0C.
        put16(kIbat, static_cast<uint16_t>(static_cast<int16_t>(p.battery_ma)));
        put16(kVbus, static_cast<uint16_t>(p.usb_mv));
        put16(kVbat, static_cast<uint16_t>(p.battery_mv));
        // A battery below 3500 mV still gives a system voltage of 3500 mV.
        uint32_t vsys = p.battery_present ? std::max<uint32_t>(p.battery_mv, 3500) : (p.usb_present ? 3700 : 0);
        put16(kVsys, static_cast<uint16_t>(vsys));
        // One step is 0.0976563 percent, so 50 percent reads as 512.
        put16(kTs, static_cast<uint16_t>(std::lround(p.thermistor_pct / 0.0976563)));
        // Half-degree steps: 25.5 degrees reads as 51.
        put16(kTdie, static_cast<uint16_t>(static_cast<int16_t>(std::lround(p.die_celsius * 2.0f))));
    }
    // An unmasked flag pulses the interrupt line low.
    uint32_t unmasked = 0;
    // A set mask bit silences its flag. The masks are 0 after a reset, so every flag pulses the
    // line until the driver masks it.
    for (uint8_t i = 0; i < 4; i++) unmasked |= static_cast<uint32_t>(~g_charger.regs[kMask0 + i] & 0xFFu) << (8 * i);
    if (changes & unmasked) {
        // The line returns high at once instead of staying low until the flags are read, so the
        // firmware has to catch the edge.
        chip_gpio_host_set_input(kIntPort, kIntPin, false);
        chip_gpio_host_set_input(kIntPort, kIntPin, true);
    }
}

// The supply or the battery changed from outside: the chip notices at once.
void on_power_change() {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    if (g_charger.attached) update();
}

void power_off(uint32_t mode) {
    std::fprintf(stderr, "board: the charger switched the power path off (REG11 0x%02x)\n",
                 static_cast<unsigned>(mode));
    chip_backup_host_save();  // the clock goes on from here while the device is off
    cpu_halt(BoardHostExitPowerOff);
}

void power_reset(uint32_t) {
    // AIRCR ignores a write without its key, and the priority grouping is carried over so that the
    // request does not alter it.
    chip_reg_write(&chip_scb.AIRCR,
                   CHIP_SCB_AIRCR_VECTKEY | (chip_scb.AIRCR & CHIP_SCB_AIRCR_PRIGROUP) | CHIP_SCB_AIRCR_SYSRESETREQ);
}

void write_register(uint8_t address, uint8_t value) {
    if (address >= kRegisterCount || read_only(address)) return;
    if (address == kTermination && (value & kRegRst)) {
        power_on_values();
        // The reset cleared this mark; without it, later supply changes would no longer reach the
        // charger.
        g_charger.attached = true;
        g_charger.first_byte = false;
        return;
    }
    if (address == kControl1) value &= static_cast<uint8_t>(~kWdRst);
    g_charger.regs[address] = value;
    if (address == kControl2) {
        uint8_t mode = (value & kSdrvCtrlMask) >> 1;
        if (mode == 1 || mode == 2) {
            // Handed to chip::defer rather than run here, in the middle of an I2C byte.
            chip::defer(power_off, value);
        } else if (mode == 3) {
            g_charger.regs[kControl2] = value & static_cast<uint8_t>(~kSdrvCtrlMask);  // back after the cycle
            chip::defer(power_reset, 0);
        }
    }
}

bool start(void*, bool read) {
    update();
    // A read start leaves the pointer alone, so reading begins at the address a preceding write
    // set, or where the last transfer ended.
    if (!read) g_charger.first_byte = true;
    return true;
}

bool write(void*, uint8_t byte) {
    if (g_charger.first_byte) {
        g_charger.first_byte = false;
        g_charger.pointer = byte;
        // An address past the last register is not acknowledged.
        return byte < kRegisterCount;
    }
    write_register(g_charger.pointer++, byte);
    return true;
}

uint8_t read(void*) {
    uint8_t address = g_charger.pointer++;
    if (address >= kRegisterCount) return 0;
    uint8_t value = g_charger.regs[address];
    // Only reads over the bus clear a flag; board_bq25798_host_get_register leaves it set.
    if (address >= kFlag0 && address <= kFlag3) g_charger.regs[address] = 0;  // clear on read
    return value;
}

void stop(void*) {}

constexpr ChipI2cHostDevice kDevice = {start, write, read, stop};

}  // namespace

extern "C" {

void board_bq25798_host_attach(void) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    power_on_values();
    g_charger.attached = true;
    chip_i2c_host_attach(BOARD_BQ25798_ADDRESS, &kDevice, nullptr);
    // The line idles high, so the first pulse is a real falling edge.
    chip_gpio_host_set_input(kIntPort, kIntPin, true);
    board_power_set_change_hook(on_power_change);
}

uint8_t board_bq25798_host_get_register(uint8_t address) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    return address < kRegisterCount ? g_charger.regs[address] : 0;
}

void board_bq25798_host_set_register(uint8_t address, uint8_t value) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    // This bypasses write_register: read-only registers change too, and no reset or power-off is
    // triggered.
    if (address < kRegisterCount) g_charger.regs[address] = value;
}

void board_bq25798_host_force_charge_status(int status) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    // A status outside 0 to 7, such as -1, stores 0 and so ends the hold.
    g_charger.forced_charge_status = status >= 0 && status <= 7 ? status + 1 : 0;
    if (g_charger.attached) update();
}

}  // extern "C"
