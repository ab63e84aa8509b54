/*
 * Runs a radio test from a settings list: key presses become events on the application's loop,
 * which starts and stops a client that talks to the co-processor's shell. Text sent goes straight
 * into a pipe; output comes back through the client's loop thread, a stream buffer and a worker
 * that parses it and redraws the status label. The state field decides which keys count, and
 * starting and stopping block the application's loop while they wait. The client must be gone
 * before the GUI objects it draws on are freed.
 */
#include "per_test.h"

#include <stdlib.h>
#include <string.h>

#include "cli_intercom.h"
#include "gui.h"
#include "image.h"
#include "kelo_check.h"
#include "kelo_event_loop.h"
#include "kelo_kernel.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "kelo_stream_buffer.h"
#include "kelo_thread.h"
#include "pipe.h"
#include "power.h"

#define PER_TEST_FRONT_IMAGE "/ext/apps_assets/debug/images/lab_test_front_display_72x16.image"
/* Used for the pipe, for the stream buffer and for the worker's chunk alike. */
#define PER_CLI_BUFFER_SIZE 1024U
#define PER_CLI_MOVE_MAX 512U
#define PER_CLI_THREAD_STACK 2048U
/* One limit for both waits of the init: the shell's spawn and the program's own report. */
#define PER_CLI_START_DEADLINE_MS 5000U
#define PER_CLI_SETTLE_MS 100U
#define PER_CLI_POLL_MS 10U
#define PER_CLI_EXIT_WAIT_MS 500U

#define PER_CLI_WORKER_FLAG_STOP (1U << 0)
#define PER_CLI_WORKER_FLAG_DATA (1U << 1)

/* Bits of one mask, so several events may reach the callback in a single call. */
typedef enum {
    PerTestEventExit = 1U << 0,
    PerTestEventStart = 1U << 1,
    PerTestEventStop = 1U << 2,
} PerTestEvent;

/* ---- the command-line client (named as the BLE test's; the Wi-Fi test shares it) ---- */

typedef struct {
    const PerTestKind* kind;
    Gui* gui;
    /* Belongs to the application, which ends the client before freeing the label. */
    Label* status;
    PerCliReader reader; /* the worker's; the counters are read by the others */
    KeloStreamBuffer* received;
    KeloThread* worker;
    KeloThread* loop_thread;
    KeloEventLoop* loop; /* the loop thread's */
    PipeSide* local;     /* ours: what we send goes to the co-processor's shell */
    /* Set after spawned, so whoever sees it true may rely on spawned being final. */
    volatile bool spawn_done;
    volatile bool spawned;
    uint8_t moved[PER_CLI_MOVE_MAX];     /* the loop thread's */
    uint8_t walked[PER_CLI_BUFFER_SIZE]; /* the worker's */
} PerCli;

/* GUI lock held. */
static void per_cli_show_status(PerCli* cli) {
    cli->kind->status_text(cli->reader.stats, cli->status);
}

/* Takes the GUI lock itself, so neither the worker nor the application's thread may hold it on the
   way in. */
static void per_cli_refresh_status(PerCli* cli) {
    gui_lock(cli->gui);
    per_cli_show_status(cli);
    gui_unlock(cli->gui);
}

/* Does nothing without a shell, so callers need not test for one. A short send is only logged and
   not repeated. */
static void per_cli_send(PerCli* cli, const char* text) {
    if(!cli->spawned) return;
    size_t length = strlen(text);
    size_t sent = pipe_send(cli->local, text, length);
    if(sent != length) kelo_log_print_format(KeloLogLevelWarn, cli->kind->cli_tag, "Shell gone, line lost");
}

static void per_cli_send_line(PerCli* cli, const char* line) {
    KeloString* text = kelo_string_alloc();
    kelo_string_printf(text, "%s\r\n", line);
    per_cli_send(cli, kelo_string_get_cstr(text));
    kelo_string_free(text);
}

