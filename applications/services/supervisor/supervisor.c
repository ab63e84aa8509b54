/*
 * Puts system-wide warnings over both displays and reacts to them: battery state, missing storage
 * partitions and intercom errors. Callbacks from other services, timers and the input handler only
 * post small events to one queue; the event loop started by supervisor_start takes them off one at
 * a time and does the work. Each handler sets or clears a bit in a warning mask, and the lowest
 * set bit decides the texts, the input lock and the OK action. Some paths end in a reboot or
 * power-off: an OK press on a partition warning, a late intercom error, or a critical battery
 * countdown that runs out. Label changes need the GUI lock, which the slow storage work is done
 * without.
 */
#include "supervisor.h"

#include <stdlib.h>

#include "gui.h"
#include "input.h"
#include "intercom.h"
#include "kelo_check.h"
#include "kelo_event_loop.h"
#include "kelo_event_loop_timer.h"
#include "kelo_hal_nvm.h"
#include "kelo_kernel.h"
#include "kelo_log.h"
#include "kelo_message_queue.h"
#include "kelo_pubsub.h"
#include "kelo_record.h"
#include "kelo_state.h"
#include "kelo_string.h"
#include "label.h"
#include "power.h"
#include "storage.h"
#include "widget.h"

#define TAG "Supervisor"

#define SUPERVISOR_QUEUE_SIZE 8U
#define SUPERVISOR_BATTERY_LOW_SHOW_MS 5000U
#define SUPERVISOR_BATTERY_CRITICAL_TICK_MS 1000U
// The first text of the critical warning in supervisor_warnings spells out "30 sec." by hand, so a
// change here needs the same change in both of its strings. With the 1000 ms tick, 30 ticks take
// about 30 seconds.
#define SUPERVISOR_BATTERY_CRITICAL_SECONDS 30U
#define SUPERVISOR_INTERCOM_REBOOT_AFTER_MS 30000U
#define SUPERVISOR_REBOOT_DELAY_MS 100U
#define SUPERVISOR_LABEL_BACKGROUND_ALPHA 0xE5U
#define SUPERVISOR_BACK_LINE_SPACING 4

// What can arrive on the queue. supervisor_handle_event has a case for each value and crashes on
// one it doesn't know, so a new event type needs a case there too.
typedef enum {
    SupervisorEventTypeBatteryCriticalStart = 0,
    SupervisorEventTypeBatteryCriticalStop = 1,
    SupervisorEventTypeBatteryLowStart = 2,
    SupervisorEventTypeBatteryLowStop = 3,
    SupervisorEventTypeBatteryNotPresent = 4,
    SupervisorEventTypeBatteryPresent = 5,
    SupervisorEventTypeTickToDie = 6,
    SupervisorEventTypeIntercomStatusChanged = 7,
    SupervisorEventTypeOKPressed = 8,
    SupervisorEventTypeCardMounted = 9,
} SupervisorEventType;

typedef struct {
    uint8_t type;            /* SupervisorEventType */
    uint8_t intercom_status; /* IntercomStatus, IntercomStatusChanged only */
} SupervisorEvent;

// The queue is created with this element size. Storing the type and the status as uint8_t instead
// of as enums keeps a message at two bytes.
_Static_assert(sizeof(SupervisorEvent) == 2, "a supervisor event is 2 bytes");

// The order is the priority: each value is a bit position in current_warnings and an index into
// supervisor_warnings, and the lowest set bit is the one shown. Moving an entry changes which
// warning hides which, and values must stay below 32 to fit the mask.
typedef enum {
    SupervisorWarningTypeBatteryNotReady = 0,
    SupervisorWarningTypeBatteryCritical = 1,
    SupervisorWarningTypeStorageNoPartitions = 2,
    SupervisorWarningTypeStorageNoBackup = 3,
    SupervisorWarningTypeStorageNoExternal = 4,
    SupervisorWarningTypeBatteryLow = 5,
    SupervisorWarningTypeIntercomError = 6,
    SupervisorWarningTypeMax = 7,
} SupervisorWarningType;

