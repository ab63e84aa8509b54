/*
 * Runs an interactive command line over a pipe, on a thread of its own driven by an event loop.
 * Arriving bytes go through the key parser and the finished keys to the completions and line
 * components; cli_shell_execute_command looks a name up and runs it in this thread or in a new
 * one. Other threads reach the shell through a message queue of notifications, which are printed
 * between events. The order of use is alloc, the setters, start, join and free, and the loop ends
 * when the pipe breaks or the exit command runs.
 */
#include "cli_shell.h"

#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>

#include "cli_ansi.h"
#include "cli_shell_completions.h"
#include "cli_shell_i.h"
#include "cli_shell_line.h"
#include "kelo_check.h"
#include "kelo_event_loop.h"
#include "kelo_event_loop_timer.h"
#include "kelo_kernel.h"
#include "kelo_log.h"
#include "kelo_message_queue.h"
#include "kelo_record.h"
#include "kelo_thread.h"

#define TAG "CliShell"

#define CLI_SHELL_STACK_SIZE 4096U
#define CLI_SHELL_QUEUE_LENGTH 4U
#define CLI_SHELL_ANSI_TIMEOUT_MS 10U
#define CLI_SHELL_DOCS_URL "https://vantrel.example/docs/command-line"
#define CLI_SHELL_LOADER_RECORD "loader"

typedef enum {
    CliShellApiRequestTypeNotification = 0,
} CliShellApiRequestType;

/* The notification text is the shell's copy: whoever takes the request out of the queue frees it. */
typedef struct {
    CliShellApiRequestType type;
    KeloString* notification;
} CliShellApiRequest;

/* The caller's settings and the queue exist from cli_shell_alloc on; the event loop, parser,
   timer, components and built-in registry are made and freed by the shell's thread. */
struct CliShell {
    CliShellMotd motd;
    void* callback_context;
    bool free_pipe_on_exit;
    /* The global registry is the caller's and is not freed here; the built-in one belongs to the
       thread. */
    CliRegistry* registries[CliShellRegistryIdCount];
    const CliCommandExternalConfig* ext_config;
    KeloThread* thread;
    /* Borrowed, not copied: the text must stay valid as long as the shell may use it. */
    const char* prompt;
    /* Made with the shell rather than its thread, so notifications can be queued before the start
       and after the thread has ended. */
    KeloMessageQueue* api_queue;
    KeloEventLoop* event_loop;
    CliAnsiParser* ansi_parser;
    KeloEventLoopTimer* ansi_parsing_timer;
    void* components[CliShellComponentCount];
    PipeSide* pipe;
    /* Atomic because notifying threads add to it without a lock. */
    atomic_uint dropped_notifications;
};

/* Lives on the stack of cli_shell_execute_command, which joins the command's thread before
   returning. */
typedef struct {
    CliRegistryCommand* command;
    PipeSide* pipe;
    KeloString* args;
} CliCommandThreadData;

static const CliShellKeyComboSet* const cli_shell_component_key_combo_sets[CliShellComponentCount] = {
    [CliShellComponentCompletions] = &cli_shell_completions_key_combo_set,
    [CliShellComponentLine] = &cli_shell_line_key_combo_set,
};

static void cli_shell_install_pipe(CliShell* shell);
static void cli_shell_detach_pipe(CliShell* shell);

/* Offers a key to the components in index order until one accepts it. An action that returns false
   passes the key on to later records, then to that component's fallback and then to the next
   component. Unrecognized keys are dropped, and so is a NUL byte, which has the same value 0. */
static void cli_shell_process_parser_result(CliShell* shell, CliAnsiParserResult result) {
    if(!result.is_done || result.result.key == CliKeyUnrecognized) return;
    for(size_t c = 0; c < CliShellComponentCount; c++) {
        const CliShellKeyComboSet* set = cli_shell_component_key_combo_sets[c];
        void* context = shell->components[c];
        for(size_t i = 0; i < set->count; i++) {
            const CliShellKeyComboRecord* record = &set->records[i];
            if(record->combo.modifiers == result.result.modifiers && record->combo.key == result.result.key &&
               record->action(result.result, context)) {
                return;
            }
        }
        if(set->fallback && set->fallback(result.result, context)) return;
    }
}

