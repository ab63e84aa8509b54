// Graphics layer: UTF-8, glyph look-up with fallback fonts, line breaking and text measurement.
#include <string.h>

#include "gfx_private.h"

// Decodes UTF-8, finds glyphs through a chain of fallback fonts and uses their widths to break and
// measure text. Offsets and lengths are in bytes, while letter spacing counts decoded letters.
// lv_text_get_size_ex drives the rest: it takes one line at a time from text_next_line and
// measures it with text_width. Both call text_markup when recolouring is on, and a TextState
// carries an open colour span from one line to the next. A null state means a fresh one for that
// call.
uint32_t lv_text_encoded_next(const char* text, uint32_t* i) {
    auto s = reinterpret_cast<const uint8_t*>(text);
    uint32_t k = *i;
    uint8_t c = s[k];
    uint32_t len = 1, cp = c;
    // The lead byte gives the length and its low bits start the code point. For 0xC3 0xA9 that is
    // 3, then (3 << 6) | 0x29 = 0xE9.
    if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
    } else if (c >= 0x80) {
        len = 0;  // a stray continuation byte
    }
    for (uint32_t j = 1; j < len; j++) {
        // A terminator is not a continuation byte either, so a sequence cut off by the end of the
        // string is never read past it.
        if ((s[k + j] & 0xC0) != 0x80) {
            len = 0;
            break;
        }
        cp = (cp << 6) | (s[k + j] & 0x3F);
    }
    // Malformed input yields the raw byte and advances by one, so callers keep moving and can pick
    // up at the next good lead byte.
    if (len == 0) {
        *i = k + 1;
        return c;
    }
    *i = k + len;
    return cp;
}

// Tries the font and then its fallbacks; resolved_font records which one had the glyph. On false
// the descriptor still holds a usable advance width.
bool lv_font_get_glyph_dsc(const lv_font_t* font, lv_font_glyph_dsc_t* dsc, uint32_t letter, uint32_t letter_next) {
    memset(dsc, 0, sizeof(*dsc));
    for (const lv_font_t* f = font; f != nullptr; f = f->fallback) {
        if (f->get_glyph_dsc != nullptr && f->get_glyph_dsc(f, dsc, letter, letter_next)) {
            dsc->resolved_font = f;
            return true;
        }
    }
    // Missing everywhere: room for an empty box.
    memset(dsc, 0, sizeof(*dsc));
    // Half the line height plus one, at least 3: height 16 gives 9, height 2 gives 3. Without a
    // font it is 4.
    int32_t w = font != nullptr ? font->line_height / 2 + 1 : 4;
    dsc->adv_w = static_cast<uint16_t>(w < 3 ? 3 : w);
    return false;
}

// The result can be ignored because adv_w is filled in for missing glyphs too.
uint16_t lv_font_get_glyph_width(const lv_font_t* font, uint32_t letter, uint32_t letter_next) {
    lv_font_glyph_dsc_t dsc;
    lv_font_get_glyph_dsc(font, &dsc, letter, letter_next);
    return dsc.adv_w;
}

int32_t lv_font_get_line_height(const lv_font_t* font) { return font != nullptr ? font->line_height : 0; }

