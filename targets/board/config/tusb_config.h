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

/* No OS layer until the USB service brings one over the kernel objects; the service thread polls. */
#define CFG_TUSB_OS OPT_OS_NONE
#define CFG_TUSB_DEBUG 0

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
