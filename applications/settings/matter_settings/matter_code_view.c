/*
 * Draws a white card as an LVGL widget class, with a logo, a wordmark and three lines of text on
 * the left and a QR code on the right. Creating the object runs the constructor, which builds the
 * children and loads the wordmark font; deleting it runs the destructor, which gives the font
 * back. A new card has no logo source, an empty manual code and no QR text, so the two setters
 * have to fill it.
 */
#include "matter_code_view.h"

#include <font_registry.h>
#include <kelo_check.h>
#include <kelo_log.h>
#include <kelo_record.h>
#include <qr_code.h>

#include <string.h>

#include <gfx/lv.h>

#define MATTER_CODE_VIEW_WORDMARK_FONT "/ext/shared/fonts/nolt_regular_9.font"
#define MATTER_CODE_VIEW_QR_SIZE 66
#define MATTER_CODE_VIEW_MAN_TITLE_COLOR 0x444444U

/* base must stay first, because pointers are cast between lv_obj_t, Widget and this type. The LVGL
   objects go with the object tree; the font and the registry do not, and need the destructor. */
struct MatterCodeView {
    Widget base;
    lv_obj_t* logo;
    lv_obj_t* wordmark;
    lv_obj_t* state_line;
    lv_obj_t* man_title;
    lv_obj_t* man_code;
    QRCode* qr_code;
    FontRegistry* font_registry;
    const lv_font_t* wordmark_font;
};

/* up is a distance in pixels from the bottom of the card's padded area. The y axis points down,
   hence the minus: 24 for the state line becomes y = -24, and 0 puts the manual code at the very
   bottom. */
static lv_obj_t* matter_code_view_text(lv_obj_t* parent, const char* text, uint32_t color, int32_t up) {
    lv_obj_t* label = lv_label_create(parent);
    lv_label_set_text(label, text);
    lv_obj_set_style_text_font(label, lv_theme_get_font_small(parent), LV_PART_MAIN);
    lv_obj_set_style_text_color(label, lv_color_hex(color), LV_PART_MAIN);
    lv_obj_align(label, LV_ALIGN_BOTTOM_LEFT, 0, -up);
    return label;
}

static void matter_code_view_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    MatterCodeView* view = (MatterCodeView*)obj;
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_style_radius(obj, 4, LV_PART_MAIN);
    lv_obj_set_style_pad_all(obj, 6, LV_PART_MAIN);
    lv_obj_set_style_bg_color(obj, lv_color_white(), LV_PART_MAIN);
    lv_obj_set_style_bg_opa(obj, LV_OPA_COVER, LV_PART_MAIN);

    view->logo = lv_image_create(obj);
    lv_obj_align(view->logo, LV_ALIGN_TOP_LEFT, 0, 0);
    /* The bundle's art is white, for the black displays: black on the white card. */
    lv_obj_set_style_image_recolor(view->logo, lv_color_black(), LV_PART_MAIN);
    /* Recolour opacity is transparent by default, so without this line the black set above would
       not show. */
    lv_obj_set_style_image_recolor_opa(view->logo, LV_OPA_COVER, LV_PART_MAIN);

    view->font_registry = kelo_record_open(RECORD_FONT_REGISTRY);
    view->wordmark_font = font_registry_load_font(view->font_registry, MATTER_CODE_VIEW_WORDMARK_FONT);
    view->wordmark = lv_label_create(obj);
    lv_label_set_text(view->wordmark, "matter");
    lv_obj_set_style_text_font(view->wordmark, view->wordmark_font, LV_PART_MAIN);
    lv_obj_set_style_text_color(view->wordmark, lv_color_black(), LV_PART_MAIN);
    lv_obj_align(view->wordmark, LV_ALIGN_TOP_LEFT, 29, 3);

    view->state_line = matter_code_view_text(obj, "Ready to pair", 0x000000U, 24);
    view->man_title = matter_code_view_text(obj, "Manual code", MATTER_CODE_VIEW_MAN_TITLE_COLOR, 11);
    view->man_code = matter_code_view_text(obj, "", 0x000000U, 0);

    view->qr_code = qr_code_alloc(&view->base);
    lv_obj_align(&qr_code_get_base(view->qr_code)->base, LV_ALIGN_RIGHT_MID, 0, 0);
}

static void matter_code_view_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    MatterCodeView* view = (MatterCodeView*)obj;
    /* LVGL deletes the children before it calls this, so the wordmark label no longer uses the
       font. The registry is closed last because the unload goes through it. */
    font_registry_unload_font(view->font_registry, view->wordmark_font);
    kelo_record_close(RECORD_FONT_REGISTRY);
}

/* instance_size makes LVGL allocate the whole MatterCodeView and not just its Widget part. The
   base class constructor runs first, so the Widget is ready when ours attaches the QR code to it. */
static const lv_obj_class_t matter_code_view_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = matter_code_view_constructor,
    .destructor_cb = matter_code_view_destructor,
    .name = "widget-matter-code-view",
    .width_def = LV_PCT(100),
    .height_def = LV_PCT(100),
    .instance_size = sizeof(MatterCodeView),
};

MatterCodeView* matter_code_view_alloc(Widget* parent) {
    kelo_check(parent);
    return (MatterCodeView*)widget_create_obj(&matter_code_view_lvgl_class, &parent->base);
}

void matter_code_view_free(MatterCodeView* view) {
    kelo_check(view);
    lv_obj_delete(&view->base.base);
}

Widget* matter_code_view_get_base(MatterCodeView* view) {
    kelo_check(view);
    return &view->base;
}

void matter_code_view_set_logo_path(MatterCodeView* view, const char* path) {
    kelo_check(view && path);
    lv_image_set_src(view->logo, path);
}

void matter_code_view_set_codes(MatterCodeView* view, const char* qr_text, const char* manual_code) {
    kelo_check(view && qr_text && manual_code);
    lv_label_set_text(view->man_code, manual_code);
    /* The manual code is set by now, so it is shown even when the QR text does not fit. The caller
       is not told of the failure. */
    if(!qr_code_set_text(view->qr_code, qr_text, MATTER_CODE_VIEW_QR_SIZE)) {
        kelo_log_print_format(KeloLogLevelError, "MatterCodeView", "QR text of %u characters does not fit",
                              (unsigned)strlen(qr_text));
    }
}
