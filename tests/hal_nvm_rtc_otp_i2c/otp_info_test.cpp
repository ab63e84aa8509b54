// Identity from the OTP blocks and the unique id, OTP programming, the option-byte change and the
// device-information list.
#include <chip_flash_ctrl.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "hal_fixture.h"
#include "kelo_hal_flash.h"
#include "kelo_hal_info.h"
#include "kelo_hal_version.h"
#include "version.h"

namespace {

using hal_fixture::Device;

// These tests put known bytes into the flash model's OTP area, unique id or option bytes, run the
// hardware layer on them and compare what it reports. Block builders make 128-byte images, and the
// identity tests burn them before calling kelo_hal_version_init, after which the getters are
// checked. The programming and option-byte tests run the flash functions themselves through
// hal_fixture::run; calls expected to stop or restart the device run inside EXPECT_EXIT, so the
// exit ends a child process and not the test program. The device-information tests collect the key
// and value pairs from a callback and compare them by position.
constexpr std::array<uint8_t, 12> kUid = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B};

// Starts from the erased value 0xFF and fills in only the header, with the magic low byte first:
// 0x3714 is stored as 0x14, 0x37. The index is just a header byte here; burn chooses the place, so
// a test can make the two disagree.
std::array<uint8_t, 128> block(uint8_t index, uint16_t magic = KELO_HAL_FLASH_OTP_MAGIC) {
    std::array<uint8_t, 128> b;
    b.fill(0xFF);
    b[0] = static_cast<uint8_t>(magic);
    b[1] = static_cast<uint8_t>(magic >> 8);
    b[2] = index;
    b[3] = 1;
    return b;
}

std::array<uint8_t, 128> block1() {
    auto b = block(1);
    // Low byte first, so it reads back as 0x12345678, which is 305419896 in the decimal text of
    // the information list.
    const uint8_t timestamp[4] = {0x78, 0x56, 0x34, 0x12};
    const uint8_t mac[6] = {0x0C, 0x1D, 0x2E, 0x3F, 0x40, 0x51};
    std::memcpy(&b[4], timestamp, 4);
    std::memcpy(&b[8], mac, 6);
    // The eight characters fill bytes 14 to 21 and no terminating zero is copied; the version byte
    // follows directly. Comparing the model code as a C string therefore also checks that the
    // reader ends it.
    std::memcpy(&b[14], "VTL-DB01", 8);
    b[22] = 1;  // version
    b[23] = 7;  // target
    b[24] = 2;  // body
    b[25] = 3;  // connect
    return b;
}

void burn(uint8_t index, const std::array<uint8_t, 128>& content) {
    // The index counts from 1: block 1 goes to offset 0 and block 3 to offset 256. Index 0 would
    // wrap around to a huge unsigned offset.
    chip_flash_host_write_otp(128u * (index - 1u), content.data(), content.size());
}

class Identity : public Device {
protected:
    void SetUp() override {
        Device::SetUp();
        chip_flash_host_set_uid(kUid.data());
    }
};

// The slot is where the content is burned and the block number that is asked about; the content
// carries its own index in byte 2.
struct ValidityCase {
    const char* name;
    uint8_t slot;
    std::array<uint8_t, 128> content;
    bool valid;
};

class OtpValidity : public Identity, public testing::WithParamInterface<ValidityCase> {};

TEST_P(OtpValidity, DependsOnUsedBytesMagicAndIndex) {
    const ValidityCase& c = GetParam();
    burn(c.slot, c.content);
    kelo_hal_version_init();
    EXPECT_EQ(kelo_hal_version_is_otp_valid(static_cast<KeloHalFlashOtpBlock>(c.slot)), c.valid);
}

// The index goes into the header only. With 3 and slot 2 this gives a block with a good magic that
// sits in the wrong place.
std::array<uint8_t, 128> block2_of_color(uint8_t index) {
    auto b = block(index);
    b[8] = KeloHalVersionColorWhite;
    b[9] = 5;
    return b;
}

std::array<uint8_t, 128> blank() {
    std::array<uint8_t, 128> b;
    b.fill(0xFF);
    return b;
}

