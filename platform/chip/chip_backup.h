/*
 * The backup domain: the power controller's backup controls, the real-time clock (RTC), the tamper
 * unit with its backup registers (TAMP) and the backup SRAM. See chip.h for the access contract.
 *
 * Model:
 * - Backup-domain write protection: with DBP clear, writes to RTC, TAMP and backup SRAM are dropped.
 * - The RTC counts from the LSE while the clock tree's backup-domain control selects it (LSEON, LSERDY,
 *   RTCSEL = LSE, RTCEN) and its bus clock (APB3 RTCAPBEN) is on; without the bus clock its registers
 *   read 0 and ignore writes. The calendar follows simulated time through both prescalers. Shadow
 *   registers: a read of SSR or TR freezes TR and DR until DR is read; RSF comes back two LSE periods
 *   after software clears it (a read that finds it clear spins the CPU). Init mode is granted at once
 *   and stops the calendar; leaving it restarts the calendar from TR/DR with SSR = PREDIV_S. A shift
 *   adds SUBFS to SSR (so SSR may read above PREDIV_S) and one second with ADD1S; it is applied at
 *   once (SHPF reads 0). Registers other than ICSR, the shift and the prescalers are write-protected
 *   by the two-key sequence in WPR. Years are two BCD digits; every year divisible by four is a leap
 *   year, as on the chip.
 * - Backup SRAM and the TAMP backup registers keep their content over system resets. The whole
 *   domain survives a power cycle of the device only while the backup supply (VBAT) holds, and the
 *   backup SRAM only with retention (BREN) on; see chip_backup_host.h for persistence.
 * Leaves out: alarms, wake-up timer, calibration, time stamps, tamper detection, the 12-hour format's
 * AM/PM arithmetic, the backup-domain software reset through RCC BDRST (the clock model does not
 * report it; chip_backup_domain_reset is the call it would make).
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- power controller: backup domain controls ---- */
typedef struct {
    volatile uint32_t BDCR1; /* backup domain control 1 */
    volatile uint32_t DBPR;  /* disable backup-domain write protection */
} ChipPwrBackup;

#define CHIP_PWR_BDCR1_BREN (1u << 0) /* backup SRAM retention in standby and VBAT modes */
#define CHIP_PWR_DBPR_DBP (1u << 0)   /* 1: writes to the backup domain allowed */

/* ---- clock tree: backup-domain control bits beyond the oscillator ones in chip_rcc.h ---- */
#ifndef CHIP_RCC_BDCR_RTCSEL
#define CHIP_RCC_BDCR_RTCSEL (3u << 8) /* 0 none, 1 LSE, 2 LSI, 3 HSE/32 */
#endif
#define CHIP_RCC_BDCR_RTCSEL_LSE 1u
#ifndef CHIP_RCC_BDCR_RTCEN
#define CHIP_RCC_BDCR_RTCEN (1u << 15)
#endif
#ifndef CHIP_RCC_BDCR_BDRST
#define CHIP_RCC_BDCR_BDRST (1u << 16)
#endif
#ifndef CHIP_RCC_APB3ENR_RTCAPBEN
#define CHIP_RCC_APB3ENR_RTCAPBEN (1u << 21)
#endif

/* ---- real-time clock ---- */
typedef struct {
    volatile uint32_t TR;
    volatile uint32_t DR;
    volatile uint32_t SSR;
    volatile uint32_t ICSR;
    volatile uint32_t PRER;
    volatile uint32_t WUTR;
    volatile uint32_t CR;
    volatile uint32_t PRIVCFGR;
    volatile uint32_t SECCFGR;
    volatile uint32_t WPR;
    volatile uint32_t CALR;
    volatile uint32_t SHIFTR;
} ChipRtc;

#define CHIP_RTC_TR_SU (0xFu << 0)
#define CHIP_RTC_TR_ST (0x7u << 4)
#define CHIP_RTC_TR_MNU (0xFu << 8)
#define CHIP_RTC_TR_MNT (0x7u << 12)
#define CHIP_RTC_TR_HU (0xFu << 16)
#define CHIP_RTC_TR_HT (0x3u << 20)
#define CHIP_RTC_TR_PM (1u << 22)
#define CHIP_RTC_TR_MASK 0x007F7F7Fu /* the defined bits */