namespace gfx {

namespace {
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

// Returns how many bytes of markup to skip at i, or 0 when the byte is to be treated as text.
// "#FF0000 red#" skips 8 bytes, shows "red" in that colour and skips the closing '#'.
uint32_t text_markup(const char* text, uint32_t i, uint32_t end, TextState* state) {
    if (text[i] != '#') return 0;
    // Second half of "##": the first '#' was skipped and set the flag, this one is shown as a
    // letter.
    if (state->escaped) {
        state->escaped = false;
        return 0;
    }
    // Checked before the escape, so inside a span "##" closes the span and does not give a literal
    // '#'.
    if (state->in_span) {  // any '#' ends a span
        state->in_span = false;
        return 1;
    }
    if (i + 1 < end && text[i + 1] == '#') {
        state->escaped = true;
        return 1;
    }
    // An opening takes 8 bytes: '#', six hex digits and a space. Anything shorter or malformed
    // stays ordinary text, and the state is unchanged.
    if (i + 8 > end) return 0;
    uint32_t rgb = 0;
    for (uint32_t k = 1; k <= 6; k++) {
        int d = hex_digit(text[i + k]);
        if (d < 0) return 0;
        rgb = rgb << 4 | static_cast<uint32_t>(d);
    }
    if (text[i + 7] != ' ') return 0;
    state->in_span = true;
    state->color = lv_color_hex(rgb);
    return 8;
}

// Stops at length bytes or at the terminator, whichever comes first. Markup adds no width and does
// not count as a letter.
int32_t text_width(const char* text, uint32_t length, const lv_font_t* font, int32_t letter_space, uint32_t flags,
                   TextState* state) {
    if (text == nullptr) return 0;
    TextState local{};
    if (state == nullptr) state = &local;
    bool recolor = (flags & LV_TEXT_FLAG_RECOLOR) != 0;
    int32_t width = 0;
    uint32_t i = 0, count = 0;
    while (i < length && text[i] != '\0') {
        if (recolor) {
            uint32_t skip = text_markup(text, i, length, state);
            if (skip > 0) {
                i += skip;
                continue;
            }
        }
        uint32_t letter = lv_text_encoded_next(text, &i);
        uint32_t j = i;
        // The following letter is passed because a glyph's width may depend on it. It is decoded
        // through j, so i stays put.
        uint32_t next = i < length ? lv_text_encoded_next(text, &j) : 0;
        width += lv_font_get_glyph_width(font, letter, next);
        count++;
    }
    // Spacing goes between letters only: three letters with a spacing of 2 add 4.
    if (count > 1) width += letter_space * static_cast<int32_t>(count - 1);
    return width;
}

// Returns the byte length of the line and sets next to the start of the following one. A newline
// or the space at a break is in neither line. On return, state matches the position in next.
uint32_t text_next_line(const char* text, uint32_t start, const lv_font_t* font, int32_t letter_space,
                        int32_t max_width, uint32_t* next, uint32_t flags, TextState* state) {
    TextState local{};
    if (state == nullptr) state = &local;
    bool recolor = (flags & LV_TEXT_FLAG_RECOLOR) != 0;
    uint32_t i = start;
    int32_t width = 0;
    uint32_t break_end = 0, break_next = 0;
    TextState break_state{};
    bool have_break = false, first = true;
    uint32_t total = static_cast<uint32_t>(strlen(text));
    while (text[i] != '\0') {
        if (text[i] == '\n') {
            *next = i + 1;
            return i - start;
        }
        // The state moves past a letter only once the letter is on this line.
        TextState probe = *state;
        if (recolor) {
            uint32_t skip = text_markup(text, i, total, &probe);
            if (skip > 0) {
                *state = probe;
                i += skip;
                continue;
            }
        }
        uint32_t j = i;
        uint32_t letter = lv_text_encoded_next(text, &j);
        uint32_t k = j;
        uint32_t letter_next = text[j] != '\0' ? lv_text_encoded_next(text, &k) : 0;
        int32_t add = lv_font_get_glyph_width(font, letter, letter_next) + (first ? 0 : letter_space);
        // The first letter is taken even when it is too wide; otherwise a narrow line would never
        // advance. LV_COORD_MAX turns wrapping off.
        if (max_width != LV_COORD_MAX && width + add > max_width && !first) {
            if (letter == ' ') {  // the space that does not fit ends the line
                *next = j;
                return i - start;
            }
            // Goes back to the last space. With letters 10 wide and a limit of 45, "ab cd"
            // overflows at 'd', returns length 2 and continues at offset 3. The state must go back
            // too, or markup after the space would be applied twice.
            if (have_break) {
                *next = break_next;
                *state = break_state;
                return break_end - start;
            }
            *next = i;  // a word wider than the line breaks inside
            return i - start;
        }
        width += add;
        first = false;
        *state = probe;
        if (letter == ' ') {
            have_break = true;
            break_end = i;
            break_next = j;
            break_state = *state;
        }
        i = j;
    }
    *next = i;
    return i - start;
}

}  // namespace gfx

int32_t lv_text_get_width(const char* text, uint32_t length, const lv_font_t* font, int32_t letter_space) {
    return gfx::text_width(text, length, font, letter_space, 0, nullptr);
}

void lv_text_get_size(lv_point_t* size_res, const char* text, const lv_font_t* font, int32_t letter_space,
                      int32_t line_space, int32_t max_width) {
    lv_text_get_size_ex(size_res, text, font, letter_space, line_space, max_width, 0);
}

void lv_text_get_size_ex(lv_point_t* size_res, const char* text, const lv_font_t* font, int32_t letter_space,
                         int32_t line_space, int32_t max_width, uint32_t flags) {
    size_res->x = 0;
    size_res->y = 0;
    if (text == nullptr || font == nullptr) return;
    // Expanding text breaks at newlines only.
    if (flags & LV_TEXT_FLAG_EXPAND) max_width = LV_COORD_MAX;
    int32_t line_h = lv_font_get_line_height(font);
    uint32_t total = static_cast<uint32_t>(strlen(text));
    uint32_t start = 0, lines = 0;
    gfx::TextState state{};
    while (true) {
        uint32_t next = 0;
        // text_next_line moves state on to the next line, so the width pass needs a copy from the
        // start of this one.
        gfx::TextState line_state = state;
        uint32_t len = gfx::text_next_line(text, start, font, letter_space, max_width, &next, flags, &state);
        int32_t w = gfx::text_width(text + start, len, font, letter_space, flags, &line_state);
        if (w > size_res->x) size_res->x = w;
        lines++;
        // Empty text gets here with next at 0 and counts as one line.
        if (next >= total) {
            if (next > 0 && text[next - 1] == '\n') lines++;  // an empty last line
            break;
        }
        start = next;
    }
    // Line spacing goes between lines: 3 lines of height 20 with spacing 4 give 68.
    size_res->y = static_cast<int32_t>(lines) * line_h + static_cast<int32_t>(lines - 1) * line_space;
}
