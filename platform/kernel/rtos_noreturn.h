/*
 * RTOS_NORETURN: marks a kernel or core call that never returns, in C and C++ alike. The kernel's
 * and the core's headers share it.
 */
#pragma once

#ifdef __cplusplus
#define RTOS_NORETURN [[noreturn]]
#else
#define RTOS_NORETURN _Noreturn
#endif