/* Runs when no byte has followed for 10 ms. After a complete key the parser is already in its
   initial state, so this yields nothing. */
static void cli_shell_ansi_timeout(void* context) {
    CliShell* shell = context;
    cli_shell_process_parser_result(shell, cli_ansi_parser_feed_timeout(shell->ansi_parser));
    fflush(stdout);
}

static void cli_shell_data_arrived(PipeSide* pipe, void* context) {
    CliShell* shell = context;
    /* Each byte starts the wait again, so the timeout measures the gap between bytes and not the
       length of the whole sequence. */
    kelo_event_loop_timer_start(shell->ansi_parsing_timer, kelo_ms_to_ticks(CLI_SHELL_ANSI_TIMEOUT_MS));
    char c = 0;
    kelo_assert(kelo_thread_stdin_read(&c, 1, KeloWaitForever) == 1);
    cli_shell_process_parser_result(shell, cli_ansi_parser_feed(shell->ansi_parser, c));
    fflush(stdout);
}

static void cli_shell_pipe_broken(PipeSide* pipe, void* context) {
    CliShell* shell = context;
    /* The waiting input is handled first: this level-mode callback comes again. */
    if(pipe_bytes_available(pipe) > 0) return;
    /* Only ends the loop's run; the clean-up follows in cli_shell_thread. */
    kelo_event_loop_stop(shell->event_loop);
}

/* Makes the pipe the calling thread's stdio and the event loop's input. It is called at start-up
   and again after each command that had its own thread. */
static void cli_shell_install_pipe(CliShell* shell) {
    pipe_install_as_stdio(shell->pipe);
    pipe_attach_to_event_loop(shell->pipe, shell->event_loop);
    /* Set before the callbacks, which take the shell from it. */
    pipe_set_callback_context(shell->pipe, shell);
    pipe_set_data_arrived_callback(shell->pipe, cli_shell_data_arrived, 0);
    pipe_set_broken_callback(shell->pipe, cli_shell_pipe_broken, 0);
}

/* Undoes cli_shell_install_pipe, both to lend the pipe to a command's thread and before the event
   loop is freed. */
static void cli_shell_detach_pipe(CliShell* shell) {
    pipe_detach_from_event_loop(shell->pipe);
    kelo_thread_set_stdin_callback(NULL, NULL);
    kelo_thread_set_stdout_callback(NULL, NULL);
}

/* Prints each line of the text with the shell's tag, then the edited line (and popup) again. */
static void cli_shell_print_notification(CliShell* shell, const KeloString* text) {
    const char* tag = shell->prompt ? shell->prompt : "notification";
    /* Goes back to column 1, so the notification overwrites the edited line. */
    printf("\x1b[1G");
    KeloString* piece = kelo_string_alloc();
    size_t start = 0;
    size_t size = kelo_string_size(text);
    while(start < size) {
        /* For "ab\r\ncd" the first piece is 0 to 2 and the next starts at 4; the second search
           fails, so that piece runs to 6. A final line break adds no empty line, and an empty text
           prints none. */
        size_t end = kelo_string_search_str(text, "\r\n", start);
        size_t next = end == KELO_STRING_FAILURE ? size : end + 2;
        if(end == KELO_STRING_FAILURE) end = size;
        kelo_string_set_n(piece, text, start, end - start);
        /* The colour is reset after the text so that codes inside it do not leak, and the rest of
           the row is erased to remove what is left of the edited line. */
        printf("\x1b[96m[%s]\x1b[0m %s\x1b[0m\x1b[0K\r\n", tag, kelo_string_get_cstr(piece));
        start = next;
    }
    kelo_string_free(piece);
    cli_shell_line_full_rerender(shell->components[CliShellComponentLine]);
    cli_shell_completions_full_rerender(shell->components[CliShellComponentCompletions]);
    fflush(stdout);
}

static void cli_shell_api_queue(KeloEventLoopObject* object, void* context) {
    CliShell* shell = context;
    CliShellApiRequest request;
    /* Does not wait: the event says a message is there, and while the loop runs no other thread
       takes from the queue. */
    kelo_check(kelo_message_queue_get(shell->api_queue, &request, 0) == KeloStatusOk);
    if(request.type == CliShellApiRequestTypeNotification) cli_shell_print_notification(shell, request.notification);
    if(request.notification) kelo_string_free(request.notification);
}

