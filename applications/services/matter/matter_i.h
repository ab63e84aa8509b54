/*
 * Inside the Matter service: the link channel's frames and the certification files. Every record on
 * channel Matter, both ways, is one 538-byte frame (little-endian); bytes a member does not use are
 * zero in frames this side sends.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "matter.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MATTER_TAG "Matter"
#define MATTER_CERT_TAG "MatterCert"

#define MATTER_TIMEOUT_MS 5000U
#define MATTER_RX_QUEUE_SIZE 4U
#define MATTER_CD_SIZE 512U
#define MATTER_HW_VERSION_STR_SIZE 20U

#define MATTER_CD_SELECTION_DIR "/ext/apps_data/matter"
#define MATTER_CD_SELECTION_PATH MATTER_CD_SELECTION_DIR "/cd_selection.txt"
#define MATTER_CD_PATH_FORMAT "/ext/apps_assets/matter/cd-%s.der"
#define MATTER_CD_SELECTION_MAX 64U

typedef enum {
    MatterIntercomFrameTypeInitialization = 0,
    MatterIntercomFrameTypeBackendReady = 1,
    MatterIntercomFrameTypeSwitchState = 2,
    MatterIntercomFrameTypeSwitchStartupMode = 3,
    MatterIntercomFrameTypeReset = 4,
    MatterIntercomFrameTypeCommission = 5,
    MatterIntercomFrameTypePairingCodes = 6,
    MatterIntercomFrameTypeCommissionStatus = 7,
    MatterIntercomFrameTypeFabricCountUpdate = 8,
    MatterIntercomFrameTypeMax = 9,
} MatterIntercomFrameType;

typedef struct __attribute__((packed)) {
    uint8_t data[MATTER_CD_SIZE];
    uint16_t length;
} MatterCertificateDeclaration;

typedef struct __attribute__((packed)) {
    uint8_t hardware_version_num;
    char hardware_version_str[MATTER_HW_VERSION_STR_SIZE];
    uint8_t reserved;
    MatterCertificateDeclaration cd;
} MatterIntercomInitializationFrame;

typedef struct __attribute__((packed)) {
    uint8_t state; /* MatterSwitchState */
} MatterIntercomSwitchStateFrame;

typedef struct __attribute__((packed)) {
    uint8_t mode; /* MatterSwitchStartupMode */
} MatterIntercomStartupModeFrame;

typedef struct __attribute__((packed)) {
    char qr_code[MATTER_QR_CODE_SIZE];
    char manual_code[MATTER_MANUAL_CODE_SIZE];
} MatterIntercomPairingCodesFrame;

typedef struct __attribute__((packed)) {
    uint8_t status; /* MatterCommissioningStatus */
} MatterIntercomCommissionStatusFrame;

typedef struct __attribute__((packed)) {
    uint8_t fabric_count;
} MatterIntercomFabricCountUpdateFrame;

#define MATTER_INTERCOM_FRAME_SIZE 538U

typedef struct __attribute__((packed)) {
    uint8_t type; /* MatterIntercomFrameType */
    uint8_t reserved;
    union __attribute__((packed)) {
        MatterIntercomInitializationFrame initialization;
        MatterIntercomSwitchStateFrame switch_state;
        MatterIntercomStartupModeFrame startup_mode;
        MatterIntercomPairingCodesFrame pairing_codes;
        MatterIntercomCommissionStatusFrame commission_status;
        MatterIntercomFabricCountUpdateFrame fabric_count_update;
        uint8_t raw[536];
    };
} MatterIntercomFrame;

#ifdef __cplusplus
#define MATTER_STATIC_ASSERT static_assert
#else
#define MATTER_STATIC_ASSERT _Static_assert
#endif
MATTER_STATIC_ASSERT(sizeof(MatterIntercomFrame) == MATTER_INTERCOM_FRAME_SIZE, "538-byte frame");
MATTER_STATIC_ASSERT(offsetof(MatterIntercomFrame, initialization.hardware_version_num) == 2, "offset 2");
MATTER_STATIC_ASSERT(offsetof(MatterIntercomFrame, initialization.hardware_version_str) == 3, "offset 3");
MATTER_STATIC_ASSERT(offsetof(MatterIntercomFrame, initialization.cd.data) == 24, "offset 24");
MATTER_STATIC_ASSERT(offsetof(MatterIntercomFrame, initialization.cd.length) == 536, "offset 536");
MATTER_STATIC_ASSERT(offsetof(MatterIntercomFrame, switch_state.state) == 2, "offset 2");
MATTER_STATIC_ASSERT(offsetof(MatterIntercomFrame, startup_mode.mode) == 2, "offset 2");
MATTER_STATIC_ASSERT(offsetof(MatterIntercomFrame, pairing_codes.qr_code) == 2, "offset 2");
MATTER_STATIC_ASSERT(offsetof(MatterIntercomFrame, pairing_codes.manual_code) == 258, "offset 258");
MATTER_STATIC_ASSERT(offsetof(MatterIntercomFrame, commission_status.status) == 2, "offset 2");
MATTER_STATIC_ASSERT(offsetof(MatterIntercomFrame, fabric_count_update.fabric_count) == 2, "offset 2");

/* "production", "dev", "certification" by MatterCertificationType. */
extern const char* const matter_certification_name_table[MatterCertificationTypeMax];

/* The selection file against the names, then the first declaration from `wanted` up (Max: from
 * Production); FsError or BadConfig as logged. Caller's thread. */
MatterStatus matter_certification_read_config(MatterCertificationConfig* config);
/* The declaration of the type into cd (at most 512 bytes); FsError for a missing, empty or larger
 * file. */
MatterStatus matter_certification_get_cd(MatterCertificationType type, MatterCertificateDeclaration* cd);

#ifdef __cplusplus
}
#endif
