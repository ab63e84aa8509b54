#include "kelo_hal_rtc.h"

#include <chip.h>
#include <chip_backup.h>

#include "kelo_check.h"
#include "kelo_hal_cortex.h"
#include "kelo_kernel.h"
#include "kelo_log.h"

#define TAG "KeloHalRtc"

#define RTC_PREDIV_A 127U
#define RTC_PREDIV_S 255U
#define RTC_SYNC_TIMEOUT_US 1000000U
#define RTC_INIT_TIMEOUT_US 1000000U

#ifndef CHIP_RCC_AHB3ENR_PWREN
#define CHIP_RCC_AHB3ENR_PWREN (1UL << 2)
#endif

static void kelo_hal_rtc_write_protection_off(void) {
    chip_reg_write(&CHIP_RTC->WPR, CHIP_RTC_WPR_KEY1);
    chip_reg_write(&CHIP_RTC->WPR, CHIP_RTC_WPR_KEY2);
}

static void kelo_hal_rtc_write_protection_on(void) {
    chip_reg_write(&CHIP_RTC->WPR, CHIP_RTC_WPR_LOCK);
}

static void kelo_hal_rtc_backup_access_on(void) {
    chip_reg_set_bits(&CHIP_PWR_BACKUP->DBPR, CHIP_PWR_DBPR_DBP);
    while(!chip_reg_is_set(&CHIP_PWR_BACKUP->DBPR, CHIP_PWR_DBPR_DBP)) {
    }
}

void kelo_hal_rtc_start_clock_and_switch(void) {
    bool pwr_clock_was_off = !chip_reg_is_set(&CHIP_RCC->AHB3ENR, CHIP_RCC_AHB3ENR_PWREN);
    if(pwr_clock_was_off) {
        chip_reg_set_bits(&CHIP_RCC->AHB3ENR, CHIP_RCC_AHB3ENR_PWREN);
        (void)chip_reg_read(&CHIP_RCC->AHB3ENR);
    }
    if(!chip_reg_is_set(&CHIP_PWR_BACKUP->DBPR, CHIP_PWR_DBPR_DBP)) {
        kelo_hal_rtc_backup_access_on();
    }

    /* The clock lost its source: start the backup domain from scratch. */
    chip_reg_set_bits(&CHIP_RCC->BDCR, CHIP_RCC_BDCR_BDRST);
    chip_reg_clear_bits(&CHIP_RCC->BDCR, CHIP_RCC_BDCR_BDRST);

    chip_reg_modify(&CHIP_RCC->BDCR, CHIP_RCC_BDCR_LSEDRV, 0);
    chip_reg_set_bits(&CHIP_RCC->BDCR, CHIP_RCC_BDCR_LSEON);
    while(!chip_reg_is_set(&CHIP_RCC->BDCR, CHIP_RCC_BDCR_LSERDY)) {
    }
    chip_reg_modify(&CHIP_RCC->BDCR, CHIP_RCC_BDCR_RTCSEL,
                    chip_field_make(CHIP_RCC_BDCR_RTCSEL, CHIP_RCC_BDCR_RTCSEL_LSE));

    if(pwr_clock_was_off) {
        chip_reg_clear_bits(&CHIP_RCC->AHB3ENR, CHIP_RCC_AHB3ENR_PWREN);
    }
}

void kelo_hal_rtc_clock_enable(void) {
    chip_reg_set_bits(&CHIP_RCC->BDCR, CHIP_RCC_BDCR_RTCEN);
    chip_reg_set_bits(&CHIP_RCC->APB3ENR, CHIP_RCC_APB3ENR_RTCAPBEN);
    (void)chip_reg_read(&CHIP_RCC->APB3ENR);
}

void kelo_hal_rtc_init_early(void) {
    uint32_t source = chip_field_get(chip_reg_read(&CHIP_RCC->BDCR), CHIP_RCC_BDCR_RTCSEL);
    if(source != CHIP_RCC_BDCR_RTCSEL_LSE) {
        kelo_hal_rtc_start_clock_and_switch();
    }
    kelo_hal_rtc_clock_enable();
}

void kelo_hal_rtc_deinit_early(void) {}