/* Frees the texts of requests nobody will print. It runs as the thread ends and again in
   cli_shell_free, for requests queued in between. */
static void cli_shell_drain_queue(CliShell* shell) {
    CliShellApiRequest request;
    while(kelo_message_queue_get(shell->api_queue, &request, 0) == KeloStatusOk) {
        if(request.notification) kelo_string_free(request.notification);
    }
}

static int32_t cli_shell_thread(void* context) {
    CliShell* shell = context;
    /* The pipe can break before the thread starts. Nothing has been created at this point, so only
       the pipe may need freeing. */
    if(pipe_state(shell->pipe) == PipeStateBroken) {
        if(shell->free_pipe_on_exit) pipe_free(shell->pipe);
        return 0;
    }

    CliRegistry* builtins = cli_registry_alloc();
    CliCommandFlag builtin_flags = CliCommandFlagParallelSafe | CliCommandFlagUseShellThread;
    cli_registry_add_command(builtins, "help", builtin_flags, cli_command_help, shell);
    cli_registry_add_command(builtins, "?", builtin_flags, cli_command_help, shell);
    cli_registry_add_command(builtins, "exit", builtin_flags, cli_command_exit, shell);
    /* Filled in before the completions are created, since they are given the registries array. */
    shell->registries[CliShellRegistryIdBuiltinCommands] = builtins;

    /* The line comes first because the completions are built on it; they are freed in the opposite
       order. */
    CliShellLine* line = cli_shell_line_alloc(shell);
    shell->components[CliShellComponentLine] = line;
    shell->components[CliShellComponentCompletions] = cli_shell_completions_alloc(shell->registries, shell, line);
    shell->ansi_parser = cli_ansi_parser_alloc();
    shell->event_loop = kelo_event_loop_alloc();
    shell->ansi_parsing_timer =
        kelo_event_loop_timer_alloc(shell->event_loop, cli_shell_ansi_timeout, KeloEventLoopTimerTypeOnce, shell);
    kelo_event_loop_subscribe_message_queue(shell->event_loop, shell->api_queue, KeloEventLoopEventIn,
                                            cli_shell_api_queue, shell);
    /* Installed after the parser, timer and components, which the pipe's callbacks use as soon as
       a byte arrives. */
    cli_shell_install_pipe(shell);

    kelo_log_print_format(KeloLogLevelDebug, TAG, "Started");
    /* Needs the stdio installed just above for its output to reach the session. */
    shell->motd(shell->callback_context);
    cli_shell_line_prompt(line);
    /* Blocks until cli_shell_pipe_broken or cli_command_exit stops the loop. */
    kelo_event_loop_run(shell->event_loop);
    kelo_log_print_format(KeloLogLevelDebug, TAG, "Stopped");

    /* From here everything tied to the event loop, the queue, the pipe and the timer, is released
       before the loop itself is freed. */
    kelo_event_loop_unsubscribe(shell->event_loop, (KeloEventLoopObject*)shell->api_queue);
    cli_shell_drain_queue(shell);
    cli_shell_completions_free(shell->components[CliShellComponentCompletions]);
    cli_shell_line_free(line);
    shell->components[CliShellComponentCompletions] = NULL;
    shell->components[CliShellComponentLine] = NULL;
    cli_shell_detach_pipe(shell);
    kelo_event_loop_timer_free(shell->ansi_parsing_timer);
    kelo_event_loop_free(shell->event_loop);
    cli_ansi_parser_free(shell->ansi_parser);
    /* Cleared so that no pointer to the freed registry stays behind. */
    shell->registries[CliShellRegistryIdBuiltinCommands] = NULL;
    cli_registry_free(builtins);
    /* Last, as the steps above still use the pipe. */
    if(shell->free_pipe_on_exit) pipe_free(shell->pipe);
    return 0;
}

/* The pipe, registry and ext_config are kept as pointers and must outlive the shell's use of them.
   The thread is created but not started, which leaves room for the setters. */
