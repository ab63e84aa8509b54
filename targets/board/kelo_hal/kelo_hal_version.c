/*
 * Reads the unit's identity from four one-time programmable blocks and the chip's unique id, and
 * serves it through getters. kelo_hal_version_init must run first: it records which blocks are
 * valid and prepares the strings, the USB address and the id in one static state. Numeric getters
 * copy the block again on each call and give 0 when it is invalid, while the key and signature
 * getters return pointers straight into OTP memory, or NULL.
 */
#include "kelo_hal_version.h"

#include <chip.h>
#include <chip_flash_ctrl.h>
#include <stdio.h>
#include <string.h>

#include "kelo_log.h"
#include "version.h"

#define TAG "KeloHalVersion"

/* The structs are laid over bytes that cannot be rewritten once programmed, so a shifted field
   would misread units already in use. These checks stop the build instead. */
_Static_assert(offsetof(Otp1Data, hw_timestamp) == 4 && offsetof(Otp1Data, u5_usb_mac) == 8 &&
                   offsetof(Otp1Data, hw_model) == 14 && offsetof(Otp1Data, hw_version) == 22 &&
                   offsetof(Otp1Data, hw_connect) == 25,
               "block 1 layout");
_Static_assert(offsetof(Otp2Data, hw_timestamp_qc) == 4 && offsetof(Otp2Data, hw_color) == 8 &&
                   offsetof(Otp2Data, hw_region) == 9,
               "block 2 layout");
_Static_assert(offsetof(Otp3Data, hw_otp3_curve) == 4 && offsetof(Otp3Data, hw_otp3_pkey) == 5, "block 3 layout");
/* The two signatures lie 56 bytes apart: 16 + 56 = 72, and 72 + 56 = 128 is the end of the block. */
_Static_assert(offsetof(Otp4Data, hw_otp4_mcu_uid) == 4 && offsetof(Otp4Data, hw_otp1_signature) == 16 &&
                   offsetof(Otp4Data, hw_otp2_signature) == 72 && sizeof(Otp4Data) == 128,
               "block 4 layout");

/* Locally administered unicast prefix (the second-lowest bit of the first byte set): the fallback
 * address of a unit without block 1 never collides with an address assigned to a vendor. */
static const uint8_t kelo_hal_version_mac_prefix[3] = {0x02, 0x56, 0x54};

/* Zero until kelo_hal_version_init has run: every block counts as invalid and the strings are
   empty. */
static KeloHalVersionState kelo_hal_version_state;

/* The OTP area and the unique id are memory; identity reads copy from there. */
static const uint8_t* kelo_hal_version_otp_bytes(uint32_t address) {
    return (const uint8_t*)(uintptr_t)chip_otp_address(address);
}

static const uint8_t* kelo_hal_version_block(KeloHalFlashOtpBlock block) {
    return kelo_hal_version_otp_bytes(kelo_hal_flash_otp_get_block_address(block));
}

/* A block counts as valid when its used bytes are not all 0xFF, the erased state, and its header
   has the magic and the block's own index. The index keeps data written for one block from being
   accepted in another. Nothing is said about the remaining fields. */
static bool kelo_hal_version_check_block(KeloHalFlashOtpBlock block, size_t used) {
    const uint8_t* bytes = kelo_hal_version_block(block);
    bool blank = true;
    for(size_t i = 0; i < used; i++) {
        if(bytes[i] != 0xFF) {
            blank = false;
            break;
        }
    }
    KeloHalFlashOtpHeader header;
    memcpy(&header, bytes, sizeof(header));
    return !blank && header.magic == KELO_HAL_FLASH_OTP_MAGIC && header.index == (uint8_t)block;
}

/* Starts from zeros, so an invalid block yields 0 in each field and not the 0xFF of erased memory.
   Only the used part is copied; the rest stays zero. */
static Otp1Data kelo_hal_version_otp1(void) {
    Otp1Data data;
    memset(&data, 0, sizeof(data));
    if(kelo_hal_version_state.otp1_valid) {
        memcpy(&data, kelo_hal_version_block(KeloHalOtpBlockOtp1), KELO_HAL_VERSION_OTP1_USED);
    }
    return data;
}

static Otp2Data kelo_hal_version_otp2(void) {
    Otp2Data data;
    memset(&data, 0, sizeof(data));
    if(kelo_hal_version_state.otp2_valid) {
        memcpy(&data, kelo_hal_version_block(KeloHalOtpBlockOtp2), KELO_HAL_VERSION_OTP2_USED);
    }
    return data;
}

