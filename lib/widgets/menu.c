/*
 * Builds three key-driven lists on LVGL objects and turns key events into callbacks. Each list
 * owns an LVGL group holding its focusable items; its input callback passes events to list_input,
 * which moves the focus or hands the focused item to a choose function. Focus changes come back as
 * LVGL events, on which an item restyles its children or runs its animation. The alloc functions
 * attach constructors and instance sizes to the classes, so they must run before any such object
 * is created. Menu and submenu items come later, while a dialog builds its two options in its
 * constructor.
 */
#include "menu.h"

#include "anim_player_i.h"
#include "widgets_list_i.h"

#include <input.h>

#include <string.h>

/* ---- shared by the three lists ---- */

/* Short Up and Down move the focus; Ok and Start choose the focused item. */
static bool list_input(lv_group_t* group, const InputEvent* event, void (*choose)(lv_obj_t* focused, void* owner),
                       void* owner) {
    /* Other event types return false, as do other keys, which tells the caller that the list made
       no use of them. A handled key returns true even when the focus has nowhere to go. */
    if(event->type != InputTypeShort) return false;
    switch(event->key) {
    case InputKeyUp:
        lv_group_focus_next(group);
        return true;
    case InputKeyDown:
        lv_group_focus_prev(group);
        return true;
    case InputKeyOk:
    case InputKeyStart: {
        lv_obj_t* focused = lv_group_get_focused(group);
        /* An empty group has no focused object; the key still counts as handled. Nothing here
           reads the group or the item after choose returns. */
        if(focused) choose(focused, owner);
        return true;
    }
    default:
        return false;
    }
}

/* ---- menu ---- */

struct Menu {
    /* base comes first so that one pointer serves as Menu, Widget and lv_obj_t; the casts in the
       callbacks depend on this order. */
    Widget base;
    lv_group_t* group;
};

typedef struct {
    lv_obj_t base;
    lv_obj_t* icon;
    /* Shares one place in the item with icon: menu_add_item shows one of the two and hides the
       other. */
    AnimPlayer* icon_animated;
    lv_obj_t* label;
    lv_obj_t* sub_label;
    lv_obj_t* arrow;
    /* Handed to the callback as the caller gave it; it need not match the item's position and may
       repeat. */
    uint32_t index;
    MenuItemCallback callback;
    void* context;
} MenuItem;

/* Creates both kinds of icon for each item, as the icon source is not known yet. The flex layout
   places the children in the order they are created here. */
static void menu_item_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    MenuItem* item = (MenuItem*)obj;
    widgets_list_item_setup(obj);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    item->icon = widgets_create(&menu_icon_lvgl_class, obj);
    item->icon_animated = (AnimPlayer*)widgets_create(&menu_icon_animated_lvgl_class, obj);
    widget_set_visible(&item->icon_animated->base, false);
    item->label = lv_label_create(obj);
    /* The label takes the space the other children leave, so the sub-label and the arrow sit at
       the end of the item. */
    lv_obj_set_flex_grow(item->label, 1);
    item->sub_label = widgets_create(&menu_sublabel_lvgl_class, obj);
    lv_label_set_long_mode(item->sub_label, LV_LABEL_LONG_CLIP);
    /* An LVGL label can start with a placeholder text; clearing it keeps an item without a
       sub-label blank here. */
    lv_label_set_text(item->sub_label, "");
    item->arrow = widgets_create(&menu_arrow_lvgl_class, obj);
    lv_label_set_text(item->arrow, "");
}

static void menu_item_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    /* The base class handles the event first. A result other than LV_RESULT_OK means the object
       was deleted meanwhile, so it must not be read after that. */
    if(lv_obj_event_base(&menu_item_lvgl_class, e) != LV_RESULT_OK) return;
    lv_event_code_t code = lv_event_get_code(e);
    if(code != LV_EVENT_FOCUSED && code != LV_EVENT_DEFOCUSED) return;
    MenuItem* item = lv_event_get_current_target(e);
    bool focused = code == LV_EVENT_FOCUSED;
    /* LVGL does not hand the item's focused state down to its children, so each child with a
       focused style gets it here. */
    widgets_set_state(item->icon, LV_STATE_FOCUSED, focused);
    widgets_set_state(&item->icon_animated->base.base, LV_STATE_FOCUSED, focused);
    widgets_set_state(item->sub_label, LV_STATE_FOCUSED, focused);
    widgets_set_state(item->arrow, LV_STATE_FOCUSED, focused);
    if(focused) {
        /* Runs for items with a still image too; their player has no source and stays hidden. */
        anim_player_start(item->icon_animated);
    } else {
        anim_player_pause(item->icon_animated);
    }
}

