/*
 * Builds the LVGL objects that show the network's state and its IP address, each in a front and a
 * back form. A form is an LVGL class whose constructor lays out boxes, images and labels and keeps
 * pointers to the parts that change later; the alloc functions create an object of that class
 * inside a parent. The setters rewrite just those kept parts, so both forms of a view share one
 * struct and one setter. Deleting the view's object releases the whole tree beneath it.
 */
#include "wifi_views.h"

#include <kelo_check.h>

#include <gfx/lv.h>

/* File names are joined to this by literal concatenation, so it must stay a string literal and
   keep its closing slash. */
#define WIFI_IMAGES "/ext/apps_assets/wifi_settings/images/"
#define WIFI_COLOR_CONNECTED 0x00B8D9U
#define WIFI_COLOR_OFFLINE 0xED0018U
#define WIFI_COLOR_ADDRESS 0x888888U

/* The base must stay the first member: the constructors cast the object pointer LVGL hands them
   straight to this struct. */
struct WifiStateView {
    Widget base;
    lv_obj_t* state_label;
    lv_obj_t* ssid_label;
    lv_obj_t* state_image;
    /* Written by the back constructor alone, so false on the front form rests on the instance
       memory starting zeroed. */
    bool is_back;
};

/* The same layout rule as in WifiStateView: the object pointer is cast to this struct, so the base
   comes first. */
struct WifiInfoView {
    Widget base;
    lv_obj_t* ip_label;
    bool is_back;
};

/* A bare flex container: border, background, padding and gaps are cleared so that nested boxes add
   no space of their own. It is sized to its content, and callers set size, padding or colours
   again after this returns; styles set in here would override nothing of theirs. */
