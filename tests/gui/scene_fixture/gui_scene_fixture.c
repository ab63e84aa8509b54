/*
 * Builds the scene under the GUI lock and keeps its focus group in a static, which the input
 * callback registered on the Main layer later uses to move the focus.
 */
#include "gui_scene_fixture.h"

#include "gui.h"
#include "kelo_record.h"
#include "widget_classes.h"

static lv_group_t* gui_scene_fixture_group;

static bool gui_scene_fixture_input(const InputEvent* event, void* context) {
    (void)context;
    /* False lets the event go on to the Bottom layer; true stops it at this one. */
    if(event->type != InputTypeShort || event->key != InputKeyUp) return false;
    lv_group_focus_next(gui_scene_fixture_group);
    return true;
}

void gui_scene_fixture_startup(void) {
    Gui* gui = kelo_record_open(RECORD_GUI);
    gui_lock(gui);
    GuiLayer* layer = gui_get_layer(gui, GuiLayerIdMain);
    gui_layer_add_input_callback(layer, gui_scene_fixture_input, NULL);

    lv_obj_t* list = lv_obj_create(&gui_layer_get_root_widget(layer, GuiDisplayIdBack)->base);
    lv_obj_set_size(list, LV_PCT(100), LV_PCT(100));
    lv_obj_set_flex_flow(list, LV_FLEX_FLOW_COLUMN);
    lv_obj_set_style_pad_all(list, 2, LV_PART_MAIN);
    lv_obj_set_style_pad_row(list, 2, LV_PART_MAIN);
    gui_scene_fixture_group = lv_group_create();
    static const char* const texts[] = {"First", "Second", "Third"};
    for(size_t i = 0; i < sizeof(texts) / sizeof(texts[0]); i++) {
        /* An object of a custom class takes two steps: the first allocates it, the second runs the
           constructors. */
        lv_obj_t* item = lv_obj_class_create_obj(&menu_item_lvgl_class, list);
        lv_obj_class_init_obj(item);
        lv_label_set_text(lv_label_create(item), texts[i]);
        /* LVGL focuses the first object added to a group, so "First" starts focused. */
        lv_group_add_obj(gui_scene_fixture_group, item);
    }

    lv_obj_t* box = lv_obj_create(&gui_layer_get_root_widget(layer, GuiDisplayIdFront)->base);
    lv_obj_set_size(box, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    lv_obj_center(box);
    lv_label_set_text(lv_label_create(box), "GUI");
    gui_unlock(gui);
    kelo_record_close(RECORD_GUI);
}