// A header alone is enough for blocks 3 and 4. WrongMagic keeps the index equal to the slot and
// Block2WithIndex3 keeps the right magic, so each fails for one reason. The lambda's names become
// part of the test names, so they must be unique and hold no spaces.
INSTANTIATE_TEST_SUITE_P(Cases, OtpValidity,
                         testing::Values(ValidityCase{"Block1", 1, block1(), true},
                                         ValidityCase{"Block2", 2, block2_of_color(2), true},
                                         ValidityCase{"Block3HeaderOnly", 3, block(3), true},
                                         ValidityCase{"Block4HeaderOnly", 4, block(4), true},
                                         ValidityCase{"Blank", 1, blank(), false},
                                         ValidityCase{"WrongMagic", 1, block(1, 0x3714), false},
                                         ValidityCase{"Block2WithIndex3", 2, block2_of_color(3), false}),
                         [](const testing::TestParamInfo<ValidityCase>& info) { return info.param.name; });

TEST_F(Identity, OtherBlockNumbersAreNeverValid) {
    // All four blocks carry good headers, so 0 and 5 are refused for their number and not because
    // the area is blank.
    for (uint8_t i = 1; i <= 4; i++) burn(i, block(i));
    kelo_hal_version_init();
    EXPECT_FALSE(kelo_hal_version_is_otp_valid(static_cast<KeloHalFlashOtpBlock>(0)));
    EXPECT_FALSE(kelo_hal_version_is_otp_valid(static_cast<KeloHalFlashOtpBlock>(5)));
}

TEST_F(Identity, Block1GivesModelVersionCodeAndMac) {
    burn(1, block1());
    kelo_hal_version_init();
    EXPECT_STREQ(kelo_hal_version_get_model_code(), "VTL-DB01");
    EXPECT_STREQ(kelo_hal_version_get_name_ptr(), "VTL-DB01");
    // Built from bytes 22 to 25: version 1, then F with the target 7, B with the body 2 and C with
    // the connect 3.
    EXPECT_STREQ(kelo_hal_version_get_hw_version_code(), "1.F7.B2.C3");
    EXPECT_EQ(kelo_hal_version_get_hw_target(), 7);
    EXPECT_EQ(kelo_hal_version_get_hw_timestamp(), 0x12345678u);
    const uint8_t mac[6] = {0x0C, 0x1D, 0x2E, 0x3F, 0x40, 0x51};
    EXPECT_EQ(std::memcmp(kelo_hal_version_get_usb_mac(), mac, 6), 0);
    EXPECT_TRUE(hal_fixture::log_text().find("OTP1: valid, OTP2: empty, OTP3: empty, OTP4: empty") !=
                std::string::npos);
}

TEST_F(Identity, WithoutBlock1TheTextsAreUnknownAndTheMacComesFromTheChipId) {
    kelo_hal_version_init();
    EXPECT_STREQ(kelo_hal_version_get_model_code(), "Unknown");
    EXPECT_STREQ(kelo_hal_version_get_hw_version_code(), "Unknown");
    EXPECT_EQ(kelo_hal_version_get_hw_version(), 0);
    EXPECT_EQ(kelo_hal_version_get_hw_target_otp(), 0);
    // Without block 1 the target falls back to the one the firmware was built for, while the OTP
    // getter above stays at 0.
    EXPECT_EQ(kelo_hal_version_get_hw_target(), version_get_target(nullptr));
    const uint8_t* mac = kelo_hal_version_get_usb_mac();
    // The first byte, 0x02, marks a locally administered unicast address. Bytes 2, 0 and 6 of the
    // chip id complete it, giving 02:56:54:12:10:16 for kUid.
    const uint8_t expected[6] = {0x02, 0x56, 0x54, kUid[2], kUid[0], kUid[6]};
    EXPECT_EQ(std::memcmp(mac, expected, 6), 0);
    EXPECT_EQ(kelo_hal_version_get_sign_curve(), KeloHalVersionKeyCurveNone);
    EXPECT_EQ(kelo_hal_version_get_sign_pubkey(), nullptr);
    EXPECT_EQ(kelo_hal_version_get_otp1_signature(), nullptr);
    EXPECT_EQ(kelo_hal_version_get_hw_color(), KeloHalVersionColorUnknown);
}