static const WidgetClassBehaviour menu_item_behaviour = {
    .constructor_cb = menu_item_constructor,
    .event_cb = menu_item_event,
    .instance_size = sizeof(MenuItem),
};

static const WidgetClassBehaviour menu_icon_animated_behaviour = {
    .instance_size = sizeof(AnimPlayer),
};

/* Each item carries its own callback and context, so owner is not used. An item without a callback
   takes the key and does nothing. */
static void menu_choose(lv_obj_t* focused, void* owner) {
    MenuItem* item = (MenuItem*)focused;
    if(item->callback) item->callback(item->index, item->context);
}

static bool menu_input(Widget* widget, const InputEvent* event) {
    return list_input(((Menu*)widget)->group, event, menu_choose, NULL);
}

static void menu_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    Menu* menu = (Menu*)obj;
    menu->group = widgets_list_setup(obj);
}

static void menu_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    /* The group is not a child of the menu object, so deleting the object tree would leave it
       allocated. */
    lv_group_delete(((Menu*)obj)->group);
}

static const WidgetClassBehaviour menu_behaviour = {
    .constructor_cb = menu_constructor,
    .destructor_cb = menu_destructor,
    .instance_size = sizeof(Menu),
};

Menu* menu_alloc(Widget* parent) {
    kelo_check(parent);
    anim_player_class_prepare();
    /* The menu itself needs the first behaviour, and menu_add_item the other two. Their instance
       sizes make room for the fields behind each base object, which the casts then use. */
    widget_class_set_behaviour(&menu_lvgl_class, &menu_behaviour);
    widget_class_set_behaviour(&menu_item_lvgl_class, &menu_item_behaviour);
    widget_class_set_behaviour(&menu_icon_animated_lvgl_class, &menu_icon_animated_behaviour);
    Menu* menu = (Menu*)widgets_create(&menu_lvgl_class, &parent->base);
    widget_set_input_feed_callback(&menu->base, menu_input);
    return menu;
}

void menu_free(Menu* menu) {
    kelo_check(menu);
    /* LVGL deletes the children along with the menu, so item objects end here as well;
       menu_destructor gives back the group. */
    lv_obj_delete(&menu->base.base);
}

Widget* menu_get_base(Menu* menu) {
    kelo_check(menu);
    return &menu->base;
}

static bool ends_with(const char* text, const char* suffix) {
    size_t length = strlen(text);
    size_t suffix_length = strlen(suffix);
    /* The length test keeps the start of the comparison inside the text. For "run.anim" and
       ".anim" the lengths are 8 and 5, so the comparison starts at offset 3. Upper and lower case
       differ. */
    return length >= suffix_length && strcmp(text + length - suffix_length, suffix) == 0;
}

void menu_add_item(Menu* menu, const char* label, const char* sub_label, const char* icon_source, uint32_t index,
                   MenuItemCallback callback, void* context) {
    kelo_check(menu && label && icon_source);
    MenuItem* item = (MenuItem*)widgets_create(&menu_item_lvgl_class, &menu->base.base);
    item->index = index;
    item->callback = callback;
    item->context = context;
    if(ends_with(icon_source, ".anim")) {
        widgets_set_hidden(item->icon, true);
        anim_player_set_source(item->icon_animated, icon_source);
        /* It plays only while the item has the focus. */
        anim_player_pause(item->icon_animated);
        widget_set_visible(&item->icon_animated->base, true);
    } else {
        widget_set_visible(&item->icon_animated->base, false);
        lv_image_set_src(item->icon, NULL);
        lv_image_set_src(item->icon, icon_source);
        widgets_set_hidden(item->icon, false);
    }
    lv_label_set_text(item->label, label);
    if(sub_label) {
        /* NULL leaves both the sub-label and the arrow blank, "" shows the arrow alone, and "On"
           shows both. */
        if(sub_label[0] != '\0') lv_label_set_text(item->sub_label, sub_label);
        lv_label_set_text(item->arrow, ">");
    }
    /* Comes last because LVGL focuses the first object added to a group at once. The focus event
       then starts that item's animation; a pause after this line would stop it again. */
    lv_group_add_obj(menu->group, &item->base);
}

