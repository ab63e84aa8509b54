// The backup domain: power controller backup controls, RTC, TAMP backup registers, backup SRAM, and
// their persistence in the state folder.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "chip.h"
#include "chip_backup.h"
#include "chip_backup_host.h"
#include "chip_model.h"
#include "chip_state_file.h"

extern "C" {
ChipPwrBackup chip_pwr_backup;
ChipRtc chip_rtc;
ChipTamp chip_tamp;
ChipBkpsram chip_bkpsram;
}

namespace {

using chip::state_file::wall_ns;

constexpr uint64_t kLseHz = 32768;
constexpr uint64_t kNsPerSecond = 1000000000;
constexpr uint64_t kSecondsPerDay = 86400;
constexpr uint64_t kCenturySeconds = 36525 * kSecondsPerDay;     // the two-digit calendar repeats
constexpr uint64_t kRsfDelayNs = 2 * kNsPerSecond / kLseHz + 1;  // two LSE periods
constexpr uint32_t kPollSpinNs = 30000;
constexpr uint32_t kPrerReset = 0x007F00FFu;

// The clock tree's backup-domain bits: they live in the backup domain, not in the clock model's reset.
constexpr uint32_t kBdcrDomainBits = CHIP_RCC_BDCR_LSEON | CHIP_RCC_BDCR_LSERDY | CHIP_RCC_BDCR_LSEDRV |
                                     CHIP_RCC_BDCR_LSECSSON | CHIP_RCC_BDCR_LSESYSEN | CHIP_RCC_BDCR_LSESYSRDY |
                                     CHIP_RCC_BDCR_RTCSEL | CHIP_RCC_BDCR_RTCEN;

// What the domain holds. Fixed-size: it is the state file's record.
struct Domain {
    uint32_t magic;
    uint32_t version;
    int64_t saved_wall_ns;  // host wall clock at the save
    uint32_t supply_holds;  // VBAT held when the device went off
    uint32_t bdcr;          // kBdcrDomainBits of RCC BDCR
    uint32_t bdcr1;         // PWR BDCR1
    uint32_t reserved;
    // RTC
    uint64_t seconds;  // since 2000-01-01 00:00:00 of the two-digit calendar
    uint32_t ssr;      // may exceed PREDIV_S after a shift
    uint32_t weekday_base;
    uint64_t day_base;  // the day the week day was written
    uint32_t prer;
    uint32_t cr;
    uint32_t wutr;
    uint32_t calr;
    uint32_t rtc_privcfgr;
    uint32_t rtc_seccfgr;
    // TAMP
    uint32_t tamp_cr1;
    uint32_t tamp_seccfgr;
    uint32_t tamp_privcfgr;
    uint32_t bkpr[CHIP_TAMP_BACKUP_REGISTERS];
    // backup SRAM
    uint32_t sram[CHIP_BKPSRAM_WORDS];
    uint32_t reserved_end;
};
static_assert(sizeof(Domain) == 96 + 4 * CHIP_TAMP_BACKUP_REGISTERS + 4 * CHIP_BKPSRAM_WORDS,
              "the state file record has a fixed layout without padding");

constexpr uint32_t kDomainMagic = 0x424B5044u;  // "DPKB"
constexpr uint32_t kDomainVersion = 1;
constexpr const char* kDomainFile = "backup_domain.bin";

// Run-time state of the RTC beyond the domain record (lost on a system reset).
struct RtcRun {
    uint64_t ref_ns = 0;      // counting restarted here
    uint64_t ticks_done = 0;  // prescaler ticks applied since ref_ns
    bool counting = false;
    bool init_mode = false;
    uint32_t init_tr = 0;
    uint32_t init_dr = 0;
    uint32_t wpr_stage = 0;  // 0 locked, 1 first key seen, 2 unlocked
    bool rsf = false;
    uint64_t rsf_clear_ns = 0;
    bool shadow_locked = false;
    uint32_t shadow_tr = 0;
    uint32_t shadow_dr = 0;
    uint32_t shadow_ssr = 0;
};

Domain g_domain;
RtcRun g_rtc;
bool g_supply_holds = true;
char g_dir[4096];
bool g_exit_hook = false;

// ---- calendar of the chip: years 00 to 99, every fourth a leap year ----

bool leap(unsigned yy) { return yy % 4 == 0; }

unsigned month_days(unsigned yy, unsigned month) {
    static const uint8_t days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return days[month - 1] + (month == 2 && leap(yy) ? 1 : 0);
}

void days_to_date(uint64_t days, unsigned& yy, unsigned& month, unsigned& day) {
    yy = 0;
    while (days >= (leap(yy) ? 366u : 365u)) {
        days -= leap(yy) ? 366u : 365u;
        yy++;
    }
    month = 1;
    while (days >= month_days(yy, month)) {
        days -= month_days(yy, month);
        month++;
    }
    day = static_cast<unsigned>(days) + 1;
}

uint64_t date_to_days(unsigned yy, unsigned month, unsigned day) {
    if (yy > 99) yy = 99;
    if (month < 1) month = 1;
    if (month > 12) month = 12;
    if (day < 1) day = 1;
    uint64_t days = 0;
    for (unsigned y = 0; y < yy; y++) days += leap(y) ? 366 : 365;
    for (unsigned m = 1; m < month; m++) days += month_days(yy, m);
    return days + day - 1;
}

unsigned bcd(unsigned tens, unsigned units) { return tens * 10 + units; }
uint32_t to_bcd(unsigned value) { return ((value / 10) << 4) | (value % 10); }

// ---- clocks ----

bool bus_clock() { return chip_rcc.APB3ENR & CHIP_RCC_APB3ENR_RTCAPBEN; }

bool lse_clock() {
    uint32_t bdcr = chip_rcc.BDCR;
    return (bdcr & CHIP_RCC_BDCR_LSEON) && (bdcr & CHIP_RCC_BDCR_LSERDY) &&
           chip_field_get(bdcr, CHIP_RCC_BDCR_RTCSEL) == CHIP_RCC_BDCR_RTCSEL_LSE && (bdcr & CHIP_RCC_BDCR_RTCEN);
}

bool write_access() { return chip_pwr_backup.DBPR & CHIP_PWR_DBPR_DBP; }

uint32_t prediv_s() { return chip_field_get(g_domain.prer, CHIP_RTC_PRER_PREDIV_S); }
uint32_t prediv_a() { return chip_field_get(g_domain.prer, CHIP_RTC_PRER_PREDIV_A); }

// Prescaler ticks (one sub-second step each) between two instants.
uint64_t ticks_between(uint64_t from_ns, uint64_t to_ns) {
    if (to_ns <= from_ns) return 0;
    unsigned __int128 lse = static_cast<unsigned __int128>(to_ns - from_ns) * kLseHz / kNsPerSecond;
    return static_cast<uint64_t>(lse / (prediv_a() + 1));
}

// Counts n sub-second steps down, carrying into the seconds as the chip does (an SSR above PREDIV_S
// first counts down to 0).
void advance(uint64_t n) {
    uint64_t period = prediv_s() + 1;
    if (n <= g_domain.ssr) {
        g_domain.ssr -= static_cast<uint32_t>(n);
        return;
    }
    n -= g_domain.ssr + 1ull;
    g_domain.seconds = (g_domain.seconds + 1 + n / period) % kCenturySeconds;
    g_domain.ssr = static_cast<uint32_t>(prediv_s() - n % period);
}

// The clock model does not report changes of the backup-domain bits: each access here takes them in.
void capture_bdcr() { g_domain.bdcr = chip_rcc.BDCR & kBdcrDomainBits; }

void restart_counting(uint64_t now) {
    g_rtc.ref_ns = now;
    g_rtc.ticks_done = 0;
    g_rtc.counting = lse_clock() && !g_rtc.init_mode;
}

// Brings the calendar up to now and notes whether it counts from here on; the clock tree's
// backup-domain bits are taken into the domain unless a reset is clearing them right now.
void catch_up(bool capture = true) {
    uint64_t now = chip::now_ns();
    bool counts = lse_clock() && !g_rtc.init_mode;
    if (g_rtc.counting) {
        uint64_t total = ticks_between(g_rtc.ref_ns, now);
        advance(total - g_rtc.ticks_done);
        g_rtc.ticks_done = total;
    }
    if (counts != g_rtc.counting) restart_counting(now);
    if (capture) capture_bdcr();
}

unsigned weekday_of(uint64_t day) {
    int64_t offset = static_cast<int64_t>(day) - static_cast<int64_t>(g_domain.day_base);
    int64_t w = (static_cast<int64_t>(g_domain.weekday_base) - 1 + offset) % 7;
    if (w < 0) w += 7;
    return static_cast<unsigned>(w) + 1;
}

uint32_t calendar_tr() {
    uint64_t s = g_domain.seconds % kSecondsPerDay;
    unsigned hour = static_cast<unsigned>(s / 3600), minute = static_cast<unsigned>(s / 60 % 60),
             second = static_cast<unsigned>(s % 60);
    return (to_bcd(hour) << 16) | (to_bcd(minute) << 8) | to_bcd(second);
}

uint32_t calendar_dr() {
    uint64_t day_count = g_domain.seconds / kSecondsPerDay;
    unsigned yy, month, day;
    days_to_date(day_count, yy, month, day);
    return (to_bcd(yy) << 16) | (weekday_of(day_count) << 13) | (to_bcd(month) << 8) | to_bcd(day);
}

void refresh_shadow() {
    g_rtc.shadow_ssr = g_domain.ssr;
    g_rtc.shadow_tr = calendar_tr();
    g_rtc.shadow_dr = calendar_dr();
}

void update_rsf() {
    if (!g_rtc.rsf && g_rtc.counting && chip::now_ns() >= g_rtc.rsf_clear_ns + kRsfDelayNs) {
        g_rtc.rsf = true;
        if (!g_rtc.shadow_locked) refresh_shadow();
    }
}

// Loads the calendar from the init-mode registers.
void load_calendar() {
    uint32_t tr = g_rtc.init_tr, dr = g_rtc.init_dr;
    unsigned hour = bcd(chip_field_get(tr, CHIP_RTC_TR_HT), chip_field_get(tr, CHIP_RTC_TR_HU));
    unsigned minute = bcd(chip_field_get(tr, CHIP_RTC_TR_MNT), chip_field_get(tr, CHIP_RTC_TR_MNU));
    unsigned second = bcd(chip_field_get(tr, CHIP_RTC_TR_ST), chip_field_get(tr, CHIP_RTC_TR_SU));
    unsigned yy = bcd(chip_field_get(dr, CHIP_RTC_DR_YT), chip_field_get(dr, CHIP_RTC_DR_YU));
    unsigned month = bcd(chip_field_get(dr, CHIP_RTC_DR_MT), chip_field_get(dr, CHIP_RTC_DR_MU));
    unsigned day = bcd(chip_field_get(dr, CHIP_RTC_DR_DT), chip_field_get(dr, CHIP_RTC_DR_DU));
    uint64_t day_count = date_to_days(yy, month, day);
    uint64_t time = static_cast<uint64_t>(hour % 24) * 3600 + (minute % 60) * 60 + second % 60;
    g_domain.seconds = (day_count * kSecondsPerDay + time) % kCenturySeconds;
    g_domain.ssr = prediv_s();
    g_domain.weekday_base = chip_field_get(dr, CHIP_RTC_DR_WDU);
    g_domain.day_base = day_count;
}

uint32_t icsr_value() {
    uint32_t value = 0;
    if (g_rtc.init_mode) value |= CHIP_RTC_ICSR_INIT | CHIP_RTC_ICSR_INITF;
    if (g_rtc.rsf) value |= CHIP_RTC_ICSR_RSF;
    if (g_domain.seconds / kSecondsPerDay >= 366) value |= CHIP_RTC_ICSR_INITS;  // year not 00
    return value;
}

// ---- persistence ----

void factory_domain(Domain& d) {
    std::memset(&d, 0, sizeof(d));
    d.magic = kDomainMagic;
    d.version = kDomainVersion;
    d.supply_holds = 1;
    d.prer = kPrerReset;
    d.ssr = chip_field_get(kPrerReset, CHIP_RTC_PRER_PREDIV_S);
    d.weekday_base = 1;  // 2000-01-01 reads as week day 1 after a domain reset
}

void save() {
    if (!g_dir[0]) return;
    g_domain.saved_wall_ns = wall_ns();
    g_domain.supply_holds = g_supply_holds ? 1 : 0;
    chip::state_file::write(g_dir, kDomainFile, &g_domain, sizeof(g_domain));
}

// Registers as the domain holds them; the run-time parts as after a reset.
void apply_registers() {
    uint64_t now = chip::now_ns();
    chip_rcc.BDCR = (chip_rcc.BDCR & ~kBdcrDomainBits) | (g_domain.bdcr & kBdcrDomainBits);
    chip_pwr_backup.BDCR1 = g_domain.bdcr1;
    chip_pwr_backup.DBPR = 0;
    g_rtc = RtcRun{};
    g_rtc.rsf_clear_ns = now;
    restart_counting(now);
    chip_rtc.TR = 0;
    chip_rtc.DR = 0;
    chip_rtc.SSR = 0;
    chip_rtc.ICSR = icsr_value();
    chip_rtc.PRER = g_domain.prer;
    chip_rtc.WUTR = g_domain.wutr;
    chip_rtc.CR = g_domain.cr;
    chip_rtc.PRIVCFGR = g_domain.rtc_privcfgr;
    chip_rtc.SECCFGR = g_domain.rtc_seccfgr;
    chip_rtc.WPR = 0;
    chip_rtc.CALR = g_domain.calr;
    chip_rtc.SHIFTR = 0;
    chip_tamp.CR1 = g_domain.tamp_cr1;
    chip_tamp.SECCFGR = g_domain.tamp_seccfgr;
    chip_tamp.PRIVCFGR = g_domain.tamp_privcfgr;
    for (uint32_t i = 0; i < CHIP_TAMP_BACKUP_REGISTERS; i++) chip_tamp.BKPR[i] = g_domain.bkpr[i];
    for (uint32_t i = 0; i < CHIP_BKPSRAM_WORDS; i++) chip_bkpsram.WORD[i] = g_domain.sram[i];
}

// A power-on: what the domain lived through while the device was off.
void power_on_from(const Domain& stored, bool have_stored) {
    if (!have_stored) {
        factory_domain(g_domain);
        return;
    }
    g_domain = stored;
    int64_t off_ns = wall_ns() - stored.saved_wall_ns;
    if (off_ns < 0) off_ns = 0;
    if (!stored.supply_holds) {
        factory_domain(g_domain);  // VBAT gone: the whole domain starts from zero
        return;
    }
    if (!(stored.bdcr1 & CHIP_PWR_BDCR1_BREN)) std::memset(g_domain.sram, 0, sizeof(g_domain.sram));
    uint32_t bdcr = stored.bdcr;
    bool clock_ran = (bdcr & CHIP_RCC_BDCR_LSEON) && (bdcr & CHIP_RCC_BDCR_RTCEN) &&
                     chip_field_get(bdcr, CHIP_RCC_BDCR_RTCSEL) == CHIP_RCC_BDCR_RTCSEL_LSE;
    if (clock_ran) advance(ticks_between(0, static_cast<uint64_t>(off_ns)));
}

void load() {
    Domain stored{};
    bool have = g_dir[0] && chip::state_file::read(g_dir, kDomainFile, &stored, sizeof(stored)) &&
                stored.magic == kDomainMagic && stored.version == kDomainVersion;
    power_on_from(stored, have);
}

void save_at_exit() {
    std::unique_lock<chip::ModelLock> guard(chip::lock(), std::try_to_lock);
    if (guard.owns_lock()) catch_up();
    save();
}

// ---- register hooks ----

void rtc_read(uint32_t offset) {
    volatile uint32_t* reg = reinterpret_cast<volatile uint32_t*>(reinterpret_cast<uintptr_t>(&chip_rtc) + offset);
    if (!bus_clock()) {
        *reg = 0;
        return;
    }
    catch_up();
    update_rsf();
    switch (offset) {
        case offsetof(ChipRtc, ICSR):
            chip_rtc.ICSR = icsr_value();
            if (!g_rtc.rsf && !g_rtc.init_mode) chip::request_spin(kPollSpinNs);
            break;
        case offsetof(ChipRtc, SSR):
        case offsetof(ChipRtc, TR):
            if (g_rtc.init_mode) {
                chip_rtc.SSR = prediv_s();
                chip_rtc.TR = g_rtc.init_tr;
                break;
            }
            if (!g_rtc.shadow_locked) refresh_shadow();
            g_rtc.shadow_locked = true;  // until DR is read
            chip_rtc.SSR = g_rtc.shadow_ssr;
            chip_rtc.TR = g_rtc.shadow_tr;
            break;
        case offsetof(ChipRtc, DR):
            if (g_rtc.init_mode) {
                chip_rtc.DR = g_rtc.init_dr;
                break;
            }
            if (!g_rtc.shadow_locked) refresh_shadow();
            g_rtc.shadow_locked = false;
            chip_rtc.DR = g_rtc.shadow_dr;
            break;
        case offsetof(ChipRtc, WPR):
        case offsetof(ChipRtc, SHIFTR): *reg = 0; break;
        default: break;
    }
}

void rtc_write(uint32_t offset, uint32_t old_value) {
    volatile uint32_t* reg = reinterpret_cast<volatile uint32_t*>(reinterpret_cast<uintptr_t>(&chip_rtc) + offset);
    uint32_t value = *reg;
    *reg = old_value;
    if (!bus_clock() || !write_access()) return;
    catch_up();
    bool unlocked = g_rtc.wpr_stage == 2;
    bool changed = false;
    switch (offset) {
        case offsetof(ChipRtc, WPR): {
            uint32_t key = value & 0xFFu;
            if (g_rtc.wpr_stage == 0 && key == CHIP_RTC_WPR_KEY1) {
                g_rtc.wpr_stage = 1;
            } else if (g_rtc.wpr_stage == 1 && key == CHIP_RTC_WPR_KEY2) {
                g_rtc.wpr_stage = 2;
            } else {
                g_rtc.wpr_stage = 0;
            }
            chip_rtc.WPR = 0;
            break;
        }
        case offsetof(ChipRtc, ICSR): {
            bool init = value & CHIP_RTC_ICSR_INIT;
            if (unlocked && init && !g_rtc.init_mode) {
                g_rtc.init_tr = calendar_tr();
                g_rtc.init_dr = calendar_dr();
                g_rtc.init_mode = true;
                g_rtc.rsf = false;
                g_rtc.counting = false;
            } else if (unlocked && !init && g_rtc.init_mode) {
                g_rtc.init_mode = false;
                load_calendar();
                g_rtc.rsf = false;
                g_rtc.rsf_clear_ns = chip::now_ns();
                g_rtc.shadow_locked = false;
                restart_counting(chip::now_ns());
                changed = true;
            }
            if (!(value & CHIP_RTC_ICSR_RSF) && g_rtc.rsf) {
                g_rtc.rsf = false;
                g_rtc.rsf_clear_ns = chip::now_ns();
            }
            chip_rtc.ICSR = icsr_value();
            break;
        }
        case offsetof(ChipRtc, TR):
            if (unlocked && g_rtc.init_mode) g_rtc.init_tr = value & CHIP_RTC_TR_MASK;
            chip_rtc.TR = g_rtc.init_mode ? g_rtc.init_tr : old_value;
            break;
        case offsetof(ChipRtc, DR):
            if (unlocked && g_rtc.init_mode) g_rtc.init_dr = value & CHIP_RTC_DR_MASK;
            chip_rtc.DR = g_rtc.init_mode ? g_rtc.init_dr : old_value;
            break;
        case offsetof(ChipRtc, PRER):
            if (unlocked && g_rtc.init_mode) {
                g_domain.prer = value & (CHIP_RTC_PRER_PREDIV_A | CHIP_RTC_PRER_PREDIV_S);
                changed = true;
            }
            chip_rtc.PRER = g_domain.prer;
            break;
        case offsetof(ChipRtc, SHIFTR):
            if (unlocked && !g_rtc.init_mode) {
                g_domain.ssr += chip_field_get(value, CHIP_RTC_SHIFTR_SUBFS);
                if (value & CHIP_RTC_SHIFTR_ADD1S) g_domain.seconds = (g_domain.seconds + 1) % kCenturySeconds;
                g_rtc.shadow_locked = false;
                changed = true;
            }
            chip_rtc.SHIFTR = 0;
            break;
        case offsetof(ChipRtc, CR):
        case offsetof(ChipRtc, WUTR):
        case offsetof(ChipRtc, CALR):
            if (unlocked) {
                *reg = value;
                g_domain.cr = chip_rtc.CR;
                g_domain.wutr = chip_rtc.WUTR;
                g_domain.calr = chip_rtc.CALR;
                changed = true;
            }
            break;
        case offsetof(ChipRtc, PRIVCFGR):
        case offsetof(ChipRtc, SECCFGR):
            *reg = value;
            g_domain.rtc_privcfgr = chip_rtc.PRIVCFGR;
            g_domain.rtc_seccfgr = chip_rtc.SECCFGR;
            changed = true;
            break;
        default: break;  // SSR is read-only
    }
    if (changed) save();
}

chip::ModelRegistration rtc_model(&chip_rtc, sizeof(chip_rtc), {rtc_read, rtc_write, nullptr});

void tamp_read(uint32_t offset) {
    capture_bdcr();
    if (!bus_clock()) {
        *reinterpret_cast<volatile uint32_t*>(reinterpret_cast<uintptr_t>(&chip_tamp) + offset) = 0;
    } else {
        // Refill from the domain (a read without the bus clock zeroed the register).
        chip_tamp.CR1 = g_domain.tamp_cr1;
        chip_tamp.SECCFGR = g_domain.tamp_seccfgr;
        chip_tamp.PRIVCFGR = g_domain.tamp_privcfgr;
        for (uint32_t i = 0; i < CHIP_TAMP_BACKUP_REGISTERS; i++) chip_tamp.BKPR[i] = g_domain.bkpr[i];
    }
}

void tamp_write(uint32_t offset, uint32_t old_value) {
    volatile uint32_t* reg = reinterpret_cast<volatile uint32_t*>(reinterpret_cast<uintptr_t>(&chip_tamp) + offset);
    if (!bus_clock() || !write_access()) {
        *reg = old_value;
        return;
    }
    uint32_t value = *reg;
    tamp_read(offset);  // the other registers as the domain holds them
    *reg = value;
    g_domain.tamp_cr1 = chip_tamp.CR1;
    g_domain.tamp_seccfgr = chip_tamp.SECCFGR;
    g_domain.tamp_privcfgr = chip_tamp.PRIVCFGR;
    for (uint32_t i = 0; i < CHIP_TAMP_BACKUP_REGISTERS; i++) g_domain.bkpr[i] = chip_tamp.BKPR[i];
    if (*reg != old_value) save();
}

chip::ModelRegistration tamp_model(&chip_tamp, sizeof(chip_tamp), {tamp_read, tamp_write, nullptr});

void sram_write(uint32_t offset, uint32_t old_value) {
    capture_bdcr();
    uint32_t index = offset / 4;
    if (!write_access()) {
        chip_bkpsram.WORD[index] = old_value;
        return;
    }
    g_domain.sram[index] = chip_bkpsram.WORD[index];
    if (g_domain.sram[index] != old_value) save();
}

chip::ModelRegistration sram_model(&chip_bkpsram, sizeof(chip_bkpsram), {nullptr, sram_write, nullptr});

void pwr_write(uint32_t offset, uint32_t old_value) {
    capture_bdcr();
    if (offset == offsetof(ChipPwrBackup, BDCR1)) {
        chip_pwr_backup.BDCR1 &= CHIP_PWR_BDCR1_BREN;
        g_domain.bdcr1 = chip_pwr_backup.BDCR1;
        if (g_domain.bdcr1 != old_value) save();
    } else {
        chip_pwr_backup.DBPR &= CHIP_PWR_DBPR_DBP;
    }
}

// A system reset: the domain stays, the run-time state starts again. Registered last of the blocks
// here, so it runs after every one of them has been cleared.
void domain_reset() {
    catch_up(false);
    apply_registers();
}

chip::ModelRegistration pwr_model(&chip_pwr_backup, sizeof(chip_pwr_backup), {nullptr, pwr_write, domain_reset});

// The clock model may clear RCC BDCR in its own reset, after ours: a registration made at run time
// comes last in the reset order and puts the domain's bits back.
uint32_t g_late_anchor;

void late_reset() { chip_rcc.BDCR = (chip_rcc.BDCR & ~kBdcrDomainBits) | (g_domain.bdcr & kBdcrDomainBits); }

void ensure_late_registration() {
    static chip::ModelRegistration* late = nullptr;
    if (!late)
        late = new chip::ModelRegistration(&g_late_anchor, sizeof(g_late_anchor), {nullptr, nullptr, late_reset});
}

struct FactoryInit {
    FactoryInit() { factory_domain(g_domain); }
} g_factory_init;

}  // namespace