/* The loop thread: the shell's output into the stream buffer, waiting for room. */
static void per_cli_data_arrived(PipeSide* pipe, void* context) {
    PerCli* cli = context;
    size_t length;
    while((length = pipe_bytes_available(pipe)) > 0) {
        /* Moves at most 512 bytes a pass: with 1024 waiting, the loop runs twice. */
        if(length > sizeof(cli->moved)) length = sizeof(cli->moved);
        length = pipe_receive(pipe, cli->moved, length);
        kelo_stream_buffer_send(cli->received, cli->moved, length, KeloWaitForever);
        /* Raised after each chunk and not once at the end, because the next send may wait for room
           that only a woken worker can make. */
        kelo_thread_flags_set(kelo_thread_get_id(cli->worker), PER_CLI_WORKER_FLAG_DATA);
    }
}

/* Owns the event loop, both pipe sides and the shell from start to end. It publishes the loop and
   our pipe side in the client before it sets spawn_done, and frees them after the loop has been
   stopped from outside. */
static int32_t per_cli_loop_thread(void* context) {
    PerCli* cli = context;
    cli->loop = kelo_event_loop_alloc();
    PipeSideBundle pipes = pipe_alloc(PER_CLI_BUFFER_SIZE, 1);
    cli->local = pipes.alices_side;
    CliIntercom* intercom = kelo_record_open(CLI_INTERCOM_RECORD);
    /* A shell held elsewhere (sl_cli) or a silent co-processor fails the init, not the device. */
    CliIntercomSpawnStatus status = cli_intercom_spawn(intercom, pipes.bobs_side, false);
    if(status == CliIntercomSpawnStatusOk) {
        pipe_attach_to_event_loop(cli->local, cli->loop);
        /* The context is set before the callback that reads it. */
        pipe_set_callback_context(cli->local, cli);
        pipe_set_data_arrived_callback(cli->local, per_cli_data_arrived, 0);
        cli->spawned = true;
    } else {
        kelo_log_print_format(KeloLogLevelError, cli->kind->cli_tag, "No shell on the co-processor: %s",
                              status == CliIntercomSpawnStatusChannelTaken ? "in use" : "no answer");
    }
    cli->spawn_done = true;
    kelo_log_print_format(KeloLogLevelInfo, cli->kind->cli_tag, "Start event loop");
    /* Runs even when the spawn failed, so the client is ended in one way in both cases: by
       stopping this loop and joining the thread. */
    kelo_event_loop_run(cli->loop);
    kelo_log_print_format(KeloLogLevelInfo, cli->kind->cli_tag, "Stopping event loop");
    if(status == CliIntercomSpawnStatusOk) pipe_detach_from_event_loop(cli->local);
    /* Our side goes first, then the intercom is joined, and only then is the side that was handed
       to the shell freed. */
    pipe_free(cli->local);
    if(status == CliIntercomSpawnStatusOk) cli_intercom_join(intercom);
    pipe_free(pipes.bobs_side);
    kelo_event_loop_free(cli->loop);
    kelo_record_close(CLI_INTERCOM_RECORD);
    return 0;
}

/* Turns buffered bytes into counters and redraws the status only when a completed line changed
   one. It is the sole reader of the stream buffer, and must run for as long as the loop thread may
   be sending. */
static int32_t per_cli_worker(void* context) {
    PerCli* cli = context;
    kelo_log_print_format(KeloLogLevelInfo, cli->kind->cli_tag, "Start");
    for(;;) {
        uint32_t flags = kelo_thread_flags_wait(PER_CLI_WORKER_FLAG_STOP | PER_CLI_WORKER_FLAG_DATA, KeloFlagWaitAny,
                                                KeloWaitForever);
        if(flags & KeloFlagError) continue;
        if(flags & PER_CLI_WORKER_FLAG_DATA) {
            size_t length;
            /* Reads until the buffer is empty, since one DATA flag may stand for several chunks. */
            while((length = kelo_stream_buffer_receive(cli->received, cli->walked, sizeof(cli->walked), 0)) > 0) {
                if(per_cli_reader_feed(&cli->reader, cli->walked, length)) per_cli_refresh_status(cli);
            }
        }
        /* Tested after DATA, so when both flags arrive together the buffered output is still read
           before the thread ends. */
        if(flags & PER_CLI_WORKER_FLAG_STOP) break;
    }
    kelo_log_print_format(KeloLogLevelInfo, cli->kind->cli_tag, "Stop");
    return 0;
}

