/*
 * Slider view: a value between a minimum and a maximum, shown as a bar, as "< value >" with an optional
 * suffix, and with the level image whose level the value has reached. Short Up and Down step the value
 * and call the callback; at the maximum (Up) or the minimum (Down) the key is left to the next layer.
 * Sizes, positions and fonts come from the display's theme.
 *
 * Under the GUI lock (the callback runs in the GUI thread with the lock held); every function crashes
 * on a NULL view.
 */
#pragma once

#include <color.h>
#include <widget.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SliderView SliderView;

/* The value after a step of the user's. */
typedef void (*SliderViewCallback)(int32_t value, void* context);

/* Range 0..0, step 1, value 0, no suffix, no images, no callback. */
SliderView* slider_view_alloc(Widget* parent);
void slider_view_free(SliderView* view);
Widget* slider_view_get_base(SliderView* view);

/* max < min crashes; the value is clamped into the new range. */
void slider_view_set_range(SliderView* view, int32_t min, int32_t max);
/* A step of 0 or less crashes. */
void slider_view_set_step(SliderView* view, int32_t step);
/* Clamped into the range; the callback is not called. */
void slider_view_set_value(SliderView* view, int32_t value);
/* Shown after the value; copied, NULL for none. */
void slider_view_set_suffix(SliderView* view, const char* suffix);
/* The bar's filled part runs from start on the left to end on the right. */
void slider_view_set_bar_gradient(SliderView* view, Color start, Color end);
/*
 * An image shown while it is the first of the added images whose level the value has reached; add them
 * from the highest level down. A NULL path crashes; a file that does not load shows the load-error
 * picture.
 */
void slider_view_add_level_image(SliderView* view, int32_t level, const char* image_path);
void slider_view_set_callback(SliderView* view, SliderViewCallback callback, void* context);

#ifdef __cplusplus
}
#endif
