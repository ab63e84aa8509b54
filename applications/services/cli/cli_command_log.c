/* "log [level]": streams the log into the session until Ctrl-C or the end of the connection. */
#include <stdio.h>
#include <string.h>

#include "cli_commands.h"
#include "kelo_kernel.h"
#include "kelo_log.h"

#define CLI_LOG_POLL_MS 100U
/* A log line is sent whole or not at all; longer lines go out in pieces of this size. */
#define CLI_LOG_LINE_MAX 512U

/* The handler runs in every thread that logs, under the log's lock. It never waits for the session:
 * a line that does not fit into the pipe now is dropped and counted, and the count is reported in
 * the stream once the session reads again. */
typedef struct {
    PipeSide* pipe;
    char line[CLI_LOG_LINE_MAX];
    size_t used;
    uint32_t dropped; /* since the last report */
    uint32_t dropped_total;
} CliLogSession;

static void cli_log_flush_line(CliLogSession* session) {
    if(session->used == 0) return;
    size_t space = pipe_spaces_available(session->pipe);
    if(session->dropped > 0) {
        char notice[64];
        int length = snprintf(notice, sizeof(notice), "\x1b[33m[%lu log lines dropped]\x1b[0m\r\n",
                              (unsigned long)session->dropped);
        if(length > 0 && space >= (size_t)length + session->used) {
            pipe_send(session->pipe, notice, (size_t)length);
            space -= (size_t)length;
            session->dropped = 0;
        }
    }
    if(session->dropped == 0 && space >= session->used) {
        pipe_send(session->pipe, session->line, session->used);
    } else {
        session->dropped++;
        session->dropped_total++;
    }
    session->used = 0;
}

static void cli_log_handler(const uint8_t* data, size_t size, void* context) {
    CliLogSession* session = context;
    while(size > 0) {
        size_t room = CLI_LOG_LINE_MAX - session->used;
        size_t take = size < room ? size : room;
        memcpy(session->line + session->used, data, take);
        session->used += take;
        data += take;
        size -= take;
        if(session->used == CLI_LOG_LINE_MAX || session->line[session->used - 1] == '\n') {
            cli_log_flush_line(session);
        }
    }
}

static void cli_log_print_levels(void) {
    puts("<log> — start logging using the current level from the system settings\r");
    puts("<log error> — only critical errors and other important messages\r");
    puts("<log warn> — non-critical errors and warnings including <log error>\r");
    puts("<log info> — non-critical information including <log warn>\r");
    puts("<log default> — the default system log level (equivalent to <log info>)\r");
    puts("<log debug> — debug information including <log info> (may impact system performance)\r");
    puts("<log trace> — system traces including <log debug> (may impact system performance)\r");
}

void cli_command_log(PipeSide* pipe, KeloString* args, void* context) {
    KeloLogLevel previous = kelo_log_get_level();
    bool level_set = false;
    if(!kelo_string_empty(args)) {
        KeloLogLevel level;
        if(!kelo_log_level_from_string(kelo_string_get_cstr(args), &level)) {
            cli_log_print_levels();
            return;
        }
        kelo_log_set_level(level);
        level_set = true;
    }
    const char* name = "unknown";
    kelo_log_level_to_string(kelo_log_get_level(), &name);
    printf("Current log level: %s\r\n", name);

    CliLogSession session = {.pipe = pipe};
    KeloLogHandler handler = {.callback = cli_log_handler, .context = &session};
    puts("Use <log ?> to list available log levels\r");
    puts("Press CTRL+C to stop...\r");
    /* From here on other threads write into the pipe: this thread's own output must be out first. */
    fflush(stdout);
    kelo_log_add_handler(handler);
    while(!cli_is_pipe_broken_or_is_etx_next_char(pipe)) kelo_delay_ms(CLI_LOG_POLL_MS);
    kelo_log_remove_handler(handler);
    if(level_set) kelo_log_set_level(previous);
    if(session.dropped_total > 0) {
        printf("\r\n%lu log lines were dropped: the session did not read them in time\r\n",
               (unsigned long)session.dropped_total);
    }
}
