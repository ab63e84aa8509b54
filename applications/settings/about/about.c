/* About: a main submenu of three pages; General and Firmware are one text each, Compliance the marks. */
#include "about.h"

#include <stdlib.h>

#include "about_text.h"
#include "api_version.h"
#include "back_display.h"
#include "device_name.h"
#include "flex_box.h"
#include "front_display_driver.h"
#include "image.h"
#include "kelo_check.h"
#include "kelo_hal_version.h"
#include "kelo_kernel.h"
#include "kelo_record.h"
#include "label.h"
#include "menu.h"
#include "settings_app_frame.h"
#include "sl_info.h"
#include "status_view.h"
#include "version.h"

#define ABOUT_APPID "about"

#define ABOUT_FRONT_FONT "/ext/shared/fonts/nolt_regular_5.font"
#define ABOUT_BACK_FONT "/ext/shared/fonts/nolt_regular_7.font"
#define ABOUT_FRONT_LINE_SPACING (-2)
#define ABOUT_FRONT_SCROLL_MS 3000U /* one way of a line wider than the display */
#define ABOUT_BACK_PADDING_LEFT 2
#define ABOUT_COMPLIANCE_SPACING 3
/* Sizes both the path table and the widget array, and bounds the loops that build and free the
   images. A new mark needs a higher count and a path. */
#define ABOUT_COMPLIANCE_IMAGE_COUNT 5U

/* The values are the positions in about_scenes and the keys for about_scene_data; SceneIdMax is
   the number of scenes. */
typedef enum {
    SceneIdMain = 0,
    SceneIdGeneral = 1,
    SceneIdFirmware = 2,
    SceneIdCompliance = 3,
    SceneIdMax = 4,
} AboutSceneId;

/* The submenu identifiers are Main's custom events. */
typedef enum {
    /* Starts at 1, so 0 matches no item. That the numbers equal the scene identifiers is not
       relied on: about_main_items does the mapping. */
    SceneEventGeneral = 1,
    SceneEventFirmware = 2,
    SceneEventComplianceInfo = 3,
} AboutSceneEvent;

typedef struct {
    SettingsAppFrame frame; /* first: the scenes' context is the record */
} About;

/* The menus exist from enter to exit, but menu_index is left alone by exit so that the next enter
   can select the same item again. */
typedef struct {
    Submenu* front_menu;
    Submenu* back_menu;
    uint32_t menu_index; /* the identifier selected on entry: the page opened last */
} AboutSceneMain;

/* Used by General and Firmware, each with its own instance under its own scene identifier. */
typedef struct {
    Label* front_label;
    Label* back_label;
} AboutScenePage;

/* The widgets form a tree: info_flex holds the two labels and images_flex, which in turn holds the
   images. The exit callback frees it from the leaves up. */
typedef struct {
    StatusView* front_status_view;
    FlexLayout* info_flex;
    Label* compliance_info_label;
    Label* compliance_message_label;
    FlexLayout* images_flex;
    Image* images[ABOUT_COMPLIANCE_IMAGE_COUNT];
} AboutSceneCompliance;

static const char* const about_compliance_images[ABOUT_COMPLIANCE_IMAGE_COUNT] = {
    "/ext/apps_assets/about/images/about_fcc_back_24x24.image",
    "/ext/apps_assets/about/images/about_ce_back_24x24.image",
    "/ext/apps_assets/about/images/about_uk_back_24x24.image",
    "/ext/apps_assets/about/images/about_dispose_back_24x24.image",
    "/ext/apps_assets/about/images/about_rohs_back_24x24.image",
};

/* The result is untyped: the caller has to assign it to the struct whose size the scene with this
   id gives as data_size. Another id would give memory laid out for a different struct. */
static void* about_scene_data(About* app, AboutSceneId id) {
    return scene_manager_get_scene_data(app->frame.scene_manager, id);
}

/* Adds a name to the navigation bar of the back display. It takes the GUI lock itself and is
   called without it. Each push from the main menu is matched by one pop in about_page_back. */
static void about_push_location(About* app, const char* name) {
    kelo_check(name);
    gui_lock(app->frame.gui);
    nav_bar_push_location(app->frame.back_nav_bar, name);
    gui_unlock(app->frame.gui);
}

static void about_pop_location(About* app) {
    gui_lock(app->frame.gui);
    nav_bar_pop_location(app->frame.back_nav_bar);
    gui_unlock(app->frame.gui);
}

