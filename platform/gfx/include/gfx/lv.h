/*
 * Graphics layer: the subset of a retained-mode graphics library that the GUI is written against.
 *
 * Stands in for the graphics library of the device; the lv_* names are the calls the firmware makes.
 * Offers: start-up, the global (GUI) lock, timers, animations, file drivers, objects with classes,
 * styles, themes, flex layout, scrolling and focus groups, displays in direct render mode, and a
 * software renderer for RGB888 and L8 frames with one built-in font.
 *
 * Guarantees:
 * - Single-threaded API: every call is made by the thread running lv_timer_handler or by a thread
 *   holding the global lock (lv_lock). Rendering runs in one worker thread ("swdraw") while the caller
 *   waits for it.
 * - Memory comes only from lv_malloc and friends, which use the firmware heap (malloc/free).
 * - A failed assertion logs "Asserted at expression: ..." and ends in lv_assert_handler.
 *
 * The firmware supplies: the OS hooks of gfx/lv_os.h, lv_assert_handler, and (through lv_tick_set_cb,
 * lv_delay_set_cb, lv_log_register_print_cb) time, delays and the log sink.
 *
 * Widget classes: label, image, canvas, QR code and bar (see their headers).
 *
 * Left out: input devices, other widget classes, partial and double-buffered rendering,
 * transformations other than translation, shadows and outlines, flex wrap.
 */
#pragma once

#include "gfx/lv_anim.h"
#include "gfx/lv_bar.h"
#include "gfx/lv_binfont.h"
#include "gfx/lv_conf.h"
#include "gfx/lv_display.h"
#include "gfx/lv_draw.h"
#include "gfx/lv_fs.h"
#include "gfx/lv_image.h"
#include "gfx/lv_label.h"
#include "gfx/lv_obj.h"
#include "gfx/lv_os.h"
#include "gfx/lv_style.h"
#include "gfx/lv_timer.h"
#include "gfx/lv_types.h"
