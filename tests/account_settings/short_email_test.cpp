// The account settings' shortened e-mail: the first character, "..." and the domain with its at-sign.
#include <gtest/gtest.h>
#include <kelo_string.h>

#include "account_settings.h"

namespace {

TEST(AccountSettings, TheShortEmailKeepsTheFirstCharacterAndTheDomain) {
    struct Case {
        const char* email;
        const char* shown;
    };
    const Case cases[] = {
        {"jane@example.com", "j...@example.com"},
        {"j@x", "j...@x"},
        {"a@b@c", "a...@b@c"},  // from the first at-sign on
        {"@example.com", "@...@example.com"},
        {"", ""},
        {"nobody", "nobody"},
    };
    for(const Case& c : cases) {
        KeloString* email = kelo_string_alloc_set_str(c.email);
        account_settings_get_short_email(email);
        EXPECT_STREQ(kelo_string_get_cstr(email), c.shown) << c.email;
        kelo_string_free(email);
    }
}

}  // namespace