#define CHIP_RTC_DR_DU (0xFu << 0)
#define CHIP_RTC_DR_DT (0x3u << 4)
#define CHIP_RTC_DR_MU (0xFu << 8)
#define CHIP_RTC_DR_MT (0x1u << 12)
#define CHIP_RTC_DR_WDU (0x7u << 13)
#define CHIP_RTC_DR_YU (0xFu << 16)
#define CHIP_RTC_DR_YT (0xFu << 20)
#define CHIP_RTC_DR_MASK 0x00FFFF3Fu /* the defined bits; the others are reserved */

#define CHIP_RTC_SSR_SS 0xFFFFu

#define CHIP_RTC_ICSR_SHPF (1u << 3)
#define CHIP_RTC_ICSR_INITS (1u << 4) /* the calendar has been set (year not 0) */
#define CHIP_RTC_ICSR_RSF (1u << 5)   /* shadow registers synchronised; write 0 to clear */
#define CHIP_RTC_ICSR_INITF (1u << 6) /* init mode granted */
#define CHIP_RTC_ICSR_INIT (1u << 7)  /* enter init mode */

#define CHIP_RTC_PRER_PREDIV_S (0x7FFFu << 0)
#define CHIP_RTC_PRER_PREDIV_A (0x7Fu << 16)

#define CHIP_RTC_CR_FMT (1u << 6) /* 1: AM/PM format; 0: 24 hours */

#define CHIP_RTC_PRIVCFGR_PRIV (1u << 15)
#define CHIP_RTC_SECCFGR_SEC (1u << 15)

#define CHIP_RTC_WPR_KEY1 0xCAu
#define CHIP_RTC_WPR_KEY2 0x53u
#define CHIP_RTC_WPR_LOCK 0xFFu /* any other value locks again */

#define CHIP_RTC_SHIFTR_SUBFS (0x7FFFu << 0)
#define CHIP_RTC_SHIFTR_ADD1S (1u << 31)

/* ---- tamper unit and backup registers ---- */
#define CHIP_TAMP_BACKUP_REGISTERS 32u

typedef struct {
    volatile uint32_t CR1;
    volatile uint32_t SECCFGR;
    volatile uint32_t PRIVCFGR;
    volatile uint32_t BKPR[CHIP_TAMP_BACKUP_REGISTERS];
} ChipTamp;

#define CHIP_TAMP_SECCFGR_BKPRWSEC (0xFFu << 0) /* backup registers below this index are secure */
#define CHIP_TAMP_SECCFGR_BKPWSEC (0xFFu << 16)
#define CHIP_TAMP_SECCFGR_TAMPSEC (1u << 31)
#define CHIP_TAMP_PRIVCFGR_BKPRWPRIV (1u << 29)
#define CHIP_TAMP_PRIVCFGR_BKPWPRIV (1u << 30)
#define CHIP_TAMP_PRIVCFGR_TAMPPRIV (1u << 31)

/* ---- backup SRAM (2 KiB at 0x40036400 on the chip), word access ---- */
#define CHIP_BKPSRAM_WORDS 512u
#define CHIP_BKPSRAM_ADDRESS 0x40036400u

typedef struct {
    volatile uint32_t WORD[CHIP_BKPSRAM_WORDS];
} ChipBkpsram;

extern ChipPwrBackup chip_pwr_backup;
extern ChipRtc chip_rtc;
extern ChipTamp chip_tamp;
extern ChipBkpsram chip_bkpsram;

#define CHIP_PWR_BACKUP (&chip_pwr_backup)
#define CHIP_RTC (&chip_rtc)
#define CHIP_TAMP (&chip_tamp)
#define CHIP_BKPSRAM (&chip_bkpsram)

/* For the clock model: a backup-domain software reset (RCC BDRST set) clears the RTC, the TAMP
 * registers and the backup-domain bits of RCC BDCR. Runs under the chip lock. */
void chip_backup_domain_reset(void);

#ifdef __cplusplus
}
#endif
