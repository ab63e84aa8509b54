/*
 * Puts LVGL's flex containers behind two widget types that share the helpers for direction and
 * spacing. The box takes its size from its children and becomes a flex container only through
 * flex_box_set_flow, which the align and spacing setters check for. The layout fills its parent,
 * gets its direction on allocation and reacts to the event that announces a new child.
 */
#include "flex_box.h"

#include "widgets_i.h"

struct FlexBox {
    Widget base;
};

struct FlexLayout {
    Widget base;
};

const lv_obj_class_t flex_box_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .name = "widget-flex-box",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .instance_size = sizeof(FlexBox),
};

FlexBox* flex_box_alloc(Widget* parent) {
    kelo_check(parent);
    return (FlexBox*)widgets_create(&flex_box_lvgl_class, &parent->base);
}

void flex_box_free(FlexBox* box) {
    kelo_check(box);
    lv_obj_delete(&box->base.base);
}

Widget* flex_box_get_base(FlexBox* box) {
    kelo_check(box);
    return &box->base;
}

void flex_box_set_flow(FlexBox* box, FlexBoxFlow flow) {
    kelo_check(box && flow < FlexBoxFlowMax);
    lv_obj_set_flex_flow(&box->base.base, flow == FlexBoxFlowColumn ? LV_FLEX_FLOW_COLUMN : LV_FLEX_FLOW_ROW);
}

static bool flex_is_column(const lv_obj_t* obj) {
    /* Row is the zero value, so an object without a flow counts as a row; wrapped and reversed
       columns carry the bit too. */
    return (lv_obj_get_style_flex_flow(obj, LV_PART_MAIN) & LV_FLEX_COLUMN) != 0;
}

static void flex_set_spacing(lv_obj_t* obj, int32_t spacing) {
    /* LVGL's pad_row is the vertical gap between rows, hence its use for a column. The gap belongs
       to the direction at the time of the call: 4 set on a row stays in pad_column after a switch
       to column. */
    if(flex_is_column(obj)) {
        lv_obj_set_style_pad_row(obj, spacing, LV_PART_MAIN);
    } else {
        lv_obj_set_style_pad_column(obj, spacing, LV_PART_MAIN);
    }
}

/* Indexed by FlexBoxAlign, so the order has to follow that enum: 0 start, 1 end, 2 centre. */
static const lv_flex_align_t flex_box_aligns[FlexBoxAlignMax] = {
    LV_FLEX_ALIGN_START,
    LV_FLEX_ALIGN_END,
    LV_FLEX_ALIGN_CENTER,
};

void flex_box_set_align(FlexBox* box, FlexBoxAlign main, FlexBoxAlign cross) {
    kelo_check(box && main < FlexBoxAlignMax && cross < FlexBoxAlignMax);
    lv_obj_t* obj = &box->base.base;
    kelo_check(lv_obj_get_style_layout(obj, LV_PART_MAIN) == LV_LAYOUT_FLEX);
    lv_obj_set_style_flex_main_place(obj, flex_box_aligns[main], LV_PART_MAIN);
    lv_obj_set_style_flex_cross_place(obj, flex_box_aligns[cross], LV_PART_MAIN);
}

void flex_box_set_spacing(FlexBox* box, int32_t spacing) {
    kelo_check(box);
    kelo_check(lv_obj_get_style_layout(&box->base.base, LV_PART_MAIN) == LV_LAYOUT_FLEX);
    flex_set_spacing(&box->base.base, spacing);
}

/* A new child of a layout is stretched across it. */
static void flex_layout_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    /* The base class goes first; a result other than OK can mean the object was deleted, so stop
       there. */
    if(lv_obj_event_base(&flex_layout_lvgl_class, e) != LV_RESULT_OK) return;
    if(lv_event_get_code(e) != LV_EVENT_CHILD_CREATED) return;
    lv_obj_t* layout = lv_event_get_current_target(e);
    if(lv_event_get_target(e) != layout) return;
    lv_obj_t* child = lv_event_get_param(e);
    if(child == NULL) return;
    if(flex_is_column(layout)) {
        /* Set once, on creation; a width the caller sets later replaces it. */
        lv_obj_set_width(child, LV_PCT(100));
    } else {
        lv_obj_set_height(child, LV_PCT(100));
    }
}

const lv_obj_class_t flex_layout_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .event_cb = flex_layout_event,
    .name = "widget-flex-layout",
    .width_def = LV_PCT(100),
    .height_def = LV_PCT(100),
    .instance_size = sizeof(FlexLayout),
};

FlexLayout* flex_layout_alloc(Widget* parent, FlexLayoutType type) {
    kelo_check(parent && type < FlexLayoutTypeMax);
    lv_obj_t* obj = widgets_create(&flex_layout_lvgl_class, &parent->base);
    /* Set before the caller can add a child, as the event handler picks the axis from the flow. */
    lv_obj_set_flex_flow(obj, type == FlexLayoutTypeColumn ? LV_FLEX_FLOW_COLUMN : LV_FLEX_FLOW_ROW);
    return (FlexLayout*)obj;
}

void flex_layout_free(FlexLayout* layout) {
    kelo_check(layout);
    lv_obj_delete(&layout->base.base);
}

Widget* flex_layout_get_base(FlexLayout* layout) {
    kelo_check(layout);
    return &layout->base;
}

void flex_layout_set_spacing(FlexLayout* layout, int32_t spacing) {
    kelo_check(layout);
    flex_set_spacing(&layout->base.base, spacing);
}

void flex_layout_set_align(FlexLayout* layout, FlexLayoutAlign main, FlexLayoutAlign cross,
                           FlexLayoutAlign track_cross) {
    /* The values are cast straight to lv_flex_align_t, so FlexLayoutAlign must keep LVGL's
       numbering. */
    kelo_check(layout && main <= FlexLayoutAlignSpaceBetween && cross <= FlexLayoutAlignCenter &&
               track_cross <= FlexLayoutAlignSpaceBetween);
    lv_obj_set_flex_align(&layout->base.base, (lv_flex_align_t)main, (lv_flex_align_t)cross,
                          (lv_flex_align_t)track_cross);
}

void flex_layout_set_child_widget_grow(FlexLayout* layout, Widget* child, uint8_t grow) {
    kelo_check(layout && child);
    if(lv_obj_get_parent(&child->base) != &layout->base.base) return;
    /* Free space along the flow is shared by weight: with 40 pixels left, grows of 1 and 3 get 10
       and 30; 0 turns growing off. */
    lv_obj_set_flex_grow(&child->base, grow);
}
