// Command lines come from outside (the network's sessions). Whatever bytes arrive, the key parser
// ends every sequence within six bytes or a time-out, and the argument readers take words off the
// front without growing the text, leave it unchanged when they refuse, and never return a plain word
// with a space in it.
#include <cli.h>
#include <cli_ansi.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

// Input: the first byte picks the readers' order; the rest is both the key bytes and the argument text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    uint8_t order = data[0];
    data++;
    size--;

    CliAnsiParser* parser = cli_ansi_parser_alloc();
    size_t pending = 0;
    for (size_t i = 0; i < size; i++) {
        CliAnsiParserResult result = data[i] == 0xFF ? cli_ansi_parser_feed_timeout(parser)
                                                     : cli_ansi_parser_feed(parser, static_cast<char>(data[i]));
        pending = result.is_done || data[i] == 0xFF ? 0 : pending + 1;
        if (pending > 5) abort();
        if (result.is_done && (result.result.modifiers & ~0xFEu) != 0) abort();
    }
    cli_ansi_parser_free(parser);

    std::string text(reinterpret_cast<const char*>(data), size);
    if (text.find('\0') != std::string::npos) text.resize(text.find('\0'));
    KeloString* args = kelo_string_alloc_set_str(text.c_str());
    KeloString* word = kelo_string_alloc();
    for (unsigned step = 0;; step++) {
        std::string before = kelo_string_get_cstr(args);
        int value = 0;
        bool ok = false;
        switch ((order >> ((step % 4) * 2)) & 3) {
            case 0:
                ok = args_read_string_and_trim(args, word);
                if (ok && strchr(kelo_string_get_cstr(word), ' ')) abort();
                break;
            case 1: ok = args_read_probably_quoted_string_and_trim(args, word); break;
            case 2: ok = args_read_int_and_trim(args, &value); break;
            default: ok = args_read_string_and_trim(args, word); break;
        }
        std::string after = kelo_string_get_cstr(args);
        if (!ok && after != before) abort();
        if (ok && after.size() >= before.size()) abort();
        if (!ok) break;
    }
    kelo_string_free(word);
    kelo_string_free(args);
    return 0;
}