/* A page's Back: one location off, the page before. */
static bool about_page_back(About* app, const SceneManagerEvent* event) {
    /* Anything but Back is reported as not handled, so the pages react to no other scene event. */
    if(event->type != SceneManagerEventTypeBack) return false;
    /* The location goes before the scene changes. The lock is free again by then, as the enter and
       exit callbacks take it for themselves. */
    about_pop_location(app);
    scene_manager_previous_scene(app->frame.scene_manager);
    return true;
}

/* ---- main ---- */

static const struct {
    /* One row drives both sides: the enter callback builds a menu item from label and event, and
       the event callback uses the same row to find the scene and the location. A new page needs a
       row here as well as its entry in about_scenes. */
    const char* label;
    AboutSceneEvent event;
    AboutSceneId scene;
    const char* location;
} about_main_items[] = {
    {"General", SceneEventGeneral, SceneIdGeneral, "GENERAL"},
    {"Firmware", SceneEventFirmware, SceneIdFirmware, "FIRMWARE"},
    {"Compliance Info", SceneEventComplianceInfo, SceneIdCompliance, "COMPLIANCE INFO"},
};

/* GUI thread. */
static void about_main_item_callback(uint32_t index, void* context) {
    About* app = context;
    /* Runs on the GUI thread, so it just posts the identifier; the scene change happens later in
       about_scene_main_event. The index is the item's event and not its row: Firmware posts 2
       although it is row 1. */
    settings_app_frame_post_event_from_gui(&app->frame, index);
}

static void about_scene_main_enter(void* context) {
    About* app = context;
    AboutSceneMain* data = about_scene_data(app, SceneIdMain);
    /* Held until both menus are filled and selected, so the GUI thread does not draw them half
       built. */
    gui_lock(app->frame.gui);
    data->front_menu = submenu_alloc(app->frame.front_scene_window);
    data->back_menu = submenu_alloc(app->frame.back_scene_window);
    for(size_t i = 0; i < sizeof(about_main_items) / sizeof(about_main_items[0]); i++) {
        submenu_add_item(data->front_menu, about_main_items[i].label, about_main_items[i].event,
                         about_main_item_callback, app);
        /* The back menu mirrors the front one and has no callback. With one here too, a single
           choice could post its event twice. */
        submenu_add_item(data->back_menu, about_main_items[i].label, about_main_items[i].event, NULL, NULL);
    }
    /* Both menus get the same identifier, so the two displays agree. After a visit to Firmware it
       is 2. */
    submenu_set_selected_item_index(data->front_menu, data->menu_index);
    submenu_set_selected_item_index(data->back_menu, data->menu_index);
    gui_unlock(app->frame.gui);
}

static bool about_scene_main_event(SceneManagerEvent* event, void* context) {
    About* app = context;
    if(event->type == SceneManagerEventTypeBack) {
        settings_app_frame_return_to_menu(&app->frame);
        return false; /* the stack runs empty */
    }
    if(event->type != SceneManagerEventTypeCustom) return false;
    AboutSceneMain* data = about_scene_data(app, SceneIdMain);
    /* Stored before the scene changes, because this scene's next enter reads it. Choosing
       Compliance Info stores 3, finds the third row, pushes "COMPLIANCE INFO" and opens
       SceneIdCompliance. */
    data->menu_index = event->event;
    for(size_t i = 0; i < sizeof(about_main_items) / sizeof(about_main_items[0]); i++) {
        if(event->event == about_main_items[i].event) {
            about_push_location(app, about_main_items[i].location);
            scene_manager_next_scene(app->frame.scene_manager, about_main_items[i].scene);
            return true;
        }
    }
    /* A custom event that matches no row changes no scene and is reported as not handled. */
    return false;
}

static void about_scene_main_exit(void* context) {
    About* app = context;
    AboutSceneMain* data = about_scene_data(app, SceneIdMain);
    gui_lock(app->frame.gui);
    submenu_free(data->front_menu);
    submenu_free(data->back_menu);
    gui_unlock(app->frame.gui);
    /* The scene data can outlast the visit, so the pointers to the freed menus are cleared;
       menu_index stays. */
    data->front_menu = NULL;
    data->back_menu = NULL;
}

/* ---- General and Firmware: one text on both displays ---- */

static Label* about_page_label(Widget* parent, const char* font, const char* text) {
    Label* label = label_alloc(parent);
    /* Makes the label read "#888888 ...#" in a text as a coloured run; without it the marks would
       show up as plain characters. */
    label_set_inline_text_color_formatting(label, true);
    label_set_font(label, font);
    label_set_text(label, text);
    return label;
}

/* Builds the same text twice, in a small font for the front display and a larger one for the back.
   Both callers free text as soon as this returns, so nothing added here may keep a pointer into
   it. */
