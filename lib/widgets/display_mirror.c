/*
 * Shows the front display's frame elsewhere by pointing an LVGL image straight at the front draw
 * buffer, and builds a white card that puts such an image between two rows of text. After setup no
 * pixels are handed over: the front display's refresh-ready event marks the image dirty, and its
 * next render reads the shared buffer again. The event hook and the GUI record therefore last as
 * long as the mirror. The card owns its mirror as a child object, so deleting the card deletes
 * both.
 */
#include "display_mirror.h"

#include "widgets_i.h"

#include <font_registry.h>
#include <gui.h>
#include <kelo_record.h>

#define MIRROR_FRONT_WIDTH 72
#define MIRROR_FRONT_HEIGHT 16

struct DisplayMirror {
    /* Has to stay the first member: LVGL passes an lv_obj_t pointer, which the callbacks cast to
       the whole struct. */
    Widget base;
    lv_display_t* display;
    lv_obj_t* mirror_image;
    /* Lives in the object because lv_image_set_src keeps a pointer to a descriptor and does not
       copy it; a local one would dangle once the constructor returned. */
    lv_image_dsc_t mirror_image_dsc;
    uint32_t refresh_count;
};

struct MirrorCard {
    Widget base;
    lv_obj_t* header_left_image;
    lv_obj_t* header_right_image;
    lv_obj_t* header_label;
    DisplayMirror* display_mirror;
    lv_obj_t* footer_primary_label;
    lv_obj_t* footer_secondary_label;
    FontRegistry* font_registry;
    const lv_font_t* font_nolt_regular_5;
    const lv_font_t* font_nolt_regular_7;
};

/* Redraw on the first, third, fifth... front refresh: the back display redraws the mirror at half the
 * front's rate. */
static void display_mirror_front_refreshed(lv_event_t* e) {
    DisplayMirror* mirror = lv_event_get_user_data(e);
    /* The old count is tested: 0 redraws, 1 skips, 2 redraws. Wrapping from 4294967295 to 0 keeps
       the alternation, as the highest value is odd. LVGL zeroes a new object, so the constructor
       sets no start value. */
    if(mirror->refresh_count++ % 2 == 0) lv_obj_invalidate(mirror->mirror_image);
}

static void display_mirror_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    DisplayMirror* mirror = (DisplayMirror*)obj;
    mirror->mirror_image = lv_image_create(obj);
    /* Held while the mirror shows the GUI's front frame buffer. */
    kelo_record_open(RECORD_GUI);
    /* The GUI creates the front display first, so it is the default one; its active buffer is the
     * GUI's front draw buffer. */
    mirror->display = lv_display_get_default();
    lv_draw_buf_t* front = lv_display_get_buf_active(mirror->display);
    /* The descriptor below has fixed figures, so a front buffer of another format or size must
       stop here; its pixels would be misread. One row is 72 * 3 = 216 bytes, the frame 216 * 16 =
       3456. */
    kelo_check(front && front->cf == LV_COLOR_FORMAT_RGB888 && front->w == MIRROR_FRONT_WIDTH &&
               front->h == MIRROR_FRONT_HEIGHT);
    mirror->mirror_image_dsc = (lv_image_dsc_t){
        .header =
            {
                .magic = LV_IMAGE_HEADER_MAGIC,
                .cf = LV_COLOR_FORMAT_RGB888,
                .w = MIRROR_FRONT_WIDTH,
                .h = MIRROR_FRONT_HEIGHT,
                .stride = MIRROR_FRONT_WIDTH * 3,
            },
        .data_size = MIRROR_FRONT_WIDTH * MIRROR_FRONT_HEIGHT * 3,
        .data = front->data,
    };
    lv_obj_set_size(mirror->mirror_image, MIRROR_FRONT_WIDTH * 2, MIRROR_FRONT_HEIGHT * 2);
    lv_obj_center(mirror->mirror_image);
    /* Stretch scales the 72 x 16 source to the object's size, here by exactly 2 each way; with
       antialiasing off a front pixel becomes a sharp 2 x 2 block. */
    lv_image_set_inner_align(mirror->mirror_image, LV_IMAGE_ALIGN_STRETCH);
    lv_image_set_antialias(mirror->mirror_image, false);
    lv_image_set_src(mirror->mirror_image, &mirror->mirror_image_dsc);
    lv_display_add_event_cb(mirror->display, display_mirror_front_refreshed, LV_EVENT_REFR_READY, mirror);
}