void kelo_hal_version_init(void) {
    KeloHalVersionState* state = &kelo_hal_version_state;
    const uint8_t* uid = kelo_hal_version_otp_bytes(CHIP_UID_ADDRESS);
    for(size_t i = 0; i < KELO_HAL_VERSION_UID_SIZE; i++) {
        /* Stored in reverse: the first byte in chip memory becomes the last in hw_uid. */
        state->hw_uid[i] = uid[KELO_HAL_VERSION_UID_SIZE - 1U - i];
    }

    /* The flags must be set before kelo_hal_version_otp1 is called below, since it returns zeros
       while otp1_valid is false. */
    state->otp1_valid = kelo_hal_version_check_block(KeloHalOtpBlockOtp1, KELO_HAL_VERSION_OTP1_USED);
    state->otp2_valid = kelo_hal_version_check_block(KeloHalOtpBlockOtp2, KELO_HAL_VERSION_OTP2_USED);
    state->otp3_valid = kelo_hal_version_check_block(KeloHalOtpBlockOtp3, KELO_HAL_VERSION_OTP3_USED);
    state->otp4_valid = kelo_hal_version_check_block(KeloHalOtpBlockOtp4, KELO_HAL_VERSION_OTP4_USED);

    if(state->otp1_valid) {
        Otp1Data otp1 = kelo_hal_version_otp1();
        memcpy(state->model_code, otp1.hw_model, sizeof(otp1.hw_model));
        /* The model field spans 8 bytes and need not end in a zero, so the terminator goes into a
           ninth. */
        state->model_code[sizeof(otp1.hw_model)] = '\0';
        /* Version 1, target 2, body 3 and connect 4 give "1.F2.B3.C4". */
        snprintf(state->hw_version_code, sizeof(state->hw_version_code), "%hhu.F%hhu.B%hhu.C%hhu", otp1.hw_version,
                 otp1.hw_target, otp1.hw_body, otp1.hw_connect);
        memcpy(state->usb_mac, otp1.u5_usb_mac, sizeof(state->usb_mac));
    } else {
        strcpy(state->model_code, "Unknown");
        strcpy(state->hw_version_code, "Unknown");
        memcpy(state->usb_mac, kelo_hal_version_mac_prefix, sizeof(kelo_hal_version_mac_prefix));
        /* The last three bytes come from the id as it lies in memory, not from the reversed
           hw_uid, so a given unit keeps the same address across restarts. */
        state->usb_mac[3] = uid[2];
        state->usb_mac[4] = uid[0];
        state->usb_mac[5] = uid[6];
    }

    kelo_log_print_format(KeloLogLevelInfo, TAG, "OTP1: %s, OTP2: %s, OTP3: %s, OTP4: %s",
                          state->otp1_valid ? "valid" : "empty", state->otp2_valid ? "valid" : "empty",
                          state->otp3_valid ? "valid" : "empty", state->otp4_valid ? "valid" : "empty");
}

bool kelo_hal_version_is_otp_valid(KeloHalFlashOtpBlock block) {
    switch(block) {
    case KeloHalOtpBlockOtp1:
        return kelo_hal_version_state.otp1_valid;
    case KeloHalOtpBlockOtp2:
        return kelo_hal_version_state.otp2_valid;
    case KeloHalOtpBlockOtp3:
        return kelo_hal_version_state.otp3_valid;
    case KeloHalOtpBlockOtp4:
        return kelo_hal_version_state.otp4_valid;
    default:
        return false;
    }
}

uint8_t kelo_hal_version_get_hw_version(void) {
    return kelo_hal_version_otp1().hw_version;
}

/* Gives 0 when block 1 is invalid; kelo_hal_version_get_hw_target falls back to the firmware's
   target instead. */
uint8_t kelo_hal_version_get_hw_target_otp(void) {
    return kelo_hal_version_otp1().hw_target;
}

uint8_t kelo_hal_version_get_hw_body(void) {
    return kelo_hal_version_otp1().hw_body;
}

uint8_t kelo_hal_version_get_hw_connect(void) {
    return kelo_hal_version_otp1().hw_connect;
}

uint32_t kelo_hal_version_get_hw_timestamp(void) {
    return kelo_hal_version_otp1().hw_timestamp;
}