TEST_F(Identity, AForeignBlock2ReadsAsZero) {
    // The block has a colour in it, but its index says 3, so nothing stored there may come
    // through.
    burn(2, block2_of_color(3));
    kelo_hal_version_init();
    EXPECT_EQ(kelo_hal_version_get_hw_color(), 0);
    EXPECT_EQ(kelo_hal_version_get_hw_region(), 0);
}

TEST_F(Identity, TheUidIsTheChipIdReversed) {
    kelo_hal_version_init();
    ASSERT_EQ(kelo_hal_version_uid_size(), 12u);
    // Entry 0 must be the chip id's last byte, 0x1B, and entry 11 its first, 0x10.
    for (size_t i = 0; i < 12; i++) EXPECT_EQ(kelo_hal_version_uid()[i], kUid[11 - i]) << i;
}

TEST_F(Identity, Blocks3And4PointIntoTheOtpArea) {
    auto b3 = block(3);
    // Block 3 holds the curve in byte 4 and the 56-byte key in bytes 5 to 60.
    b3[4] = KeloHalVersionKeyCurveSecp224r1;
    for (int i = 0; i < 56; i++) b3[5 + i] = static_cast<uint8_t>(i);
    auto b4 = block(4);
    // The values run from 0x84 to 0xFF without repeating, so a pointer that is off by one byte
    // shows up. After the header come 12 bytes of chip id and two 56-byte signatures, at 16 and
    // 72, which end exactly at byte 128.
    for (int i = 4; i < 128; i++) b4[i] = static_cast<uint8_t>(0x80 + i);
    burn(3, b3);
    burn(4, b4);
    kelo_hal_version_init();
    EXPECT_EQ(kelo_hal_version_get_sign_curve(), KeloHalVersionKeyCurveSecp224r1);
    EXPECT_EQ(std::memcmp(kelo_hal_version_get_sign_pubkey(), &b3[5], 56), 0);
    EXPECT_EQ(std::memcmp(kelo_hal_version_get_otp_mcu_uid(), &b4[4], 12), 0);
    EXPECT_EQ(std::memcmp(kelo_hal_version_get_otp1_signature(), &b4[16], 56), 0);
    EXPECT_EQ(std::memcmp(kelo_hal_version_get_otp2_signature(), &b4[72], 56), 0);
}

class OtpProgramming : public Device {};

TEST_F(OtpProgramming, PadsTheLastQuadWordAndRefusesASecondWrite) {
    // Twenty bytes are one full 16-byte quad-word and four bytes of the next, so the write has to
    // be filled up to 32 bytes.
    std::vector<uint8_t> data(20);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i + 1);
    // Each flag starts at the opposite of what is expected, so a call that never ran fails the
    // test.
    bool first = false, second = true;
    hal_fixture::run([&] {
        first = kelo_hal_flash_otp_program(KeloHalOtpBlockOtp2, data.data(), static_cast<uint16_t>(data.size()));
        second = kelo_hal_flash_otp_program(KeloHalOtpBlockOtp2, data.data(), 4);
    });
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
    uint8_t otp[48];
    chip_flash_host_read_otp(128, otp, sizeof(otp));
    EXPECT_EQ(std::memcmp(otp, data.data(), data.size()), 0);
    // Bytes 20 to 31 are the padding and 32 to 47 the quad-word after it, which must stay erased.
    for (size_t i = 20; i < 48; i++) EXPECT_EQ(otp[i], 0xFF) << i;
    // The refused second write must leave the flash control register locked too.
    EXPECT_TRUE(chip_reg_is_set(&CHIP_FLASH_CTRL->NSCR, CHIP_FLASH_NSCR_LOCK));

    // The blocks stay with the device's state folder.
    chip_flash_host_set_state_dir(nullptr);
    chip_flash_host_set_state_dir(dir_.path());
    chip_flash_host_read_otp(128, otp, 20);
    EXPECT_EQ(std::memcmp(otp, data.data(), data.size()), 0);
}