CliShell* cli_shell_alloc(CliShellMotd motd, void* context, PipeSide* pipe, CliRegistry* registry,
                          const CliCommandExternalConfig* ext_config) {
    kelo_check(motd);
    kelo_check(pipe);
    kelo_check(registry);
    CliShell* shell = malloc(sizeof(CliShell));
    shell->motd = motd;
    shell->callback_context = context;
    shell->pipe = pipe;
    shell->registries[CliShellRegistryIdGlobal] = registry;
    shell->ext_config = ext_config;
    shell->api_queue = kelo_message_queue_alloc(CLI_SHELL_QUEUE_LENGTH, sizeof(CliShellApiRequest));
    shell->thread = kelo_thread_alloc_ex("CliShell", CLI_SHELL_STACK_SIZE, cli_shell_thread, shell);
    return shell;
}

void cli_shell_free(CliShell* shell) {
    kelo_check(shell);
    /* Join the shell first: its thread uses the queue and this structure until it returns. */
    kelo_check(kelo_thread_get_state(shell->thread) == KeloThreadStateStopped);
    cli_shell_drain_queue(shell);
    kelo_message_queue_free(shell->api_queue);
    kelo_thread_free(shell->thread);
    free(shell);
}

/* Allowed only while the thread is stopped, as the shell's thread reads the pointer without a
   lock. */
void cli_shell_set_prompt(CliShell* shell, const char* prompt) {
    kelo_check(shell);
    kelo_check(kelo_thread_get_state(shell->thread) == KeloThreadStateStopped);
    shell->prompt = prompt;
}

/* Hands the pipe over to the shell's thread, which frees it on either way out. The caller must not
   use it once the thread may have ended. */
void cli_shell_free_pipe_on_exit(CliShell* shell) {
    kelo_check(shell);
    kelo_check(kelo_thread_get_state(shell->thread) == KeloThreadStateStopped);
    shell->free_pipe_on_exit = true;
}

void cli_shell_start(CliShell* shell) {
    kelo_check(shell);
    kelo_thread_start(shell->thread);
}

void cli_shell_join(CliShell* shell) {
    kelo_check(shell);
    kelo_thread_join(shell->thread);
}

const char* cli_shell_get_prompt(CliShell* shell) {
    kelo_check(shell);
    return shell->prompt;
}

static int32_t cli_command_thread(void* context) {
    CliCommandThreadData* data = context;
    /* Stdio belongs to a thread, so the shell's own installation does not serve this one. */
    if(!(data->command->flags & CliCommandFlagDontAttachStdio)) pipe_install_as_stdio(data->pipe);
    data->command->execute_callback(data->pipe, data->args, data->command->context);
    /* Pushes out the command's buffered text before the join lets the shell print again. */
    fflush(stdout);
    return 0;
}

/* Must run in the shell's own thread, because detaching and installing the pipe change the calling
   thread's stdio. */
