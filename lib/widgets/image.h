/*
 * Image widget: a picture from a storage path; a file that does not load shows the built-in 9 x 9
 * load-error picture. Under the GUI lock; every function crashes on a NULL image or path.
 */
#pragma once

#include <widget.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Image Image;

extern const lv_obj_class_t image_lvgl_class;

Image* image_alloc(Widget* parent);
void image_free(Image* image);
Widget* image_get_base(Image* image);
/* False (and the load-error picture shown) when the file could not be read as an image. */
bool image_set_source(Image* image, const char* file_path);
/* As image_set_source, reading the file again even when the image cache holds it. */
bool image_set_source_no_cache(Image* image, const char* file_path);

#ifdef __cplusplus
}
#endif
