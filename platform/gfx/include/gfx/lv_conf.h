/*
 * Graphics layer: the firmware's configuration of it.
 */
#pragma once

/* Each display is redrawn at most this often, and only when something was invalidated (ms). */
#define LV_DEF_REFR_PERIOD 16
/* Drive letter of paths without one ("/ext/x" is "C:/ext/x"). */
#define LV_FS_DEFAULT_DRIVE_LETTER 'C'
/* The software renderer's worker thread. */
#define LV_DRAW_SW_THREAD_NAME "swdraw"
#define LV_DRAW_SW_THREAD_STACK_SIZE 4096
#define LV_DRAW_SW_THREAD_PRIO LV_THREAD_PRIO_HIGH
/* Message of the crash routine when an assertion of the layer fails. */
#define LV_ASSERT_MESSAGE "LVGL Assert"
/* Invalidated areas kept per display before the whole screen is redrawn instead. */
#define LV_INV_BUF_SIZE 32
/* An ACTIVE scrollbar shows while the object scrolls and this long after its last scroll change (ms). */
#define LV_SCROLLBAR_ACTIVE_HOLD 500
/* Bytes of temporary layer buffers (half-opaque or blended subtrees, rounded clips) kept for reuse;
 * a layer that does not fit is left out and its subtree drawn directly, without its opacity. */
#define LV_DRAW_LAYER_BUDGET (112u * 1024u)
/* Decoded bytes an image may have (files come from users). */
#define LV_IMAGE_MAX_DECODED_SIZE (64u * 1024u)
/* Bytes of decoded images kept in the cache while no object shows them. */
#define LV_IMAGE_CACHE_SIZE (32u * 1024u)
