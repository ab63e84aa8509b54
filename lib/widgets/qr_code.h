/*
 * QR-code card: a symbol on the theme's card. Under the GUI lock; every function crashes on a NULL
 * card.
 */
#pragma once

#include <widget.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QRCode QRCode;

extern const lv_obj_class_t qr_code_qr_lvgl_class;

QRCode* qr_code_alloc(Widget* parent);
void qr_code_free(QRCode* qr_code);
Widget* qr_code_get_base(QRCode* qr_code);
/* Shows the text as a symbol of size x size pixels, dark on white; false when it does not fit. */
bool qr_code_set_text(QRCode* qr_code, const char* text, int32_t size);

#ifdef __cplusplus
}
#endif
