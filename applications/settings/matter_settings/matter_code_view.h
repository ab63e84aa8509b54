/*
 * Matter code card: what a smart-home controller needs to pair the device, on a white card over the
 * whole back display: the Matter logo and wordmark, "Ready to pair", the manual pairing code and the
 * QR code of the commissioning payload. Under the GUI lock; every function crashes on a NULL view,
 * parent, path or text.
 */
#pragma once

#include <widget.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MatterCodeView MatterCodeView;

MatterCodeView* matter_code_view_alloc(Widget* parent);
void matter_code_view_free(MatterCodeView* view);
Widget* matter_code_view_get_base(MatterCodeView* view);
void matter_code_view_set_logo_path(MatterCodeView* view, const char* path);
/* The manual code as it stands and a 66-pixel QR code of the whole QR text (an Error line when the
 * text does not fit the symbol). */
void matter_code_view_set_codes(MatterCodeView* view, const char* qr_text, const char* manual_code);

#ifdef __cplusplus
}
#endif
