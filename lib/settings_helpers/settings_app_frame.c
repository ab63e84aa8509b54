/*
 * Runs the common shell of a settings application: an event loop, a scene manager, a front window
 * and a back column with a navigation bar. The input callbacks run on the GUI thread and put items
 * into two message queues; the thread inside settings_app_frame_run drains them and passes them to
 * the scene manager, so scene handling stays off the GUI thread. The order is init, run, deinit,
 * and run returns once the exit signal stops the loop.
 */
#include "settings_app_frame.h"

#include <string.h>

#include "kelo_check.h"
#include "kelo_kernel.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "kelo_thread.h"

#define TAG "SettingsApp"

#define SETTINGS_APP_DEFAULT_QUEUE_DEPTH 4U

/* Used as a whole when the configuration has no style of its own. Fields are not merged, so a
   custom style that leaves nav_bar_height at zero gets a bar of height zero. */
static const SettingsAppFrameBackStyle settings_app_back_style = {
    .header_image = "/ext/apps_assets/settings/images/settings_back_7x7.image",
    .nav_bar_height = 16,
    .nav_bar_padding_left = 2,
    .nav_bar_padding_right = 2,
    .column_spacing = 0,
};

/* Returns arg as a descriptor for the menu's query and NULL for an ordinary launch. The two are
   told apart by the calling thread, because arg carries no type; a thread without an appid counts
   as the menu's. */
SettingsAppDescriptor* settings_app_entry_descriptor(void* arg, const char* appid) {
    kelo_check(appid);
    if(!arg) return NULL;
    /* The loader hands its own thread an argument text, which is never a descriptor: the settings
     * menu calls the entry on its own thread. */
    const char* thread_appid = kelo_thread_get_appid(kelo_thread_get_current_id());
    if(thread_appid && strcmp(thread_appid, appid) == 0) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "%s takes no argument, \"%s\" ignored", appid, (const char*)arg);
        return NULL;
    }
    return arg;
}

/* GUI thread, GUI lock held. */
static bool settings_app_frame_put_from_gui(KeloMessageQueue* queue, const void* item, const char* what) {
    /* The timeout is zero because the GUI lock is held: if the draining thread were waiting for
       that lock, waiting here for room would block both. */
    if(kelo_message_queue_put(queue, item, 0) == KeloStatusOk) return true;
    kelo_log_print_format(KeloLogLevelWarn, TAG, "%s queue full, dropped", what);
    return false;
}

/* An event as a record of the member's size: the event first, the rest zero. */
typedef struct {
    uint32_t event;
    /* The queue copies its configured item size from the record's address. With an item size of 8,
       a put reads the event and four of these zero bytes instead of running past a bare uint32_t. */
    uint8_t rest[SETTINGS_APP_EVENT_MAX_SIZE - sizeof(uint32_t)];
} SettingsAppEventRecord;

static SettingsAppEventRecord settings_app_frame_record(uint32_t event) {
    return (SettingsAppEventRecord){.event = event};
}

/* GUI thread, GUI lock held: short Back only. */
static bool settings_app_frame_input_callback(const InputEvent* event, void* context) {
    SettingsAppFrame* frame = context;
    if(event->type != InputTypeShort || event->key != InputKeyBack) return false;
    /* The result is ignored: a Back press dropped on a full queue is still reported as handled. */
    settings_app_frame_put_from_gui(frame->input_queue, event, "Input");
    return true;
}

/* Runs on the GUI thread. Ok and Start both become scene_key_event, so the scene cannot tell which
   was pressed. */
static bool settings_app_frame_scene_key_callback(const InputEvent* event, void* context) {
    SettingsAppFrame* frame = context;
    if(event->type != InputTypeShort || (event->key != InputKeyOk && event->key != InputKeyStart)) return false;
    settings_app_frame_post_event_from_gui(frame, frame->scene_key_event);
    return true;
}

static void settings_app_frame_input_queue_callback(KeloEventLoopObject* object, void* context) {
    (void)object;
    SettingsAppFrame* frame = context;
    InputEvent event;
    /* Empties the queue without blocking the loop. The item is not examined, since the input
       callback puts in nothing but short Back presses. */
    while(kelo_message_queue_get(frame->input_queue, &event, 0) == KeloStatusOk) {
        scene_manager_handle_back_event(frame->scene_manager);
    }
}

