/*
 * Puts an lv_qrcode symbol on a themed card; qr_code_set_text sizes, colours and redraws it.
 */
#include "qr_code.h"

#include "widgets_i.h"

#include <string.h>

struct QRCode {
    Widget base;
    lv_obj_t* qr_code;
};

const lv_obj_class_t qr_code_qr_lvgl_class = {
    .base_class = &lv_qrcode_class,
    .name = "qr_code-qr",
};

static void qr_code_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    ((QRCode*)obj)->qr_code = widgets_create(&qr_code_qr_lvgl_class, obj);
}

static const WidgetClassBehaviour qr_code_behaviour = {
    .constructor_cb = qr_code_constructor,
    .instance_size = sizeof(QRCode),
};

QRCode* qr_code_alloc(Widget* parent) {
    kelo_check(parent);
    /* The behaviour carries the constructor and the instance size, so it is set before the card is
       created. */
    widget_class_set_behaviour(&qr_code_card_lvgl_class, &qr_code_behaviour);
    return (QRCode*)widgets_create(&qr_code_card_lvgl_class, &parent->base);
}

void qr_code_free(QRCode* qr_code) {
    kelo_check(qr_code);
    /* The symbol is a child of the card, so LVGL deletes it too. */
    lv_obj_delete(&qr_code->base.base);
}

Widget* qr_code_get_base(QRCode* qr_code) {
    kelo_check(qr_code);
    return &qr_code->base;
}

bool qr_code_set_text(QRCode* qr_code, const char* text, int32_t size) {
    kelo_check(qr_code && text);
    /* The size comes first: it gives the symbol the buffer that lv_qrcode_update draws into. */
    lv_qrcode_set_size(qr_code->qr_code, size);
    lv_qrcode_set_dark_color(qr_code->qr_code, lv_color_black());
    lv_qrcode_set_light_color(qr_code->qr_code, lv_color_white());
    return lv_qrcode_update(qr_code->qr_code, text, (uint32_t)strlen(text)) == LV_RESULT_OK;
}