/* Returns a position, not the index given to menu_add_item. With items added as 10 and 20 and the
   second focused, this returns 1 while the callback gets 20. For an empty menu the result is 0,
   which is the count and not a valid position. */
uint32_t menu_get_selected_item_index(const Menu* menu) {
    kelo_check(menu);
    lv_obj_t* focused = lv_group_get_focused(menu->group);
    uint32_t count = lv_group_get_obj_count(menu->group);
    for(uint32_t i = 0; i < count; i++) {
        if(lv_group_get_obj_by_index(menu->group, i) == focused) return i;
    }
    return count;
}

void menu_set_selected_item_index(Menu* menu, uint32_t position) {
    /* An empty menu has no valid position, so even 0 crashes there. */
    kelo_check(menu && position < lv_group_get_obj_count(menu->group));
    lv_obj_t* item = lv_group_get_obj_by_index(menu->group, position);
    lv_group_focus_obj(item);
    /* Without scroll snapping the list is moved here, at once, to bring the item to the top. A
       list that snaps skips this step. */
    if(lv_obj_get_scroll_snap_y(&menu->base.base) == LV_SCROLL_SNAP_NONE) {
        /* LVGL works out positions lazily, so without this the y of an item just added could still
           be an old one. */
        lv_obj_update_layout(&menu->base.base);
        lv_obj_scroll_to_y(&menu->base.base, lv_obj_get_y(item), LV_ANIM_OFF);
    }
}

/* ---- submenu ---- */

struct Submenu {
    Widget base;
    lv_group_t* group;
};

typedef struct {
    lv_obj_t base;
    lv_obj_t* cursor;
    lv_obj_t* label;
    uint32_t index;
    SubmenuItemCallback callback;
    void* context;
} SubmenuItem;

static void submenu_item_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    SubmenuItem* item = (SubmenuItem*)obj;
    /* The helper stores the two children it creates through these addresses; the event handler and
       submenu_add_item rely on both being set. */
    widgets_list_cursor_item_setup(obj, &submenu_cursor_lvgl_class, &item->cursor, &item->label);
}

static void submenu_item_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    if(lv_obj_event_base(&submenu_item_lvgl_class, e) != LV_RESULT_OK) return;
    lv_event_code_t code = lv_event_get_code(e);
    if(code != LV_EVENT_FOCUSED && code != LV_EVENT_DEFOCUSED) return;
    SubmenuItem* item = lv_event_get_current_target(e);
    widgets_set_state(item->cursor, LV_STATE_FOCUSED, code == LV_EVENT_FOCUSED);
}

static const WidgetClassBehaviour submenu_item_behaviour = {
    .constructor_cb = submenu_item_constructor,
    .event_cb = submenu_item_event,
    .instance_size = sizeof(SubmenuItem),
};

static void submenu_choose(lv_obj_t* focused, void* owner) {
    SubmenuItem* item = (SubmenuItem*)focused;
    if(item->callback) item->callback(item->index, item->context);
}

static bool submenu_input(Widget* widget, const InputEvent* event) {
    return list_input(((Submenu*)widget)->group, event, submenu_choose, NULL);
}

static void submenu_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    Submenu* submenu = (Submenu*)obj;
    submenu->group = widgets_list_setup(obj);
}

static void submenu_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    lv_group_delete(((Submenu*)obj)->group);
}

static const WidgetClassBehaviour submenu_behaviour = {
    .constructor_cb = submenu_constructor,
    .destructor_cb = submenu_destructor,
    .instance_size = sizeof(Submenu),
};