/* Sends "exit", lets the program leave, then ends the shell and both threads. */
static void per_cli_free(PerCli* cli) {
    while(!cli->spawn_done) kelo_delay_ms(PER_CLI_POLL_MS);
    /* Both threads still run during this wait, so what the program prints while leaving is taken
       up and cannot block the pipe. */
    if(cli->spawned) {
        per_cli_send_line(cli, "exit");
        kelo_delay_ms(PER_CLI_EXIT_WAIT_MS);
    }
    kelo_log_print_format(KeloLogLevelInfo, cli->kind->cli_tag, "End APP");
    /* The loop first: it may wait for room only the worker makes. */
    kelo_event_loop_stop(cli->loop);
    kelo_thread_join(cli->loop_thread);
    kelo_thread_free(cli->loop_thread);
    /* By now the loop thread has been joined, so nothing raises flags on the worker or fills the
       stream buffer any more. */
    kelo_thread_flags_set(kelo_thread_get_id(cli->worker), PER_CLI_WORKER_FLAG_STOP);
    kelo_thread_join(cli->worker);
    kelo_thread_free(cli->worker);
    kelo_log_print_format(KeloLogLevelInfo, cli->kind->cli_tag, "Stop event loop");
    kelo_stream_buffer_free(cli->received);
    free(cli);
}

/* Clears the counters before the lines go out, so they count the new run alone. It needs a client
   whose program already runs, as the lines are meant for that program and not for the shell. */
static void ble_per_cli_start(PerCli* cli, const void* settings) {
    per_cli_reader_zero_stats(&cli->reader);
    KeloString* lines = kelo_string_alloc();
    cli->kind->start_lines(settings, lines);
    per_cli_send(cli, kelo_string_get_cstr(lines));
    kelo_string_free(lines);
    per_cli_refresh_status(cli);
}

/* Blocks the caller for the whole wait of the kind, 1000 ms for the Wi-Fi test, even when there is
   no shell to send to. */
static void ble_per_cli_stop(PerCli* cli) {
    per_cli_send_line(cli, cli->kind->stop_line);
    kelo_delay_ms(cli->kind->stop_wait_ms);
}

/* ---- the application ---- */

typedef struct PerTestApp PerTestApp;

/* A row's callback gets one context pointer but needs both the application and the item; this pair
   carries them and must outlive the list. */
typedef struct {
    PerTestApp* app;
    const PerTestItem* item;
} PerTestBinding;

struct PerTestApp {
    const PerTestKind* kind;
    /* The caller's structure, written through the items' offsets and read when a run starts. */
    void* settings;
    KeloEventLoop* event_loop;
    Gui* gui;
    VarItemList* list;
    Label* status;
    Label* title;
    Image* front;
    PerTestBinding* bindings;
    bool exit_on_back;
    /* Written by the GUI thread (to Loading) and by the application's loop (the other changes). */
    volatile uint8_t state; /* PerTestState */
    PerCli* cli;
};

/* Writes one member found by its offset. A text item stores the pointer itself, so the choice's
   string must outlive the settings; other items keep the low byte, so their values have to fit 0
   to 255. */
static void per_test_store(PerTestApp* app, const PerTestItem* item, int32_t value, const char* text) {
    uint8_t* member = (uint8_t*)app->settings + item->offset;
    if(item->text) {
        memcpy(member, &text, sizeof(text));
    } else {
        *member = (uint8_t)value;
    }
}

