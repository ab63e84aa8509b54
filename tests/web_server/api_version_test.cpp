// The API version text that peers compare with their own.
#include <api_version.h>
#include <gtest/gtest.h>

TEST(ApiVersion, PrintsMajorMinorPatch) {
    KeloString* out = kelo_string_alloc_set_str("old text is replaced");
    web_server_get_api_version(out);
    EXPECT_STREQ(kelo_string_get_cstr(out), "18.3.0");
    kelo_string_free(out);
}

TEST(ApiVersionDeathTest, MissingStringIsABrokenContract) {
    EXPECT_DEATH(web_server_get_api_version(nullptr), "");
}
