/* The "status_lights" command: a static colour from three components. */
#include <stdio.h>
#include <string.h>

#include "kelo_record.h"
#include "kelo_string.h"
#include "status_lights.h"
#include "strint.h"

#define STATUS_LIGHTS_CLI_WORD_MAX 16U

static void status_lights_cli_usage(void) {
    printf("Usage:\r\n");
    printf("status_lights <0-255> <0-255> <0-255>\r\n");
}

/* The next blank-separated word as a number 0..255; false when absent, not a number or out of range. */
static bool status_lights_cli_read_component(const char** text, uint8_t* out) {
    const char* at = *text;
    while(*at == ' ' || *at == '\t') at++;
    size_t n = 0;
    while(at[n] && at[n] != ' ' && at[n] != '\t') n++;
    /* Leaves room for the terminator: words of up to 15 characters pass. */
    if(n == 0 || n >= STATUS_LIGHTS_CLI_WORD_MAX) return false;
    char word[STATUS_LIGHTS_CLI_WORD_MAX];
    memcpy(word, at, n);
    word[n] = '\0';
    *text = at + n;
    char* end = NULL;
    int32_t value = 0;
    /* The word must be a number to its last character: "12x" stops at the x and is refused. */
    if(strint_to_int32(word, &end, &value, 10) != StrintParseNoError || *end != '\0') return false;
    /* Tested while still 32 bits wide; narrowed first, 256 would pass as 0. */
    if(value < 0 || value > 255) return false;
    *out = (uint8_t)value;
    return true;
}

void status_lights_cli_command(PipeSide* pipe, KeloString* args, void* context) {
    (void)pipe;
    (void)context;
    const char* text = kelo_string_get_cstr(args);
    uint8_t red, green, blue;
    /* Evaluation runs left to right and each success moves text past its word, so the order is
       red, green, blue. The first failure ends the command before the record is opened, leaving
       nothing to close. */
    if(!status_lights_cli_read_component(&text, &red) || !status_lights_cli_read_component(&text, &green) ||
       !status_lights_cli_read_component(&text, &blue)) {
        status_lights_cli_usage();
        return;
    }
    StatusLights* status_lights = kelo_record_open(RECORD_STATUS_LIGHTS);
    /* Set by field name, as Color stores blue first: "10 20 30" gives r 10, g 20, b 30, with full
       alpha. */
    Color color = {.b = blue, .g = green, .r = red, .a = 0xFF};
    if(status_lights_run_preset(status_lights, StatusLightsPresetStaticColor, color) != StatusLightsStatusOk) {
        printf("Failed to set status lights color\r\n");
    }
    kelo_record_close(RECORD_STATUS_LIGHTS);
}