static lv_obj_t* wifi_box(lv_obj_t* parent, lv_flex_flow_t flow) {
    lv_obj_t* box = lv_obj_create(parent);
    lv_obj_set_size(box, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    lv_obj_set_flex_flow(box, flow);
    lv_obj_set_style_border_width(box, 0, LV_PART_MAIN);
    lv_obj_set_style_bg_opa(box, LV_OPA_TRANSP, LV_PART_MAIN);
    lv_obj_set_style_pad_all(box, 0, LV_PART_MAIN);
    lv_obj_set_style_pad_gap(box, 0, LV_PART_MAIN);
    /* A plain LVGL object scrolls when its children overflow it; a layout box must stay still. */
    lv_obj_remove_flag(box, LV_OBJ_FLAG_SCROLLABLE);
    return box;
}

/* The label keeps its own copy of the text, so the caller's string may go away afterwards. The
   colour is 0xRRGGBB. */
static lv_obj_t* wifi_label(lv_obj_t* parent, const char* text, uint32_t color, const lv_font_t* font) {
    lv_obj_t* label = lv_label_create(parent);
    lv_label_set_text(label, text);
    lv_obj_set_style_text_color(label, lv_color_hex(color), LV_PART_MAIN);
    lv_obj_set_style_text_font(label, font, LV_PART_MAIN);
    return label;
}

/* Lays out image, two-line column and ">" from left to right. The view starts in its connected
   look with an empty name, and shows that until wifi_state_view_set_state is called. */
static void wifi_state_front_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    WifiStateView* view = (WifiStateView*)obj;
    const lv_font_t* font = lv_theme_get_font_small(obj);
    lv_obj_t* row = wifi_box(obj, LV_FLEX_FLOW_ROW);
    lv_obj_set_size(row, LV_PCT(100), LV_PCT(100));
    lv_obj_set_align(row, LV_ALIGN_TOP_LEFT);
    lv_obj_set_flex_align(row, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    lv_obj_set_style_pad_gap(row, 2, LV_PART_MAIN);
    view->state_image = lv_image_create(row);
    lv_image_set_src(view->state_image, WIFI_IMAGES "wifi_front_ok_8x8.image");
    lv_obj_t* column = wifi_box(row, LV_FLEX_FLOW_COLUMN);
    /* The column takes the width the image and the ">" leave over, which pushes the ">" to the
       right edge. */
    lv_obj_set_flex_grow(column, 1);
    view->state_label = wifi_label(column, "Connected", WIFI_COLOR_CONNECTED, font);
    view->ssid_label = wifi_label(column, "", 0xFFFFFFU, font);
    /* Scrolling starts when the text is wider than its label. With a width that followed the
       content, the label would grow with a long name and never scroll. */
    lv_obj_set_width(view->ssid_label, LV_PCT(100));
    lv_label_set_long_mode(view->ssid_label, LV_LABEL_LONG_SCROLL);
    wifi_label(row, ">", 0xFFFFFFU, font);
}

/* The same parts as the front form, drawn as a white rounded card with black text and a larger
   image. */
static void wifi_state_back_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    WifiStateView* view = (WifiStateView*)obj;
    /* wifi_state_view_set_state reads this to pick the 11x11 images and to leave the text colour
       alone. */
    view->is_back = true;
    const lv_font_t* font = lv_theme_get_font_normal(obj);
    lv_obj_set_align(obj, LV_ALIGN_TOP_LEFT);
    lv_obj_set_pos(obj, 2, 2);
    lv_obj_t* row = wifi_box(obj, LV_FLEX_FLOW_ROW);
    lv_obj_set_size(row, LV_PCT(100), LV_PCT(100));
    lv_obj_set_flex_align(row, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    lv_obj_set_style_radius(row, 5, LV_PART_MAIN);
    /* wifi_box cleared border, background and padding, so the card's look has to be set after it. */
    lv_obj_set_style_border_width(row, 1, LV_PART_MAIN);
    lv_obj_set_style_border_color(row, lv_color_white(), LV_PART_MAIN);
    lv_obj_set_style_bg_color(row, lv_color_white(), LV_PART_MAIN);
    lv_obj_set_style_bg_opa(row, LV_OPA_COVER, LV_PART_MAIN);
    lv_obj_set_style_pad_all(row, 5, LV_PART_MAIN);
    lv_obj_set_style_pad_gap(row, 6, LV_PART_MAIN);
    view->state_image = lv_image_create(row);
    lv_image_set_src(view->state_image, WIFI_IMAGES "wifi_back_ok_11x11.image");
    /* Full recolouring paints the image black so that it shows on the white card. The style
       belongs to the image object, not to its source, and so still holds when the state changes
       the file. */
    lv_obj_set_style_image_recolor(view->state_image, lv_color_black(), LV_PART_MAIN);
    lv_obj_set_style_image_recolor_opa(view->state_image, LV_OPA_COVER, LV_PART_MAIN);
    lv_obj_t* column = wifi_box(row, LV_FLEX_FLOW_COLUMN);
    lv_obj_set_flex_grow(column, 1);
    lv_obj_set_style_pad_gap(column, 2, LV_PART_MAIN);
    view->state_label = wifi_label(column, "Connected", 0x000000U, font);
    view->ssid_label = wifi_label(column, "", 0x000000U, font);
    lv_obj_set_width(view->ssid_label, LV_PCT(100));
    lv_label_set_long_mode(view->ssid_label, LV_LABEL_LONG_SCROLL);
    wifi_label(row, ">", 0x000000U, font);
}

/* Heading and address are stacked in a growing column, with the arrow image at the right edge. */
static void wifi_info_front_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    WifiInfoView* view = (WifiInfoView*)obj;
    const lv_font_t* font = lv_theme_get_font_normal(obj);
    lv_obj_t* row = wifi_box(obj, LV_FLEX_FLOW_ROW);
    lv_obj_set_size(row, LV_PCT(100), LV_PCT(100));
    lv_obj_set_align(row, LV_ALIGN_TOP_LEFT);
    lv_obj_set_flex_align(row, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    lv_obj_t* column = wifi_box(row, LV_FLEX_FLOW_COLUMN);
    lv_obj_set_flex_grow(column, 1);
    wifi_label(column, "IP address ", 0xFFFFFFU, font);
    /* The same text the setter shows when there is no connection, so a view not yet updated reads
       as offline. */
    view->ip_label = wifi_label(column, "none", 0xFFFFFFU, font);
    lv_obj_t* arrow = lv_image_create(row);
    lv_image_set_src(arrow, WIFI_IMAGES "back_arrow_5x5.image");
    lv_obj_set_style_pad_all(arrow, 2, LV_PART_MAIN);
}

/* One line with the address, and under it a white bar labelled "Back". The bar is only drawn here:
   no event callback is attached to it. */
static void wifi_info_back_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    WifiInfoView* view = (WifiInfoView*)obj;
    view->is_back = true;
    const lv_font_t* font = lv_theme_get_font_normal(obj);
    lv_obj_set_align(obj, LV_ALIGN_TOP_LEFT);
    lv_obj_set_pos(obj, 2, 0);
    lv_obj_t* column = wifi_box(obj, LV_FLEX_FLOW_COLUMN);
    /* Just the width is changed; the height still follows the content, as the class's own height
       does. */
    lv_obj_set_width(column, LV_PCT(100));
    lv_obj_set_style_pad_all(column, 2, LV_PART_MAIN);
    lv_obj_set_style_pad_gap(column, 8, LV_PART_MAIN);
    lv_obj_t* row = wifi_box(column, LV_FLEX_FLOW_ROW);
    wifi_label(row, "IP address ", 0xFFFFFFU, font);
    view->ip_label = wifi_label(row, "none", WIFI_COLOR_ADDRESS, font);
    lv_obj_t* button = wifi_box(column, LV_FLEX_FLOW_ROW);
    /* Replaces the content size from wifi_box with 95% of the column's width and a fixed 15
       pixels. */
    lv_obj_set_size(button, LV_PCT(95), 15);
    lv_obj_set_flex_align(button, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    lv_obj_set_style_radius(button, 4, LV_PART_MAIN);
    lv_obj_set_style_border_width(button, 1, LV_PART_MAIN);
    lv_obj_set_style_border_color(button, lv_color_white(), LV_PART_MAIN);
    lv_obj_set_style_bg_color(button, lv_color_white(), LV_PART_MAIN);
    lv_obj_set_style_bg_opa(button, LV_OPA_COVER, LV_PART_MAIN);
    lv_obj_set_style_pad_all(button, 2, LV_PART_MAIN);
    lv_obj_set_style_pad_gap(button, 4, LV_PART_MAIN);
    lv_obj_set_scrollbar_mode(button, LV_SCROLLBAR_MODE_OFF);
    wifi_label(button, ">", 0x000000U, font);
    wifi_label(button, "Back", 0x000000U, font);
}

/* Describes a view as an LVGL class derived from the widget class. The instance size must be that
   of the view's own struct, because LVGL's object and the view's extra fields share one
   allocation. The name is made from the variable: wifi_info_view_back becomes
   "widget-wifi_info_view_back". */
#define WIFI_VIEW_CLASS(var, ctor, type, w, h)                                                                     \
    static const lv_obj_class_t var = {                                                                            \
        .base_class = &widget_lvgl_class,                                                                          \
        .constructor_cb = ctor,                                                                                    \
        .name = "widget-" #var,                                                                                    \
        .width_def = w,                                                                                            \
        .height_def = h,                                                                                           \
        .instance_size = sizeof(type),                                                                             \
    }

WIFI_VIEW_CLASS(wifi_state_view_front, wifi_state_front_constructor, WifiStateView, LV_PCT(100), LV_PCT(100));
WIFI_VIEW_CLASS(wifi_state_view_back, wifi_state_back_constructor, WifiStateView, LV_PCT(95), LV_PCT(50));
WIFI_VIEW_CLASS(wifi_info_view_front, wifi_info_front_constructor, WifiInfoView, LV_PCT(100), LV_PCT(100));
/* The height follows the address line and the bar instead of filling the parent. */
WIFI_VIEW_CLASS(wifi_info_view_back, wifi_info_back_constructor, WifiInfoView, LV_PCT(100), LV_SIZE_CONTENT);

/* Returns void* so that each alloc function can return its own type without a cast. The compiler
   therefore does not check that the class and the returned struct belong together. */
static void* wifi_view_create(const lv_obj_class_t* class_p, Widget* parent) {
    kelo_check(parent);
    return widget_create_obj(class_p, &parent->base);
}

WifiStateView* wifi_state_view_front_alloc(Widget* parent) { return wifi_view_create(&wifi_state_view_front, parent); }
WifiStateView* wifi_state_view_back_alloc(Widget* parent) { return wifi_view_create(&wifi_state_view_back, parent); }

/* The struct lives inside the LVGL object, so the pointer is dead after this call. LVGL deletes
   children with their parent, so a view must be freed before its parent is. */
void wifi_state_view_free(WifiStateView* view) {
    kelo_check(view);
    lv_obj_delete(&view->base.base);
}

/* Updates text, image and, on the front form, colour together. A front view going offline shows
   "Offline" in 0xED0018 with wifi_front_error_8x8.image; a back view changes its text and image
   and stays black. */
void wifi_state_view_set_state(WifiStateView* view, bool connected, const char* ssid) {
    kelo_check(view);
    lv_label_set_text(view->state_label, connected ? "Connected" : "Offline");
    const char* image;
    if(view->is_back) {
        image = connected ? WIFI_IMAGES "wifi_back_ok_11x11.image" : WIFI_IMAGES "wifi_back_error_11x11.image";
    } else {
        image = connected ? WIFI_IMAGES "wifi_front_ok_8x8.image" : WIFI_IMAGES "wifi_front_error_8x8.image";
        lv_obj_set_style_text_color(view->state_label,
                                    lv_color_hex(connected ? WIFI_COLOR_CONNECTED : WIFI_COLOR_OFFLINE),
                                    LV_PART_MAIN);
    }
    lv_image_set_src(view->state_image, image);
    /* An empty string, unlike NULL, is written and clears the name. */
    if(ssid) lv_label_set_text(view->ssid_label, ssid);
}

WifiInfoView* wifi_info_view_front_alloc(Widget* parent) { return wifi_view_create(&wifi_info_view_front, parent); }
WifiInfoView* wifi_info_view_back_alloc(Widget* parent) { return wifi_view_create(&wifi_info_view_back, parent); }

void wifi_info_view_free(WifiInfoView* view) {
    kelo_check(view);
    lv_obj_delete(&view->base.base);
}

/* The address is checked even when it is not shown, so an offline caller must still pass a string. */
void wifi_info_view_set_address(WifiInfoView* view, bool connected, const char* address) {
    kelo_check(view && address);
    lv_label_set_text(view->ip_label, connected ? address : "none");
}
