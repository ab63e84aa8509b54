// The backup-domain and flash models keep what a device keeps over resets and power cycles, and
// nothing more.
#include <chip.h>
#include <chip_backup.h>
#include <chip_backup_host.h>
#include <chip_flash_ctrl.h>
#include <chip_flash_host.h>
#include <chip_host.h>
#include <gtest/gtest.h>
#include <rtos_host.h>
#include <zlib.h>

#include <array>
#include <cstring>

#include "state_dir.h"

namespace {

// The fixture hands the backup-domain model a folder of its own and virtual time, and the tests
// then work on the domain through plain register reads and writes. The state lives in the model
// and the folder rather than in this object, so SetUp has to put every switch that a test may have
// turned.
class BackupDomain : public testing::Test {
protected:
    void SetUp() override {
        rtos_host_set_time_mode(RtosHostTimeVirtual);
        // The supply switch belongs to the model, and TearDown does not put it back. After the
        // SupplyLost case has turned it off, the next test depends on this line.
        chip_backup_host_set_backup_supply(true);
        chip_backup_host_set_state_dir(dir_.path());
    }
    // TearDown runs before the fixture's members are destroyed, so the model lets go of the folder
    // while dir_ still exists.
    void TearDown() override { chip_backup_host_set_state_dir(nullptr); }

    // Writes a backup register, a backup SRAM word and the retention bit with write access on.
    static void write_domain(bool retention) {
        // This has to come first: with DBP clear, the writes to the backup register and the backup
        // SRAM are dropped.
        chip_reg_write(&CHIP_PWR_BACKUP->DBPR, CHIP_PWR_DBPR_DBP);
        chip_reg_write(&CHIP_RCC->APB3ENR, CHIP_RCC_APB3ENR_RTCAPBEN);
        // The whole register is written, so false also clears a BREN left from before.
        chip_reg_write(&CHIP_PWR_BACKUP->BDCR1, retention ? CHIP_PWR_BDCR1_BREN : 0);
        chip_reg_write(&CHIP_TAMP->BKPR[0], 4337);
        chip_reg_write(&CHIP_BKPSRAM->WORD[0], 0xB00B0005u);
    }

    // The bus clock is switched on at each call because callers come here straight after a model
    // reset or a change of folder. Reading does not need DBP: the system reset test reads the
    // value back with DBPR at 0.
    static uint32_t backup_register() {
        chip_reg_write(&CHIP_RCC->APB3ENR, CHIP_RCC_APB3ENR_RTCAPBEN);
        return chip_reg_read(&CHIP_TAMP->BKPR[0]);
    }

