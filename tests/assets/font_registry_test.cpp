// The font registry over the storage service on the card model: the fonts are the build's own .font
// files, copied onto the card with mtools.
#include <font_registry.h>
#include <font_registry_i.h>
#include <gtest/gtest.h>
#include <kelo_record.h>
#include <kelo_thread.h>
#include <stb_ds.h>

#include <string>
#include <vector>

#include "storage_fixture.h"
#include "storage_fs_driver.h"

extern "C" void lv_assert_handler(const char* message) {
    fprintf(stderr, "crash: %s\n", message);
    abort();
}

namespace {

using storage_fixture::Card;

const std::string kFonts = "/ext/shared/fonts/";

// The card with the eight fonts under their own names and nine copies of one as "copy<i>.font".
Card card_with_fonts() {
    Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    std::string at = "MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=0 ";
    std::string image = card.image + "@@" + std::to_string(card.ext_offset);
    std::string cmd = at + "mmd -i " + image + " ::/shared ::/shared/fonts && " + at + "mcopy -i " + image + " " +
                      FONT_DIR "/*.font ::/shared/fonts/";
    for (int i = 0; i < 9; i++) {
        cmd += " && " + at + "mcopy -i " + image + " " FONT_DIR "/nolt_regular_7.font ::/shared/fonts/copy" +
               std::to_string(i) + ".font";
    }
    auto made = storage_fixture::host(cmd);
    EXPECT_EQ(made.status, 0) << made.output;
    return card;
}

FontRegistry* start(Storage* storage) {
    storage_fs_driver::install(storage);
    font_registry_startup();
    return static_cast<FontRegistry*>(kelo_record_open(RECORD_FONT_REGISTRY));
}

std::string copy(int i) { return kFonts + "copy" + std::to_string(i) + ".font"; }

size_t cached(FontRegistry* registry) { return shlenu(registry->loaded_fonts); }

bool is_cached(FontRegistry* registry, const std::string& path) {
    return shgetp_null(registry->loaded_fonts, path.c_str()) != nullptr;
}

void collect(const char* data, size_t size, void* context) { static_cast<std::string*>(context)->append(data, size); }

std::string fontstat(const char* args) {
    std::string out;
    kelo_thread_set_stdout_callback(collect, &out);
    KeloString* text = kelo_string_alloc_set_str(args);
    fontstat_cli_command_entry(nullptr, text, nullptr);
    kelo_string_free(text);
    kelo_thread_stdout_flush();
    kelo_thread_set_stdout_callback(nullptr, nullptr);
    return out;
}

TEST(FontRegistry, SharesCachesAndFallsBack) {
    Card card = card_with_fonts();
    storage_fixture::run(card, [](Storage* storage) {
        FontRegistry* registry = start(storage);
        storage_fixture::log_take();

        // The built-in font is served for its path and never cached.
        const lv_font_t* builtin = font_registry_load_font(registry, FONT_REGISTRY_BUILTIN_PATH);
        EXPECT_EQ(builtin, &lv_font_nolt_regular_5);
        EXPECT_EQ(font_registry_load_font(registry, FONT_REGISTRY_BUILTIN_PATH), builtin);
        font_registry_unload_font(registry, builtin);
        font_registry_unload_font(registry, builtin);
        EXPECT_EQ(cached(registry), 0u);

        // A missing file gives the built-in font with a warning; returning it is harmless.
        const lv_font_t* missing = font_registry_load_font(registry, "/ext/shared/fonts/none.font");
        EXPECT_EQ(missing, &lv_font_nolt_regular_5);
        EXPECT_NE(
            storage_fixture::log_take().find("Font \"/ext/shared/fonts/none.font\" failed to load, using default"),
            std::string::npos);
        font_registry_unload_font(registry, missing);
        EXPECT_EQ(cached(registry), 0u);

        // A second load of a file shares the first one's font.
        const lv_font_t* a = font_registry_load_font(registry, (kFonts + "nolt_regular_9.font").c_str());
        EXPECT_NE(a, &lv_font_nolt_regular_5);
        EXPECT_EQ(font_registry_load_font(registry, (kFonts + "nolt_regular_9.font").c_str()), a);
        const auto* entry = shgetp_null(registry->loaded_fonts, (kFonts + "nolt_regular_9.font").c_str());
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->value.references, 2u);
        FileInfo info = {};
        ASSERT_EQ(storage_common_stat(storage, (kFonts + "nolt_regular_9.font").c_str(), &info), FSE_OK);
        EXPECT_EQ(entry->value.estimated_memory_size, info.size);
        font_registry_unload_font(registry, a);
        font_registry_unload_font(registry, a);
        EXPECT_TRUE(is_cached(registry, kFonts + "nolt_regular_9.font"));  // kept at 0 references
    });
}