static void about_page_show(About* app, AboutSceneId id, const KeloString* text) {
    AboutScenePage* data = about_scene_data(app, id);
    gui_lock(app->frame.gui);
    /* Short Up and Down scroll the windows (the widget base's default input). */
    widget_set_scrollbar_mode(app->frame.front_scene_window, WidgetScrollBarModeAuto);
    /* Set on the shared window and not on the label, so about_page_exit has to undo it. */
    widget_set_scrollbar_mode(app->frame.back_scene_window, WidgetScrollBarModeAuto);
    data->front_label = about_page_label(app->frame.front_scene_window, ABOUT_FRONT_FONT, kelo_string_get_cstr(text));
    label_set_line_spacing(data->front_label, ABOUT_FRONT_LINE_SPACING);
    /* The display's width: a line longer than that scrolls through it instead of being cut. */
    lv_obj_set_width(&label_get_base(data->front_label)->base, LV_PCT(100));
    label_set_long_content_mode(data->front_label, LabelLongContentModeScroll, ABOUT_FRONT_SCROLL_MS);
    data->back_label = about_page_label(app->frame.back_scene_window, ABOUT_BACK_FONT, kelo_string_get_cstr(text));
    widget_set_padding(label_get_base(data->back_label), ABOUT_BACK_PADDING_LEFT, 0, 0, 0);
    gui_unlock(app->frame.gui);
}

static void about_page_exit(void* context, AboutSceneId id) {
    About* app = context;
    AboutScenePage* data = about_scene_data(app, id);
    gui_lock(app->frame.gui);
    /* Freed under the lock, so the GUI thread cannot be drawing a label while it goes away. */
    label_free(data->front_label);
    label_free(data->back_label);
    /* The windows are shared by the pages: the next one opens at its top, not at this one's scroll. */
    lv_obj_scroll_to_y(&app->frame.front_scene_window->base, 0, LV_ANIM_OFF);
    lv_obj_scroll_to_y(&app->frame.back_scene_window->base, 0, LV_ANIM_OFF);
    /* The main menu and Compliance use the same windows and do not set this mode on them, so it
       has to be off again before they open. */
    widget_set_scrollbar_mode(app->frame.front_scene_window, WidgetScrollBarModeOff);
    widget_set_scrollbar_mode(app->frame.back_scene_window, WidgetScrollBarModeOff);
    gui_unlock(app->frame.gui);
    data->front_label = NULL;
    data->back_label = NULL;
}

/* A co-processor value, or NULL while the co-processor has not told it. */
static const char* about_sl_info_value(SlInfo* sl_info, const char* key) {
    const char* value = NULL;
    /* A failed lookup gives NULL whatever was written to value. The NULL goes on into
       AboutGeneralInfo, so about_text_general has to cope with a missing address. */
    return sl_info_get_value(sl_info, key, &value) == SlInfoStatusOk ? value : NULL;
}

static void about_scene_general_enter(void* context) {
    About* app = context;
    KeloString* name = kelo_string_alloc();
    DeviceName* device_name = kelo_record_open(RECORD_DEVICE_NAME);
    device_name_get(device_name, name);
    kelo_record_close(RECORD_DEVICE_NAME);

    /* Stays open until the text is built, because wifi_mac and ble_mac below are pointers obtained
       through it. */
    SlInfo* sl_info = kelo_record_open(SL_INFO_RECORD);
    /* The struct borrows its strings and copies none. name in particular may be freed only after
       about_text_general has run. */
    const AboutGeneralInfo info = {
        .name = kelo_string_get_cstr(name),
        .uid = kelo_hal_version_uid(),
        .uid_size = kelo_hal_version_uid_size(),
        .hw_version = kelo_hal_version_get_hw_version(),
        .hw_target = kelo_hal_version_get_hw_target(),
        .hw_body = kelo_hal_version_get_hw_body(),
        .hw_connect = kelo_hal_version_get_hw_connect(),
        .wifi_mac = about_sl_info_value(sl_info, "sl_wifi_mac"),
        .ble_mac = about_sl_info_value(sl_info, "sl_ble_mac"),
        .usb_mac = kelo_hal_version_get_usb_mac(),
        .front_width = FRONT_DISPLAY_WIDTH,
        .front_height = FRONT_DISPLAY_HEIGHT,
        .back_width = BACK_DISPLAY_WIDTH,
        .back_height = BACK_DISPLAY_HEIGHT,
    };
    KeloString* text = kelo_string_alloc();
    about_text_general(text, &info);
    /* The values live as long as the system; the record is only the way to them. */
    kelo_record_close(SL_INFO_RECORD);
    kelo_string_free(name);
    /* The text is complete at this point, so the GUI lock that about_page_show takes is not held
       while records are opened or values are gathered. */
    about_page_show(app, SceneIdGeneral, text);
    kelo_string_free(text);
}