static void settings_app_frame_event_queue_callback(KeloEventLoopObject* object, void* context) {
    (void)object;
    SettingsAppFrame* frame = context;
    SettingsAppEventRecord record;
    /* A get writes as many bytes as the configured item size, which init limits to the size of
       this record. */
    while(kelo_message_queue_get(frame->event_queue, &record, 0) == KeloStatusOk) {
        /* The whole record goes out first, so the application can store its payload before the
           scene handles the bare event number. */
        if(frame->event_record_callback) frame->event_record_callback(&record, frame->scene_context);
        scene_manager_handle_custom_event(frame->scene_manager, record.event);
    }
}

static bool settings_app_frame_signal_callback(uint32_t signal, void* argument, void* context) {
    (void)argument;
    SettingsAppFrame* frame = context;
    if(signal == KeloSignalExit) {
        kelo_event_loop_stop(frame->event_loop);
        return true;
    }
    if(signal == KeloSignalAboutToExit) {
        /* Queued rather than handled here, so the scene sees it after the events already waiting. */
        settings_app_frame_post_event(frame, frame->about_to_exit_event);
        return true;
    }
    return false;
}

static void settings_app_frame_build_windows(SettingsAppFrame* frame, const SettingsAppFrameConfig* config) {
    const SettingsAppFrameBackStyle* style = config->back_style ? config->back_style : &settings_app_back_style;
    gui_lock(frame->gui);
    GuiLayer* layer = gui_get_layer(frame->gui, GuiLayerIdMain);
    gui_layer_add_input_callback(layer, settings_app_frame_input_callback, frame);
    frame->front_scene_window = widget_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdFront));

    frame->back_container = flex_layout_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdBack), FlexLayoutTypeColumn);
    Widget* column = flex_layout_get_base(frame->back_container);
    /* Zero leaves the layout's own spacing untouched rather than setting it to zero. */
    if(style->column_spacing) flex_layout_set_spacing(frame->back_container, style->column_spacing);
    frame->back_nav_bar = nav_bar_alloc(column);
    Widget* bar = nav_bar_get_base(frame->back_nav_bar);
    nav_bar_set_header_image(frame->back_nav_bar, style->header_image);
    if(config->header_text) nav_bar_set_header_text(frame->back_nav_bar, config->header_text);
    if(config->location) nav_bar_push_location(frame->back_nav_bar, config->location);
    widget_set_height(bar, style->nav_bar_height);
    widget_set_padding(bar, style->nav_bar_padding_left, style->nav_bar_padding_right, 0, 0);
    flex_layout_set_child_widget_grow(frame->back_container, bar, 0);
    frame->back_scene_window = widget_alloc(column);
    /* The bar does not grow and this window does, so it takes the remaining height: in a column 80
       high without spacing, a bar of 16 leaves 64. */
    flex_layout_set_child_widget_grow(frame->back_container, frame->back_scene_window, 1);
    gui_unlock(frame->gui);
}

void settings_app_frame_init(SettingsAppFrame* frame, const SettingsAppFrameConfig* config, void* scene_context) {
    kelo_check(frame && config && config->appid && config->scenes);
    const uint32_t input_depth =
        config->input_queue_depth ? config->input_queue_depth : SETTINGS_APP_DEFAULT_QUEUE_DEPTH;
    const uint32_t event_depth =
        config->event_queue_depth ? config->event_queue_depth : SETTINGS_APP_DEFAULT_QUEUE_DEPTH;
    /* Zero selects plain uint32_t events. Any other size must hold at least the event number and
       fit into SettingsAppEventRecord. */
    kelo_check(config->event_size == 0 ||
               (config->event_size >= sizeof(uint32_t) && config->event_size <= SETTINGS_APP_EVENT_MAX_SIZE));
    /* The pointer is kept, not copied, and is used again in settings_app_frame_return_to_menu, so
       the string must outlive the frame. */
    frame->appid = config->appid;
    frame->title_scene = config->title_scene;
    frame->about_to_exit_event = config->about_to_exit_event;
    frame->event_record_callback = config->event_record_callback;
    frame->scene_context = scene_context;
    frame->event_loop = kelo_event_loop_alloc();
    frame->input_queue = kelo_message_queue_alloc(input_depth, sizeof(InputEvent));
    frame->event_queue = kelo_message_queue_alloc(event_depth, config->event_size ? config->event_size : sizeof(uint32_t));
    frame->scene_manager = scene_manager_alloc(config->scenes, config->scene_count, scene_context);

    frame->desktop = kelo_record_open(RECORD_DESKTOP);
    frame->gui = kelo_record_open(RECORD_GUI);
    frame->front_display = kelo_record_open(RECORD_FRONT_DISPLAY);
    frame->back_display = kelo_record_open(RECORD_BACK_DISPLAY);

    /* Needs the GUI record opened above. It also registers the Back callback, which may fire at
       once, so the input queue must already exist; early presses wait there until the loop runs. */
    settings_app_frame_build_windows(frame, config);

    kelo_event_loop_subscribe_message_queue(frame->event_loop, frame->input_queue, KeloEventLoopEventIn,
                                            settings_app_frame_input_queue_callback, frame);
    kelo_event_loop_subscribe_message_queue(frame->event_loop, frame->event_queue, KeloEventLoopEventIn,
                                            settings_app_frame_event_queue_callback, frame);
}