void cli_shell_execute_command(CliShell* shell, KeloString* command) {
    kelo_check(shell);
    kelo_check(command);
    KeloString* name = kelo_string_alloc();
    KeloString* args = kelo_string_alloc();
    size_t space = kelo_string_search_char(command, ' ', 0);
    if(space == KELO_STRING_FAILURE) {
        kelo_string_set(name, command);
    } else {
        kelo_string_set_n(name, command, 0, space);
        /* "echo hi there" has its space at 4, so the arguments start at 5 and are 13 - 4 - 1 = 8
           long. A trailing space gives empty arguments. */
        kelo_string_set_n(args, command, space + 1, kelo_string_size(command) - space - 1);
    }

    /* Commands run only once the application loader exists. */
    kelo_record_open(CLI_SHELL_LOADER_RECORD);

    CliRegistryCommand record;
    /* The global registry is asked first, so a command registered there hides a built-in one of
       the same name. */
    bool found = cli_registry_get_command(shell->registries[CliShellRegistryIdGlobal], name, &record) ||
                 cli_registry_get_command(shell->registries[CliShellRegistryIdBuiltinCommands], name, &record);
    bool taken = false;
    if(!found) {
        printf("\x1b[31mcould not find command `%s`, try `help`\x1b[0m", kelo_string_get_cstr(name));
    } else if(record.run_semaphore && kelo_semaphore_acquire(record.run_semaphore, 0) != KeloStatusOk) {
        /* The semaphore is tried without waiting, so a second run is refused at once instead of
           blocking this shell. */
        printf("\x1b[31mcommand `%s` can only be run once, try closing other instances of the CLI shell\x1b[0m",
               kelo_string_get_cstr(name));
    } else {
        /* Remembers that this run holds the token; a refused run must not give back one it never
           got. */
        taken = record.run_semaphore != NULL;
        if(record.flags & CliCommandFlagUseShellThread) {
            /* Runs inside the event loop's callback, so the loop handles no other event until the
               command returns. */
            record.execute_callback(shell->pipe, args, record.context);
        } else {
            /* Buffered output has to leave while the pipe is still this thread's stdout. */
            fflush(stdout);
            cli_shell_detach_pipe(shell);
            CliCommandThreadData data = {.command = &record, .pipe = shell->pipe, .args = args};
            KeloThread* thread =
                kelo_thread_alloc_ex(kelo_string_get_cstr(name), record.stack_depth, cli_command_thread, &data);
            kelo_thread_start(thread);
            /* The thread uses data, record and args from this function, so they must not go away
               before it ends. */
            kelo_thread_join(thread);
            kelo_thread_free(thread);
            cli_shell_install_pipe(shell);
        }
    }
    fflush(stdout);

    /* Safe to reach even if the command was deleted during the run, since the registry keeps
       retired semaphores. */
    if(taken) kelo_semaphore_release(record.run_semaphore);
    kelo_string_free(name);
    kelo_string_free(args);
    kelo_record_close(CLI_SHELL_LOADER_RECORD);
}

/* Queues a copy, so the caller keeps its own text. The queue holds 4 requests; while the shell is
   busy a fifth is dropped and counted. */
void cli_shell_notification_print(CliShell* shell, KeloString* text) {
    kelo_check(shell);
    kelo_check(text);
    CliShellApiRequest request = {
        .type = CliShellApiRequestTypeNotification,
        .notification = kelo_string_alloc_set(text),
    };
    /* The notifier never waits for the shell: a command may hold it for a long time. */
    if(kelo_message_queue_put(shell->api_queue, &request, 0) != KeloStatusOk) {
        /* The request never entered the queue, so no reader will free the copy. */
        kelo_string_free(request.notification);
        atomic_fetch_add(&shell->dropped_notifications, 1);
    }
}

uint32_t cli_shell_get_dropped_notifications(CliShell* shell) {
    kelo_check(shell);
    return atomic_load(&shell->dropped_notifications);
}

void cli_command_help(PipeSide* pipe, KeloString* args, void* context) {
    CliShell* shell = context;
    printf("Available commands:\r\n\x1b[32m");
    size_t count = 0;
    for(size_t r = 0; r < CliShellRegistryIdCount; r++) {
        CliRegistry* registry = shell->registries[r];
        /* Held for the whole walk, because the names are the registry's own strings and not
           copies. */
        cli_registry_lock(registry);
        CliCommandDictIterator iterator;
        cli_command_dict_iterator_init(&iterator, cli_registry_get_commands(registry));
        const KeloString* name;
        while(cli_command_dict_next(&iterator, &name, NULL)) {
            printf("%-30s", kelo_string_get_cstr(name));
            /* Three columns of 30 characters. The count runs on across both registries, so the
               second list continues the row the first one left open. */
            if(++count % 3 == 0) printf("\r\n");
        }
        cli_registry_unlock(registry);
    }
    if(shell->ext_config) {
        printf("\x1b[0m\r\nIf you added a new external command and can't see it above, run `reload_ext_cmds`");
    }
    printf("\x1b[0m\r\nFind out more: " CLI_SHELL_DOCS_URL);
}

/* Runs in the shell's thread from within the loop, so the line and the loop still exist; they are
   freed after this call has returned and the loop has stopped. */
void cli_command_exit(PipeSide* pipe, KeloString* args, void* context) {
    CliShell* shell = context;
    cli_shell_line_set_about_to_exit(shell->components[CliShellComponentLine]);
    kelo_event_loop_stop(shell->event_loop);
}