static bool about_scene_general_event(SceneManagerEvent* event, void* context) {
    return about_page_back(context, event);
}

static void about_scene_general_exit(void* context) {
    about_page_exit(context, SceneIdGeneral);
}

static void about_scene_firmware_enter(void* context) {
    About* app = context;
    KeloString* api_version = kelo_string_alloc();
    web_server_get_api_version(api_version);
    const Version* version = version_get();
    /* Taken once on entry, so the uptime stands still while the page is open. The division drops
       the fraction: at 1000 ticks a second, 61999 ticks give 61 seconds. */
    const AboutFirmwareInfo info = {
        .version = version_get_version(version),
        .branch = version_get_gitbranch(version),
        .commit = version_get_githash(version),
        .api_version = kelo_string_get_cstr(api_version),
        .build_date = version_get_builddate(version),
        .uptime_seconds = kelo_get_tick() / kelo_kernel_get_tick_frequency(),
    };
    KeloString* text = kelo_string_alloc();
    about_text_firmware(text, &info);
    /* api_version was borrowed by info, so it is freed only after the text has been written. */
    kelo_string_free(api_version);
    about_page_show(app, SceneIdFirmware, text);
    kelo_string_free(text);
}

static bool about_scene_firmware_event(SceneManagerEvent* event, void* context) {
    return about_page_back(context, event);
}

static void about_scene_firmware_exit(void* context) {
    about_page_exit(context, SceneIdFirmware);
}

/* ---- Compliance ---- */

static void about_scene_compliance_enter(void* context) {
    About* app = context;
    AboutSceneCompliance* data = about_scene_data(app, SceneIdCompliance);
    /* Formatted before the lock is taken, which keeps the locked section to work on widgets. The
       "#888888 ...#" runs colour the captions and leave the values in the label's own colour. */
    KeloString* info = kelo_string_alloc_printf("#888888 Product:# DAVO Dav\n"
                                                "#888888 Model/HVIN:# %s\n"
                                                "#888888 FCC ID:# %s\n"
                                                "#888888 IC:# %s",
                                                kelo_hal_version_get_model_code(), kelo_hal_version_get_fcc_id(),
                                                kelo_hal_version_get_ic_id());
    gui_lock(app->frame.gui);
    /* The front display gets just a hint; the content itself is built on the back display. */
    data->front_status_view = status_view_alloc(app->frame.front_scene_window);
    status_view_set_icon(data->front_status_view, "/ext/apps_assets/settings/images/info_front_7x7.image");
    status_view_set_header(data->front_status_view, "Look at back\nscreen");

    data->info_flex = flex_layout_alloc(app->frame.back_scene_window, FlexLayoutTypeColumn);
    Widget* column = flex_layout_get_base(data->info_flex);
    flex_layout_set_spacing(data->info_flex, ABOUT_COMPLIANCE_SPACING);
    widget_set_padding(column, ABOUT_BACK_PADDING_LEFT, 0, 0, 0);
    /* Here the column scrolls and not the window. Its mode and position disappear with info_flex,
       so this exit, unlike about_page_exit, has no window to reset. */
    widget_set_scrollbar_mode(column, WidgetScrollBarModeAuto);

    data->compliance_info_label = about_page_label(column, ABOUT_BACK_FONT, kelo_string_get_cstr(info));

    /* The children of the column appear in the order they are made: product text, marks, then the
       message below them. Moving a block changes the page. */
    data->images_flex = flex_layout_alloc(column, FlexLayoutTypeRow);
    Widget* row = flex_layout_get_base(data->images_flex);
    /* The row is as high as its tallest image, which leaves the rest of the column to the labels. */
    widget_set_height_content(row);
    for(size_t i = 0; i < ABOUT_COMPLIANCE_IMAGE_COUNT; i++) {
        data->images[i] = image_alloc(row);
        image_set_source(data->images[i], about_compliance_images[i]);
        widget_set_size_content(image_get_base(data->images[i]));
        /* The same factor for each image gives the five marks equal shares of the row's width. */
        flex_layout_set_child_widget_grow(data->images_flex, image_get_base(data->images[i]), 1);
    }

    /* The compiler joins the adjacent literals into one, so KELO_HAL_VERSION_COMPLIANCE_URL has to
       be a string literal and not a variable. */
    data->compliance_message_label = about_page_label(column, ABOUT_BACK_FONT,
                                                      "#888888 For all compliance#\n"
                                                      "#888888 certificates visit:#\n" KELO_HAL_VERSION_COMPLIANCE_URL);
    gui_unlock(app->frame.gui);
    kelo_string_free(info);
}

