/*
 * A title and a text side by side on one centred row of the back display ("Device name: DAVO Dav").
 * A text too long for the space beside the title is cut to that space and scrolls. Under the GUI lock;
 * a NULL view, parent or text crashes.
 */
#pragma once

#include "color.h"
#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NamedLabelView NamedLabelView;

NamedLabelView* named_label_view_back_alloc(Widget* parent);
void named_label_view_back_free(NamedLabelView* view);
Widget* named_label_view_get_base(NamedLabelView* view);

void named_label_set_title(NamedLabelView* view, const char* text);
void named_label_set_text(NamedLabelView* view, const char* text);
/* Colour and alpha of both texts. */
void named_label_set_text_color(NamedLabelView* view, Color color);

#ifdef __cplusplus
}
#endif