uint8_t kelo_hal_version_get_hw_target(void) {
    return kelo_hal_version_state.otp1_valid ? kelo_hal_version_otp1().hw_target : version_get_target(NULL);
}

uint32_t kelo_hal_version_get_hw_timestamp_qc(void) {
    return kelo_hal_version_otp2().hw_timestamp_qc;
}

/* An invalid block 2 gives the enum's value 0. */
KeloHalVersionColor kelo_hal_version_get_hw_color(void) {
    return (KeloHalVersionColor)kelo_hal_version_otp2().hw_color;
}

uint8_t kelo_hal_version_get_hw_region(void) {
    return kelo_hal_version_otp2().hw_region;
}

/* Reads the single byte straight from OTP; the check comes first so that an erased 0xFF is never
   returned as a curve. */
KeloHalVersionKeyCurve kelo_hal_version_get_sign_curve(void) {
    if(!kelo_hal_version_state.otp3_valid) {
        return KeloHalVersionKeyCurveNone;
    }
    return (KeloHalVersionKeyCurve)kelo_hal_version_block(KeloHalOtpBlockOtp3)[offsetof(Otp3Data, hw_otp3_curve)];
}

/* Points into OTP memory: the caller must neither free nor write it, and must check for NULL. */
const uint8_t* kelo_hal_version_get_sign_pubkey(void) {
    if(!kelo_hal_version_state.otp3_valid) {
        return NULL;
    }
    return kelo_hal_version_block(KeloHalOtpBlockOtp3) + offsetof(Otp3Data, hw_otp3_pkey);
}

/* A constant, returned even when the key pointer is NULL, so the size does not tell whether a key
   is present. */
size_t kelo_hal_version_get_sign_pubkey_size(void) {
    return KELO_HAL_VERSION_KEY_SIZE;
}

/* Common check for the three block 4 getters; the offset counts from the start of the block,
   header included. */
static const uint8_t* kelo_hal_version_otp4_field(size_t offset) {
    if(!kelo_hal_version_state.otp4_valid) {
        return NULL;
    }
    return kelo_hal_version_block(KeloHalOtpBlockOtp4) + offset;
}

const uint8_t* kelo_hal_version_get_otp_mcu_uid(void) {
    return kelo_hal_version_otp4_field(offsetof(Otp4Data, hw_otp4_mcu_uid));
}

const uint8_t* kelo_hal_version_get_otp1_signature(void) {
    return kelo_hal_version_otp4_field(offsetof(Otp4Data, hw_otp1_signature));
}

const uint8_t* kelo_hal_version_get_otp2_signature(void) {
    return kelo_hal_version_otp4_field(offsetof(Otp4Data, hw_otp2_signature));
}

size_t kelo_hal_version_get_signature_size(void) {
    return KELO_HAL_VERSION_KEY_SIZE;
}

/* The string lives in the static state and stays valid; it reads "Unknown" without block 1. */
const char* kelo_hal_version_get_model_code(void) {
    return kelo_hal_version_state.model_code;
}

const char* kelo_hal_version_get_name_ptr(void) {
    return kelo_hal_version_state.model_code;
}

const char* kelo_hal_version_get_hw_version_code(void) {
    return kelo_hal_version_state.hw_version_code;
}

/* Has the same form as the real code, with body and connect fixed at 0. snprintf cuts the text to
   size, terminator included. */
void kelo_hal_version_get_fallback_hw_version_code(char* out, size_t size) {
    snprintf(out, size, "%u.F%hhu.B0.C0", KELO_HAL_VERSION_FALLBACK_HW_VERSION, version_get_target(NULL));
}

/* Holds either the address from block 1 or the one derived from the unique id, so callers need not
   tell the cases apart. */
const uint8_t* kelo_hal_version_get_usb_mac(void) {
    return kelo_hal_version_state.usb_mac;
}

const uint8_t* kelo_hal_version_uid(void) {
    return kelo_hal_version_state.hw_uid;
}

size_t kelo_hal_version_uid_size(void) {
    return KELO_HAL_VERSION_UID_SIZE;
}

/* This build has no radio certification of its own; the texts say so rather than show a grant that
 * belongs to another device. */
const char* kelo_hal_version_get_fcc_id(void) {
    return "not certified";
}

const char* kelo_hal_version_get_ic_id(void) {
    return "not certified";
}