TEST_F(OtpProgramming, AQuadWordWrittenInAnotherBlockDoesNotStopTheNext) {
    uint8_t data[16];
    std::memset(data, 0x42, sizeof(data));
    bool ok = false;
    hal_fixture::run([&] {
        // The first write takes offsets 16 to 31 of the OTP area and the second offsets 0 to 15.
        // Both lie in the first 128 bytes, so a write is refused for its own quad-words and not
        // because something else in the block is programmed.
        ok = kelo_hal_flash_program_otp_block(KELO_HAL_FLASH_OTP_BASE + 16, data, sizeof(data)) &&
             kelo_hal_flash_otp_program(KeloHalOtpBlockOtp1, data, sizeof(data));
    });
    EXPECT_TRUE(ok);
    // Three blocks of 128 bytes make 0x180 above the start of the area.
    EXPECT_EQ(kelo_hal_flash_otp_get_block_address(KeloHalOtpBlockOtp4), 0x0BFA0180u);
}

using OtpProgrammingDeath = OtpProgramming;

TEST_F(OtpProgrammingDeath, BadRangesCrash) {
    // Static, so that the lambdas can use it without a capture.
    static uint8_t data[130];
    // Offset 8 is not the start of a quad-word, and 8 bytes do not fill one.
    EXPECT_EXIT(hal_fixture::run([] { kelo_hal_flash_program_otp_block(KELO_HAL_FLASH_OTP_BASE + 8, data, 8); }),
                testing::ExitedWithCode(10), "kelo_assert failed");
    // Offset 496 is aligned, but 496 + 32 = 528 runs past the 512 bytes of the four blocks.
    EXPECT_EXIT(hal_fixture::run([] { kelo_hal_flash_program_otp_block(KELO_HAL_FLASH_OTP_BASE + 496, data, 32); }),
                testing::ExitedWithCode(10), "kelo_assert failed");
    // More than a block would burn the next block.
    EXPECT_EXIT(hal_fixture::run([] { kelo_hal_flash_otp_program(KeloHalOtpBlockOtp1, data, 130); }),
                testing::ExitedWithCode(10), "kelo_check failed");
    EXPECT_EXIT(kelo_hal_flash_otp_get_block_address(static_cast<KeloHalFlashOtpBlock>(5)), testing::ExitedWithCode(10),
                "Fatal Error");
}

class OptionBytes : public Device {};

TEST_F(OptionBytes, TheFirstBootClearsThePa15PullUpAndRestarts) {
    // The reset handler turns the restart into an exit code: 42 if the pull-up bit is already
    // clear at that moment, 1 if it is still set. If no restart comes, the statement returns and
    // the test fails.
    EXPECT_EXIT(
        {
            chip_host_set_reset_handler(
                [](void*) { _exit(chip_flash_host_get_option_bytes() & CHIP_FLASH_OPTR_PA15_PUPEN ? 1 : 42); },
                nullptr);
            hal_fixture::run([] { kelo_hal_flash_init(); });
        },
        testing::ExitedWithCode(42), "");
}

TEST_F(OptionBytes, LaterBootsLeaveTheOptionsAlone) {
    // The factory options with just this one bit cleared, set before the power cycle so that the
    // start-up below finds the change already made.
    chip_flash_host_set_option_bytes(CHIP_FLASH_OPTR_FACTORY & ~CHIP_FLASH_OPTR_PA15_PUPEN);
    hal_fixture::power_cycle();
    hal_fixture::run([] { kelo_hal_flash_init(); });
    EXPECT_TRUE(chip_reg_is_set(&CHIP_FLASH_CTRL->NSCR, CHIP_FLASH_NSCR_LOCK));
    EXPECT_EQ(chip_flash_host_get_option_bytes(), CHIP_FLASH_OPTR_FACTORY & ~CHIP_FLASH_OPTR_PA15_PUPEN);
}

struct Pair {
    std::string key;
    std::string value;
    bool last;
};

std::vector<Pair> info(char sep) {
    std::vector<Pair> pairs;
    hal_fixture::run([&] {
        kelo_hal_info_get(
            [](const char* key, const char* value, bool last, void* context) {
                // The lambda has no capture because it is passed as a plain callback, so the
                // vector travels through the context pointer. Key and value are copied into
                // strings, which needs non-null pointers; a missing value arrives as the text
                // "null".
                static_cast<std::vector<Pair>*>(context)->push_back({key, value, last});
            },
            sep, &pairs);
    });
    return pairs;
}

