/*
 * The "screen_texts" command of the screen walk's device: every text line the GUI draws on a display,
 * as the renderer lays it out, one result line each:
 *
 *   screen_texts front|back
 *   T LABEL MODE:DURATION FOCUSED INK_X1 INK_Y1 INK_X2 INK_Y2 CLIP_X1 CLIP_Y1 CLIP_X2 CLIP_Y2
 *     OWN_X1 OWN_Y1 OWN_X2 OWN_Y2 TOP BOTTOM BREAK COVERED CLASS@OWNER ROW@STATE PIXELS THEMED|TEXT
 *
 * LABEL numbers the labels in drawing order; MODE is the label's long mode (wrap, dot, scroll,
 * circular, clip), DURATION its animation time in ms (one way of a scroll); FOCUSED 1 when the label or a parent is focused; INK the lit glyph pixels' box of the
 * whole line; CLIP what the label's parents leave visible of the display; OWN what the label itself
 * leaves (its area in the wrap mode, its content box in the others). TOP and BOTTOM tell what cuts the
 * ink at that edge: "-" nothing, "s" a scrolled parent with content beyond that edge, "f" anything else
 * (a parent's fixed edge, the label's own box). BREAK is 1 when the line's wrap fell inside a word.
 * COVERED is 1 when something opaque drawn later (a box, a frozen copy of the display) holds the whole
 * ink. OWNER is the innermost menu, submenu, dialog, item list, animated menu or status view holding
 * the label ("-" for none). ROW is the class of the label's parent, whose style its text colour
 * inherits (the list's row, the label widget), STATE that parent's "e" edited, "f" focused or "-".
 * PIXELS are the glyphs' pixels in the ink box: a row of hex digits per pixel row, rows separated by
 * '/', the leftmost pixel in the highest bit of the first digit. THEMED are those of PIXELS drawn in
 * the label's own colour (outside recolour markup), the same way, or "-" when the application set the
 * label's text colour itself.
 */
#pragma once

#include "kelo_string.h"
#include "pipe.h"

#ifdef __cplusplus
extern "C" {
#endif

void screen_texts_command(PipeSide* pipe, KeloString* args, void* context);

#ifdef __cplusplus
}
#endif
