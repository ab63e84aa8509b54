/*
 * Builds two fixed hint screens as LVGL widget classes, one for each display. An alloc function
 * creates an object of its class under the given parent, and the class constructor then adds the
 * icon, the text and, on the back, the QR code as child objects. Nothing is updated afterwards, so
 * no pointers to the children are kept, and deleting the view's object deletes them too.
 */
#include "wifi_not_connected_view.h"

#include <kelo_check.h>
#include <qr_code.h>

#include <gfx/lv.h>

#define WIFI_FRONT_IMAGE "/ext/apps_assets/settings/images/wifi_front_7x7.image"
#define WIFI_BACK_IMAGE "/ext/apps_assets/settings/images/wifi_back_12x12.image"
#define WIFI_QR_SIZE 66

/* Holds the base widget alone, which lets both classes share the type and one free function. */
struct WifiNotConnectedView {
    Widget base;
};

static void wifi_front_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    lv_obj_set_style_pad_all(obj, 0, LV_PART_MAIN);
    lv_obj_set_style_pad_column(obj, 3, LV_PART_MAIN);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);

    /* The box shrinks to its content, and without border and padding it takes no more room in the
       row than the image. */
    lv_obj_t* box = lv_obj_create(obj);
    lv_obj_set_size(box, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    lv_obj_set_style_border_width(box, 0, LV_PART_MAIN);
    lv_obj_set_style_pad_all(box, 0, LV_PART_MAIN);
    lv_obj_t* image = lv_image_create(box);
    lv_image_set_src(image, WIFI_FRONT_IMAGE);

    lv_obj_t* label = lv_label_create(obj);
    lv_label_set_text(label, "Connect Wi-Fi via\nPC or NOLT App");
    lv_obj_set_style_text_color(label, lv_color_white(), LV_PART_MAIN);
    /* Negative line space pulls the two text lines closer together, so the label needs less
       height. */
    lv_obj_set_style_text_line_space(label, -2, LV_PART_MAIN);
}

static void wifi_back_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    lv_obj_set_style_bg_color(obj, lv_color_black(), LV_PART_MAIN);
    lv_obj_set_style_bg_opa(obj, LV_OPA_COVER, LV_PART_MAIN);
    lv_obj_set_scrollbar_mode(obj, LV_SCROLLBAR_MODE_OFF);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    /* With two children, SPACE_BETWEEN pushes the text column to the left edge and the QR card to
       the right. */
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_SPACE_BETWEEN, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    lv_obj_set_style_pad_top(obj, 4, LV_PART_MAIN);
    lv_obj_set_style_pad_bottom(obj, 4, LV_PART_MAIN);
    lv_obj_set_style_pad_left(obj, 2, LV_PART_MAIN);
    lv_obj_set_style_pad_right(obj, 4, LV_PART_MAIN);

    lv_obj_t* column = lv_obj_create(obj);
    lv_obj_set_size(column, LV_PCT(50), LV_PCT(100));
    lv_obj_set_flex_flow(column, LV_FLEX_FLOW_COLUMN);
    lv_obj_set_style_pad_row(column, 4, LV_PART_MAIN);
    lv_obj_t* image = lv_image_create(column);
    lv_image_set_src(image, WIFI_BACK_IMAGE);
    lv_obj_set_style_pad_all(image, 2, LV_PART_MAIN);
    /* Recolouring at full opacity paints the icon white whatever its own colours are, so it stands
       out on the black background; its transparency is kept. */
    lv_obj_set_style_image_recolor(image, lv_color_white(), LV_PART_MAIN);
    lv_obj_set_style_image_recolor_opa(image, LV_OPA_COVER, LV_PART_MAIN);
    lv_obj_t* label = lv_label_create(column);
    lv_label_set_long_mode(label, LV_LABEL_LONG_WRAP);
    lv_label_set_text(label, "Connect to\nWi-Fi via PC\nor NOLT App");
    /* Wrapping needs a width that does not follow the text: the label takes the full column, which
       is half of the view's content width. */
    lv_obj_set_width(label, LV_PCT(100));
    lv_obj_set_style_text_color(label, lv_color_white(), LV_PART_MAIN);
    lv_obj_set_style_text_line_space(label, -1, LV_PART_MAIN);

    QRCode* qr = qr_code_alloc((Widget*)obj);
    lv_obj_t* card = &qr_code_get_base(qr)->base;
    /* The white card with 3 pixels of padding gives the code a light margin, which QR readers need
       next to a black background. */
    lv_obj_set_style_radius(card, 3, LV_PART_MAIN);
    lv_obj_set_style_pad_all(card, 3, LV_PART_MAIN);
    lv_obj_set_style_bg_color(card, lv_color_white(), LV_PART_MAIN);
    lv_obj_set_style_bg_opa(card, LV_OPA_COVER, LV_PART_MAIN);
    /* The text is a constant, so a failure here is a build mistake and crashes instead of showing
       an empty card. */
    kelo_check(qr_code_set_text(qr, SETTINGS_WIFI_HELP_URL, WIFI_QR_SIZE));
}

/* The percentage defaults make the view fill its parent. LVGL runs the constructor of
   widget_lvgl_class before this one, so the base is ready when the children are added. */
static const lv_obj_class_t wifi_not_connected_view_front_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = wifi_front_constructor,
    .name = "widget-wifi-not-connected-view-front",
    .width_def = LV_PCT(100),
    .height_def = LV_PCT(100),
    .instance_size = sizeof(WifiNotConnectedView),
};

static const lv_obj_class_t wifi_not_connected_view_back_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = wifi_back_constructor,
    .name = "widget-wifi-not-connected-view-back",
    .width_def = LV_PCT(100),
    .height_def = LV_PCT(100),
    .instance_size = sizeof(WifiNotConnectedView),
};

WifiNotConnectedView* wifi_not_connected_view_front_alloc(Widget* parent) {
    kelo_check(parent);
    return (WifiNotConnectedView*)widget_create_obj(&wifi_not_connected_view_front_lvgl_class, &parent->base);
}

WifiNotConnectedView* wifi_not_connected_view_back_alloc(Widget* parent) {
    kelo_check(parent);
    return (WifiNotConnectedView*)widget_create_obj(&wifi_not_connected_view_back_lvgl_class, &parent->base);
}

void wifi_not_connected_view_free(WifiNotConnectedView* view) {
    kelo_check(view);
    lv_obj_delete(&view->base.base);
}

Widget* wifi_not_connected_view_get_base(WifiNotConnectedView* view) {
    kelo_check(view);
    return &view->base;
}
