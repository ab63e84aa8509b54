/*
 * Builds four LVGL widget classes, a front and a back layout for each of two views, out of small
 * box, label and image helpers. An alloc function passes its class descriptor to
 * account_view_create, the matching constructor builds the children, and the set_state functions
 * afterwards only change those children. Both link layouts fill the same struct, so one set_state,
 * one callback path and one destructor serve either. A code goes from link_pin_view_set_state into
 * the countdown, whose end comes back through link_pin_view_countdown_callback to the owner.
 */
#include "account_views.h"

#include <anim_player.h>
#include <canvas.h>
#include <color.h>
#include <font_registry.h>
#include <kelo_check.h>
#include <kelo_record.h>

#include <gfx/lv.h>

/* Joined to a file name by literal concatenation, so the trailing slash is needed: ACCOUNT_IMAGES
   "lock_front_12x12.image" becomes one path. */
#define ACCOUNT_IMAGES "/ext/apps_assets/account_settings/images/"
#define ACCOUNT_SPINNER "/ext/shared/animations/spinner_front_8x8.anim"
#define ACCOUNT_FONT_BOLD_10 "/ext/shared/fonts/nolt_bold_10.font"
#define ACCOUNT_FONT_REGULAR_7 "/ext/shared/fonts/nolt_regular_7.font"
#define ACCOUNT_FONT_SUPERSCRIPT_7 "/ext/shared/fonts/nolt_superscript_7.font"
#define ACCOUNT_COLOR_COUNTDOWN 0xA0A0A0U
#define ACCOUNT_COLOR_HINT 0x888888U
#define ACCOUNT_COLOR_CONNECTED 0x22C55EU

/* The base must stay the first member: LVGL hands the constructors and the destructor an lv_obj_t
   pointer, which they cast to this struct. */
struct LinkPinView {
    Widget base;
    lv_obj_t* code_label;
    AnimPlayer* loading_spinner;
    Countdown* code_timer;
    FontRegistry* font_registry;
    const lv_font_t* font_nolt_bold_10;
    /* Stays NULL in a front view, which the destructor takes as nothing to unload. */
    const lv_font_t* font_nolt_regular_7; /* back only */
    LinkPinViewCallback callback;
    void* context;
    bool code_ended; /* the countdown of the code shown reached zero once */
};

/* The labels use the theme's font and nothing is opened for this view, so its classes have no
   destructor. The base must come first here too. */
struct AccountInfoView {
    Widget base;
    lv_obj_t* email_label;
};

