/*
 * Identity of the unit: the chip's unique id and the four OTP blocks written in production (model,
 * hardware revisions, MAC address, quality-control data, signing key and signatures), and what is
 * derived from them (model code, hardware version code, USB MAC address).
 *
 * kelo_hal_version_init runs once in the early stage; every getter is a plain read afterwards, from
 * any context. Blank or foreign blocks are not errors: the getters answer 0, NULL, None or
 * "Unknown".
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kelo_hal_flash.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KELO_HAL_VERSION_UID_SIZE 12U
#define KELO_HAL_VERSION_KEY_SIZE 56U
#define KELO_HAL_VERSION_MODEL_CODE_SIZE 9U
#define KELO_HAL_VERSION_HW_VERSION_CODE_SIZE 20U

typedef enum {
    KeloHalVersionColorUnknown = 0,
    KeloHalVersionColorWhite = 1,
} KeloHalVersionColor;

typedef enum {
    KeloHalVersionKeyCurveNone = 0,
    KeloHalVersionKeyCurveSecp224r1 = 1,
} KeloHalVersionKeyCurve;

/* The blocks as production writes them (little-endian); only the used bytes are read. */
typedef struct {
    KeloHalFlashOtpHeader header;
    uint32_t hw_timestamp;
    uint8_t u5_usb_mac[6];
    char hw_model[8]; /* no terminator */
    uint8_t hw_version;
    uint8_t hw_target;
    uint8_t hw_body;
    uint8_t hw_connect;
} Otp1Data;

typedef struct {
    KeloHalFlashOtpHeader header;
    uint32_t hw_timestamp_qc;
    uint8_t hw_color; /* KeloHalVersionColor */
    uint8_t hw_region;
} Otp2Data;

typedef struct {
    KeloHalFlashOtpHeader header;
    uint8_t hw_otp3_curve; /* KeloHalVersionKeyCurve */
    uint8_t hw_otp3_pkey[KELO_HAL_VERSION_KEY_SIZE];
} Otp3Data;

typedef struct {
    KeloHalFlashOtpHeader header;
    uint8_t hw_otp4_mcu_uid[KELO_HAL_VERSION_UID_SIZE];
    uint8_t hw_otp1_signature[KELO_HAL_VERSION_KEY_SIZE];
    uint8_t hw_otp2_signature[KELO_HAL_VERSION_KEY_SIZE];
} Otp4Data;

/* Bytes of each block that carry data (a block whose used bytes are all 0xFF is blank). */
#define KELO_HAL_VERSION_OTP1_USED 26U
#define KELO_HAL_VERSION_OTP2_USED 10U
#define KELO_HAL_VERSION_OTP3_USED 61U
#define KELO_HAL_VERSION_OTP4_USED 128U

typedef struct {
    bool otp1_valid;
    bool otp2_valid;
    bool otp3_valid;
    bool otp4_valid;
    char model_code[KELO_HAL_VERSION_MODEL_CODE_SIZE];
    char hw_version_code[KELO_HAL_VERSION_HW_VERSION_CODE_SIZE];
    uint8_t usb_mac[6];
    uint8_t hw_uid[KELO_HAL_VERSION_UID_SIZE];
} KeloHalVersionState;

/* Last step of the early stage. */
void kelo_hal_version_init(void);

/* False for numbers other than 1 to 4. */
bool kelo_hal_version_is_otp_valid(KeloHalFlashOtpBlock block);

/* Block 1 (0 when it is not valid). */
uint8_t kelo_hal_version_get_hw_version(void);
uint8_t kelo_hal_version_get_hw_target_otp(void);
uint8_t kelo_hal_version_get_hw_body(void);
uint8_t kelo_hal_version_get_hw_connect(void);
uint32_t kelo_hal_version_get_hw_timestamp(void);
/* The block-1 target, or the firmware's own target when block 1 is not valid. */
uint8_t kelo_hal_version_get_hw_target(void);

/* Block 2 (0 when it is not valid). */
uint32_t kelo_hal_version_get_hw_timestamp_qc(void);
KeloHalVersionColor kelo_hal_version_get_hw_color(void);
uint8_t kelo_hal_version_get_hw_region(void);

/* Block 3: None and NULL when it is not valid; the key points into the OTP area. */
KeloHalVersionKeyCurve kelo_hal_version_get_sign_curve(void);
const uint8_t* kelo_hal_version_get_sign_pubkey(void);
size_t kelo_hal_version_get_sign_pubkey_size(void);

/* Block 4: NULL when it is not valid. */
const uint8_t* kelo_hal_version_get_otp_mcu_uid(void);
const uint8_t* kelo_hal_version_get_otp1_signature(void);
const uint8_t* kelo_hal_version_get_otp2_signature(void);
size_t kelo_hal_version_get_signature_size(void);

/* The model code ("Unknown" without block 1), twice under two names. */
const char* kelo_hal_version_get_model_code(void);
const char* kelo_hal_version_get_name_ptr(void);
/* "version.Ftarget.Bbody.Cconnect" of block 1, or "Unknown". */
const char* kelo_hal_version_get_hw_version_code(void);
/* What stands in for block 1's version where a peer needs one: version 4 with the firmware's own
 * target, "4.Ftarget.B0.C0". */
#define KELO_HAL_VERSION_FALLBACK_HW_VERSION 4U
void kelo_hal_version_get_fallback_hw_version_code(char* out, size_t size);
/* 6 bytes: block 1's address, or a fixed prefix and three bytes of the chip's unique id. */
const uint8_t* kelo_hal_version_get_usb_mac(void);
/* The chip's unique id, byte order reversed (12 bytes). */
const uint8_t* kelo_hal_version_uid(void);
size_t kelo_hal_version_uid_size(void);

/* The product's radio certification identifiers, without their labels ("FCC ID:", "IC:"). */
const char* kelo_hal_version_get_fcc_id(void);
const char* kelo_hal_version_get_ic_id(void);
/* Where the product's compliance certificates are published. */
#define KELO_HAL_VERSION_COMPLIANCE_URL "vantrel.test/compliance"

#ifdef __cplusplus
}
#endif
