/* The update screens' records, shared by the hook, the UI thread and the scenes. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "anim_player.h"
#include "flex_box.h"
#include "gui.h"
#include "image.h"
#include "kelo_event_loop.h"
#include "kelo_event_loop_timer.h"
#include "kelo_message_queue.h"
#include "kelo_mutex.h"
#include "kelo_semaphore.h"
#include "kelo_string.h"
#include "label.h"
#include "progress_bar.h"
#include "scene_manager.h"
#include "updater.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UPDATE_UI_TAG "UpdateUi"

#define UPDATE_UI_FONT_FRONT "/ext/shared/fonts/nolt_regular_5.font"
#define UPDATE_UI_FONT_BACK_SMALL "/ext/shared/fonts/nolt_regular_7.font"
#define UPDATE_UI_FONT_BACK "/ext/shared/fonts/nolt_regular_9.font"
#define UPDATE_UI_GREY 0x888888U

/* Custom event: the update state changed. */
#define UPDATE_UI_EVENT_UPDATE_STATE 0U

typedef enum {
    UpdateUiSceneIdxDownload = 0,
    UpdateUiSceneIdxPrepare = 1,
    UpdateUiSceneIdxFailure = 2,
    UpdateUiSceneIdxCount = 3,
} UpdateUiSceneIdx;

typedef struct UpdateUi UpdateUi;

/* Created once by the start-up hook, never freed. */
typedef struct {
    KeloSemaphore* exit_thread_semaphore; /* given: a running UI thread ends */
    KeloSemaphore* join_thread_semaphore; /* taken while a UI thread exists */
    UpdateUiSceneIdx startup_scene_idx;
    bool is_updater_session_active;
    /* The UI thread reads the update state through the hook: it never takes the state's own lock,
     * which the hook's callback holds while it waits for an old UI thread to end. */
    KeloMutex* state_mutex;
    UpdaterUpdateState update_state; /* the latest value, under state_mutex */
    KeloMutex* ui_mutex;
    UpdateUi* ui; /* the running UI, or NULL, under ui_mutex */
} UpdateUiStartup;

typedef struct {
    FlexLayout* front_layout;
    Label* front_percent_label;
    ProgressBar* front_progress_bar;
    FlexLayout* back_layout;
    Label* back_percent_label;
    ProgressBar* back_progress_bar;
    Label* back_detail_label;
    bool update_state_subscription;
} UpdateUiSceneDownload;

typedef struct {
    FlexBox* front_box;
    FlexBox* back_box;
    bool update_state_subscription;
} UpdateUiScenePrepare;

typedef struct {
    FlexBox* front_box;
    FlexBox* back_box;
    KeloEventLoopTimer* exit_timer;
} UpdateUiSceneFailure;

struct UpdateUi {
    UpdateUiStartup* startup;
    Gui* gui;
    Updater* updater;
    KeloEventLoop* event_loop;
    KeloMessageQueue* input_queue; /* InputEvent */
    KeloMessageQueue* event_queue; /* uint32_t */
    SceneManager* scene_manager;
    KeloString* front_text;
    KeloString* back_primary_text;
    KeloString* back_detail_text;
    Widget* front_scene_window;
    Widget* back_scene_window;
    bool update_state_subscribed; /* custom events are posted only while a scene wants them */
};

extern const Scene update_ui_scene_download;
extern const Scene update_ui_scene_prepare;
extern const Scene update_ui_scene_failure;

/* From the scenes: subscribe to or unsubscribe from the update state's custom events. */
void update_ui_subscribe_update_state(UpdateUi* ui, bool subscribe);
/* The latest update state. */
void update_ui_get_update_state(UpdateUi* ui, UpdaterUpdateState* state);
/* Puts a custom event into the event queue (3000 ms at most; logged and dropped on failure). */
void update_ui_fire_event(UpdateUi* ui, uint32_t event);

/* The download's percentage: received x 100 / total, 0 for a total of 0, at most 100. */
uint8_t update_ui_download_percent(size_t received, size_t total);

/* Fills the failure preset and replaces the current scene with Failure. */
void update_ui_show_failure(UpdateUi* ui, const char* front, const char* back_primary, const char* back_detail);

#ifdef __cplusplus
}
#endif