typedef struct Supervisor Supervisor;
// Runs from the event loop after an OKPressed event, not inside the input callback, so it may take
// long and may take the GUI lock itself.
typedef void (*SupervisorOkCallback)(Supervisor* supervisor);

// What one warning shows and permits. A NULL ok_callback means OK has no action; in that case the
// key is treated like others, according to input_locked.
typedef struct {
    const char* front_text;
    const char* back_text;
    bool input_locked;
    SupervisorOkCallback ok_callback;
} SupervisorWarning;

// State of the overlay. Once no warning is left, both label pointers are NULL. input_locked and
// ok_callback mirror the table entry of the shown warning so that the input handler, running on
// the GUI thread, can read them without looking at the mask. current_warnings holds one bit per
// SupervisorWarningType, including those hidden behind a more urgent one.
typedef struct {
    Gui* gui;
    Label* front_label;
    Label* back_label;
    volatile bool input_locked;
    SupervisorOkCallback volatile ok_callback;
    uint32_t current_warnings;
} SupervisorGui;

struct Supervisor {
    KeloEventLoop* event_loop;
    KeloMessageQueue* message_queue;
    KeloEventLoopTimer* battery_low_timer;
    KeloEventLoopTimer* battery_critical_timer;
    // Ticks already counted since the last BatteryCriticalStart, not seconds left.
    size_t battery_critical_counter;
    Power* power;
    Storage* storage;
    Intercom* intercom;
    SupervisorGui gui;
};

// Declared ahead because the warning table below stores their addresses.
static void supervisor_make_filesystem(Supervisor* supervisor);
static void supervisor_format_backup(Supervisor* supervisor);
static void supervisor_format_external(Supervisor* supervisor);

// clang-format off
static const SupervisorWarning supervisor_warnings[SupervisorWarningTypeMax] = {
    [SupervisorWarningTypeBatteryNotReady] = {
        "Battery not present\nConnect battery", "Battery not present\nPlease connect battery\n>_<", true, NULL},
    [SupervisorWarningTypeBatteryCritical] = {
        "Connect charger\nPower off in 30 sec.", "Battery critical\nPlease connect charger\nPower off in 30 sec.",
        false, NULL},
    [SupervisorWarningTypeStorageNoPartitions] = {
        "No partitions\nPress OK to format", "Incorrect partitions\nPress OK to format\nDevice will reboot",
        true, supervisor_make_filesystem},
    [SupervisorWarningTypeStorageNoBackup] = {
        "Backup corrupted\nPress OK to format", "Backup partition corrupted\nPress OK to format\nDevice will reboot",
        true, supervisor_format_backup},
    [SupervisorWarningTypeStorageNoExternal] = {
        "Partition corrupted\nPress OK to format", "Main partition corrupted\nPress OK to format\nDevice will reboot",
        true, supervisor_format_external},
    [SupervisorWarningTypeBatteryLow] = {"Battery low", "Battery low", false, NULL},
    [SupervisorWarningTypeIntercomError] = {
        "Intercom error\nReboot device", "Intercom error\nPlease reboot the device", true, NULL},
};
// clang-format on

static void supervisor_post(Supervisor* supervisor, SupervisorEventType type, uint8_t intercom_status) {
    // Waits for as long as the queue is full instead of dropping the event, and a failed put halts
    // through kelo_check. The intercom status is carried only by IntercomStatusChanged; other
    // senders pass 0.
    SupervisorEvent event = {.type = (uint8_t)type, .intercom_status = intercom_status};
    kelo_check(kelo_message_queue_put(supervisor->message_queue, &event, KeloWaitForever) == KeloStatusOk);
}

/* ---- labels ---- */