Submenu* submenu_alloc(Widget* parent) {
    kelo_check(parent);
    widget_class_set_behaviour(&submenu_lvgl_class, &submenu_behaviour);
    widget_class_set_behaviour(&submenu_item_lvgl_class, &submenu_item_behaviour);
    Submenu* submenu = (Submenu*)widgets_create(&submenu_lvgl_class, &parent->base);
    widget_set_input_feed_callback(&submenu->base, submenu_input);
    return submenu;
}

void submenu_free(Submenu* submenu) {
    kelo_check(submenu);
    lv_obj_delete(&submenu->base.base);
}

Widget* submenu_get_base(Submenu* submenu) {
    kelo_check(submenu);
    return &submenu->base;
}

void submenu_add_item(Submenu* submenu, const char* label, uint32_t index, SubmenuItemCallback callback,
                      void* context) {
    kelo_check(submenu && label);
    SubmenuItem* item = (SubmenuItem*)widgets_create(&submenu_item_lvgl_class, &submenu->base.base);
    item->index = index;
    item->callback = callback;
    item->context = context;
    lv_label_set_text(item->label, label);
    /* The first item added gets the focus here and shows its cursor, so its fields are filled in
       before. */
    lv_group_add_obj(submenu->group, &item->base);
}

/* Looks for the index given to submenu_add_item, unlike the menu's function, which takes a
   position. With items added as 5, 9 and 5, asking for 9 focuses the second and asking for 5 the
   first. */
void submenu_set_selected_item_index(Submenu* submenu, uint32_t index) {
    kelo_check(submenu);
    uint32_t count = lv_obj_get_child_count(&submenu->base.base);
    for(uint32_t i = 0; i < count; i++) {
        lv_obj_t* child = lv_obj_get_child(&submenu->base.base, (int32_t)i);
        /* The type check comes first: reading index is valid only for a child that really is a
           SubmenuItem. */
        if(!lv_obj_check_type(child, &submenu_item_lvgl_class) || ((SubmenuItem*)child)->index != index) continue;
        lv_group_focus_obj(child);
        /* The scroll needs current coordinates, which items added since the last layout do not
           have yet. */
        lv_obj_update_layout(&submenu->base.base);
        lv_obj_scroll_to_view(child, LV_ANIM_OFF);
        return;
    }
}

/* ---- dialog ---- */

/* Of the dialog's width, for its texts when it is a row (the front display). */
#define DIALOG_ROW_TEXT_PCT 60
/* One way of an option's scroll, when its label is wider than the options' room. */
#define DIALOG_OPTION_SCROLL_MS 2000

typedef struct {
    lv_obj_t base;
    lv_obj_t* label;
    lv_obj_t* arrow;
    /* 0 or 1: the place in Dialog.options and the number the dialog's callback receives. */
    uint8_t index;
} DialogOption;

struct Dialog {
    Widget base;
    lv_obj_t* text_cont;
    lv_obj_t* text_main;
    lv_obj_t* text_sub;
    lv_obj_t* options_cont;
    lv_group_t* options_group;
    DialogCallback callback;
    void* context;
    /* Both exist from the constructor on, so the setters can use them without a check for NULL. */
    DialogOption* options[2];
};

static void dialog_option_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    DialogOption* option = (DialogOption*)obj;
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    option->arrow = widgets_create(&dialog_cursor_lvgl_class, obj);
    lv_label_set_text(option->arrow, ">");
    option->label = lv_label_create(obj);
    lv_label_set_long_mode(option->label, LV_LABEL_LONG_SCROLL);
    /* As wide as its text, the label has nothing to scroll. dialog_constructor replaces this width
       when the dialog is a row. */
    lv_obj_set_width(option->label, LV_SIZE_CONTENT);
    lv_label_set_text(option->label, "");
}

static void dialog_option_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    if(lv_obj_event_base(&dialog_option_lvgl_class, e) != LV_RESULT_OK) return;
    lv_event_code_t code = lv_event_get_code(e);
    if(code != LV_EVENT_FOCUSED && code != LV_EVENT_DEFOCUSED) return;
    DialogOption* option = lv_event_get_current_target(e);
    widgets_set_state(option->arrow, LV_STATE_FOCUSED, code == LV_EVENT_FOCUSED);
    widgets_set_state(option->label, LV_STATE_FOCUSED, code == LV_EVENT_FOCUSED);
}

