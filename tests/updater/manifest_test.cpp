// The manifest reader from memory, the status and validation texts, the battery rule, the RPS version
// text and the security flags against the co-processor's information.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "firmware_fixture.h"
#include "json_nesting.h"
#include "kelo_string.h"
#include "sl_info_i.h"
#include "update_config.h"
#include "update_manifest.h"
#include "updater_i.h"
#include "updater_rps.h"
#include "version.h"

namespace {

// Owns one manifest for the length of a test, so an assertion that leaves the test early still
// frees it. An object must not be copied, because both destructors would free the same pointer.
struct Manifest {
    UpdateManifest* m = updater_manifest_alloc();
    ~Manifest() { updater_manifest_free(m); }
    bool read(const std::string& json) { return updater_manifest_init_from_memory(m, json.data(), json.size()); }
    std::string path(UpdateManifestPath p) { return kelo_string_get_cstr(updater_manifest_get_path(m, p)); }
};

// A number loses its fraction, is limited to the signed 64-bit range and then keeps the low bits
// its field can hold: 258 is 256 + 2 and leaves 2 in the 8-bit target, while -1.5 becomes -1 and
// fills the 32-bit version with ones.
TEST(UpdateManifest, NumbersAreTruncatedAndSaturated) {
    struct Case {
        const char* json;
        uint32_t version;
        uint8_t target;
        uint32_t crc;
        uint32_t flags;
    };
    // In the row beyond the range, 1e300 stops at the largest signed 64-bit value, whose low 32
    // bits are all ones, and -1e300 at the smallest, whose low 8 bits are zero. A member of
    // another JSON type reads as zero, and so do all four fields when the root is an array.
    const Case cases[] = {
        {R"({"version": 1.9, "target": 258})", 1, 2, 0, 0},
        {R"({"version": -1.5, "target": -1})", 0xFFFFFFFFu, 0xFF, 0, 0},
        {R"({"updater_stage_crc32": 4294967295, "security_flags": 27})", 0, 0, 0xFFFFFFFFu, 27},
        // Beyond the 64-bit range: saturated first, then cut to the field.
        {R"({"version": 1e300, "target": -1e300, "security_flags": 1e19})", 0xFFFFFFFFu, 0, 0, 0xFFFFFFFFu},
        {R"({"version": "1", "target": true, "security_flags": null})", 0, 0, 0, 0},
        {R"([1, 2, 3])", 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        Manifest manifest;
        ASSERT_TRUE(manifest.read(c.json)) << c.json;
        EXPECT_EQ(updater_manifest_get_version(manifest.m), c.version) << c.json;
        EXPECT_EQ(updater_manifest_get_target(manifest.m), c.target) << c.json;
        EXPECT_EQ(updater_manifest_get_updater_stage_crc32(manifest.m), c.crc) << c.json;
        EXPECT_EQ(updater_manifest_get_security_flags(manifest.m), c.flags) << c.json;
    }
}

TEST(UpdateManifest, RefusesWhatIsNotJson) {
    Manifest manifest;
    EXPECT_FALSE(updater_manifest_init_from_memory(manifest.m, nullptr, 4));
    EXPECT_FALSE(updater_manifest_init_from_memory(manifest.m, "{}", 0));
    EXPECT_FALSE(manifest.read("{\"version\": 1"));
    EXPECT_FALSE(manifest.read("update"));
    // The second argument has its closing brace but no opening one, which the helper supplies. A
    // depth equal to the limit is accepted and one level more is refused. This read also shows
    // that the refused ones before it left the manifest usable.
    EXPECT_TRUE(manifest.read(json_nested_object(JSON_LIMIT_MAX_DEPTH, R"("version": 3})")));
    EXPECT_EQ(updater_manifest_get_version(manifest.m), 3u);
    EXPECT_FALSE(manifest.read(json_nested_object(JSON_LIMIT_MAX_DEPTH + 1, R"("version": 3})")));
}

TEST(UpdateManifest, PathsArePrefixedExceptEmptyOnesAndTheName) {
    Manifest manifest;
    ASSERT_TRUE(manifest.read(R"({"updater_stage": "stage.bin", "updater_dfu": "", "updater_sil_fw": 7,
                                  "updater_resources": "res/pack.tar", "update_name": "spring"})"));
    // The prefix is joined with a slash. An empty path has to stay empty, since a prefixed one
    // would name the folder itself and no longer read as absent.
    updater_manifest_prefix_paths(manifest.m, "/ext/update/staging");
    EXPECT_EQ(manifest.path(UpdateManifestPathStage), "/ext/update/staging/stage.bin");
    EXPECT_EQ(manifest.path(UpdateManifestPathResources), "/ext/update/staging/res/pack.tar");
    EXPECT_EQ(manifest.path(UpdateManifestPathDfu), "");
    EXPECT_EQ(manifest.path(UpdateManifestPath917), "") << "a number is not a path";
    EXPECT_STREQ(kelo_string_get_cstr(updater_manifest_get_update_name(manifest.m)), "spring");
    EXPECT_EQ(updater_manifest_get_path(manifest.m, static_cast<UpdateManifestPath>(5)), nullptr);
}

// The check looks at whole path components and does not resolve them: a/.. would end inside the
// bundle, yet it is refused, while dots that are part of a name, as in ..stage, pass.
TEST(UpdateManifest, PathsMustStayInsideTheBundle) {
    const std::pair<const char*, bool> cases[] = {
        {"stage.bin", true},  {"a/b/stage.bin", true}, {"..stage", true},
        {"stage..bin", true}, {"../stage.bin", false}, {"a/../../ext/x", false},
        {"a/..", false},      {"/..", false},          {"./stage.bin", true},
    };
    for (auto [path, inside] : cases) {
        Manifest manifest;
        ASSERT_TRUE(manifest.read(std::string(R"({"updater_dfu": ")") + path + "\"}"));
        EXPECT_EQ(updater_manifest_paths_stay_inside(manifest.m), inside) << path;
    }
}

TEST(UpdaterTexts, StatusAndValidationTexts) {
    EXPECT_STREQ(updater_get_status_string(UpdaterStatusOk), "Success");
    EXPECT_STREQ(updater_get_status_string(UpdaterStatusInstallationPrepareSecurityMismatch),
                 "Bundle security mismatch");
    EXPECT_STREQ(updater_get_status_string(UpdaterStatusUnknownFailure), "Unknown error");
    EXPECT_STREQ(updater_get_status_string(static_cast<UpdaterStatus>(15)), "Unknown error code");
    EXPECT_STREQ(update_config_validation_get_error_str(UpdateConfigValidationStageIntegrityError),
                 "Stage integrity error");
    EXPECT_STREQ(update_config_validation_get_error_str(UpdateConfigValidationUnspecifiedError), "Unspecified error");
    EXPECT_STREQ(update_config_validation_get_error_str(static_cast<UpdateConfigValidation>(11)), "Unknown error code");
}

TEST(UpdaterTexts, ActiveVersionIsTheHashOfANumberedBuild) {
    // This build's version text is "r" and its build number.
    ASSERT_EQ(version_get_version(nullptr)[0], 'r');
    EXPECT_STREQ(updater_get_active_version(), version_get_githash(nullptr));
}

// A charge of 40 is enough alone. Below it both the debug flag and USB are needed, and then even 0
// passes; either one without the other is refused.
TEST(UpdaterAllowance, BatteryRule) {
    struct Case {
        uint8_t charge;
        bool debug;
        bool usb;
        UpdaterStatus status;
    };
    const Case cases[] = {
        {39, false, false, UpdaterStatusBatteryLow}, {39, false, true, UpdaterStatusBatteryLow},
        {39, true, false, UpdaterStatusBatteryLow},  {39, true, true, UpdaterStatusOk},
        {40, false, false, UpdaterStatusOk},         {0, true, true, UpdaterStatusOk},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(updater_allowance_rule(c.charge, c.debug, c.usb), c.status)
            << int(c.charge) << " " << c.debug << " " << c.usb;
    }
}

// The chip and ROM numbers are written in hexadecimal without a dot between them, 0x1a and 0xb
// giving 1ab. Then follow major, minor, security, patch, customer and build, which gives
// 1.2.3.5.9.7.
TEST(UpdaterRps, VersionText) {
    const uint8_t fw[4] = {7, 3, 2, 1};        // build, security, minor, major
    const uint8_t ext[4] = {5, 9, 0xb, 0x1a};  // patch, customer, rom, chip
    UpdaterRpsFwVersion version;
    UpdaterRpsExtFwVersion ext_version;
    memcpy(&version, fw, 4);
    memcpy(&ext_version, ext, 4);
    SlRpsNwpVersion nwp = sl_rps_nwp_version_make(&version, &ext_version);
    KeloString* text = kelo_string_alloc();
    sl_rps_format_nwp_version(text, &nwp);
    EXPECT_STREQ(kelo_string_get_cstr(text), "1ab.1.2.3.5.9.7");
    kelo_string_free(text);
}

// ---- security flags against the co-processor's information ----

std::vector<uint8_t> frame(const std::string& key, const std::string& value, bool last) {
    // The zero fill ends both texts, so key and value must each be shorter than SL_INFO_TEXT_SIZE;
    // a longer key would run into the value's field.
    std::vector<uint8_t> f(SL_INFO_FRAME_SIZE, 0);
    memcpy(f.data(), key.data(), key.size());
    memcpy(f.data() + SL_INFO_TEXT_SIZE, value.data(), value.size());
    f[2 * SL_INFO_TEXT_SIZE] = last;
    return f;
}

// Feeds one frame per pair and marks the last as final when complete is set. Without that mark the
// information stays not ready, although all its values have arrived. The caller frees the result.
SlInfo* info_of(const std::vector<std::pair<std::string, std::string>>& pairs, bool complete = true) {
    SlInfo* info = sl_info_alloc();
    for (size_t i = 0; i < pairs.size(); i++) {
        auto f = frame(pairs[i].first, pairs[i].second, complete && i + 1 == pairs.size());
        sl_info_rx(f.data(), f.size(), info);
    }
    return info;
}

// As the co-processor model reports itself: signed both, network processor not encrypted, M4 encrypted.
const std::vector<std::pair<std::string, std::string>> kDevice = {
    {"sl_nwp_firmware", "1.4.2"}, {"sl_nwp_signature", "true"}, {"sl_m4_signature", "true"},
    {"sl_nwp_encrypt", "none"},   {"sl_m4_encrypt", "true"},
};

// kDevice gives 0xB: 1 and 2 for the two signatures and 8 for the encrypted M4. Bit 4 stands for
// the network processor's encryption and is set for "aes" but not for "none". A signature counts
// when it reads "true"; "yes" sets nothing.
TEST(UpdaterSecurity, DeviceFlagsFromTheInformation) {
    firmware_fixture::run([] {
        struct Case {
            std::vector<std::pair<std::string, std::string>> pairs;
            uint32_t flags;
        };
        const Case cases[] = {
            {kDevice, 0xB},
            {{{"sl_nwp_signature", "false"},
              {"sl_m4_signature", "yes"},
              {"sl_nwp_encrypt", "aes"},
              {"sl_m4_encrypt", "false"}},
             0x4},
            {{{"sl_nwp_encrypt", "none"}}, 0x0},  // keys not reported set no bit
            {{{"other", "x"}}, 0x0},
        };
        for (const Case& c : cases) {
            SlInfo* info = info_of(c.pairs);
            // Started with all eight low bits set, so an expected 0 proves that the call wrote the
            // result.
            uint32_t flags = 0xFF;
            EXPECT_TRUE(updater_device_security_flags(info, &flags));
            EXPECT_EQ(flags, c.flags);
            sl_info_free(info);
        }
        SlInfo* partial = info_of(kDevice, false);
        uint32_t flags = 0;
        EXPECT_FALSE(updater_device_security_flags(partial, &flags)) << "not ready";
        sl_info_free(partial);
    });
}

// The low bits must be equal, not merely covered: 0x3 lacks the device's bit 8 and 0xF adds bit 4,
// and both are refused.
TEST(UpdaterSecurity, OnlyTheLowFourBitsAreCompared) {
    firmware_fixture::run([] {
        SlInfo* info = info_of(kDevice);
        EXPECT_EQ(updater_check_security(info, 0xB), UpdaterStatusOk);
        EXPECT_EQ(updater_check_security(info, 0xB | UpdateManifestSecurityFlagU5Encrypted), UpdaterStatusOk);
        EXPECT_EQ(updater_check_security(info, 0x3), UpdaterStatusInstallationPrepareSecurityMismatch);
        EXPECT_EQ(updater_check_security(info, 0xF), UpdaterStatusInstallationPrepareSecurityMismatch);
        sl_info_free(info);
        SlInfo* partial = info_of(kDevice, false);
        // Once ready, the same device would refuse 0x0 against its 0xB, so this result comes from
        // the skipped comparison alone.
        EXPECT_EQ(updater_check_security(partial, 0x0), UpdaterStatusOk) << "passes while not ready";
        sl_info_free(partial);
    });
}

}  // namespace
