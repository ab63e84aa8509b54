/* The "input" command: dump the key events, or inject one. */
#include <stdio.h>
#include <string.h>

#include "input.h"
#include "kelo_check.h"
#include "kelo_message_queue.h"
#include "kelo_pubsub.h"
#include "kelo_record.h"
#include "kelo_string.h"
#include "pipe.h"

#define INPUT_DUMP_QUEUE_SIZE 8U
/* Longest wait between two looks at the session, and so about how long Ctrl-C may go unnoticed. */
#define INPUT_DUMP_POLL_MS 100U
#define INPUT_CLI_ETX 0x03

typedef struct {
    KeloMessageQueue* queue;
    uint32_t dropped;
} InputDump;

static void input_cli_usage(void) {
    printf("Usage: input <command>\r\n");
    printf("Commands:\r\n");
    printf("\tdump - Dumps incoming input events\r\n");
    printf("\tsend <key> <type> - Inject input\r\n");
}

/* Cuts the first blank-separated word off the text; false when none is left. */
static bool input_cli_next_word(const char** text, char* word, size_t size) {
    const char* at = *text;
    while(*at == ' ' || *at == '\t') at++;
    size_t n = 0;
    while(at[n] && at[n] != ' ' && at[n] != '\t') n++;
    /* A word that does not fit with its terminator is refused, not cut short: size 8 takes at most
       7 characters. The text pointer then stays where it was. */
    if(n == 0 || n >= size) return false;
    memcpy(word, at, n);
    word[n] = '\0';
    *text = at + n;
    return true;
}

/* The session has ended, or the user typed Ctrl-C (other typed bytes are dropped). */
static bool input_cli_should_stop(PipeSide* pipe) {
    if(pipe_state(pipe) == PipeStateBroken) return true;
    while(pipe_bytes_available(pipe) > 0) {
        uint8_t byte = 0;
        if(pipe_receive(pipe, &byte, 1) == 1 && byte == INPUT_CLI_ETX) return true;
    }
    return false;
}

/* Runs on the input thread: only queue, never wait, so a slow reader cannot stall the input. */
static void input_cli_dump_callback(const void* message, void* context) {
    InputDump* dump = context;
    if(kelo_message_queue_put(dump->queue, message, 0) != KeloStatusOk) dump->dropped++;
}

static void input_cli_dump(PipeSide* pipe) {
    KeloPubSub* events = kelo_record_open(RECORD_INPUT_EVENTS);
    InputDump dump = {.queue = kelo_message_queue_alloc(INPUT_DUMP_QUEUE_SIZE, sizeof(InputEvent))};
    KeloPubSubSubscription* subscription = kelo_pubsub_subscribe(events, input_cli_dump_callback, &dump);
    printf("Press CTRL+C to stop\r\n");
    while(!input_cli_should_stop(pipe)) {
        InputEvent event;
        /* No event within the wait leads back to the stop test, so an idle input does not hold the
           session. */
        if(kelo_message_queue_get(dump.queue, &event, INPUT_DUMP_POLL_MS) != KeloStatusOk) continue;
        /* The name functions crash on a value out of range, so whatever is published on the record
           must carry a valid key and type. */
        printf("key: %s type: %s\r\n", input_get_key_name((InputKey)event.key),
               input_get_type_name((InputType)event.type));
    }
    /* Unsubscribing comes first: until then the callback uses dump, which is on this stack, and
       the queue, which is freed last. */
    kelo_pubsub_unsubscribe(events, subscription);
    kelo_record_close(RECORD_INPUT_EVENTS);
    if(dump.dropped) printf("%lu events dropped (the session read too slowly)\r\n", (unsigned long)dump.dropped);
    kelo_message_queue_free(dump.queue);
}

/* Turns a name into its index by asking name for 0 to count - 1, which keeps within the range it
   accepts. The match is exact, including case; out is written only on a match. */
static bool input_cli_lookup(const char* word, const char* (*name)(uint32_t), uint32_t count, uint32_t* out) {
    for(uint32_t i = 0; i < count; i++) {
        if(strcmp(word, name(i)) == 0) {
            *out = i;
            return true;
        }
    }
    return false;
}

static const char* input_cli_key_name(uint32_t key) {
    return input_get_key_name((InputKey)key);
}

static const char* input_cli_type_name(uint32_t type) {
    return input_get_type_name((InputType)type);
}

static void input_cli_send(const char* rest) {
    char key_word[24], type_word[24];
    uint32_t key, type;
    /* The tests run left to right and stop at the first failure, so key and type are both set when
       the publishing code is reached. Words after the type are ignored. */
    if(!input_cli_next_word(&rest, key_word, sizeof(key_word)) ||
       !input_cli_next_word(&rest, type_word, sizeof(type_word)) ||
       !input_cli_lookup(key_word, input_cli_key_name, InputKeyMAX, &key) ||
       !input_cli_lookup(type_word, input_cli_type_name, InputTypeMAX, &type)) {
        input_cli_usage();
        return;
    }
    /* Fields left out are zero, so an injected event has sequence number 0. It bypasses the
       service's event loop: no timer starts and the switch position stays as it is. */
    InputEvent event = {.key = (uint8_t)key, .type = (uint8_t)type};
    kelo_pubsub_publish(kelo_record_open(RECORD_INPUT_EVENTS), &event);
    kelo_record_close(RECORD_INPUT_EVENTS);
}

void input_cli_command(PipeSide* pipe, KeloString* args, void* context) {
    (void)context;
    kelo_check(pipe);
    const char* rest = args ? kelo_string_get_cstr(args) : "";
    char command[8];
    if(!input_cli_next_word(&rest, command, sizeof(command))) {
        input_cli_usage();
    } else if(strcmp(command, "dump") == 0) {
        input_cli_dump(pipe);
    } else if(strcmp(command, "send") == 0) {
        input_cli_send(rest);
    } else {
        input_cli_usage();
    }
}