static Label* supervisor_label_alloc(Gui* gui, GuiDisplayId display, int32_t line_spacing) {
    Widget* root = gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdSystem), display);
    Label* label = label_alloc(root);
    Widget* widget = label_get_base(label);
    int32_t width = widget_get_width(root);
    int32_t height = widget_get_height(root);
    // Half the root size on each side makes the padding alone add up to the size of the root: a
    // root 128 wide gets 64 + 64. The dark background thus doesn't depend on how long the text is.
    widget_set_padding(widget, width / 2, width / 2, height / 2, height / 2);
    widget_set_align(widget, AlignCenter);
    widget_set_background_color(widget, (Color){.b = 0, .g = 0, .r = 0, .a = SUPERVISOR_LABEL_BACKGROUND_ALPHA});
    label_set_text_align(label, TextAlignCenter);
    // Zero means the label keeps its own default spacing, as on the front display.
    if(line_spacing) label_set_line_spacing(label, line_spacing);
    return label;
}

/* Caller holds the GUI lock. */
static void supervisor_set_texts(Supervisor* supervisor, const char* front_text, const char* back_text) {
    SupervisorGui* gui = &supervisor->gui;
    // Labels are created on first use and reused after that, so changing from one warning to
    // another only replaces the texts. supervisor_update_warning frees them when the last warning
    // goes.
    if(!gui->back_label)
        gui->back_label = supervisor_label_alloc(gui->gui, GuiDisplayIdBack, SUPERVISOR_BACK_LINE_SPACING);
    if(!gui->front_label) gui->front_label = supervisor_label_alloc(gui->gui, GuiDisplayIdFront, 0);
    label_set_text(gui->front_label, front_text);
    label_set_text(gui->back_label, back_text);
}

// Replaces the texts only; the mask, the input lock and the OK action stay as they are. The next
// supervisor_update_warning writes the table's texts over these again.
static void supervisor_show_texts(Supervisor* supervisor, const char* front_text, const char* back_text) {
    gui_lock(supervisor->gui.gui);
    supervisor_set_texts(supervisor, front_text, back_text);
    gui_unlock(supervisor->gui.gui);
}

static int supervisor_shown_warning(const Supervisor* supervisor) {
    uint32_t warnings = supervisor->gui.current_warnings;
    // Counts the zeros below the lowest set bit. With BatteryLow (bit 5) and StorageNoBackup (bit
    // 3) the mask is 0x28 and the result is 3, so the backup warning shows. The zero test is
    // needed because __builtin_ctz is undefined for 0.
    return warnings ? __builtin_ctz(warnings) : -1;
}

// Sets or clears one bit, then rebuilds the overlay from whatever warning is now the most urgent.
// Adding a hidden warning therefore leaves the shown one in place, and clearing the shown one
// brings up the next. Setting a set bit or clearing a clear one doesn't alter the mask. The lock
// covers the whole change, so the input handler can't see a new lock state with an old OK action.
static void supervisor_update_warning(Supervisor* supervisor, SupervisorWarningType type, bool add) {
    kelo_check((unsigned)type < SupervisorWarningTypeMax);
    SupervisorGui* gui = &supervisor->gui;
    gui_lock(gui->gui);
    if(add) {
        gui->current_warnings |= 1U << type;
    } else {
        gui->current_warnings &= ~(1U << type);
    }
    int shown = supervisor_shown_warning(supervisor);
    if(shown < 0) {
        if(gui->front_label) label_free(gui->front_label);
        if(gui->back_label) label_free(gui->back_label);
        // The NULLs make supervisor_set_texts allocate new labels for the next warning instead of
        // using freed ones.
        gui->front_label = NULL;
        gui->back_label = NULL;
        gui->input_locked = false;
        gui->ok_callback = NULL;
    } else {
        const SupervisorWarning* warning = &supervisor_warnings[shown];
        gui->input_locked = warning->input_locked;
        gui->ok_callback = warning->ok_callback;
        supervisor_set_texts(supervisor, warning->front_text, warning->back_text);
    }
    gui_unlock(gui->gui);
}

/* ---- OK actions: the GUI lock is held only for the label changes, never across the storage work,
 * so the GUI, the animations and the status bar keep running while a card is formatted ---- */

