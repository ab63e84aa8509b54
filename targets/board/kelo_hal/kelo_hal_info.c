/*
 * Builds a flat list of key/value pairs from the version record and the unit's identity data and
 * hands them one at a time to a callback. kelo_hal_info_get sets up one context with reusable key
 * and value strings, and each pair goes through property_value_out with that context. Byte arrays
 * take a detour through kelo_hal_info_bytes, which turns them into hex in a shared scratch string
 * first. The order of the calls is the order of the output, and the context's last flag has to be
 * raised just before the final pair.
 */
#include "kelo_hal_info.h"

#include <stdbool.h>
#include <stddef.h>

#include "hex.h"
#include "kelo_check.h"
#include "kelo_hal_version.h"
#include "kelo_string.h"
#include "version.h"

/* Both pointers are required; a caller that wants only one of the numbers still has to pass a
   place for the other. */
void kelo_hal_info_get_api_version(uint16_t* major, uint16_t* minor) {
    kelo_check(major);
    kelo_check(minor);
    *major = 0;
    *minor = 0;
}

static const char* kelo_hal_info_bool(bool value) {
    return value ? "true" : "false";
}

/* A byte array as hex, or "null" when the unit does not have it. The key is "u5", part2, part3 and,
 * when given, part4. */
static void kelo_hal_info_bytes(PropertyValueContext* ctx, KeloString* scratch, const char* part2, const char* part3,
                                const char* part4, const uint8_t* bytes, size_t size) {
    /* A missing array still yields a pair, so the number of pairs does not depend on what the unit
       has stored. */
    const char* value = "null";
    if(bytes) {
        hex_bytes_to_string(bytes, size, scratch);
        /* value points into scratch, so scratch must stay untouched until property_value_out has
           returned. */
        value = kelo_string_get_cstr(scratch);
    }
    /* The number passed to property_value_out counts the key parts including "u5", and the
       argument after them is the value. With part4 NULL the count is 3, as in u5_hardware_uid;
       with "otp4", "mcu", "uid" it is 4, giving u5_otp4_mcu_uid. */
    if(part4) {
        property_value_out(ctx, NULL, 4, "u5", part2, part3, part4, value);
    } else {
        property_value_out(ctx, NULL, 3, "u5", part2, part3, value);
    }
}