    StateDir dir_;
};

TEST_F(BackupDomain, ANewFolderIsAFactoryNewDomain) {
    EXPECT_EQ(backup_register(), 0u);
    EXPECT_EQ(chip_reg_read(&CHIP_BKPSRAM->WORD[0]), 0u);
    EXPECT_EQ(chip_reg_read(&CHIP_RCC->BDCR) & CHIP_RCC_BDCR_RTCSEL, 0u);
}

// The bus clock is on, so the missing DBP bit is all that stops the two writes. The zeros are the
// values of a new domain.
TEST_F(BackupDomain, WritesNeedTheWriteProtectionLifted) {
    chip_reg_write(&CHIP_RCC->APB3ENR, CHIP_RCC_APB3ENR_RTCAPBEN);
    chip_reg_write(&CHIP_TAMP->BKPR[0], 4337);
    chip_reg_write(&CHIP_BKPSRAM->WORD[0], 1);
    EXPECT_EQ(chip_reg_read(&CHIP_TAMP->BKPR[0]), 0u);
    EXPECT_EQ(chip_reg_read(&CHIP_BKPSRAM->WORD[0]), 0u);
}

// Retention is off here on purpose: a reset without a power loss keeps the backup SRAM even so,
// while the NoRetention power cycle loses it.
TEST_F(BackupDomain, SystemResetKeepsTheDomainAndLocksWriteAccess) {
    // The clock selection is taken into the domain at the domain's next access.
    chip_reg_write(&CHIP_RCC->BDCR, CHIP_RCC_BDCR_LSEON | CHIP_RCC_BDCR_LSERDY | (1u << 8) | CHIP_RCC_BDCR_RTCEN);
    write_domain(false);
    chip_host_reset_models();
    EXPECT_EQ(chip_reg_read(&CHIP_PWR_BACKUP->DBPR), 0u);
    EXPECT_EQ(backup_register(), 4337u);
    EXPECT_EQ(chip_reg_read(&CHIP_BKPSRAM->WORD[0]), 0xB00B0005u);
    // The selection written as 1u << 8 at the start must read back as the LSE value after the
    // reset.
    EXPECT_EQ(chip_field_get(chip_reg_read(&CHIP_RCC->BDCR), CHIP_RCC_BDCR_RTCSEL), CHIP_RCC_BDCR_RTCSEL_LSE);
}

// Two inputs and the outcome expected of them. The registers follow the supply alone, while the
// SRAM needs both the supply and the retention bit.
struct PowerCycleCase {
    const char* name;
    bool retention;
    bool supply_holds;
    bool sram_kept;
    bool registers_kept;
};

class BackupPowerCycle : public BackupDomain, public testing::WithParamInterface<PowerCycleCase> {};

TEST_P(BackupPowerCycle, KeepsWhatTheSupplyAndRetentionAllow) {
    const PowerCycleCase& c = GetParam();
    write_domain(c.retention);
    // The supply changes only after the domain has been written, so the values are there to be
    // lost.
    chip_backup_host_set_backup_supply(c.supply_holds);
    chip_host_reset_models();
    // The reload makes this a power cycle. The model reset alone is a system reset, which keeps
    // the SRAM whatever the retention bit says.
    chip_backup_host_reload();
    EXPECT_EQ(chip_reg_read(&CHIP_BKPSRAM->WORD[0]), c.sram_kept ? 0xB00B0005u : 0u);
    EXPECT_EQ(backup_register(), c.registers_kept ? 4337u : 0u);
}

// The lambda turns the case name into the test's suffix, so names must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, BackupPowerCycle,
                         testing::Values(PowerCycleCase{"RetentionAndSupply", true, true, true, true},
                                         PowerCycleCase{"NoRetention", false, true, false, true},
                                         PowerCycleCase{"SupplyLost", true, false, false, false}),
                         [](const testing::TestParamInfo<PowerCycleCase>& info) { return info.param.name; });

TEST_F(BackupDomain, ANewProcessOnTheSameFolderFindsTheDomain) {
    write_domain(true);
    chip_backup_host_set_state_dir(nullptr);  // another device in between
    // The zero shows that the values left the model with the folder, so what is read further down
    // has come from the folder itself.
    EXPECT_EQ(backup_register(), 0u);
    chip_backup_host_set_state_dir(dir_.path());
    EXPECT_EQ(backup_register(), 4337u);
    EXPECT_EQ(chip_reg_read(&CHIP_BKPSRAM->WORD[0]), 0xB00B0005u);
}

class FlashState : public testing::Test {
protected:
    void SetUp() override {
        rtos_host_set_time_mode(RtosHostTimeVirtual);
        chip_flash_host_set_state_dir(dir_.path());
    }
    void TearDown() override { chip_flash_host_set_state_dir(nullptr); }

    // Returns a copy, so an id read earlier can still be compared after the model has moved to
    // another folder.
    static std::array<uint8_t, CHIP_UID_SIZE> uid() {
        std::array<uint8_t, CHIP_UID_SIZE> bytes{};
        // The cast drops volatile, because memcpy takes a const void pointer and a volatile one
        // does not convert to it.
        std::memcpy(bytes.data(),
                    const_cast<const uint8_t*>(reinterpret_cast<volatile uint8_t*>(chip_otp_address(CHIP_UID_ADDRESS))),
                    bytes.size());
        return bytes;
    }