static void supervisor_reset(Supervisor* supervisor) {
    kelo_hal_nvm_reset();
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Rebooting...");
    kelo_delay_ms(SUPERVISOR_REBOOT_DELAY_MS);
    power_reboot(supervisor->power, PowerRebootNormal);
}

/* One of the storage actions: the texts while it runs, the partition to format (or the file systems
 * made anew), and the log lines. */
typedef struct {
    const char* front_text;
    const char* back_text;
    bool make_filesystem;
    const char* path;
    const char* started;
    const char* failed;
    const char* done;
} SupervisorStorageAction;

// Shows the progress texts, does the storage work and reboots whether it succeeded or not. After a
// failure the partition check at the next start raises the warning again if the partition still
// can't be used. The work runs inside the event loop, so other events stay queued meanwhile.
static void supervisor_storage_action(Supervisor* supervisor, const SupervisorStorageAction* action) {
    supervisor_show_texts(supervisor, action->front_text, action->back_text);
    kelo_log_print_format(KeloLogLevelInfo, TAG, "%s", action->started);
    FS_Error error = action->make_filesystem ? storage_sd_make_filesystem(supervisor->storage, action->path)
                                             : storage_sd_format(supervisor->storage, action->path);
    if(error != FSE_OK) {
        kelo_log_print_format(KeloLogLevelError, TAG, "%s: %s", action->failed, storage_error_get_desc(error));
    } else {
        kelo_log_print_format(KeloLogLevelInfo, TAG, "%s", action->done);
    }
    supervisor_reset(supervisor);
}

static void supervisor_make_filesystem(Supervisor* supervisor) {
    static const SupervisorStorageAction action = {
        .front_text = "Creating filesystem...\nPlease wait",
        .back_text = "Creating filesystem...\nPlease wait",
        .make_filesystem = true,
        .path = "/",
        .started = "Creating filesystem...",
        .failed = "Failed to make filesystem",
        .done = "Filesystem was successfully created",
    };
    supervisor_storage_action(supervisor, &action);
}

static void supervisor_format_backup(Supervisor* supervisor) {
    // make_filesystem is left out and so is false, which selects storage_sd_format on the path.
    static const SupervisorStorageAction action = {
        .front_text = "Formatting backup...\nPlease wait",
        .back_text = "Formatting backup partition...\nPlease wait",
        .path = "/bkp",
        .started = "Formatting backup partition...",
        .failed = "Failed to format backup partition",
        .done = "Backup partition formatted successfully",
    };
    supervisor_storage_action(supervisor, &action);
}

static void supervisor_format_external(Supervisor* supervisor) {
    static const SupervisorStorageAction action = {
        .front_text = "Formatting external...\nPlease wait",
        .back_text = "Formatting external partition...\nPlease wait",
        .path = "/ext",
        .started = "Formatting external partition...",
        .failed = "Failed to format external partition",
        .done = "External partition formatted successfully",
    };
    supervisor_storage_action(supervisor, &action);
}

/* ---- event sources ---- */

static void supervisor_power_callback(const void* message, void* context) {
    // Translates power events into queue events and does nothing else here, since the warning mask
    // and the timers are handled from the event loop. Other power events are ignored.
    Supervisor* supervisor = context;
    const PowerEvent* event = message;
    switch(event->type) {
    case PowerEventBatteryLowStart:
        supervisor_post(supervisor, SupervisorEventTypeBatteryLowStart, 0);
        break;
    case PowerEventBatteryLowStop:
        supervisor_post(supervisor, SupervisorEventTypeBatteryLowStop, 0);
        break;
    case PowerEventBatteryCriticalStart:
        supervisor_post(supervisor, SupervisorEventTypeBatteryCriticalStart, 0);
        break;
    case PowerEventBatteryCriticalStop:
        supervisor_post(supervisor, SupervisorEventTypeBatteryCriticalStop, 0);
        break;
    case PowerEventBatteryNotPresent:
        supervisor_post(supervisor, SupervisorEventTypeBatteryNotPresent, 0);
        break;
    case PowerEventBatteryPresent:
        supervisor_post(supervisor, SupervisorEventTypeBatteryPresent, 0);
        break;
    default:
        break;
    }
}

