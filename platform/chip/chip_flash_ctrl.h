/*
 * Flash controller programming interface (non-secure), the one-time-programmable (OTP) area, the
 * option bytes and the chip's unique id. See chip.h for the access contract. The access-control
 * register (latency, prefetch) is ChipFlash in chip_rcc.h.
 *
 * Model:
 * - NSCR starts locked (LOCK, OPTLOCK). The key sequence in NSKEYR unlocks it; a wrong key keeps it
 *   locked until the next reset. With NSCR unlocked, the option key sequence in OPTKEYR clears OPTLOCK.
 *   Setting LOCK locks both again.
 * - OTP programming: with PG set, the four words of one 16-byte-aligned quad word are written to the
 *   OTP area one after the other (through chip_reg_write); WDW shows while a quad word is incomplete.
 *   The fourth word programs the quad word and sets EOP. A word written without PG, with the
 *   controller locked, into another quad word than the open one, or over a word that is not erased
 *   (0xFFFFFFFF) sets the matching error flag (PGSERR, WRPERR, PGAERR, PROGERR) and is dropped.
 *   BSY never shows: operations complete at once.
 * - Option bytes: OPTR holds the loaded options; with OPTLOCK clear it may be changed and OPTSTRT
 *   programs it (a write while locked sets OPTWERR). OBL_LAUNCH loads the programmed options, which
 *   restarts the chip (a system reset).
 * - The OTP area and the unique id are plain memory for reads (byte pointers from chip_otp_address);
 *   writes that do not follow the programming sequence never change them. Both, and the programmed
 *   option bytes, persist in the state folder (chip_flash_host.h).
 * - Main flash: only the last page of bank 2 (8 KiB at 0x081FE000, the device's own data page) is
 *   modelled. A page erase (PER, PNB 127, BKER, then STRT) sets it to 0xFF and EOP; an erase of any
 *   other page, which holds the firmware image, sets WRPERR. Quad words are programmed into it as into
 *   the OTP area, over erased words only. It persists in the state folder like the OTP area.
 * - Firmware banks: main flash is two banks of 1 MiB; the option bit SWAP_BANK, as loaded at the last
 *   reset, says which physical bank is mapped at 0x08000000 (the running image: bank 1 without the
 *   bit, bank 2 with it). The other bank is mapped at 0x08100000 and its pages 0 to 126 (the image
 *   area, CHIP_FLASH_BANK2) can be erased (PER, PNB, BKER set, then STRT) and programmed in quad words
 *   as above. An erase without BKER, which names the running bank, sets WRPERR. The image area of
 *   each bank holds at most one image record: the image bytes from its start and, in its last quad
 *   word, the trailer {size, CRC-32, ~size, ~CRC-32}, programmed after the bytes. Both banks persist
 *   in the state folder (chip_flash_host.h).
 * Leaves out: mass erase, burst programming, secure registers, ECC, execution from the banks.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    volatile uint32_t NSKEYR;
    volatile uint32_t OPTKEYR;
    volatile uint32_t NSSR;
    volatile uint32_t NSCR;
    volatile uint32_t OPTR;
} ChipFlashCtrl;

#define CHIP_FLASH_KEY1 0x45670123u
#define CHIP_FLASH_KEY2 0xCDEF89ABu
#define CHIP_FLASH_OPTKEY1 0x08192A3Bu
#define CHIP_FLASH_OPTKEY2 0x4C5D6E7Fu

#define CHIP_FLASH_NSSR_EOP (1u << 0)
#define CHIP_FLASH_NSSR_OPERR (1u << 1)
#define CHIP_FLASH_NSSR_PROGERR (1u << 3)
#define CHIP_FLASH_NSSR_WRPERR (1u << 4)
#define CHIP_FLASH_NSSR_PGAERR (1u << 5)
#define CHIP_FLASH_NSSR_SIZERR (1u << 6)
#define CHIP_FLASH_NSSR_PGSERR (1u << 7)
#define CHIP_FLASH_NSSR_OPTWERR (1u << 13)
#define CHIP_FLASH_NSSR_BSY (1u << 16)
#define CHIP_FLASH_NSSR_WDW (1u << 17)
#define CHIP_FLASH_NSSR_ERRORS                                                                           \
    (CHIP_FLASH_NSSR_OPERR | CHIP_FLASH_NSSR_PROGERR | CHIP_FLASH_NSSR_WRPERR | CHIP_FLASH_NSSR_PGAERR | \
     CHIP_FLASH_NSSR_SIZERR | CHIP_FLASH_NSSR_PGSERR | CHIP_FLASH_NSSR_OPTWERR)

#define CHIP_FLASH_NSCR_PG (1u << 0)
#define CHIP_FLASH_NSCR_PER (1u << 1)
#define CHIP_FLASH_NSCR_PNB_SHIFT 3u
#define CHIP_FLASH_NSCR_PNB (0x7Fu << CHIP_FLASH_NSCR_PNB_SHIFT)
#define CHIP_FLASH_NSCR_BKER (1u << 11)
#define CHIP_FLASH_NSCR_BWR (1u << 14)
#define CHIP_FLASH_NSCR_STRT (1u << 16)
#define CHIP_FLASH_NSCR_OPTSTRT (1u << 17)
#define CHIP_FLASH_NSCR_OBL_LAUNCH (1u << 27)
#define CHIP_FLASH_NSCR_OPTLOCK (1u << 30)
#define CHIP_FLASH_NSCR_LOCK (1u << 31)

#define CHIP_FLASH_OPTR_RDP (0xFFu << 0)
#define CHIP_FLASH_OPTR_PA15_PUPEN (1u << 28) /* pull-up on PA15 (USB-C CC1) enabled */
#define CHIP_FLASH_OPTR_FACTORY 0x1FEFF8AAu   /* options of a new chip */