static void display_mirror_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    DisplayMirror* mirror = (DisplayMirror*)obj;
    /* The display can outlive this widget, and a hook left behind would then be called with a
       freed mirror. Matching on the user data as well as the function keeps the hooks of other
       mirrors in place. */
    lv_display_remove_event_cb_with_user_data(mirror->display, display_mirror_front_refreshed, mirror);
    kelo_record_close(RECORD_GUI);
}

const lv_obj_class_t display_mirror_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = display_mirror_constructor,
    .destructor_cb = display_mirror_destructor,
    .name = "widget-display-mirror",
    .width_def = LV_PCT(100),
    .height_def = LV_PCT(100),
    .instance_size = sizeof(DisplayMirror),
};

DisplayMirror* display_mirror_alloc(Widget* parent) {
    kelo_check(parent);
    return (DisplayMirror*)widgets_create(&display_mirror_lvgl_class, &parent->base);
}

void display_mirror_free(DisplayMirror* mirror) {
    kelo_check(mirror);
    /* Runs the destructor above and deletes the child image. Deleting the parent object does the
       same, after which this pointer must not be freed again. */
    lv_obj_delete(&mirror->base.base);
}

Widget* display_mirror_get_base(DisplayMirror* mirror) {
    kelo_check(mirror);
    return &mirror->base;
}

/* ---- mirror card ---- */

static lv_obj_t* mirror_card_row(lv_obj_t* parent, lv_flex_align_t cross, lv_flex_align_t track, int32_t gap) {
    lv_obj_t* row = lv_obj_create(parent);
    lv_obj_set_size(row, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
    /* Cross places a child within the row's height, track places the line of children as a whole.
       The footer passes End for both, so its two font sizes share a bottom edge. */
    lv_obj_set_flex_align(row, LV_FLEX_ALIGN_START, cross, track);
    lv_obj_set_style_pad_column(row, gap, LV_PART_MAIN);
    return row;
}

static lv_obj_t* mirror_card_label(lv_obj_t* parent, const lv_font_t* font) {
    lv_obj_t* label = lv_label_create(parent);
    lv_obj_set_style_text_font(label, font, LV_PART_MAIN);
    lv_obj_set_style_text_color(label, lv_color_black(), LV_PART_MAIN);
    lv_label_set_text(label, "");
    return label;
}

static void mirror_card_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    MirrorCard* card = (MirrorCard*)obj;
    /* The fonts are loaded before the labels that use them are made, and are kept so that the
       destructor can hand the same pointers back. */
    card->font_registry = kelo_record_open(RECORD_FONT_REGISTRY);
    card->font_nolt_regular_5 = font_registry_load_font(card->font_registry, "/ext/shared/fonts/nolt_regular_5.font");
    card->font_nolt_regular_7 = font_registry_load_font(card->font_registry, "/ext/shared/fonts/nolt_regular_7.font");

    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_COLUMN);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    lv_obj_set_style_pad_row(obj, 8, LV_PART_MAIN);
    lv_obj_set_style_radius(obj, 4, LV_PART_MAIN);
    lv_obj_set_style_bg_color(obj, lv_color_white(), LV_PART_MAIN);
    lv_obj_set_style_bg_opa(obj, LV_OPA_COVER, LV_PART_MAIN);

    lv_obj_t* header = mirror_card_row(obj, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_START, 4);
    lv_obj_set_style_pad_top(header, 3, LV_PART_MAIN);
    lv_obj_set_style_pad_bottom(header, 1, LV_PART_MAIN);
    card->header_left_image = lv_image_create(header);
    lv_image_set_src(card->header_left_image, "/ext/shared/images/active_indicator_left_28x7.image");
    card->header_label = mirror_card_label(header, card->font_nolt_regular_5);
    lv_obj_set_style_pad_left(card->header_label, 1, LV_PART_MAIN);
    card->header_right_image = lv_image_create(header);
    lv_image_set_src(card->header_right_image, "/ext/shared/images/active_indicator_right_28x7.image");

    card->display_mirror = display_mirror_alloc(&card->base);
    lv_obj_t* mirror = &card->display_mirror->base.base;
    /* Replaces the class default of 100% x 100%, so the black frame closes round the 144 x 32
       image with the 1 pixel of padding set below. */
    lv_obj_set_size(mirror, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    lv_obj_set_style_pad_all(mirror, 1, LV_PART_MAIN);
    lv_obj_set_style_radius(mirror, 3, LV_PART_MAIN);
    /* Without the clip the image's square corners would be drawn over the rounded ones. */
    lv_obj_set_style_clip_corner(mirror, true, LV_PART_MAIN);
    lv_obj_set_style_bg_color(mirror, lv_color_black(), LV_PART_MAIN);
    lv_obj_set_style_bg_opa(mirror, LV_OPA_COVER, LV_PART_MAIN);

    lv_obj_t* footer = mirror_card_row(obj, LV_FLEX_ALIGN_END, LV_FLEX_ALIGN_END, 2);
    /* A translation shifts the finished position and takes no part in the layout: the 8 pixel gap
       above the footer shrinks to 6. */
    lv_obj_set_style_translate_y(footer, -2, LV_PART_MAIN);
    card->footer_primary_label = mirror_card_label(footer, card->font_nolt_regular_7);
    card->footer_secondary_label = mirror_card_label(footer, card->font_nolt_regular_5);
}

