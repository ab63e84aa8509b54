/*
 * Shows an icon and a title in a centred container that fits its content.
 */
#include "title_card.h"

#include "widgets_i.h"

struct TitleCard {
    /* First member, so that LVGL's object pointer can be cast to TitleCard*. */
    Widget base;
    lv_obj_t* icon_image;
    lv_obj_t* title_label;
};

static void title_card_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    TitleCard* card = (TitleCard*)obj;
    lv_obj_t* container = widgets_create(&title_card_container_lvgl_class, obj);
    /* The container shrinks to its children, so centring it centres icon and title as one group,
       whatever the length of the title. */
    lv_obj_set_size(container, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    lv_obj_set_align(container, LV_ALIGN_CENTER);
    card->icon_image = lv_image_create(container);
    card->title_label = widgets_create(&title_card_label_lvgl_class, container);
}

const lv_obj_class_t title_card_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = title_card_constructor,
    .name = "widget-title-card",
    .width_def = LV_PCT(100),
    .height_def = LV_PCT(100),
    .instance_size = sizeof(TitleCard),
};

TitleCard* title_card_alloc(Widget* parent) {
    kelo_check(parent);
    return (TitleCard*)widgets_create(&title_card_lvgl_class, &parent->base);
}

void title_card_free(TitleCard* card) {
    kelo_check(card);
    lv_obj_delete(&card->base.base);
}

Widget* title_card_get_base(TitleCard* card) {
    kelo_check(card);
    return &card->base;
}

void title_card_set_icon(TitleCard* card, const char* file_path) {
    kelo_check(card && file_path);
    /* LVGL keeps its own copy of a path, so the caller's string may go afterwards. */
    lv_image_set_src(card->icon_image, file_path);
}

void title_card_set_title(TitleCard* card, const char* title) {
    kelo_check(card && title);
    /* The label copies the text and recalculates its size, which also resizes the container. */
    lv_label_set_text(card->title_label, title);
}