static const WidgetClassBehaviour dialog_option_behaviour = {
    .constructor_cb = dialog_option_constructor,
    .event_cb = dialog_option_event,
    .instance_size = sizeof(DialogOption),
};

/* Both options share the one callback kept in the dialog, which is why dialog_input passes the
   dialog as owner. */
static void dialog_choose(lv_obj_t* focused, void* owner) {
    Dialog* dialog = owner;
    if(dialog->callback) dialog->callback(((DialogOption*)focused)->index, dialog->context);
}

static bool dialog_input(Widget* widget, const InputEvent* event) {
    Dialog* dialog = (Dialog*)widget;
    return list_input(dialog->options_group, event, dialog_choose, dialog);
}

static void dialog_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    Dialog* dialog = (Dialog*)obj;
    dialog->text_cont = lv_obj_create(obj);
    lv_obj_set_style_pad_all(dialog->text_cont, 0, LV_PART_MAIN);
    dialog->text_main = widgets_create(&dialog_text_lvgl_class, dialog->text_cont);
    lv_label_set_long_mode(dialog->text_main, LV_LABEL_LONG_WRAP);
    lv_label_set_text(dialog->text_main, "");
    dialog->text_sub = widgets_create(&dialog_text_sub_lvgl_class, dialog->text_cont);
    lv_label_set_long_mode(dialog->text_sub, LV_LABEL_LONG_DOT);
    lv_label_set_text(dialog->text_sub, "");
    /* The sub-text may be one line high, so a longer one ends in dots instead of wrapping. The
       height comes from the font in use now; a later change of font would not adjust it. */
    const lv_font_t* sub_font = lv_obj_get_style_text_font(dialog->text_sub, LV_PART_MAIN);
    lv_obj_set_style_max_height(dialog->text_sub, lv_font_get_line_height(sub_font), LV_PART_MAIN);
    lv_obj_add_flag(dialog->text_sub, LV_OBJ_FLAG_HIDDEN);

    dialog->options_cont = lv_obj_create(obj);
    lv_obj_set_flex_flow(dialog->options_cont, LV_FLEX_FLOW_COLUMN);
    /* The theme made the dialog a column (back display) or a row (front display). */
    const bool column = (lv_obj_get_style_flex_flow(obj, LV_PART_MAIN) & LV_FLEX_COLUMN) != 0;
    if(column) {
        lv_obj_set_flex_flow(dialog->text_cont, LV_FLEX_FLOW_ROW);
        lv_obj_set_flex_align(dialog->text_cont, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START);
        lv_obj_set_size(dialog->text_cont, LV_PCT(100), LV_SIZE_CONTENT);
        lv_obj_set_size(dialog->options_cont, LV_PCT(100), LV_SIZE_CONTENT);
    } else {
        lv_obj_set_flex_flow(dialog->text_cont, LV_FLEX_FLOW_COLUMN);
        lv_obj_set_flex_align(dialog->text_cont, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START);
        /* The texts take 60 % of the dialog and the options the rest. The theme gives the texts 60 % of
         * their box, so the box is the dialog's 60 % and they fill it: a full-width box would push the
         * options off the display, and one of what the options leave wraps a short word alone. */
        lv_obj_set_size(dialog->text_cont, LV_PCT(DIALOG_ROW_TEXT_PCT), LV_PCT(100));
        lv_obj_set_width(dialog->text_main, LV_PCT(100));
        lv_obj_set_width(dialog->text_sub, LV_PCT(100));
        /* The options take the rest; a label wider than that scrolls in it instead of running off. */
        lv_obj_set_size(dialog->options_cont, 0, LV_SIZE_CONTENT);
        /* With width 0 as the base, the growth alone sets the width: in a dialog 100 pixels wide
           inside and without gaps, the texts take 60 and the options 40. */
        lv_obj_set_flex_grow(dialog->options_cont, 1);
    }
    dialog->options_group = lv_group_create();
    /* Without wrap the focus stops at the ends: Up goes from option 0 to option 1, and another Up
       leaves it there. */
    lv_group_set_wrap(dialog->options_group, false);
    for(uint8_t i = 0; i < 2; i++) {
        DialogOption* option = (DialogOption*)widgets_create(&dialog_option_lvgl_class, dialog->options_cont);
        option->index = i;
        dialog->options[i] = option;
        /* LVGL focuses the first object added, so a new dialog starts with option 0 selected and
           its arrow and label marked. */
        lv_group_add_obj(dialog->options_group, &option->base);
        if(!column) {
            lv_obj_set_width(&option->base, LV_PCT(100));
            /* The label grows into what the arrow leaves. If an option is 40 pixels wide and its
               arrow takes 6, without gaps the label gets 34, and a text of 50 pixels scrolls. */
            lv_obj_set_width(option->label, 0);
            lv_obj_set_flex_grow(option->label, 1);
            lv_obj_set_style_anim_duration(option->label, DIALOG_OPTION_SCROLL_MS, LV_PART_MAIN);
        }
    }
}

