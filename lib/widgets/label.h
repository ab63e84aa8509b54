/*
 * Label widget: a text with its own copy, inline colour formatting, line spacing, alignment, the five
 * long-content modes and fonts from the font registry. Under the GUI lock; every function crashes on a
 * NULL label.
 */
#pragma once

#include <widget.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Label Label;

/* The library's text alignments, one byte. */
typedef enum {
    TextAlignAuto = 0,
    TextAlignLeft = 1,
    TextAlignCenter = 2,
    TextAlignRight = 3,
    TextAlignMax = 4,
} __attribute__((packed)) TextAlign;

/* The library's long modes, one byte. */
typedef enum {
    LabelLongContentModeWrap = 0,
    LabelLongContentModeDots = 1,
    LabelLongContentModeScroll = 2,
    LabelLongContentModeScrollCircular = 3,
    LabelLongContentModeClip = 4,
    LabelLongContentModeCount = 5,
} __attribute__((packed)) LabelLongContentMode;

Label* label_alloc(Widget* parent);
void label_free(Label* label);
Widget* label_get_base(Label* label);

/* The label keeps a copy of the text; the caller's buffer may change afterwards. */
void label_set_text(Label* label, const char* text);
void label_set_text_fmt(Label* label, const char* format, ...) __attribute__((format(printf, 2, 3)));
/* Text colour; the alpha byte is the text opacity. */
void label_set_text_color(Label* label, Color color);
/* "#RRGGBB text#" draws text in that colour. */
void label_set_inline_text_color_formatting(Label* label, bool enabled);
void label_set_line_spacing(Label* label, int32_t spacing);
void label_set_text_align(Label* label, TextAlign align);
/* duration: milliseconds of one scroll in the scrolling modes. */
void label_set_long_content_mode(Label* label, LabelLongContentMode mode, uint32_t duration);
/* Milliseconds one scroll of the current text takes at rate_ppm pixels a minute (rate 0 crashes). */
uint32_t label_calculate_scroll_duration(const Label* label, uint32_t rate_ppm);
/* Loads the font from the registry (the one loaded before is given back). */
void label_set_font(Label* label, const char* font_path);

#ifdef __cplusplus
}
#endif
