/*
 * The control table of the virtual device: the commands a person or a test gives the device from
 * outside (the control socket, a --script file). Each model registers the rows of what it models, so a
 * new model adds rows, not parsers. Only host code includes this header (models under platform/, sim/,
 * tests); the firmware never does.
 *
 * Commands: one line of words separated by blanks (spaces or tabs). A row is chosen by its name, one
 * word or more ("lux", "card fault", "snap back"): the longest name that matches the leading words wins,
 * so "usb pd" can sit beside "usb". The words after the name are the row's arguments; their count is
 * checked against the row before the handler runs. A row flagged HostControlRowRestOfLine takes the rest
 * of the line, inner blanks included, as its last argument (a file name, a text to wait for).
 *
 * Answers: zero or more result lines, each starting with "| ", then one final line: "ok", "ok RESULT" or
 * "error: WHY". Lines of a command longer than HOST_CONTROL_MAX_LINE bytes, or holding control bytes,
 * are refused with an error. Bytes of an answer that are not UTF-8 are written as "\xNN".
 *
 * Handlers run on the simulated CPU in handler mode at the kernel's interrupt level, one at a time, in
 * the order the commands arrived, the way an interrupt of the board runs: the models' host calls may be
 * used, kernel calls may not. A handler reads every argument first and returns with the error of the
 * first bad one before it changes anything, so no command is ever half-applied; while
 * host_control_checking() is true (a script being read before the device starts, the fuzz target) it
 * returns right after reading them. It answers before returning, or defers the answer (host_control_defer)
 * and gives it later from the simulated CPU; a handler that returns without either answers "ok".
 *
 * Adding rows, in the model's own host source (C++; the rows register before main runs):
 *
 *     static void lux_command(HostControlCall* call) {
 *         double lux;
 *         if (!host_control_read_number(call, 0, 0, 100000, &lux)) return;
 *         if (host_control_checking(call)) return;
 *         board_bh1730_host_set_lux(static_cast<float>(lux));
 *     }
 *     HOST_CONTROL_ROWS(g_light_rows,
 *                       {"lux", "N", "set the light level to N lux (0 to 100000)", 1, 1, 0, lux_command});
 *
 * Two rows with the same name stop the program at start-up with a message.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HOST_CONTROL_MAX_LINE 4096u /* bytes of one command line, without its line end */

typedef struct HostControlCall HostControlCall;
typedef void (*HostControlHandler)(HostControlCall* call);

typedef enum {
    HostControlRowRestOfLine = 1u << 0,  /* the last argument is the rest of the line */
    HostControlRowSessionOnly = 1u << 1, /* refused in scripts (the script's times already say when) */
} HostControlRowFlags;

typedef struct {
    const char* name;      /* "lux", "card fault": lower-case words separated by one space */
    const char* arguments; /* the synopsis for help and usage errors: "N", "PERCENT|absent", "" */
    const char* summary;   /* one line for help */
    uint8_t min_arguments;
    uint8_t max_arguments;
    uint32_t flags; /* HostControlRowFlags */
    HostControlHandler handler;
} HostControlRow;

/* Adds rows; they must stay valid for the rest of the run (a static table). Returns true (for the
 * registration macro). */
bool host_control_register(const HostControlRow* rows, size_t count);

/* The registered rows, ordered by name, for help. */
size_t host_control_row_count(void);
const HostControlRow* host_control_row(size_t index);

/* ---- inside a handler ---- */

size_t host_control_argument_count(const HostControlCall* call);
/* The argument as given ("" past the last one). */
const char* host_control_argument(const HostControlCall* call, size_t index);
/* True while the command is only checked: read the arguments, change nothing. */
bool host_control_checking(const HostControlCall* call);

/* Argument readers: true with the value; false with the call answered by an error that names the
 * command, the bad text and what it should be. Numbers are decimal ("12", "-3", "0.25", "1e3"). */
bool host_control_read_number(HostControlCall* call, size_t index, double min, double max, double* value);
bool host_control_read_integer(HostControlCall* call, size_t index, int64_t min, int64_t max, int64_t* value);
/* One of the words of choices, separated by '|' ("none|typec"); *choice is its position. */
bool host_control_read_choice(HostControlCall* call, size_t index, const char* choices, size_t* choice);

/* A result line (the answer's "| " lines) and the answer itself; result may be NULL for a plain "ok".
 * After the answer, further lines and answers of the call are dropped. */
void host_control_line(HostControlCall* call, const char* text);
void host_control_ok(HostControlCall* call, const char* result);
void host_control_error(HostControlCall* call, const char* why);
/* A command that writes the file its first argument names: save writes it (false when it cannot), a
 * failure is answered "cannot write FILE". While checking nothing is written. */
void host_control_save_file(HostControlCall* call, bool (*save)(const char* path));

/* The answer comes later: the handler keeps the returned record and answers through it from the
 * simulated CPU (an alarm, a model's event); answering frees it. Not while checking. */
typedef struct HostControlDeferred HostControlDeferred;
HostControlDeferred* host_control_defer(HostControlCall* call);
/* A result line of the answer to come (as host_control_line). */
void host_control_deferred_line(HostControlDeferred* deferred, const char* text);
void host_control_deferred_ok(HostControlDeferred* deferred, const char* result);
void host_control_deferred_error(HostControlDeferred* deferred, const char* why);
/* The context its answer goes to (what host_control_execute was given). */
void* host_control_deferred_context(const HostControlDeferred* deferred);

/* ---- running commands (the control socket, scripts, the fuzz target) ---- */

/* Receives each line of an answer without its line end; last is true for the final "ok"/"error:" line. */
typedef void (*HostControlAnswerSink)(const char* line, bool last, void* context);

typedef enum {
    HostControlRun = 0,         /* apply the command */
    HostControlCheck = 1,       /* only check it */
    HostControlCheckScript = 2, /* only check it, as a line of a script */
} HostControlMode;

/* The row a command line names, or NULL: any thread (the rows are fixed once main runs). */
const HostControlRow* host_control_find_row(const char* line, size_t length);

/* Parses one command line (without its line end) and runs its row's handler in the given mode. The
 * answer goes to sink, at once or (a deferred command) later; the sink's context must live until the
 * last line. Returns false when the answer was an error given at once. Applying commands: only on the
 * simulated CPU. */
bool host_control_execute(const char* line, size_t length, HostControlMode mode, HostControlAnswerSink sink,
                          void* context);

#ifdef __cplusplus
}

#define HOST_CONTROL_ROWS(table, ...)                       \
    static const HostControlRow table[] = {__VA_ARGS__};    \
    [[maybe_unused]] static const bool table##_registered = \
        host_control_register(table, sizeof(table) / sizeof(table[0]))
#endif