static void dialog_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    lv_group_delete(((Dialog*)obj)->options_group);
}

static const WidgetClassBehaviour dialog_behaviour = {
    .constructor_cb = dialog_constructor,
    .destructor_cb = dialog_destructor,
    .instance_size = sizeof(Dialog),
};

Dialog* dialog_alloc(Widget* parent) {
    kelo_check(parent);
    /* Must come before the dialog is created, because the dialog's constructor already creates
       both options. */
    widget_class_set_behaviour(&dialog_option_lvgl_class, &dialog_option_behaviour);
    widget_class_set_behaviour(&dialog_lvgl_class, &dialog_behaviour);
    Dialog* dialog = (Dialog*)widgets_create(&dialog_lvgl_class, &parent->base);
    widget_set_input_feed_callback(&dialog->base, dialog_input);
    return dialog;
}

void dialog_free(Dialog* dialog) {
    kelo_check(dialog);
    lv_obj_delete(&dialog->base.base);
}

Widget* dialog_get_base(Dialog* dialog) {
    kelo_check(dialog);
    return &dialog->base;
}

void dialog_set_text(Dialog* dialog, const char* text) {
    kelo_check(dialog && text);
    lv_label_set_text(dialog->text_main, text);
}

void dialog_set_text_sub(Dialog* dialog, const char* text) {
    kelo_check(dialog);
    /* NULL keeps the old text and only hides the label; an empty string leaves the label visible
       but blank. */
    if(text) lv_label_set_text(dialog->text_sub, text);
    widgets_set_hidden(dialog->text_sub, text == NULL);
}

void dialog_set_options(Dialog* dialog, const char* text_0, const char* text_1) {
    kelo_check(dialog && text_0 && text_1);
    lv_label_set_text(dialog->options[0]->label, text_0);
    lv_label_set_text(dialog->options[1]->label, text_1);
}

void dialog_set_option_colors(Dialog* dialog, Color color_0, Color color_1) {
    kelo_check(dialog);
    const Color colors[2] = {color_0, color_1};
    for(int i = 0; i < 2; i++) {
        lv_color_t color = widgets_lv_color(colors[i]);
        /* A local style for the focused state overrides the theme's colour. It shows because
           dialog_option_event sets that state on the label and the arrow themselves, not just on
           the option. */
        lv_obj_set_style_text_color(dialog->options[i]->label, color, LV_PART_MAIN | LV_STATE_FOCUSED);
        lv_obj_set_style_text_color(dialog->options[i]->arrow, color, LV_PART_MAIN | LV_STATE_FOCUSED);
    }
}

void dialog_select_option(Dialog* dialog, uint8_t index) {
    kelo_check(dialog && index <= 1);
    /* Moves the focus and its marking only; the callback runs when the option is chosen by key. */
    lv_group_focus_obj(&dialog->options[index]->base);
}

void dialog_set_callback(Dialog* dialog, DialogCallback callback, void* context) {
    kelo_check(dialog);
    /* With a NULL callback, Ok and Start are still taken but have no effect. */
    dialog->callback = callback;
    dialog->context = context;
}
