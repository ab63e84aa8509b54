/*
 * Result and option types shared by the kernel objects, thread flags and event loops.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    KeloStatusOk = 0,
    KeloStatusError = -1,
    KeloStatusErrorTimeout = -2,
    KeloStatusErrorResource = -3,
    KeloStatusErrorParameter = -4,
    KeloStatusErrorNoMemory = -5,
    KeloStatusErrorISR = -6,
    KeloStatusReserved = 0x7FFFFFFF, /* keeps the type 32 bits wide */
} KeloStatus;

/* Time-outs are kernel ticks: 0 polls, KeloWaitForever waits without limit. */
typedef enum {
    KeloWaitForever = 0xFFFFFFFFU,
} KeloWait;

/* Options of flag waits, and flag results: a result with bit 31 set is an error. */
typedef enum {
    KeloFlagWaitAny = 0x00000000U,
    KeloFlagWaitAll = 0x00000001U,
    KeloFlagNoClear = 0x00000002U,

    KeloFlagError = 0x80000000U,
    KeloFlagErrorUnknown = 0xFFFFFFFFU,
    KeloFlagErrorTimeout = 0xFFFFFFFEU,
    KeloFlagErrorResource = 0xFFFFFFFDU,
    KeloFlagErrorParameter = 0xFFFFFFFCU,
    KeloFlagErrorISR = 0xFFFFFFFAU,
} KeloFlag;

/* A kernel task handle; for a thread made by the thread layer it is the KeloThread record. */
typedef void* KeloThreadId;

#ifdef __cplusplus
}
#endif
