/* The "fontstat" command: the registry's cache, one row a font. */
#include <stdio.h>
#include <string.h>

#include "cli.h"
#include "font_registry_i.h"
#include "kelo_record.h"

#include <stb_ds.h>

static void fontstat_print_help(void) {
    printf("Usage: fontstat [options]\r\n");
    printf("Print font registry cache state.\r\n");
    printf("Options:\r\n");
    printf("  -h, --help    Show this help message\r\n");
}

/* The rows are collected in a string under the lock and printed after it is released, so a slow
   terminal does not hold up threads that load fonts. The totals come from the same pass and agree
   with the rows. */
static void fontstat_print_cache(FontRegistry* registry) {
    KeloString* rows = kelo_string_alloc();
    size_t count = 0;
    size_t bytes = 0;
    font_registry_lock(registry);
    for(size_t i = 0; i < shlenu(registry->loaded_fonts); i++) {
        const FontRegistryEntry* entry = &registry->loaded_fonts[i];
        kelo_string_cat_printf(rows, "%-50s %4zu %8zu\r\n", entry->key, entry->value.references,
                               entry->value.estimated_memory_size);
        /* A font whose file size could not be read adds 0 here, so the total may be too low. */
        bytes += entry->value.estimated_memory_size;
        count++;
    }
    font_registry_unlock(registry);
    printf("Loaded: %zu fonts, %zu bytes\r\n", count, bytes);
    printf("%-50s %4s %8s\r\n", "Font", "Refs", "Size");
    fputs(kelo_string_get_cstr(rows), stdout);
    kelo_string_free(rows);
}

/* Words are read until none are left, and an unknown one is reported and asks for the help too:
   "-x -h" prints one complaint, then the help once. When help is printed, the record is not
   opened. */
void fontstat_cli_command_entry(PipeSide* pipe, KeloString* args, void* context) {
    KeloString* word = kelo_string_alloc();
    bool help = false;
    while(args && args_read_string_and_trim(args, word)) {
        if(kelo_string_equal_str(word, "-h") || kelo_string_equal_str(word, "--help")) {
            help = true;
        } else {
            printf("Unknown argument: %s\r\n", kelo_string_get_cstr(word));
            help = true;
        }
    }
    kelo_string_free(word);
    if(help) {
        fontstat_print_help();
        return;
    }
    FontRegistry* registry = kelo_record_open(RECORD_FONT_REGISTRY);
    fontstat_print_cache(registry);
    kelo_record_close(RECORD_FONT_REGISTRY);
}