static void supervisor_intercom_callback(const void* value, void* context) {
    supervisor_post(context, SupervisorEventTypeIntercomStatusChanged, *(const uint8_t*)value);
}

/* GUI thread, lock held. */
static bool supervisor_input(const InputEvent* event, void* context) {
    Supervisor* supervisor = context;
    // Tested before the lock, so that OK still works on warnings that lock input. Only the press
    // posts; the release and other keys fall through to input_locked.
    if(supervisor->gui.ok_callback && event->key == InputKeyOk && event->type == InputTypePress) {
        supervisor_post(supervisor, SupervisorEventTypeOKPressed, 0);
        return true;
    }
    return supervisor->gui.input_locked;
}

// Posts the same event as the power service's own stop, so the low battery notice goes away after
// 5 seconds or earlier if the battery recovers.
static void supervisor_battery_low_timer_callback(void* context) {
    supervisor_post(context, SupervisorEventTypeBatteryLowStop, 0);
}

static void supervisor_battery_critical_timer_callback(void* context) {
    supervisor_post(context, SupervisorEventTypeTickToDie, 0);
}

/* ---- event handling ---- */

static void supervisor_tick_to_die(Supervisor* supervisor) {
    // Drops a tick that was still queued when the critical warning was cleared. It also pauses the
    // countdown while BatteryNotReady, the only more urgent warning, is shown, because the counter
    // doesn't advance then.
    if(supervisor_shown_warning(supervisor) != SupervisorWarningTypeBatteryCritical) return;
    // The table's text already showed 30, so the first tick (counter 0) shows 29. The thirtieth
    // (counter 29) shows 0, raises the counter to 30 and powers off.
    size_t left = SUPERVISOR_BATTERY_CRITICAL_SECONDS - 1 - supervisor->battery_critical_counter;
    KeloString* front = kelo_string_alloc_printf("Connect charger\nPower off in %zu sec.", left);
    KeloString* back =
        kelo_string_alloc_printf("Battery critical\nPlease connect charger\nPower off in %zu sec.", left);
    supervisor_show_texts(supervisor, kelo_string_get_cstr(front), kelo_string_get_cstr(back));
    kelo_string_free(front);
    kelo_string_free(back);
    supervisor->battery_critical_counter++;
    if(supervisor->battery_critical_counter >= SUPERVISOR_BATTERY_CRITICAL_SECONDS) {
        kelo_log_print_format(KeloLogLevelInfo, TAG, "Battery critical timeout reached");
        if(!power_off(supervisor->power)) kelo_log_print_format(KeloLogLevelError, TAG, "Power off failed");
    }
}

static void supervisor_handle_intercom_status(Supervisor* supervisor, IntercomStatus status) {
    // An Ok status doesn't clear an earlier error: once raised, the intercom warning stays until
    // the device restarts.
    if(status == IntercomStatusOk || status == IntercomStatusUnknown) return;
    kelo_log_print_format(KeloLogLevelError, TAG, "Intercom error received: 0x%X", (unsigned)status);
    // Reboots only for errors other than ErrorSync, with the debug flag clear and the tick count
    // above 30000. An error at tick 12000 just shows the warning, which keeps a fault present
    // right from boot from causing a quick reboot loop; the same error at 45000 reboots.
    if(status != IntercomStatusErrorSync && !kelo_hal_nvm_is_flag_set(KeloHalNvmFlagDebug) &&
       kelo_get_tick() > SUPERVISOR_INTERCOM_REBOOT_AFTER_MS) {
        kelo_log_print_format(KeloLogLevelInfo, TAG, "Rebooting...");
        kelo_delay_ms(SUPERVISOR_REBOOT_DELAY_MS);
        power_reboot(supervisor->power, PowerRebootNormal);
    }
    supervisor_update_warning(supervisor, SupervisorWarningTypeIntercomError, true);
}

