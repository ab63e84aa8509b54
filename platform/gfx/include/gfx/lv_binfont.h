/*
 * Graphics layer: the binary font loader.
 *
 * Font file (".font"), all numbers little-endian:
 *   offset 0  "KFNT"
 *          4  u8  version 1
 *          5  u8  bits a pixel: 1, 2, 4 or 8
 *          6  u16 line height, 8 u16 base line (pixels from the bottom of the line)
 *         10  u16 glyph count (at least 1)
 *         12  u32 fallback code point: drawn for a letter the font lacks (0: none; the font's fallback
 *             fonts are tried, then the missing-glyph box)
 *         16  the glyph table, sorted by code point, 16 bytes a glyph:
 *             u32 code point, u16 advance, u8 box width, u8 box height, i8 x offset, i8 y offset (bottom
 *             of the box above the baseline), u16 reserved, u32 offset of the bitmap in the bitmap area
 *   then      the bitmap area: per glyph, box height rows of box width pixels, the leftmost in the
 *             highest bits, each row padded to whole bytes; coverage 0 .. 2^bpp - 1.
 * Every count and offset is checked against the file before use; any fault gives NULL. Files are read
 * through lv_fs_* (short reads are faults) and may be at most LV_BINFONT_MAX_FILE_SIZE bytes.
 */
#pragma once

#include "gfx/lv_draw.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LV_BINFONT_MAX_FILE_SIZE (256u * 1024u)

lv_font_t* lv_binfont_create(const char* path);
void lv_binfont_destroy(lv_font_t* font);

#ifdef __cplusplus
}
#endif