/* GUI thread, lock held. */
static void per_test_item_changed(VarItem* var_item, void* context) {
    PerTestBinding* binding = context;
    const PerTestItem* item = binding->item;
    const char* tag = binding->app->kind->tag;
    /* For a choice row this is the position in the table, for a spinbox the number itself. */
    int32_t index = var_item_get_value(var_item);
    if(item->choices) {
        const VarItemKeyValue* choice = &item->choices[index];
        kelo_log_print_format(KeloLogLevelInfo, tag, "%s set: %s", item->log_name, choice->key);
        if(item->log_value)
            kelo_log_print_format(KeloLogLevelInfo, tag, "%s value: %ld", item->log_name, (long)choice->value);
        per_test_store(binding->app, item, choice->value, choice->key);
    } else {
        kelo_log_print_format(KeloLogLevelInfo, tag, "%s set: %ld", item->log_name, (long)index);
        per_test_store(binding->app, item, index, NULL);
    }
}

/* GUI thread, lock held: only raises events. */
static bool per_test_input(const InputEvent* event, void* context) {
    /* A long Start in Loading or Stoping is consumed without effect. Back in those states raises
       Exit, which is handled once the blocking start or stop has returned. */
    PerTestApp* app = context;
    if(event->key == InputKeyStart && event->type == InputTypeLong) {
        if(app->state == PerTestStateRunning) {
            kelo_event_loop_set_custom_event(app->event_loop, PerTestEventStop);
        } else if(app->state == PerTestStateStop) {
            /* Changed here and not in the loop, so a second long Start before the loop gets to run
               raises nothing. */
            app->state = PerTestStateLoading;
            kelo_event_loop_set_custom_event(app->event_loop, PerTestEventStart);
        }
        return true;
    }
    if(event->key == InputKeyBack && event->type == InputTypeShort) {
        if(app->state == PerTestStateRunning) {
            kelo_event_loop_set_custom_event(app->event_loop, PerTestEventStop);
        } else {
            app->exit_on_back = true;
            kelo_event_loop_set_custom_event(app->event_loop, PerTestEventExit);
        }
        return true;
    }
    /* True means consumed: the settings list gets keys only in the Stop state, so settings stay
       fixed during a run. */
    return app->state != PerTestStateStop;
}

static void per_test_show_running(PerTestApp* app, bool running) {
    gui_lock(app->gui);
    widget_set_visible(var_item_list_get_base(app->list), !running);
    widget_set_visible(label_get_base(app->status), running);
    gui_unlock(app->gui);
}

/* Tells whether a client exists, not whether a run is on: a kind with end_client_at_stop false
   keeps its client between runs. */
static bool ble_per_cli_is_running(const PerTestApp* app) {
    return app->cli != NULL;
}

/* Creates the client (both threads) and starts the co-processor's program: true once the program
 * reported "start_app:" within the deadline. The client is the app's either way. */
static bool ble_per_cli_init(PerTestApp* app) {
    kelo_check(!app->cli);
    /* The tick count may wrap, so the waits test the sign of the difference: with a deadline of
       0x10 and a tick of 0xFFFFFFF0 the difference is -32, and the wait goes on. */
    const uint32_t deadline = kelo_get_tick() + kelo_ms_to_ticks(PER_CLI_START_DEADLINE_MS);
    PerCli* cli = calloc(1, sizeof(PerCli));
    kelo_check(cli);
    cli->kind = app->kind;
    cli->gui = app->gui;
    cli->status = app->status;
    per_cli_reader_reset(&cli->reader);
    cli->received = kelo_stream_buffer_alloc(PER_CLI_BUFFER_SIZE, 1);
    cli->worker = kelo_thread_alloc_ex(cli->kind->worker_name, PER_CLI_THREAD_STACK, per_cli_worker, cli);
    cli->loop_thread = kelo_thread_alloc_ex(cli->kind->loop_name, PER_CLI_THREAD_STACK, per_cli_loop_thread, cli);
    /* The consumer starts before the producer, and both handles are set by then, since the loop
       thread raises flags on the worker. */
    kelo_thread_start(cli->worker);
    kelo_thread_start(cli->loop_thread);
    /* Set before anything can fail, so the caller can stop and free a client whose start did not
       succeed. */
    app->cli = cli;

    kelo_delay_ms(PER_CLI_SETTLE_MS);
    per_cli_refresh_status(cli);
    while(!cli->spawn_done && (int32_t)(kelo_get_tick() - deadline) < 0) kelo_delay_ms(PER_CLI_POLL_MS);
    /* False after a refused spawn as well as after a deadline that passed with no answer yet. */
    if(!cli->spawned) return false;
    per_cli_send_line(cli, cli->kind->program);
    while(cli->reader.stats[PerCliStatStartApp].value == 0 && (int32_t)(kelo_get_tick() - deadline) < 0) {
        kelo_delay_ms(PER_CLI_POLL_MS);
    }
    return cli->reader.stats[PerCliStatStartApp].value != 0;
}