/* At start-up, and again whenever the storage service mounted a card that had been lost. */
static void supervisor_check_partitions(Supervisor* supervisor) {
    // Clears the results of the previous check first, so that one partition warning at most
    // remains. Otherwise an old NoPartitions (bit 2) would hide a new NoBackup (bit 3) after
    // another card is mounted.
    supervisor_update_warning(supervisor, SupervisorWarningTypeStorageNoPartitions, false);
    supervisor_update_warning(supervisor, SupervisorWarningTypeStorageNoBackup, false);
    supervisor_update_warning(supervisor, SupervisorWarningTypeStorageNoExternal, false);
    bool backup_ok = storage_sd_status(supervisor->storage, "/bkp") == FSE_OK;
    bool external_ok = storage_sd_status(supervisor->storage, "/ext") == FSE_OK;
    if(!backup_ok && !external_ok) {
        kelo_log_print_format(KeloLogLevelError, TAG, "No partitions found");
        supervisor_update_warning(supervisor, SupervisorWarningTypeStorageNoPartitions, true);
    } else if(!backup_ok) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Backup partition not found");
        supervisor_update_warning(supervisor, SupervisorWarningTypeStorageNoBackup, true);
    } else if(!external_ok) {
        kelo_log_print_format(KeloLogLevelError, TAG, "External partition not found");
        supervisor_update_warning(supervisor, SupervisorWarningTypeStorageNoExternal, true);
    } else {
        kelo_log_print_format(KeloLogLevelInfo, TAG, "All partitions are OK");
    }
}

/* On the storage thread: only a post, the check itself asks the storage service. */
static void supervisor_storage_callback(const void* message, void* context) {
    const StorageEvent* event = message;
    if(event->type == StorageEventTypeCardMount) supervisor_post(context, SupervisorEventTypeCardMounted, 0);
}

static void supervisor_handle_event(KeloEventLoopObject* object, void* context) {
    Supervisor* supervisor = context;
    SupervisorEvent event;
    // Takes one message per call without waiting: the loop calls this because the queue has input,
    // so an empty queue here counts as a fatal error.
    kelo_check(kelo_message_queue_get((KeloMessageQueue*)object, &event, 0) == KeloStatusOk);
    switch(event.type) {
    case SupervisorEventTypeBatteryCriticalStart:
        kelo_log_print_format(KeloLogLevelInfo, TAG, "Battery critical warning received");
        supervisor_update_warning(supervisor, SupervisorWarningTypeBatteryCritical, true);
        kelo_event_loop_timer_start(supervisor->battery_critical_timer, SUPERVISOR_BATTERY_CRITICAL_TICK_MS);
        // Resetting after the timer start loses nothing, because ticks come through this same
        // queue and can't be handled before this case ends. A repeated start event begins the
        // countdown again.
        supervisor->battery_critical_counter = 0;
        break;
    case SupervisorEventTypeBatteryCriticalStop:
        kelo_log_print_format(KeloLogLevelInfo, TAG, "Clearing battery critical warning");
        kelo_event_loop_timer_stop(supervisor->battery_critical_timer);
        supervisor_update_warning(supervisor, SupervisorWarningTypeBatteryCritical, false);
        break;
    case SupervisorEventTypeBatteryLowStart:
        kelo_log_print_format(KeloLogLevelInfo, TAG, "Battery low warning received");
        supervisor_update_warning(supervisor, SupervisorWarningTypeBatteryLow, true);
        kelo_event_loop_timer_start(supervisor->battery_low_timer, SUPERVISOR_BATTERY_LOW_SHOW_MS);
        break;
    case SupervisorEventTypeBatteryLowStop:
        kelo_log_print_format(KeloLogLevelInfo, TAG, "Clearing battery low warning");
        kelo_event_loop_timer_stop(supervisor->battery_low_timer);
        supervisor_update_warning(supervisor, SupervisorWarningTypeBatteryLow, false);
        break;
    case SupervisorEventTypeBatteryNotPresent:
        kelo_log_print_format(KeloLogLevelInfo, TAG, "Battery not present warning received");
        supervisor_update_warning(supervisor, SupervisorWarningTypeBatteryNotReady, true);
        break;
    case SupervisorEventTypeBatteryPresent:
        kelo_log_print_format(KeloLogLevelInfo, TAG, "Battery present event received");
        supervisor_update_warning(supervisor, SupervisorWarningTypeBatteryNotReady, false);
        break;
    case SupervisorEventTypeTickToDie:
        supervisor_tick_to_die(supervisor);
        break;
    case SupervisorEventTypeCardMounted:
        supervisor_check_partitions(supervisor);
        break;
    case SupervisorEventTypeIntercomStatusChanged:
        supervisor_handle_intercom_status(supervisor, (IntercomStatus)event.intercom_status);
        break;
    case SupervisorEventTypeOKPressed: {
        kelo_log_print_format(KeloLogLevelInfo, TAG, "OK pressed event received");
        // Read again now because the warning may have been cleared after the key press was queued,
        // leaving NULL. No lock is needed for the read, as the field is written only from this
        // event loop's side.
        SupervisorOkCallback ok_callback = supervisor->gui.ok_callback;
        if(ok_callback) ok_callback(supervisor);
        break;
    }
    default:
        kelo_crash("Unknown supervisor event");
    }
}