static bool about_scene_compliance_event(SceneManagerEvent* event, void* context) {
    return about_page_back(context, event);
}

static void about_scene_compliance_exit(void* context) {
    About* app = context;
    AboutSceneCompliance* data = about_scene_data(app, SceneIdCompliance);
    gui_lock(app->frame.gui);
    status_view_free(data->front_status_view);
    /* Children go before their parents: the labels and images first, then images_flex, then
       info_flex. Deleting a parent first would take its children with it, and their own free calls
       would then reach dead objects. */
    label_free(data->compliance_info_label);
    label_free(data->compliance_message_label);
    for(size_t i = 0; i < ABOUT_COMPLIANCE_IMAGE_COUNT; i++) {
        image_free(data->images[i]);
        data->images[i] = NULL;
    }
    flex_layout_free(data->images_flex);
    flex_layout_free(data->info_flex);
    gui_unlock(app->frame.gui);
    data->front_status_view = NULL;
    data->compliance_info_label = NULL;
    data->compliance_message_label = NULL;
    data->images_flex = NULL;
    data->info_flex = NULL;
}

/* data_size has to be that of the struct the callbacks take from about_scene_data for this scene;
   a smaller one would let them write past their memory. The same holds for the three scenes below. */
static const Scene about_scene_main = {
    .enter_callback = about_scene_main_enter,
    .exit_callback = about_scene_main_exit,
    .event_callback = about_scene_main_event,
    .data_size = sizeof(AboutSceneMain),
};

static const Scene about_scene_general = {
    .enter_callback = about_scene_general_enter,
    .exit_callback = about_scene_general_exit,
    .event_callback = about_scene_general_event,
    .data_size = sizeof(AboutScenePage),
};

static const Scene about_scene_firmware = {
    .enter_callback = about_scene_firmware_enter,
    .exit_callback = about_scene_firmware_exit,
    .event_callback = about_scene_firmware_event,
    .data_size = sizeof(AboutScenePage),
};

static const Scene about_scene_compliance = {
    .enter_callback = about_scene_compliance_enter,
    .exit_callback = about_scene_compliance_exit,
    .event_callback = about_scene_compliance_event,
    .data_size = sizeof(AboutSceneCompliance),
};

/* Placed by identifier and not by order, so the rows may be moved, but each identifier below
   SceneIdMax needs one. */
static const Scene* const about_scenes[SceneIdMax] = {
    [SceneIdMain] = &about_scene_main,
    [SceneIdGeneral] = &about_scene_general,
    [SceneIdFirmware] = &about_scene_firmware,
    [SceneIdCompliance] = &about_scene_compliance,
};

/* Serves two kinds of call. When arg yields a descriptor, it fills in the titles and icons and
   returns without creating the app; otherwise it runs the app until it is closed. */
int32_t about_entry(void* arg) {
    SettingsAppDescriptor* desc = settings_app_entry_descriptor(arg, ABOUT_APPID);
    if(desc) {
        kelo_string_set_str(desc->front_title, "About");
        kelo_string_set_str(desc->back_title, "About");
        kelo_string_set_str(desc->front_icon, "/ext/apps_assets/about/images/info_front_8x8.image");
        kelo_string_set_str(desc->back_icon, "/ext/apps_assets/about/images/info_back_11x11.image");
        return 0;
    }
    /* Zeroed, so the frame starts from a known state; running out of memory crashes at the check. */
    About* app = calloc(1, sizeof(About));
    kelo_check(app);
    const SettingsAppFrameConfig config = {
        .appid = ABOUT_APPID,
        .scenes = about_scenes,
        .scene_count = SceneIdMax,
        .location = "ABOUT DEVICE",
    };
    /* Passing app as the context is what lets each scene callback turn its context back into an
       About pointer. */
    settings_app_frame_init(&app->frame, &config, app);
    /* The first scene is entered before the loop starts. Back on it leads to
       settings_app_frame_return_to_menu and an empty stack. */
    scene_manager_next_scene(app->frame.scene_manager, SceneIdMain);
    settings_app_frame_run(&app->frame);
    /* The frame lies inside app, so it has to be taken down before the memory is freed. */
    settings_app_frame_deinit(&app->frame);
    free(app);
    return 0;
}