// The cache limit: eight or more fonts evict one unreferenced font per load or unload, the least
// recently used first; fonts in use are never evicted.
TEST(FontRegistry, EvictsTheOldestUnreferencedFontAtEight) {
    Card card = card_with_fonts();
    storage_fixture::run(card, [](Storage* storage) {
        FontRegistry* registry = start(storage);
        std::vector<const lv_font_t*> fonts;
        for (int i = 0; i < 9; i++) fonts.push_back(font_registry_load_font(registry, copy(i).c_str()));
        EXPECT_EQ(cached(registry), 9u);  // all in use: nothing to evict

        font_registry_unload_font(registry, fonts[8]);  // the only unreferenced one goes at once
        EXPECT_EQ(cached(registry), 8u);
        EXPECT_FALSE(is_cached(registry, copy(8)));
        font_registry_unload_font(registry, fonts[7]);  // still eight: it goes too
        EXPECT_EQ(cached(registry), 7u);
        font_registry_unload_font(registry, fonts[6]);  // below eight: kept at 0 references
        font_registry_unload_font(registry, fonts[5]);
        EXPECT_EQ(cached(registry), 7u);

        // copy5 was used after copy6: a hit on copy6 makes copy5 the oldest unreferenced one.
        const lv_font_t* again = font_registry_load_font(registry, copy(6).c_str());
        EXPECT_EQ(again, fonts[6]);
        font_registry_unload_font(registry, again);
        font_registry_load_font(registry, copy(8).c_str());  // eight again: the load evicts copy5
        EXPECT_EQ(cached(registry), 7u);
        EXPECT_FALSE(is_cached(registry, copy(5)));
        EXPECT_TRUE(is_cached(registry, copy(6)));
    });
}

TEST(FontRegistry, FontstatPrintsTheCache) {
    Card card = card_with_fonts();
    storage_fixture::run(card, [](Storage* storage) {
        FontRegistry* registry = start(storage);
        EXPECT_EQ(fontstat(""),
                  "Loaded: 0 fonts, 0 bytes\r\n" + std::string("Font") + std::string(46, ' ') + " Refs     Size\r\n");
        const std::string path = kFonts + "nolt_bold_10.font";
        font_registry_load_font(registry, path.c_str());
        FileInfo info = {};
        ASSERT_EQ(storage_common_stat(storage, path.c_str(), &info), FSE_OK);
        char row[128];
        snprintf(row, sizeof row, "%-50s %4d %8llu\r\n", path.c_str(), 1, static_cast<unsigned long long>(info.size));
        char head[64];
        snprintf(head, sizeof head, "Loaded: 1 fonts, %llu bytes\r\n", static_cast<unsigned long long>(info.size));
        EXPECT_EQ(fontstat(""), std::string(head) + "Font" + std::string(46, ' ') + " Refs     Size\r\n" + row);

        const std::string help = "Usage: fontstat [options]\r\nPrint font registry cache state.\r\nOptions:\r\n"
                                 "  -h, --help    Show this help message\r\n";
        EXPECT_EQ(fontstat("-h"), help);
        EXPECT_EQ(fontstat("--help"), help);
        EXPECT_EQ(fontstat("-x"), "Unknown argument: -x\r\n" + help);
    });
}

TEST(FontRegistryDeathTest, UnloadingAFontItDidNotLoadCrashes) {
    Card card = card_with_fonts();
    storage_fixture::run(card, [](Storage* storage) {
        FontRegistry* registry = start(storage);
        const lv_font_t* font = font_registry_load_font(registry, (kFonts + "nolt_regular_7.font").c_str());
        lv_font_t other = *font;
        EXPECT_DEATH(font_registry_unload_font(registry, &other),
                     "Font provided to `unload` is not loaded in this FontRegistry");
    });
}

}  // namespace