// Builds the supervisor, then stays in the event loop. The queue and timers must exist before the
// subscriptions, since callbacks post to the queue, and the records must be open before their
// pubsub or state is asked for. The callbacks keep the supervisor pointer, so it has to outlive
// them.
int32_t supervisor_start(void* context) {
    (void)context;
    Supervisor* supervisor = malloc(sizeof(Supervisor));
    supervisor->event_loop = kelo_event_loop_alloc();
    supervisor->message_queue = kelo_message_queue_alloc(SUPERVISOR_QUEUE_SIZE, sizeof(SupervisorEvent));
    supervisor->battery_low_timer = kelo_event_loop_timer_alloc(
        supervisor->event_loop, supervisor_battery_low_timer_callback, KeloEventLoopTimerTypeOnce, supervisor);
    supervisor->battery_critical_timer = kelo_event_loop_timer_alloc(
        supervisor->event_loop, supervisor_battery_critical_timer_callback, KeloEventLoopTimerTypePeriodic, supervisor);
    kelo_event_loop_subscribe_message_queue(supervisor->event_loop, supervisor->message_queue, KeloEventLoopEventIn,
                                            supervisor_handle_event, supervisor);

    supervisor->power = kelo_record_open(RECORD_POWER);
    supervisor->gui.gui = kelo_record_open(RECORD_GUI);
    supervisor->storage = kelo_record_open(RECORD_STORAGE);
    supervisor->intercom = kelo_record_open(INTERCOM_RECORD);
    kelo_pubsub_subscribe(power_get_pubsub(supervisor->power), supervisor_power_callback, supervisor);
    kelo_state_subscribe(intercom_get_state(supervisor->intercom), supervisor_intercom_callback, supervisor);
    gui_lock(supervisor->gui.gui);
    gui_layer_add_input_callback(gui_get_layer(supervisor->gui.gui, GuiLayerIdSystem), supervisor_input, supervisor);
    gui_unlock(supervisor->gui.gui);

    // Picks up a battery already missing at start. The power subscription comes first, so a change
    // around this query still arrives as an event.
    if(!power_is_battery_ready(supervisor->power)) {
        supervisor_update_warning(supervisor, SupervisorWarningTypeBatteryNotReady, true);
    }
    supervisor_check_partitions(supervisor);
    kelo_pubsub_subscribe(storage_get_pubsub(supervisor->storage), supervisor_storage_callback, supervisor);

    kelo_event_loop_run(supervisor->event_loop);
    return 0;
}