void kelo_hal_info_get(PropertyValueCallback out, char sep, void* context) {
    kelo_check(out);
    const Version* v = version_get();
    /* This return comes before the strings are allocated, so there is nothing to free. The
       callback is not called at all, so no pair marked last arrives either. */
    if(!v) {
        return;
    }

    PropertyValueContext ctx = {
        .key = kelo_string_alloc(),
        .value = kelo_string_alloc(),
        .out = out,
        .sep = sep,
        .last = false,
        .context = context,
    };
    KeloString* hex = kelo_string_alloc();
    bool dotted = sep == '.';
    uint16_t api_major, api_minor;
    kelo_hal_info_get_api_version(&api_major, &api_minor);

    /* With dots, a three-part commit key would be both a value and the prefix of
       u5.firmware.commit.dirty; the extra part "hash" keeps the two apart. */
    if(dotted) {
        property_value_out(&ctx, NULL, 4, "u5", "firmware", "commit", "hash", version_get_githash(v));
        property_value_out(&ctx, NULL, 4, "u5", "firmware", "branch", "name", version_get_gitbranch(v));
    } else {
        property_value_out(&ctx, NULL, 3, "u5", "firmware", "commit", version_get_githash(v));
        property_value_out(&ctx, NULL, 3, "u5", "firmware", "branch", version_get_gitbranch(v));
    }
    property_value_out(&ctx, NULL, 4, "u5", "firmware", "commit", "dirty",
                       kelo_hal_info_bool(version_get_dirty_flag(v)));
    property_value_out(&ctx, NULL, 3, "u5", "firmware", "version", version_get_version(v));
    property_value_out(&ctx, NULL, 3, "u5", "firmware", "builddate", version_get_builddate(v));
    /* Numeric values are cast to the exact type their format expects, because variable arguments
       are not converted to match it. Keep cast and format in step when adding a pair. */
    property_value_out(&ctx, "%d", 3, "u5", "firmware", "target", (int)version_get_target(v));
    property_value_out(&ctx, "%d", 4, "u5", "firmware", "api", "major", (int)api_major);
    property_value_out(&ctx, "%d", 4, "u5", "firmware", "api", "minor", (int)api_minor);
    property_value_out(&ctx, NULL, 4, "u5", "firmware", "origin", "fork", version_get_firmware_origin(v));
    property_value_out(&ctx, NULL, 4, "u5", "firmware", "origin", "git", version_get_git_origin(v));

    const uint8_t* mac = kelo_hal_version_get_usb_mac();
    /* Each byte takes two digits, so 0x0a prints as "0a" and the text is 17 characters long. */
    property_value_out(&ctx, "%02x:%02x:%02x:%02x:%02x:%02x", 3, "u5", "usb", "mac", mac[0], mac[1], mac[2], mac[3],
                       mac[4], mac[5]);
    kelo_hal_info_bytes(&ctx, hex, "hardware", "uid", NULL, kelo_hal_version_uid(), kelo_hal_version_uid_size());

    /* The valid flag is only reported. The pairs that follow for the block are emitted whatever it
       says, so a reader of the list has to look at it before relying on them. */
    property_value_out(&ctx, NULL, 3, "u5", "otp1", "valid",
                       kelo_hal_info_bool(kelo_hal_version_is_otp_valid(KeloHalOtpBlockOtp1)));
    property_value_out(&ctx, NULL, 3, "u5", "otp1", "model", kelo_hal_version_get_model_code());
    property_value_out(&ctx, "%d", 3, "u5", "otp1", "version", (int)kelo_hal_version_get_hw_version());
    property_value_out(&ctx, "%d", 3, "u5", "otp1", "target", (int)kelo_hal_version_get_hw_target_otp());
    property_value_out(&ctx, "%d", 3, "u5", "otp1", "body", (int)kelo_hal_version_get_hw_body());
    property_value_out(&ctx, "%d", 3, "u5", "otp1", "connect", (int)kelo_hal_version_get_hw_connect());
    property_value_out(&ctx, NULL, 4, "u5", "otp1", "version", "code", kelo_hal_version_get_hw_version_code());
    property_value_out(&ctx, "%lu", 3, "u5", "otp1", "timestamp", (unsigned long)kelo_hal_version_get_hw_timestamp());

    property_value_out(&ctx, NULL, 3, "u5", "otp2", "valid",
                       kelo_hal_info_bool(kelo_hal_version_is_otp_valid(KeloHalOtpBlockOtp2)));
    property_value_out(&ctx, "%d", 3, "u5", "otp2", "color", (int)kelo_hal_version_get_hw_color());
    property_value_out(&ctx, "%d", 3, "u5", "otp2", "region", (int)kelo_hal_version_get_hw_region());
    property_value_out(&ctx, "%lu", 3, "u5", "otp2", "timestamp",
                       (unsigned long)kelo_hal_version_get_hw_timestamp_qc());

    property_value_out(&ctx, NULL, 3, "u5", "otp3", "valid",
                       kelo_hal_info_bool(kelo_hal_version_is_otp_valid(KeloHalOtpBlockOtp3)));
    property_value_out(&ctx, "%d", 3, "u5", "otp3", "curve", (int)kelo_hal_version_get_sign_curve());
    kelo_hal_info_bytes(&ctx, hex, "otp3", "pubkey", NULL, kelo_hal_version_get_sign_pubkey(),
                        kelo_hal_version_get_sign_pubkey_size());

    property_value_out(&ctx, NULL, 3, "u5", "otp4", "valid",
                       kelo_hal_info_bool(kelo_hal_version_is_otp_valid(KeloHalOtpBlockOtp4)));
    kelo_hal_info_bytes(&ctx, hex, "otp4", "mcu", "uid", kelo_hal_version_get_otp_mcu_uid(), KELO_HAL_VERSION_UID_SIZE);
    kelo_hal_info_bytes(&ctx, hex, "otp4", "otp1", "sig", kelo_hal_version_get_otp1_signature(),
                        kelo_hal_version_get_signature_size());
    /* Must stay directly before the final pair. kelo_hal_info_bytes emits one pair even when the
       signature is absent, so the end mark is sent in that case too. A new pair belongs above this
       line. */
    ctx.last = true;
    kelo_hal_info_bytes(&ctx, hex, "otp4", "otp2", "sig", kelo_hal_version_get_otp2_signature(),
                        kelo_hal_version_get_signature_size());

    kelo_string_free(hex);
    kelo_string_free(ctx.value);
    kelo_string_free(ctx.key);
}