static void ble_per_cli_deinit(PerTestApp* app) {
    if(!ble_per_cli_is_running(app)) return;
    per_cli_free(app->cli);
    app->cli = NULL;
}

static void per_test_start(PerTestApp* app) {
    if(ble_per_cli_is_running(app)) {
        kelo_log_print_format(KeloLogLevelInfo, app->kind->tag, "Start test");
    } else {
        if(!ble_per_cli_init(app)) {
            kelo_log_print_format(KeloLogLevelError, app->kind->tag, "%s", app->kind->init_failed_text);
            ble_per_cli_stop(app->cli);
            /* A half-open client would make the next start skip the program's confirmation. */
            ble_per_cli_deinit(app);
            /* Set last, so a new long Start is accepted only when the failed client is gone. The
               list was never hidden on this path. */
            app->state = PerTestStateStop;
            return;
        }
        kelo_log_print_format(KeloLogLevelInfo, app->kind->tag, "Init test");
    }
    /* Reached with a fresh client or with one kept from the last run, where the program still runs
       and needs only its settings lines. */
    ble_per_cli_start(app->cli, app->settings);
    per_test_show_running(app, true);
    app->state = PerTestStateRunning;
}

static void per_test_stop(PerTestApp* app) {
    /* Set before the waits, so presses of Start meanwhile do nothing and the list gets no keys. */
    app->state = PerTestStateStoping;
    kelo_log_print_format(KeloLogLevelInfo, app->kind->tag, "Stop test");
    ble_per_cli_stop(app->cli);
    /* Joins the worker before the label is hidden; without this, the client stays and the next
       start skips the init. */
    if(app->kind->end_client_at_stop) ble_per_cli_deinit(app);
    per_test_show_running(app, false);
    app->state = PerTestStateStop;
}

static void per_test_custom_event(uint32_t events, void* context) {
    PerTestApp* app = context;
    /* Exit comes first and returns, so Start or Stop bits in the same mask are dropped. */
    if((events & PerTestEventExit) && app->exit_on_back) {
        kelo_log_print_format(KeloLogLevelInfo, app->kind->tag, "Exit test");
        if(ble_per_cli_is_running(app)) ble_per_cli_stop(app->cli);
        ble_per_cli_deinit(app);
        kelo_event_loop_stop(app->event_loop);
        return;
    }
    /* The state is checked again because it may have changed since the key: a second Stop finds
       the state Stop and does nothing. */
    if((events & PerTestEventStart) && app->state == PerTestStateLoading) per_test_start(app);
    if((events & PerTestEventStop) && app->state == PerTestStateRunning) per_test_stop(app);
}