    StateDir dir_;
};

TEST_F(FlashState, ANewChipHasBlankOtpFactoryOptionsAndItsOwnId) {
    uint8_t otp[CHIP_OTP_SIZE];
    chip_flash_host_read_otp(0, otp, sizeof(otp));
    // ASSERT stops at the first wrong byte instead of reporting one failure for each byte of the
    // area.
    for (uint8_t byte : otp) ASSERT_EQ(byte, 0xFF);
    EXPECT_EQ(chip_reg_read(&CHIP_FLASH_CTRL->OPTR), CHIP_FLASH_OPTR_FACTORY);
    auto first = uid();
    StateDir other;
    chip_flash_host_set_state_dir(other.path());
    EXPECT_NE(uid(), first);
    // Going back shows that the id belongs to the folder and is not drawn anew at each attach. It
    // also takes the model off the other folder before that local is destroyed.
    chip_flash_host_set_state_dir(dir_.path());
    EXPECT_EQ(uid(), first);
}

TEST_F(FlashState, OtpAndOptionsSurviveAPowerCycle) {
    const uint8_t block[4] = {0x13, 0x37, 0x01, 0x01};
    chip_flash_host_write_otp(0, block, sizeof(block));
    chip_flash_host_set_option_bytes(CHIP_FLASH_OPTR_FACTORY & ~CHIP_FLASH_OPTR_PA15_PUPEN);
    // Detaching and attaching the folder stands for the power cycle, so the reads below show what
    // was stored there.
    chip_flash_host_set_state_dir(nullptr);
    chip_flash_host_set_state_dir(dir_.path());
    uint8_t read[4];
    chip_flash_host_read_otp(0, read, sizeof(read));
    EXPECT_EQ(std::memcmp(read, block, sizeof(block)), 0);
    EXPECT_EQ(chip_reg_read(&CHIP_FLASH_CTRL->OPTR) & CHIP_FLASH_OPTR_PA15_PUPEN, 0u);
}

TEST_F(FlashState, ProgrammingOutsideTheSequenceChangesNothing) {
    chip_reg_write(&CHIP_OTP->WORD[0], 0x12345678u);  // locked, no PG
    EXPECT_EQ(chip_reg_read(&CHIP_OTP->WORD[0]), 0xFFFFFFFFu);
    EXPECT_TRUE(chip_reg_read(&CHIP_FLASH_CTRL->NSSR) & CHIP_FLASH_NSSR_WRPERR);
    chip_reg_write(&CHIP_FLASH_CTRL->NSKEYR, 0x11111111u);  // a wrong key locks until reset
    chip_reg_write(&CHIP_FLASH_CTRL->NSKEYR, CHIP_FLASH_KEY1);
    chip_reg_write(&CHIP_FLASH_CTRL->NSKEYR, CHIP_FLASH_KEY2);
    // The right pair of keys no longer opens the register after the wrong one, so LOCK is still
    // set.
    EXPECT_TRUE(chip_reg_read(&CHIP_FLASH_CTRL->NSCR) & CHIP_FLASH_NSCR_LOCK);
}

