// The themes and the file-system driver as the running GUI service installs them: styles by exact
// class with the base's row first where a class inherits it, fonts from the registry, and files of the
// card through the library's default drive.
#include <gtest/gtest.h>
#include <kelo_record.h>
#include <storage.h>

#include <string>

#include "gui_fixture.h"
#include "widget_classes.h"

namespace {

lv_obj_t* create(const lv_obj_class_t* class_p, lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(class_p, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

lv_obj_t* root(Gui* gui, GuiDisplayId display) {
    return &gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), display)->base;
}

uint32_t rgb(lv_color_t c) { return uint32_t(c.red) << 16 | uint32_t(c.green) << 8 | c.blue; }

TEST(Theme, LabelWidgetTakesTheWidgetRowThenItsOwn) {
    gui_fixture::run([](Gui* gui) {
        gui_lock(gui);
        lv_obj_t* back = root(gui, GuiDisplayIdBack);
        lv_obj_t* label = create(&label_lvgl_class, back);
        lv_theme_t* theme = lv_theme_get_from_obj(label);
        // widget: normal, scrollbar on its part; label: focused, scrollbar on its part.
        EXPECT_EQ(label->style_cnt, 4u);
        EXPECT_EQ(rgb(lv_obj_get_style_text_color(label, LV_PART_MAIN)), 0xFFFFFFu);
        EXPECT_EQ(lv_obj_get_style_text_font(label, LV_PART_MAIN), theme->font_normal);
        EXPECT_EQ(lv_obj_get_style_width(label, LV_PART_SCROLLBAR), 3);

        // The fonts are the card's, not the built-in fallback.
        EXPECT_NE(theme->font_normal, &lv_font_nolt_regular_5);
        EXPECT_NE(theme->font_large, theme->font_normal);
        EXPECT_EQ(lv_theme_get_from_obj(root(gui, GuiDisplayIdFront))->font_normal, &lv_font_nolt_regular_5);

        // A plain widget is grey, the countdown (which also inherits) white.
        EXPECT_EQ(rgb(lv_obj_get_style_text_color(create(&widget_lvgl_class, back), LV_PART_MAIN)), 0xAAAAAAu);
        EXPECT_EQ(rgb(lv_obj_get_style_text_color(create(&countdown_lvgl_class, back), LV_PART_MAIN)), 0xFFFFFFu);
        gui_unlock(gui);
    });
}

TEST(Theme, ClassesAreComparedExactly) {
    gui_fixture::run([](Gui* gui) {
        gui_lock(gui);
        // A widget class no row names (as the image widget's) and a class derived from a styled one
        // (not inheriting its theme) keep the library's defaults.
        static const lv_obj_class_t image_widget = {.base_class = &widget_lvgl_class, .name = "widget-image"};
        EXPECT_EQ(create(&image_widget, root(gui, GuiDisplayIdBack))->style_cnt, 0u);
        static const lv_obj_class_t derived = {.base_class = &menu_item_lvgl_class, .name = "derived-item"};
        EXPECT_EQ(create(&derived, root(gui, GuiDisplayIdBack))->style_cnt, 0u);

        struct Case {
            const lv_obj_class_t* class_p;
            GuiDisplayId display;
            lv_state_t state;
            uint32_t text, bg;
            lv_opa_t bg_opa;
        };
        // clang-format off
        const Case cases[] = {
            {&menu_item_lvgl_class, GuiDisplayIdBack,  LV_STATE_DEFAULT, 0xAAAAAA, 0x000000, 0},
            {&menu_item_lvgl_class, GuiDisplayIdBack,  LV_STATE_FOCUSED, 0x000000, 0xFFFFFF, 255},
            {&menu_item_lvgl_class, GuiDisplayIdFront, LV_STATE_DEFAULT, 0x666666, 0x000000, 0},
            {&menu_item_lvgl_class, GuiDisplayIdFront, LV_STATE_FOCUSED, 0xFFFFFF, 0x000000, 0},
            {&qr_code_card_lvgl_class, GuiDisplayIdBack, LV_STATE_DEFAULT, 0xAAAAAA, 0xFFFFFF, 255},
        };
        // clang-format on
        for (const Case& c : cases) {
            lv_obj_t* obj = create(c.class_p, root(gui, c.display));
            lv_obj_add_state(obj, c.state);
            SCOPED_TRACE(std::string(c.class_p->name) + (c.display == GuiDisplayIdBack ? " back " : " front ") +
                         std::to_string(c.state));
            EXPECT_EQ(rgb(lv_obj_get_style_text_color(obj, LV_PART_MAIN)), c.text);
            EXPECT_EQ(lv_obj_get_style_bg_opa(obj, LV_PART_MAIN), c.bg_opa);
            if (c.bg_opa) {
                EXPECT_EQ(rgb(lv_obj_get_style_bg_color(obj, LV_PART_MAIN)), c.bg);
            }
        }
        // The front's lists snap their focused item to the centre.
        EXPECT_EQ(lv_obj_get_scroll_snap_y(create(&menu_lvgl_class, root(gui, GuiDisplayIdFront))),
                  LV_SCROLL_SNAP_CENTER);
        EXPECT_EQ(lv_obj_get_scroll_snap_y(create(&menu_lvgl_class, root(gui, GuiDisplayIdBack))), LV_SCROLL_SNAP_NONE);
        gui_unlock(gui);
    });
}

TEST(StorageDriver, PathsReachTheCardAndFilesAreNeverCreated) {
    gui_fixture::run([](Gui*) {
        Storage* storage = static_cast<Storage*>(kelo_record_open(RECORD_STORAGE));
        File* file = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(file, "/ext/ten.bin", FSAM_WRITE, FSOM_CREATE_ALWAYS));
        storage_file_write(file, "0123456789", 10);
        storage_file_close(file);
        storage_file_free(file);

        for (const char* path : {"/ext/ten.bin", "C:/ext/ten.bin"}) {
            SCOPED_TRACE(path);
            lv_fs_file_t f;
            ASSERT_EQ(lv_fs_open(&f, path, LV_FS_MODE_RD), LV_FS_RES_OK);
            char buf[4] = {};
            uint32_t read = 0;
            ASSERT_EQ(lv_fs_seek(&f, 3, LV_FS_SEEK_END), LV_FS_RES_OK);
            ASSERT_EQ(lv_fs_read(&f, buf, 4, &read), LV_FS_RES_OK);
            EXPECT_EQ(read, 3u);
            EXPECT_EQ(std::string(buf, read), "789");
            uint32_t pos = 0;
            // From the end by more than the size: the start.
            ASSERT_EQ(lv_fs_seek(&f, 11, LV_FS_SEEK_END), LV_FS_RES_OK);
            ASSERT_EQ(lv_fs_tell(&f, &pos), LV_FS_RES_OK);
            EXPECT_EQ(pos, 0u);
            ASSERT_EQ(lv_fs_seek(&f, 2, LV_FS_SEEK_SET), LV_FS_RES_OK);
            ASSERT_EQ(lv_fs_seek(&f, 5, LV_FS_SEEK_CUR), LV_FS_RES_OK);
            ASSERT_EQ(lv_fs_tell(&f, &pos), LV_FS_RES_OK);
            EXPECT_EQ(pos, 7u);
            EXPECT_EQ(lv_fs_close(&f), LV_FS_RES_OK);
        }

        // Writing goes to an existing file only.
        lv_fs_file_t f;
        EXPECT_NE(lv_fs_open(&f, "/ext/missing.bin", LV_FS_MODE_WR), LV_FS_RES_OK);
        EXPECT_FALSE(storage_file_exists(storage, "/ext/missing.bin"));
        ASSERT_EQ(lv_fs_open(&f, "/ext/ten.bin", LV_FS_MODE_WR), LV_FS_RES_OK);
        uint32_t written = 0;
        EXPECT_EQ(f.drv->write_cb(f.drv, f.file_d, "ab", 2, &written), LV_FS_RES_OK);
        EXPECT_EQ(written, 2u);
        EXPECT_EQ(lv_fs_close(&f), LV_FS_RES_OK);

        // Directories through the driver's own calls.
        lv_fs_drv_t* drv = lv_fs_get_drv('C');
        void* dir = drv->dir_open_cb(drv, "/ext");
        ASSERT_NE(dir, nullptr);
        bool seen = false;
        char name[32];
        while (drv->dir_read_cb(drv, dir, name, sizeof(name)) == LV_FS_RES_OK) seen |= std::string(name) == "ten.bin";
        EXPECT_TRUE(seen);
        EXPECT_EQ(drv->dir_close_cb(drv, dir), LV_FS_RES_OK);
        EXPECT_EQ(drv->dir_open_cb(drv, "/ext/none"), nullptr);
        kelo_record_close(RECORD_STORAGE);
    });
}

}  // namespace