/* Call this only after settings_app_frame_run has returned, because the loop's callbacks use the
   scene manager that is freed first. */
void settings_app_frame_deinit(SettingsAppFrame* frame) {
    kelo_check(frame);
    scene_manager_free(frame->scene_manager);

    gui_lock(frame->gui);
    GuiLayer* layer = gui_get_layer(frame->gui, GuiLayerIdMain);
    /* Removed under the lock, so no further Back press can reach the input queue by the time it is
       freed below. */
    gui_layer_remove_input_callback(layer, settings_app_frame_input_callback);
    widget_free(frame->front_scene_window);
    widget_free(frame->back_scene_window);
    flex_layout_free(frame->back_container);
    gui_unlock(frame->gui);

    kelo_record_close(RECORD_DESKTOP);
    kelo_record_close(RECORD_GUI);
    kelo_record_close(RECORD_FRONT_DISPLAY);
    kelo_record_close(RECORD_BACK_DISPLAY);

    /* The loop must let go of both queues before they are freed. */
    kelo_event_loop_unsubscribe(frame->event_loop, frame->input_queue);
    kelo_event_loop_unsubscribe(frame->event_loop, frame->event_queue);
    kelo_message_queue_free(frame->input_queue);
    kelo_message_queue_free(frame->event_queue);
    kelo_event_loop_free(frame->event_loop);
}

void settings_app_frame_run(SettingsAppFrame* frame) {
    kelo_check(frame);
    KeloThread* thread = kelo_thread_get_current();
    kelo_thread_set_signal_callback(thread, settings_app_frame_signal_callback, frame);
    kelo_event_loop_run(frame->event_loop);
    /* Cleared so that a later signal cannot reach a frame that is being torn down. */
    kelo_thread_set_signal_callback(thread, NULL, NULL);
}

/* Waits for room without limit, so it must not be called with the GUI lock held;
   settings_app_frame_post_event_from_gui is for that case and returns false when the event is
   dropped. */
void settings_app_frame_post_event(SettingsAppFrame* frame, uint32_t event) {
    kelo_check(frame);
    const SettingsAppEventRecord record = settings_app_frame_record(event);
    kelo_check(kelo_message_queue_put(frame->event_queue, &record, KeloWaitForever) == KeloStatusOk);
}

bool settings_app_frame_post_event_from_gui(SettingsAppFrame* frame, uint32_t event) {
    kelo_check(frame);
    const SettingsAppEventRecord record = settings_app_frame_record(event);
    return settings_app_frame_put_from_gui(frame->event_queue, &record, "Event");
}

void settings_app_frame_add_scene_key_event(SettingsAppFrame* frame, uint32_t event) {
    kelo_check(frame);
    gui_lock(frame->gui);
    /* Set under the lock and before the callback is added, so the first key press already finds
       the right number. The frame holds one number at a time. */
    frame->scene_key_event = event;
    gui_layer_add_input_callback(gui_get_layer(frame->gui, GuiLayerIdMain), settings_app_frame_scene_key_callback,
                                 frame);
    gui_unlock(frame->gui);
}

/* Must be called before settings_app_frame_deinit, which removes just the Back callback; a key
   callback left behind would still point to the frame. */
void settings_app_frame_remove_scene_key_event(SettingsAppFrame* frame) {
    kelo_check(frame);
    gui_lock(frame->gui);
    gui_layer_remove_input_callback(gui_get_layer(frame->gui, GuiLayerIdMain), settings_app_frame_scene_key_callback);
    gui_unlock(frame->gui);
}

void settings_app_frame_set_nav_bar_visible(SettingsAppFrame* frame, bool visible) {
    kelo_check(frame);
    gui_lock(frame->gui);
    widget_set_visible(nav_bar_get_base(frame->back_nav_bar), visible);
    gui_unlock(frame->gui);
}

void settings_app_frame_return_to_menu(SettingsAppFrame* frame) {
    kelo_check(frame);
    /* Passes this application's appid to the menu as its argument. The loop is not stopped here;
       it runs on until KeloSignalExit arrives. */
    desktop_replace_current_app(frame->desktop, SETTINGS_MENU_APPID, frame->appid);
}