/* OTP area: 512 bytes at 0x0BFA0000 on the chip, erased 0xFF. */
#define CHIP_OTP_ADDRESS 0x0BFA0000u
#define CHIP_OTP_SIZE 512u
/* The chip's unique id: 12 bytes at 0x0BFA0700. */
#define CHIP_UID_ADDRESS 0x0BFA0700u
#define CHIP_UID_SIZE 12u

typedef struct {
    volatile uint32_t WORD[CHIP_OTP_SIZE / 4];
} ChipOtp;

typedef struct {
    volatile uint32_t WORD[CHIP_UID_SIZE / 4];
} ChipUid;

/* The data page: the last 8 KiB page of bank 2 (page 127 of bank 2). */
#define CHIP_FLASH_DATA_PAGE_ADDRESS 0x081FE000u
#define CHIP_FLASH_PAGE_SIZE 8192u
#define CHIP_FLASH_DATA_PAGE_NUMBER 127u

typedef struct {
    volatile uint32_t WORD[CHIP_FLASH_PAGE_SIZE / 4];
} ChipFlashPage;

/* The firmware banks: the image area of a bank is its pages 0 to 126 (page 127 of bank 2 is the data
 * page above), the trailer of its record in the last quad word. */
#define CHIP_FLASH_BANK2_ADDRESS 0x08100000u
#define CHIP_FLASH_IMAGE_PAGES 127u
#define CHIP_FLASH_IMAGE_AREA (CHIP_FLASH_IMAGE_PAGES * CHIP_FLASH_PAGE_SIZE)
#define CHIP_FLASH_IMAGE_MAX (CHIP_FLASH_IMAGE_AREA - 16u)
#define CHIP_FLASH_OPTR_SWAP_BANK (1u << 20)

typedef struct {
    volatile uint32_t WORD[CHIP_FLASH_IMAGE_AREA / 4];
} ChipFlashBank;

extern ChipFlashCtrl chip_flash_ctrl;
extern ChipOtp chip_otp;
extern ChipUid chip_uid;
extern ChipFlashPage chip_flash_data_page;
extern ChipFlashBank chip_flash_bank2; /* the image area of the bank mapped at 0x08100000 */

#define CHIP_FLASH_CTRL (&chip_flash_ctrl)
#define CHIP_OTP (&chip_otp)
#define CHIP_UID (&chip_uid)
#define CHIP_FLASH_BANK2 (&chip_flash_bank2)

/* Where a chip address of the OTP area, the unique id or the data page is in this build's memory; NULL for any
 * other address. The result may be read as bytes; programming goes through the word pointers. */
volatile uint32_t* chip_otp_address(uint32_t chip_address);

#ifdef __cplusplus
}
#endif