/* 24-hour format and the prescalers for one calendar second from the 32.768 kHz crystal. */
static bool kelo_hal_rtc_program(void) {
    kelo_hal_rtc_write_protection_off();
    chip_reg_set_bits(&CHIP_RTC->ICSR, CHIP_RTC_ICSR_INIT);
    KeloHalCortexTimer timer = kelo_hal_cortex_timer_get(RTC_INIT_TIMEOUT_US);
    bool granted = true;
    while(!chip_reg_is_set(&CHIP_RTC->ICSR, CHIP_RTC_ICSR_INITF)) {
        if(kelo_hal_cortex_timer_is_expired(timer)) {
            granted = false;
            break;
        }
    }
    if(granted) {
        chip_reg_clear_bits(&CHIP_RTC->CR, CHIP_RTC_CR_FMT);
        chip_reg_write(&CHIP_RTC->PRER, chip_field_make(CHIP_RTC_PRER_PREDIV_S, RTC_PREDIV_S));
        chip_reg_write(&CHIP_RTC->PRER, chip_field_make(CHIP_RTC_PRER_PREDIV_A, RTC_PREDIV_A) |
                                            chip_field_make(CHIP_RTC_PRER_PREDIV_S, RTC_PREDIV_S));
    }
    chip_reg_clear_bits(&CHIP_RTC->ICSR, CHIP_RTC_ICSR_INIT);
    kelo_hal_rtc_write_protection_on();
    return granted;
}

/* Cleared by every start of the image: a clock set in an earlier run may have drifted or been lost. */
static bool kelo_hal_rtc_set_since_boot;

void kelo_hal_rtc_init(void) {
    (void)kelo_hal_rtc_program();

    chip_reg_write(&CHIP_TAMP->PRIVCFGR, 0);
    chip_reg_write(&CHIP_TAMP->SECCFGR, 0);
    chip_reg_write(&CHIP_RTC->PRIVCFGR, 0);
    chip_reg_write(&CHIP_RTC->SECCFGR, 0);

    if(chip_reg_read(&CHIP_TAMP->BKPR[0]) != KELO_HAL_RTC_FIRST_BOOT_MARKER) {
        chip_reg_write(&CHIP_TAMP->BKPR[0], KELO_HAL_RTC_FIRST_BOOT_MARKER);
        DateTime first = {.year = 2026, .month = 1, .dayofmonth = 1};
        DateTimeMs datetime = {
            .dt = datetime_timestamp_to_datetime(datetime_datetime_to_timestamp(&first)), /* with its week day */
            .millis = 0,
        };
        kelo_check(kelo_hal_rtc_set_datetime(&datetime));
        kelo_hal_rtc_set_since_boot = false; /* the default is no time anyone set */
    }

    kelo_log_print_format(KeloLogLevelInfo, TAG, "Init OK");
}

static uint8_t kelo_hal_rtc_from_bcd(uint32_t reg, uint32_t tens_mask, uint32_t units_mask) {
    return (uint8_t)(chip_field_get(reg, tens_mask) * 10U + chip_field_get(reg, units_mask));
}

static uint32_t kelo_hal_rtc_to_bcd(uint32_t value, uint32_t tens_mask, uint32_t units_mask) {
    return chip_field_make(tens_mask, value / 10U) | chip_field_make(units_mask, value % 10U);
}

DateTimeMs kelo_hal_rtc_get_datetime(void) {
    kelo_check(!kelo_kernel_is_irq_or_masked());

    uint32_t p, s, tr, dr;
    while(true) {
        KeloHalCortexTimer timer = kelo_hal_cortex_timer_get(RTC_SYNC_TIMEOUT_US);
        while(!chip_reg_is_set(&CHIP_RTC->ICSR, CHIP_RTC_ICSR_RSF)) {
            if(kelo_hal_cortex_timer_is_expired(timer)) {
                kelo_crash("RTC sync timeout: RS flag not set in time");
            }
            kelo_delay_ms(0);
        }
        __KeloCriticalInfo __kelo_critical_info = __kelo_critical_enter();
        if(!chip_reg_is_set(&CHIP_RTC->ICSR, CHIP_RTC_ICSR_RSF)) {
            __kelo_critical_exit(__kelo_critical_info);
            continue;
        }
        p = chip_field_get(chip_reg_read(&CHIP_RTC->PRER), CHIP_RTC_PRER_PREDIV_S);
        s = chip_reg_read(&CHIP_RTC->SSR) & CHIP_RTC_SSR_SS;
        tr = chip_reg_read(&CHIP_RTC->TR);
        dr = chip_reg_read(&CHIP_RTC->DR);
        chip_reg_clear_bits(&CHIP_RTC->ICSR, CHIP_RTC_ICSR_RSF); /* the next read waits for a fresh copy */
        __kelo_critical_exit(__kelo_critical_info);
        break;
    }

    DateTimeMs result = {0};
    result.dt.second = kelo_hal_rtc_from_bcd(tr, CHIP_RTC_TR_ST, CHIP_RTC_TR_SU);
    result.dt.minute = kelo_hal_rtc_from_bcd(tr, CHIP_RTC_TR_MNT, CHIP_RTC_TR_MNU);
    result.dt.hour = kelo_hal_rtc_from_bcd(tr, CHIP_RTC_TR_HT, CHIP_RTC_TR_HU);
    result.dt.year = (uint16_t)(2000U + kelo_hal_rtc_from_bcd(dr, CHIP_RTC_DR_YT, CHIP_RTC_DR_YU));
    result.dt.month = kelo_hal_rtc_from_bcd(dr, CHIP_RTC_DR_MT, CHIP_RTC_DR_MU);
    result.dt.dayofmonth = kelo_hal_rtc_from_bcd(dr, CHIP_RTC_DR_DT, CHIP_RTC_DR_DU);
    result.dt.dayofweek = (uint8_t)chip_field_get(dr, CHIP_RTC_DR_WDU);

    if(s > p) {
        /* Right after a shift that took time away: the calendar still shows the next second. */
        result.dt = datetime_timestamp_to_datetime(datetime_datetime_to_timestamp(&result.dt) - 1);
        s %= p + 1U;
    }
    result.millis = (uint16_t)((p - s) * 1000U / (p + 1U));
    return result;
}