static void mirror_card_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    MirrorCard* card = (MirrorCard*)obj;
    /* LVGL deletes the children before it calls this destructor, so no label still uses the fonts.
       The record closes last because unloading needs the registry. */
    font_registry_unload_font(card->font_registry, card->font_nolt_regular_5);
    font_registry_unload_font(card->font_registry, card->font_nolt_regular_7);
    kelo_record_close(RECORD_FONT_REGISTRY);
}

const lv_obj_class_t mirror_card_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = mirror_card_constructor,
    .destructor_cb = mirror_card_destructor,
    .name = "widget-mirror-card",
    .width_def = LV_PCT(100),
    .height_def = LV_PCT(100),
    .instance_size = sizeof(MirrorCard),
};

MirrorCard* mirror_card_alloc(Widget* parent) {
    kelo_check(parent);
    return (MirrorCard*)widgets_create(&mirror_card_lvgl_class, &parent->base);
}

void mirror_card_free(MirrorCard* card) {
    kelo_check(card);
    lv_obj_delete(&card->base.base);
}

Widget* mirror_card_get_base(MirrorCard* card) {
    kelo_check(card);
    return &card->base;
}

void mirror_card_set_show_header(MirrorCard* card, bool show) {
    kelo_check(card);
    lv_opa_t opa = show ? LV_OPA_COVER : LV_OPA_TRANSP;
    lv_obj_set_style_text_opa(card->header_label, opa, LV_PART_MAIN);
    lv_obj_set_style_image_opa(card->header_left_image, opa, LV_PART_MAIN);
    lv_obj_set_style_image_opa(card->header_right_image, opa, LV_PART_MAIN);
}

void mirror_card_set_header_text(MirrorCard* card, const char* text) {
    kelo_check(card && text);
    /* LVGL copies the text, so the caller may reuse its buffer at once. */
    lv_label_set_text(card->header_label, text);
}

void mirror_card_set_show_footer(MirrorCard* card, bool show) {
    kelo_check(card);
    lv_opa_t opa = show ? LV_OPA_COVER : LV_OPA_TRANSP;
    lv_obj_set_style_text_opa(card->footer_primary_label, opa, LV_PART_MAIN);
    lv_obj_set_style_text_opa(card->footer_secondary_label, opa, LV_PART_MAIN);
}

void mirror_card_set_footer_primary_text(MirrorCard* card, const char* text) {
    kelo_check(card && text);
    lv_label_set_text(card->footer_primary_label, text);
}

void mirror_card_set_footer_secondary_text(MirrorCard* card, const char* text) {
    kelo_check(card && text);
    lv_label_set_text(card->footer_secondary_label, text);
}
