/*
 * TinyUSB configuration of the firmware: a high-speed USB device with one CDC-NCM network function.
 */
#pragma once

/* The board's STM32U5 has the OTG HS controller with its built-in PHY; naming such a part selects it in
 * TinyUSB's MCU table. */
#define CFG_TUSB_MCU OPT_MCU_STM32U5
#ifndef STM32U5A9xx
#define STM32U5A9xx
#endif

/* The OS layer over the kernel objects (tusb_os_custom.h); the USB service's thread runs the stack's task. */
#define CFG_TUSB_OS OPT_OS_CUSTOM
/* The stack's own diagnostics (failed checks) go to the log at Debug under "tUSB"; the network class's
 * per-frame trace stays off. */
#define CFG_TUSB_DEBUG 1
#define CFG_TUSB_DEBUG_PRINTF usb_network_tusb_printf
#define CFG_TUD_NCM_LOG_LEVEL 3

#define CFG_TUD_ENABLED 1
#define CFG_TUD_MAX_SPEED OPT_MODE_HIGH_SPEED
#define CFG_TUSB_RHPORT0_MODE (OPT_MODE_DEVICE | OPT_MODE_HIGH_SPEED)
#define CFG_TUD_ENDPOINT0_SIZE 64

/* DMA of the OTG controller works on word-aligned buffers. */
#define CFG_TUSB_MEM_ALIGN __attribute__((aligned(4)))

/* One network function; the other classes stay out. WebUSB and the Microsoft OS 2.0 descriptors are
 * answered through the vendor control callback, which needs no vendor class. */
#define CFG_TUD_NCM 1
#define CFG_TUD_ECM_RNDIS 0
#define CFG_TUD_CDC 0
#define CFG_TUD_MSC 0
#define CFG_TUD_HID 0
#define CFG_TUD_MIDI 0
#define CFG_TUD_VENDOR 0

/* Transfer blocks of the network class: two each way, room for a full frame and its headers twice. */
#define CFG_TUD_NCM_IN_NTB_N 2
#define CFG_TUD_NCM_OUT_NTB_N 2
#define CFG_TUD_NCM_IN_NTB_MAX_SIZE 3200
#define CFG_TUD_NCM_OUT_NTB_MAX_SIZE 3200
