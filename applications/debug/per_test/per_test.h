/*
 * The radio packet-error-rate tests ("Ble PER Test", "WiFi PER Test"): one design for both. The test
 * opens a shell on the co-processor's command line (cli_intercom), starts the co-processor's test
 * program by name, sends it the chosen settings as text lines and shows the counters it prints.
 *
 * Keys: a long Start starts or stops a run, a short Back stops it or leaves; other keys go to the
 * settings list only while no run is on. The client (two threads: the shell's event loop moving the
 * output into a stream buffer, a worker reading lines) ends at exit, at the loader's stop and, for the
 * tests that ask for it, at every stop.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kelo_string.h"
#include "label.h"
#include "per_cli_reader.h"
#include "var_item_list.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    PerTestStateStop = 0,
    PerTestStateLoading = 1,
    PerTestStateRunning = 2,
    PerTestStateStoping = 3,
} PerTestState;

/* A row of the settings list: a choice table (value stored as uint8, or its text when text is set)
 * or, without choices, a number from min to max. */
typedef struct {
    const char* label;    /* shown */
    const char* log_name; /* "<log_name> set: ..." */
    const VarItemKeyValue* choices;
    uint32_t choice_count;
    int32_t min;
    int32_t max;
    int32_t default_value; /* a stored value, not an index */
    bool log_value;        /* also "<log_name> value: N" */
    bool text;             /* stores the choice's text (a const char* member) */
    size_t offset;         /* of the member in the settings */
} PerTestItem;

typedef struct {
    const char* tag;     /* the application's log tag */
    const char* cli_tag; /* the client's log tag */
    const char* title;
    const char* worker_name;
    const char* loop_name;
    const char* program; /* the co-processor's test program */
    const char* init_failed_text;
    const PerTestItem* items;
    size_t item_count;
    /* The lines that set up and start a run. */
    void (*start_lines)(const void* settings, KeloString* lines);
    /* Stops a run: its line and the wait for the program. */
    const char* stop_line;
    uint32_t stop_wait_ms;
    bool end_client_at_stop;
    bool reboot_at_exit;
    void (*status_text)(const PerCliStatRow* stats, Label* label);
} PerTestKind;

/* Runs the test until it is left; settings hold the defaults of the items on return. */
int32_t per_test_run(const PerTestKind* kind, void* settings);

#ifdef __cplusplus
}
#endif