// clang-format off
const char* const kUnderscoreKeys[31] = {
    "u5_firmware_commit", "u5_firmware_branch", "u5_firmware_commit_dirty", "u5_firmware_version",
    "u5_firmware_builddate", "u5_firmware_target", "u5_firmware_api_major", "u5_firmware_api_minor",
    "u5_firmware_origin_fork", "u5_firmware_origin_git", "u5_usb_mac", "u5_hardware_uid", "u5_otp1_valid",
    "u5_otp1_model", "u5_otp1_version", "u5_otp1_target", "u5_otp1_body", "u5_otp1_connect", "u5_otp1_version_code",
    "u5_otp1_timestamp", "u5_otp2_valid", "u5_otp2_color", "u5_otp2_region", "u5_otp2_timestamp", "u5_otp3_valid",
    "u5_otp3_curve", "u5_otp3_pubkey", "u5_otp4_valid", "u5_otp4_mcu_uid", "u5_otp4_otp1_sig", "u5_otp4_otp2_sig",
};
// clang-format on

class DeviceInfo : public Identity {};

TEST_F(DeviceInfo, Emits31PairsInOrderWithUnderscores) {
    burn(1, block1());
    kelo_hal_version_init();
    std::vector<Pair> pairs = info('_');
    ASSERT_EQ(pairs.size(), 31u);
    for (size_t i = 0; i < 31; i++) {
        EXPECT_EQ(pairs[i].key, kUnderscoreKeys[i]);
        // Only the final pair may carry the flag, since a receiver can use it to close its output.
        EXPECT_EQ(pairs[i].last, i == 30) << pairs[i].key;
    }
    EXPECT_EQ(pairs[0].value, version_get_githash(nullptr));
    EXPECT_EQ(pairs[2].value, version_get_dirty_flag(nullptr) ? "true" : "false");
    EXPECT_EQ(pairs[5].value, std::to_string(version_get_target(nullptr)));
    EXPECT_EQ(pairs[6].value, "0");
    EXPECT_EQ(pairs[10].value, "0c:1d:2e:3f:40:51");
    // The reversed chip id as hex, starting with its last byte.
    EXPECT_EQ(pairs[11].value, "1b1a19181716151413121110");
    EXPECT_EQ(pairs[12].value, "true");
    EXPECT_EQ(pairs[13].value, "VTL-DB01");
    EXPECT_EQ(pairs[15].value, "7");
    EXPECT_EQ(pairs[18].value, "1.F7.B2.C3");
    EXPECT_EQ(pairs[19].value, "305419896");
    // Only block 1 was burned, so block 2 is reported as not valid and the key and signature of
    // blocks 3 and 4 as "null".
    EXPECT_EQ(pairs[20].value, "false");
    EXPECT_EQ(pairs[26].value, "null");
    EXPECT_EQ(pairs[30].value, "null");
}

TEST_F(DeviceInfo, DotsGiveTheCommitAndBranchFourParts) {
    kelo_hal_version_init();
    std::vector<Pair> pairs = info('.');
    ASSERT_EQ(pairs.size(), 31u);
    // With dots the plain commit key would also be the parent of u5.firmware.commit.dirty, so it
    // gets a last part of its own.
    EXPECT_EQ(pairs[0].key, "u5.firmware.commit.hash");
    EXPECT_EQ(pairs[1].key, "u5.firmware.branch.name");
    // From here on the keys differ only in the separator, and each underscore changes:
    // u5_otp4_mcu_uid becomes u5.otp4.mcu.uid.
    for (size_t i = 2; i < 31; i++) {
        std::string expected = kUnderscoreKeys[i];
        for (char& ch : expected) {
            if (ch == '_') ch = '.';
        }
        EXPECT_EQ(pairs[i].key, expected);
    }
    EXPECT_EQ(pairs[14].value, "0");  // block 1 blank
    EXPECT_EQ(pairs[18].value, "Unknown");
    EXPECT_TRUE(pairs[30].last);
}

TEST_F(DeviceInfo, TheApiVersionIsZero) {
    // Starting at 9 shows that the call really writes both zeros.
    uint16_t major = 9, minor = 9;
    kelo_hal_info_get_api_version(&major, &minor);
    EXPECT_EQ(major, 0);
    EXPECT_EQ(minor, 0);
}

}  // namespace