// The firmware banks: the other bank takes a record through erase and quad-word programming, the
// running one refuses an erase, and the swap bit programmed makes the other bank the running one at
// the next reset; both banks persist.
TEST_F(FlashState, TheOtherBankTakesAnImageAndTheSwapBitMakesItActive) {
    // Kept until the end of the test, where its size identifies bank 1 behind the other address
    // window.
    ChipFlashHostBank bank1 = chip_flash_host_bank(1);
    EXPECT_TRUE(bank1.active);
    EXPECT_EQ(bank1.state, ChipFlashHostBankWhole);
    EXPECT_EQ(chip_flash_host_bank(2).state, ChipFlashHostBankEmpty);
    chip_reg_write(&CHIP_FLASH_CTRL->NSKEYR, CHIP_FLASH_KEY1);
    chip_reg_write(&CHIP_FLASH_CTRL->NSKEYR, CHIP_FLASH_KEY2);
    chip_reg_write(&CHIP_FLASH_CTRL->NSCR, CHIP_FLASH_NSCR_PER | CHIP_FLASH_NSCR_STRT);  // page 0, no BKER
    EXPECT_TRUE(chip_reg_read(&CHIP_FLASH_CTRL->NSSR) & CHIP_FLASH_NSSR_WRPERR) << "the running bank";
    EXPECT_EQ(chip_flash_host_bank(1).state, ChipFlashHostBankWhole);
    // Clears the error left by the refused erase, so that the check after programming speaks for
    // the programming writes alone.
    chip_reg_write(&CHIP_FLASH_CTRL->NSSR, CHIP_FLASH_NSSR_ERRORS);
    // Replaces the whole register, which drops PER and sets PG before the first word is written.
    chip_reg_write(&CHIP_FLASH_CTRL->NSCR, CHIP_FLASH_NSCR_PG);
    const uint32_t image[4] = {0x11111111u, 0x22222222u, 0x33333333u, 0x44444444u};
    // Four 32-bit words fill exactly one 16-byte quad-word.
    for (uint32_t i = 0; i < 4; i++) chip_reg_write(&CHIP_FLASH_BANK2->WORD[i], image[i]);
    EXPECT_EQ(chip_flash_host_bank(2).state, ChipFlashHostBankTorn) << "bytes without a trailer";
    uint32_t crc = static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(image), sizeof(image)));
    // The trailer holds size and checksum, then the complement of each: 16 is paired with
    // 0xFFFFFFEF.
    const uint32_t trailer[4] = {16, crc, ~16u, ~crc};
    // The trailer has a fixed place behind the largest possible image, not behind these 16 bytes.
    // The division turns the byte offset into a word index.
    for (uint32_t i = 0; i < 4; i++) chip_reg_write(&CHIP_FLASH_BANK2->WORD[CHIP_FLASH_IMAGE_MAX / 4 + i], trailer[i]);
    EXPECT_EQ(chip_reg_read(&CHIP_FLASH_CTRL->NSSR) & CHIP_FLASH_NSSR_ERRORS, 0u);
    ChipFlashHostBank bank2 = chip_flash_host_bank(2);
    EXPECT_EQ(bank2.state, ChipFlashHostBankWhole);
    EXPECT_FALSE(bank2.active);
    EXPECT_EQ(bank2.size, 16u);
    EXPECT_EQ(bank2.crc32, crc);
    chip_reg_write(&CHIP_FLASH_CTRL->OPTKEYR, CHIP_FLASH_OPTKEY1);
    chip_reg_write(&CHIP_FLASH_CTRL->OPTKEYR, CHIP_FLASH_OPTKEY2);
    // Reading first keeps the other option bits as they are and adds only the swap bit.
    chip_reg_write(&CHIP_FLASH_CTRL->OPTR, chip_reg_read(&CHIP_FLASH_CTRL->OPTR) | CHIP_FLASH_OPTR_SWAP_BANK);
    chip_reg_write(&CHIP_FLASH_CTRL->NSCR, CHIP_FLASH_NSCR_OPTSTRT);
    EXPECT_FALSE(chip_flash_host_bank(2).active) << "until the options are loaded";
    chip_flash_host_set_state_dir(nullptr);  // a power cycle
    chip_flash_host_set_state_dir(dir_.path());
    EXPECT_TRUE(chip_flash_host_bank(2).active);
    EXPECT_EQ(chip_flash_host_bank(2).state, ChipFlashHostBankWhole);
    EXPECT_EQ(chip_flash_host_bank(1).state, ChipFlashHostBankWhole);
    // The host functions go on counting the banks as before, but the BANK2 address window now
    // shows the bank that is not running. The first trailer word there is therefore bank 1's size.
    EXPECT_EQ(chip_reg_read(&CHIP_FLASH_BANK2->WORD[CHIP_FLASH_IMAGE_MAX / 4]), bank1.size) << "bank 1 is the other";
}

}  // namespace