/* A content-sized container without padding, gap or scrolling. */
static Widget* account_box(Widget* parent, lv_flex_flow_t flow) {
    Widget* box = widget_alloc(parent);
    lv_obj_t* obj = &box->base;
    lv_obj_set_size(obj, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    lv_obj_set_flex_flow(obj, flow);
    /* Padding and gap are reset here, so a caller that wants some, such as the 2 pixels between
       the items of the front rows, sets it after this call. */
    lv_obj_set_style_pad_all(obj, 0, LV_PART_MAIN);
    lv_obj_set_style_pad_gap(obj, 0, LV_PART_MAIN);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    return box;
}

/* LVGL copies the text but keeps only the pointer to the font, so the font has to stay loaded for
   as long as the label exists. */
static lv_obj_t* account_label(Widget* parent, const char* text, uint32_t color, const lv_font_t* font) {
    lv_obj_t* label = lv_label_create(&parent->base);
    lv_label_set_text(label, text);
    lv_obj_set_style_text_color(label, lv_color_hex(color), LV_PART_MAIN);
    lv_obj_set_style_text_font(label, font, LV_PART_MAIN);
    return label;
}

static lv_obj_t* account_image(Widget* parent, const char* path) {
    lv_obj_t* image = lv_image_create(&parent->base);
    lv_image_set_src(image, path);
    return image;
}

/* GUI thread: every second while the countdown stands at zero, and at once for a moment past. */
static void link_pin_view_countdown_callback(void* context) {
    LinkPinView* view = context;
    /* The countdown repeats its end every second; for a code that ended three seconds ago only the
       first of those calls gets past this line. */
    if(view->code_ended) return;
    /* Set before the owner is called, because the owner may show a new code from inside the
       callback. That clears the flag, and setting it afterwards would swallow the end of the new
       code. */
    view->code_ended = true;
    if(view->callback) view->callback(view->context);
}

/* Adds what both layouts share to the given row. It opens the font registry, so it has to run
   before a constructor loads further fonts. The spinner gets its source but is not started;
   link_pin_view_set_state does that. */
static void link_pin_view_common(LinkPinView* view, Widget* row) {
    view->font_registry = kelo_record_open(RECORD_FONT_REGISTRY);
    view->font_nolt_bold_10 = font_registry_load_font(view->font_registry, ACCOUNT_FONT_BOLD_10);
    view->loading_spinner = anim_player_alloc(row);
    anim_player_set_source(view->loading_spinner, ACCOUNT_SPINNER);
    view->code_label = account_label(row, "", 0xFFFFFFU, view->font_nolt_bold_10);
    /* True hides here, while widget_set_visible takes the opposite sense. */
    widget_obj_set_hidden(view->code_label, true);
}

/* The countdown is given a font path and not a loaded font, so the destructor has no font to
   unload for it. It stays hidden until link_pin_view_set_state gets a code. */
static void link_pin_view_countdown(LinkPinView* view, Widget* parent, const char* font_path) {
    view->code_timer = countdown_alloc(parent);
    countdown_set_text_color(view->code_timer, color_hex_to_rgb(ACCOUNT_COLOR_COUNTDOWN));
    countdown_set_text_font(view->code_timer, font_path);
    countdown_set_callback(view->code_timer, link_pin_view_countdown_callback, view);
    widget_set_visible(countdown_get_base(view->code_timer), false);
}

static void link_pin_view_front_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    LinkPinView* view = (LinkPinView*)obj;
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    Widget* row = account_box(&view->base, LV_FLEX_FLOW_ROW);
    lv_obj_set_size(&row->base, LV_PCT(100), LV_PCT(100));
    /* The three values are main axis, cross axis and tracks: items start at the left and are
       centred vertically. */
    lv_obj_set_flex_align(&row->base, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    lv_obj_set_style_pad_gap(&row->base, 2, LV_PART_MAIN);
    /* A flex row places its children in the order they are created, so the lock is made before the
       spinner and the code to stand left of them. */
    account_image(row, ACCOUNT_IMAGES "lock_front_12x12.image");
    link_pin_view_common(view, row);
    /* Outside the row's layout, in the bottom-right corner. */
    link_pin_view_countdown(view, row, ACCOUNT_FONT_SUPERSCRIPT_7);
    Widget* countdown = countdown_get_base(view->code_timer);
    widget_set_ignore_layout(countdown, true);
    widget_set_align(countdown, AlignBottomRight);
    /* Offset from the aligned corner: no shift sideways, one pixel down. */
    widget_set_pos(countdown, 0, 1);
}

static void link_pin_view_back_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    LinkPinView* view = (LinkPinView*)obj;
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    /* The column centres two items, the row with lock, spinner, code and countdown, and the hint
       below it. */
    Widget* column = account_box(&view->base, LV_FLEX_FLOW_COLUMN);
    lv_obj_set_size(&column->base, LV_PCT(100), LV_PCT(100));
    lv_obj_set_flex_align(&column->base, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    lv_obj_set_style_pad_gap(&column->base, 5, LV_PART_MAIN);
    Widget* row = account_box(column, LV_FLEX_FLOW_ROW);
    /* Items of different heights line up on the row's lower edge, unlike the front row, which
       centres them. */
    lv_obj_set_flex_align(&row->base, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_END, LV_FLEX_ALIGN_END);
    lv_obj_set_style_pad_gap(&row->base, 4, LV_PART_MAIN);
    lv_obj_t* lock = account_image(row, ACCOUNT_IMAGES "lock_back_11x11.image");
    /* The bottom padding lifts the lock 4 pixels off that lower edge. */
    lv_obj_set_style_pad_bottom(lock, 4, LV_PART_MAIN);
    link_pin_view_common(view, row);
    widget_set_padding(anim_player_get_base(view->loading_spinner), 0, 0, 0, 2);
    /* Needs the registry opened by link_pin_view_common. The hint uses this font; the countdown
       gets the same path by itself. */
    view->font_nolt_regular_7 = font_registry_load_font(view->font_registry, ACCOUNT_FONT_REGULAR_7);
    link_pin_view_countdown(view, row, ACCOUNT_FONT_REGULAR_7);
    lv_obj_t* hint =
        account_label(column, "Enter this code on\n" ACCOUNT_SETTINGS_CLOUD_ADDRESS, ACCOUNT_COLOR_HINT,
                      view->font_nolt_regular_7);
    lv_obj_set_style_text_align(hint, LV_TEXT_ALIGN_CENTER, LV_PART_MAIN);
}

/* Runs however the view goes, through link_pin_view_free or with its parent, so the cleanup
   belongs here and not in the free function. LVGL deletes the children first, so no label still
   uses the fonts. The record is closed last because the unloads need the registry. */
static void link_pin_view_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    LinkPinView* view = (LinkPinView*)obj;
    font_registry_unload_font(view->font_registry, view->font_nolt_bold_10);
    if(view->font_nolt_regular_7) font_registry_unload_font(view->font_registry, view->font_nolt_regular_7);
    kelo_record_close(RECORD_FONT_REGISTRY);
}

