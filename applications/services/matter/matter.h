/*
 * The Matter switch (record "matter", thread "MatterSrv"): the co-processor runs the Matter stack and
 * shows the device to a smart-home controller as an on/off switch; this service drives that stack over
 * link channel Matter (8).
 *
 * On every link Ok it starts the stack with the hardware version and the certification declaration
 * chosen on the card. Until the stack reports BackendReady (or 5000 ms pass) no call gets its turn.
 * Calls that go through the service thread are served one at a time and wait up to 5000 ms for their
 * turn (Timeout otherwise); calls that wait for an answer of the co-processor end with Timeout when it
 * has not come within 5000 ms.
 *
 * The switch state lives in a shared state object that changes only when the co-processor reports the
 * switch (its subscribers run on the service thread). Commissioning results are published on the
 * event channel, on the service thread with the channel's mutex held.
 *
 * A NULL record is a broken contract.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kelo_pubsub.h"
#include "kelo_state.h"
#include "kelo_string.h"
#include "pipe.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_MATTER "matter"

typedef enum {
    MatterStatusOk = 0,
    MatterStatusTimeout = 1,
    MatterStatusFsError = 2,
    MatterStatusBadConfig = 3,
    MatterStatusMax = 4,
} MatterStatus;

/* The smart-home switch as the co-processor reports it. */
typedef enum {
    MatterSwitchStateUnknown = 0,
    MatterSwitchStateOff = 1,
    MatterSwitchStateOn = 2,
    MatterSwitchStateMax = 3, /* in the timer bridge's results: leave the switch alone */
} MatterSwitchState;

/* The state the co-processor gives the switch at its power-up. */
typedef enum {
    MatterSwitchStartupModeOff = 0,
    MatterSwitchStartupModeOn = 1,
    MatterSwitchStartupModeToggle = 2,
    MatterSwitchStartupModeLast = 3,
    MatterSwitchStartupModeMax = 4,
} MatterSwitchStartupMode;

typedef enum {
    MatterCommissioningStatusNeverStarted = 0,
    MatterCommissioningStatusStarted = 1,
    MatterCommissioningStatusComplete = 2,
    MatterCommissioningStatusFailed = 3,
} MatterCommissioningStatus;

#define MATTER_QR_CODE_SIZE 256U
#define MATTER_MANUAL_CODE_SIZE 27U
#define MATTER_COMMISSIONING_WINDOW_S 900U

typedef struct {
    char qr_code[MATTER_QR_CODE_SIZE];
    char manual_code[MATTER_MANUAL_CODE_SIZE];
    uint32_t window_duration_s;
} MatterCommissioningInfo;

typedef struct {
    uint32_t count;
    uint8_t last_status;    /* MatterCommissioningStatus */
    int64_t last_status_at; /* RTC time in ms of the last status; 0 before any */
} MatterCommissionedFabrics;

typedef enum {
    MatterEventTypeCommissioning = 0,
    MatterEventTypeFabricCountChanged = 1,
} MatterEventType;

typedef struct {
    uint8_t status; /* MatterCommissioningStatus */
} MatterCommissioningEvent;

typedef struct {
    uint8_t type; /* MatterEventType */
    union {
        MatterCommissioningEvent commissioning;
        size_t fabric_count;
    };
} MatterEvent;

typedef enum {
    MatterCertificationTypeProduction = 0,
    MatterCertificationTypeDevelopment = 1,
    MatterCertificationTypeProvisional = 2,
    MatterCertificationTypeMax = 3,
} MatterCertificationType;

typedef struct {
    uint8_t wanted; /* MatterCertificationType; Max when none is configured */
    uint8_t actual; /* the type whose declaration is used; Max when none */
} MatterCertificationConfig;

typedef struct Matter Matter;

/* The service entry of the service table. Never returns. */
int32_t matter_srv(void* context);

/* Tells the co-processor the new state; Ok at once when the switch has it already. The state object
 * changes only with the co-processor's report. */
MatterStatus matter_set_switch_state(Matter* matter, MatterSwitchState state);
MatterStatus matter_set_switch_startup_mode(Matter* matter, MatterSwitchStartupMode mode);
/* Factory reset of the Matter stack. */
MatterStatus matter_factory_reset(Matter* matter);
/* Opens a commissioning window; on Ok info holds the QR payload, the manual code and 900 s. */
MatterStatus matter_enable_commissioning(Matter* matter, MatterCommissioningInfo* info);
/* A copy of the service's figures (no exchange with the co-processor). */
MatterStatus matter_get_commissioned_fabrics(Matter* matter, MatterCommissionedFabrics* fabrics);

/* Channel of MatterEvent. */
KeloPubSub* matter_get_pubsub(Matter* matter);
/* KeloState of one MatterSwitchState byte. */
KeloState* matter_get_switch_state(Matter* matter);

/* Writes the selection file in the caller's thread; used at the next start of the service. A type
 * above Provisional is a broken contract. */
MatterStatus matter_set_certification_config(Matter* matter, MatterCertificationType type);
MatterStatus matter_get_certification_config(Matter* matter, MatterCertificationConfig* out);

/* The "matter" command: a shell of its own with the sub-commands switch, startup, reset, comm,
 * fabrics and cd. */
void matter_cli_command(PipeSide* pipe, KeloString* args, void* context);

#ifdef __cplusplus
}
#endif
