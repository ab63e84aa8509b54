// The path rules of the endpoints that take file names from clients.
#include <api_path.h>
#include <gtest/gtest.h>

#include <string>

TEST(ApiPath, StorageRuleByComponent) {
    struct Case {
        const char* in;
        bool ok;
        const char* normalized;
    };
    // Accepted paths come back without a trailing slash. "/extfoo" shows that the root must end at
    // a component boundary, not merely match as a prefix.
    const Case cases[] = {
        {"/ext", true, "/ext"},
        {"/ext/", true, "/ext"},
        {"/ext/a/b.txt", true, "/ext/a/b.txt"},
        {"/ext/a/", true, "/ext/a"},
        {"/ext/.hidden", true, "/ext/.hidden"},
        {"/ext/a//", false, nullptr},   // only one trailing "/" goes
        {"/ext//x", false, nullptr},
        {"/ext/../bkp", false, nullptr},
        {"/ext/a/./b", false, nullptr},
        {"/ext/a/..", false, nullptr},
        {"/extfoo", false, nullptr},
        {"/bkp/x", false, nullptr},
        {"ext/x", false, nullptr},
        {"", false, nullptr},
        {"/ext/a\\b", false, nullptr},
        {"/ext/c:x", false, nullptr},
        {"/ext/a\nb", false, nullptr},
        {"/ext/a\x7f", false, nullptr},
    };
    for(const Case& c : cases) {
        // The function edits its argument in place, so each case gets a fresh writable copy.
        std::string buf = c.in;
        EXPECT_EQ(api_path_storage_normalize(buf.data()), c.ok) << c.in;
        // For refused paths the buffer's content is not checked, which is why those rows carry
        // nullptr.
        if(c.ok) {
            EXPECT_STREQ(buf.c_str(), c.normalized) << c.in;
        }
    }
}

TEST(ApiPath, RootAndRelativeAndAppNames) {
    EXPECT_TRUE(api_path_is_storage_root("/ext"));
    EXPECT_FALSE(api_path_is_storage_root("/ext/a"));

    EXPECT_TRUE(api_path_relative_is_sound("sounds/beep.snd"));
    // Dots inside a longer name are fine; the refusals below concern "." and ".." as whole
    // components.
    EXPECT_TRUE(api_path_relative_is_sound("a..b"));
    for(const char* bad : {"", "/abs", "a/", "a//b", "..", "a/../b", ".", "a\\b", "c:"})
        EXPECT_FALSE(api_path_relative_is_sound(bad)) << bad;

    for(const char* good : {"my_app", "App-2.0", "x"}) EXPECT_TRUE(api_path_app_name_is_valid(good)) << good;
    // App names are single components with a narrower character set: a space, a colon and a
    // non-ASCII letter are refused along with separators and dot names.
    for(const char* bad : {"", ".", "..", "a/b", "a b", "a:b", "ä"})
        EXPECT_FALSE(api_path_app_name_is_valid(bad)) << bad;
}