static void account_info_view_front_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    AccountInfoView* view = (AccountInfoView*)obj;
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    const lv_font_t* font = lv_theme_get_font_normal(obj);
    Widget* row = account_box(&view->base, LV_FLEX_FLOW_ROW);
    lv_obj_set_size(&row->base, LV_PCT(100), LV_PCT(100));
    lv_obj_set_align(&row->base, LV_ALIGN_TOP_LEFT);
    lv_obj_set_flex_align(&row->base, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    lv_obj_set_style_pad_gap(&row->base, 2, LV_PART_MAIN);
    account_image(row, ACCOUNT_IMAGES "account_front_ok_8x8.image");
    Widget* column = account_box(row, LV_FLEX_FLOW_COLUMN);
    /* The column takes the width left over between the icon and the ">" label, which keeps that
       label at the right end. */
    lv_obj_set_flex_grow(&column->base, 1);
    account_label(column, "Connected", ACCOUNT_COLOR_CONNECTED, font);
    view->email_label = account_label(column, "", 0xFFFFFFU, font);
    /* Scrolling needs a width that does not depend on the text. With a content width the label
       would grow with a long e-mail and never scroll. */
    lv_obj_set_width(view->email_label, LV_PCT(100));
    lv_label_set_long_mode(view->email_label, LV_LABEL_LONG_SCROLL);
    account_label(row, ">", 0xFFFFFFU, font);
}

static void account_info_view_back_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    AccountInfoView* view = (AccountInfoView*)obj;
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    const lv_font_t* font = lv_theme_get_font_normal(obj);
    lv_obj_set_align(obj, LV_ALIGN_TOP_LEFT);
    /* Together with the class size of 95% by 50% this places the card near the top left: in a
       parent of 200 by 100 it is 190 by 50, starting at 2,2. */
    lv_obj_set_pos(obj, 2, 2);
    Widget* row = account_box(&view->base, LV_FLEX_FLOW_ROW);
    lv_obj_t* card = &row->base;
    lv_obj_set_size(card, LV_PCT(100), LV_PCT(100));
    lv_obj_set_flex_align(card, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    lv_obj_set_style_radius(card, 5, LV_PART_MAIN);
    lv_obj_set_style_border_width(card, 1, LV_PART_MAIN);
    lv_obj_set_style_border_color(card, lv_color_white(), LV_PART_MAIN);
    lv_obj_set_style_bg_color(card, lv_color_white(), LV_PART_MAIN);
    lv_obj_set_style_bg_opa(card, LV_OPA_COVER, LV_PART_MAIN);
    /* Replaces the zero padding set by account_box, so the content keeps clear of the border and
       the rounded corners. */
    lv_obj_set_style_pad_all(card, 5, LV_PART_MAIN);
    lv_obj_set_style_pad_gap(card, 6, LV_PART_MAIN);
    account_image(row, ACCOUNT_IMAGES "account_back_11x11.image");
    Widget* column = account_box(row, LV_FLEX_FLOW_COLUMN);
    lv_obj_set_flex_grow(&column->base, 1);
    lv_obj_set_style_pad_gap(&column->base, 2, LV_PART_MAIN);
    account_label(column, "Connected", 0x000000U, font);
    view->email_label = account_label(column, "", 0x000000U, font);
    lv_obj_set_width(view->email_label, LV_PCT(100));
    lv_label_set_long_mode(view->email_label, LV_LABEL_LONG_SCROLL);
    account_label(row, ">", 0x000000U, font);
}