static bool kelo_hal_rtc_is_valid(const DateTimeMs* datetime) {
    const DateTime* dt = &datetime->dt;
    if(dt->year < 2000 || dt->year > 2099 || dt->month < 1 || dt->month > 12) {
        return false;
    }
    uint8_t days = datetime_get_days_per_month(datetime_is_leap_year(dt->year), dt->month);
    return dt->dayofmonth >= 1 && dt->dayofmonth <= days && dt->dayofweek >= 1 && dt->dayofweek <= 7 &&
           dt->hour <= 23 && dt->minute <= 59 && dt->second <= 59 && datetime->millis <= 999;
}

bool kelo_hal_rtc_is_set_since_boot(void) {
    return kelo_hal_rtc_set_since_boot;
}

bool kelo_hal_rtc_set_datetime(const DateTimeMs* datetime) {
    kelo_check(!kelo_kernel_is_irq_or_masked());
    kelo_check(datetime);
    /* The calendar holds a two-digit year and trusts what it is given: refuse what it cannot hold. */
    if(!kelo_hal_rtc_is_valid(datetime)) {
        return false;
    }
    const DateTime* dt = &datetime->dt;

    __KeloCriticalInfo __kelo_critical_info = __kelo_critical_enter();
    kelo_hal_rtc_write_protection_off();
    chip_reg_set_bits(&CHIP_RTC->ICSR, CHIP_RTC_ICSR_INIT);
    while(!chip_reg_is_set(&CHIP_RTC->ICSR, CHIP_RTC_ICSR_INITF)) {
    }

    chip_reg_write(&CHIP_RTC->TR, kelo_hal_rtc_to_bcd(dt->hour, CHIP_RTC_TR_HT, CHIP_RTC_TR_HU) |
                                      kelo_hal_rtc_to_bcd(dt->minute, CHIP_RTC_TR_MNT, CHIP_RTC_TR_MNU) |
                                      kelo_hal_rtc_to_bcd(dt->second, CHIP_RTC_TR_ST, CHIP_RTC_TR_SU));
    chip_reg_modify(&CHIP_RTC->DR, CHIP_RTC_DR_MASK,
                    kelo_hal_rtc_to_bcd(dt->year - 2000U, CHIP_RTC_DR_YT, CHIP_RTC_DR_YU) |
                        chip_field_make(CHIP_RTC_DR_WDU, dt->dayofweek) |
                        kelo_hal_rtc_to_bcd(dt->month, CHIP_RTC_DR_MT, CHIP_RTC_DR_MU) |
                        kelo_hal_rtc_to_bcd(dt->dayofmonth, CHIP_RTC_DR_DT, CHIP_RTC_DR_DU));

    chip_reg_clear_bits(&CHIP_RTC->ICSR, CHIP_RTC_ICSR_INIT);
    while(!chip_reg_is_set(&CHIP_RTC->ICSR, CHIP_RTC_ICSR_RSF)) {
    }

    /* The milliseconds: one second ahead, then back by the sub-second steps not yet due. */
    uint32_t p = chip_field_get(chip_reg_read(&CHIP_RTC->PRER), CHIP_RTC_PRER_PREDIV_S);
    uint32_t subfs = p - (uint32_t)datetime->millis * (p + 1U) / 1000U;
    chip_reg_write(&CHIP_RTC->SHIFTR, CHIP_RTC_SHIFTR_ADD1S | chip_field_make(CHIP_RTC_SHIFTR_SUBFS, subfs));

    kelo_hal_rtc_write_protection_on();
    __kelo_critical_exit(__kelo_critical_info);
    kelo_hal_rtc_set_since_boot = true;
    return true;
}

time_t kelo_hal_rtc_get_timestamp(void) {
    DateTimeMs datetime = kelo_hal_rtc_get_datetime();
    return datetime_datetime_to_timestamp(&datetime.dt);
}

time_t kelo_hal_rtc_get_timestamp_ms(void) {
    DateTimeMs datetime = kelo_hal_rtc_get_datetime();
    return datetime_datetime_to_timestamp_ms(&datetime);
}
