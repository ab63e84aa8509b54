/*
 * Menu (items with an icon, a label, an optional sub-label and an arrow), submenu (text items with a
 * cursor) and dialog (a text, an optional sub-text and two options). Short Up focuses the next item,
 * Short Down the previous one (no wrap), Ok and Start choose; callbacks run in the GUI thread under the
 * GUI lock. Under the GUI lock; every function crashes on a NULL instance.
 */
#pragma once

#include <widget.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Menu Menu;
typedef struct Submenu Submenu;
typedef struct Dialog Dialog;

typedef void (*MenuItemCallback)(uint32_t index, void* context);
typedef void (*SubmenuItemCallback)(uint32_t index, void* context);
typedef void (*DialogCallback)(uint8_t option, void* context);

Menu* menu_alloc(Widget* parent);
void menu_free(Menu* menu);
Widget* menu_get_base(Menu* menu);
/* label and icon_source required; an ".anim" icon plays only while its item has the focus. A
 * sub-label (also an empty one) adds the arrow ">". */
void menu_add_item(Menu* menu, const char* label, const char* sub_label, const char* icon_source, uint32_t index,
                   MenuItemCallback callback, void* context);
/* The focused item's position (0-based, in the order added); the item count when none has the focus. */
uint32_t menu_get_selected_item_index(const Menu* menu);
/* position below the item count. */
void menu_set_selected_item_index(Menu* menu, uint32_t position);

Submenu* submenu_alloc(Widget* parent);
void submenu_free(Submenu* submenu);
Widget* submenu_get_base(Submenu* submenu);
void submenu_add_item(Submenu* submenu, const char* label, uint32_t index, SubmenuItemCallback callback, void* context);
/* Focuses the first item added with that index; an unknown index changes nothing. */
void submenu_set_selected_item_index(Submenu* submenu, uint32_t index);

Dialog* dialog_alloc(Widget* parent);
void dialog_free(Dialog* dialog);
Widget* dialog_get_base(Dialog* dialog);
void dialog_set_text(Dialog* dialog, const char* text);
/* NULL hides the sub-text. */
void dialog_set_text_sub(Dialog* dialog, const char* text);
void dialog_set_options(Dialog* dialog, const char* text_0, const char* text_1);
/* Text colours of the two options while focused. */
void dialog_set_option_colors(Dialog* dialog, Color color_0, Color color_1);
void dialog_select_option(Dialog* dialog, uint8_t index);
void dialog_set_callback(Dialog* dialog, DialogCallback callback, void* context);

#ifdef __cplusplus
}
#endif