/* LVGL allocates instance_size bytes for each object, so type must be the struct that the
   constructor casts to; a smaller one would let it write past the end. The name is built from var,
   for example "widget-link_pin_view_front". */
#define ACCOUNT_VIEW_CLASS(var, ctor, dtor, type, w, h)                                                            \
    static const lv_obj_class_t var = {                                                                            \
        .base_class = &widget_lvgl_class,                                                                          \
        .constructor_cb = ctor,                                                                                    \
        .destructor_cb = dtor,                                                                                     \
        .name = "widget-" #var,                                                                                    \
        .width_def = w,                                                                                            \
        .height_def = h,                                                                                           \
        .instance_size = sizeof(type),                                                                             \
    }

ACCOUNT_VIEW_CLASS(link_pin_view_front, link_pin_view_front_constructor, link_pin_view_destructor, LinkPinView,
                   LV_PCT(100), LV_PCT(100));
ACCOUNT_VIEW_CLASS(link_pin_view_back, link_pin_view_back_constructor, link_pin_view_destructor, LinkPinView,
                   LV_PCT(100), LV_PCT(100));
ACCOUNT_VIEW_CLASS(account_info_view_front, account_info_view_front_constructor, NULL, AccountInfoView, LV_PCT(100),
                   LV_PCT(100));
ACCOUNT_VIEW_CLASS(account_info_view_back, account_info_view_back_constructor, NULL, AccountInfoView, LV_PCT(95),
                   LV_PCT(50));

/* Returns void* so that each alloc function gets its own view type without a cast. */
static void* account_view_create(const lv_obj_class_t* class_p, Widget* parent) {
    /* LVGL takes a NULL parent as a request for a new screen, so it is stopped here. */
    kelo_check(parent);
    return widget_create_obj(class_p, &parent->base);
}

LinkPinView* link_pin_view_front_alloc(Widget* parent) { return account_view_create(&link_pin_view_front, parent); }
LinkPinView* link_pin_view_back_alloc(Widget* parent) { return account_view_create(&link_pin_view_back, parent); }

/* Deletes the whole object tree, and the destructor releases the fonts. The pointer is invalid
   afterwards, also when the parent was deleted first. */
void link_pin_view_free(LinkPinView* view) {
    kelo_check(view);
    lv_obj_delete(&view->base.base);
}

void link_pin_view_set_state(LinkPinView* view, const char* pin, time_t valid_untill) {
    kelo_check(view);
    Widget* spinner = anim_player_get_base(view->loading_spinner);
    Widget* countdown = countdown_get_base(view->code_timer);
    if(pin) {
        widget_set_visible(spinner, false);
        anim_player_pause(view->loading_spinner);
        /* The label keeps its own copy, so the caller may release the PIN after the call. */
        lv_label_set_text(view->code_label, pin);
        widget_obj_set_hidden(view->code_label, false);
        /* Must come before countdown_begin, which calls back at once for a moment already past.
           With the flag still set from the previous code, that end would be dropped. */
        view->code_ended = false;
        countdown_begin(view->code_timer, valid_untill, CountdownDirectionTimeLeft, CountdownShowHourWhenNonZero);
        widget_set_visible(countdown, true);
    } else {
        widget_obj_set_hidden(view->code_label, true);
        /* Clears the old code from the label as well as hiding it. */
        lv_label_set_text(view->code_label, "");
        anim_player_start(view->loading_spinner);
        widget_set_visible(spinner, true);
        widget_set_visible(countdown, false);
        countdown_stop(view->code_timer);
    }
}

/* Set this before showing a code. An end that comes while no callback is set still marks the code
   as ended, so a callback set later is not called for it. NULL turns the reports off. */
void link_pin_view_set_callback(LinkPinView* view, LinkPinViewCallback callback, void* context) {
    kelo_check(view);
    view->callback = callback;
    view->context = context;
}

AccountInfoView* account_info_view_front_alloc(Widget* parent) {
    return account_view_create(&account_info_view_front, parent);
}
AccountInfoView* account_info_view_back_alloc(Widget* parent) {
    return account_view_create(&account_info_view_back, parent);
}

void account_info_view_free(AccountInfoView* view) {
    kelo_check(view);
    lv_obj_delete(&view->base.base);
}

/* The text is copied. An e-mail wider than the label scrolls, a shorter one stands still. */
void account_info_view_set_state(AccountInfoView* view, const char* email) {
    kelo_check(view && email);
    lv_label_set_text(view->email_label, email);
}