extern "C" {

void chip_backup_domain_reset(void) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    Domain fresh;
    factory_domain(fresh);
    std::memcpy(fresh.sram, g_domain.sram, sizeof(fresh.sram));  // the SRAM is not part of the reset
    fresh.bdcr1 = g_domain.bdcr1;
    g_domain = fresh;
    chip_rcc.BDCR &= ~kBdcrDomainBits;
    apply_registers();
    save();
}

void chip_backup_host_set_state_dir(const char* path) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    ensure_late_registration();
    if (path) {
        std::strncpy(g_dir, path, sizeof(g_dir) - 1);
        g_dir[sizeof(g_dir) - 1] = 0;
    } else {
        g_dir[0] = 0;
    }
    if (!g_exit_hook) {
        g_exit_hook = true;
        std::atexit(save_at_exit);
    }
    load();
    apply_registers();
}

void chip_backup_host_reload(void) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    ensure_late_registration();
    if (g_dir[0]) {
        catch_up();
        save();
        load();
    } else {
        catch_up();
        Domain kept = g_domain;
        kept.saved_wall_ns = wall_ns();
        kept.supply_holds = g_supply_holds ? 1 : 0;
        power_on_from(kept, true);
    }
    apply_registers();
}

void chip_backup_host_set_backup_supply(bool holds) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    // The power model says this at each change of the charger's flow: only a change of what the
    // record holds is worth a write.
    if (holds == g_supply_holds && g_domain.supply_holds == (holds ? 1 : 0)) return;
    g_supply_holds = holds;
    save();
}

void chip_backup_host_save(void) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    catch_up();
    save();
}

}  // extern "C"