static PerTestApp* per_test_alloc(const PerTestKind* kind, void* settings) {
    PerTestApp* app = calloc(1, sizeof(PerTestApp));
    kelo_check(app);
    app->kind = kind;
    app->settings = settings;
    /* Sized once and never moved, because each row keeps a pointer to its element. */
    app->bindings = calloc(kind->item_count, sizeof(PerTestBinding));
    kelo_check(app->bindings);
    app->event_loop = kelo_event_loop_alloc();
    kelo_event_loop_set_custom_event_callback(app->event_loop, per_test_custom_event, app);
    app->gui = kelo_record_open(RECORD_GUI);

    gui_lock(app->gui);
    GuiLayer* main_layer = gui_get_layer(app->gui, GuiLayerIdMain);
    Widget* back = gui_layer_get_root_widget(main_layer, GuiDisplayIdBack);
    app->list = var_item_list_alloc(back);
    widget_set_pos_y(var_item_list_get_base(app->list), 15);
    widget_set_height(var_item_list_get_base(app->list), 65);
    for(size_t i = 0; i < kind->item_count; i++) {
        const PerTestItem* item = &kind->items[i];
        app->bindings[i] = (PerTestBinding){.app = app, .item = item};
        VarItem* var_item;
        if(item->choices) {
            var_item =
                var_item_list_add_selector_key_value(app->list, item->label, NULL, item->choices, item->choice_count,
                                                     per_test_item_changed, &app->bindings[i]);
            /* The default is a stored value, so the row's index is read back to find its choice:
               in the Wi-Fi power table 127 gives index 17, "Max Power". */
            var_item_set_value_key_value(var_item, item->choices, item->default_value);
            const VarItemKeyValue* choice = &item->choices[var_item_get_value(var_item)];
            /* Stored here so that the settings are complete even when no row is touched; a text
               member would otherwise stay as the caller left it. */
            per_test_store(app, item, choice->value, choice->key);
        } else {
            var_item = var_item_list_add_spinbox(app->list, item->label, NULL, item->min, item->max, 1,
                                                 per_test_item_changed, &app->bindings[i]);
            var_item_set_value(var_item, item->default_value);
            per_test_store(app, item, item->default_value, NULL);
        }
    }
    app->status = label_alloc(back);
    widget_set_pos_y(label_get_base(app->status), 20);
    widget_set_height(label_get_base(app->status), 50);
    /* The label shares the list's area, so one of the two is hidden at a time. */
    widget_set_visible(label_get_base(app->status), false);

    Widget* top_back = gui_layer_get_root_widget(gui_get_layer(app->gui, GuiLayerIdTop), GuiDisplayIdBack);
    app->title = label_alloc(top_back);
    widget_set_size_content(label_get_base(app->title));
    widget_set_pos(label_get_base(app->title), 10, 0);
    label_set_text(app->title, kind->title);

    app->front = image_alloc(gui_layer_get_root_widget(main_layer, GuiDisplayIdFront));
    widget_set_align(image_get_base(app->front), AlignCenter);
    if(!image_set_source(app->front, PER_TEST_FRONT_IMAGE)) {
        kelo_log_print_format(KeloLogLevelWarn, kind->tag, "No front image %s", PER_TEST_FRONT_IMAGE);
    }
    /* Registered last, when everything the callback uses exists. */
    gui_layer_add_input_callback(main_layer, per_test_input, app);
    gui_unlock(app->gui);
    return app;
}

static void per_test_free(PerTestApp* app) {
    /* Whatever ended the loop (Back, the loader), the client goes before what it draws on. */
    if(ble_per_cli_is_running(app) && app->state == PerTestStateRunning) ble_per_cli_stop(app->cli);
    ble_per_cli_deinit(app);
    /* Taken only after the client has ended: its worker takes this lock to redraw, so joining it
       with the lock held could wait for ever. */
    gui_lock(app->gui);
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), per_test_input);
    var_item_list_free(app->list);
    label_free(app->status);
    label_free(app->title);
    image_free(app->front);
    gui_unlock(app->gui);
    kelo_record_close(RECORD_GUI);
    kelo_event_loop_free(app->event_loop);
    /* Freed after the list, whose rows point into it. */
    free(app->bindings);
    free(app);
}

/* Blocks until the loop is stopped, so the settings may live on the caller's stack. */
int32_t per_test_run(const PerTestKind* kind, void* settings) {
    PerTestApp* app = per_test_alloc(kind, settings);
    kelo_event_loop_run(app->event_loop);
    per_test_free(app);
    if(kind->reboot_at_exit) {
        /* The co-processor leaves its test mode only through a reset. */
        Power* power = kelo_record_open(RECORD_POWER);
        power_reboot(power, PowerRebootNormal);
        kelo_record_close(RECORD_POWER);
    }
    return 0;
}
