// The nesting limit of JSON from outside: the deepest document allowed parses, one level more is
// refused before the parser sees it, and brackets inside strings do not count.
#include <gtest/gtest.h>

#include <string>

#include "json_limit.h"

namespace {

// depth levels of alternating arrays and objects around a number.
std::string nested(int depth) {
    std::string open, close;
    for (int i = 0; i < depth; i++) {
        open += i % 2 ? "{\"k\":" : "[";
        close = (i % 2 ? "}" : "]") + close;
    }
    return open + "1" + close;
}

TEST(JsonLimit, TheDeepestDocumentParsesAndOneLevelMoreIsRefused) {
    const int limit = JSON_LIMIT_MAX_DEPTH;
    struct Case {
        std::string text;
        bool parses;
    };
    const Case cases[] = {
        {nested(1), true},
        {nested(limit), true},
        {nested(limit + 1), false},
        {nested(1000), false},
        // Brackets in strings, escaped quotes among them, are text.
        {"[\"" + std::string(100, '[') + "\\\"" + std::string(100, '{') + "\"]", true},
        {"{\"a\\\\\":" + nested(limit - 1) + "}", true},
        {"{\"a\\\\\":" + nested(limit) + "}", false},
        // Siblings do not add up; closing brackets before any opening one do not make room.
        {"[" + nested(limit - 1) + "," + nested(limit - 1) + "]", true},
        {"]]]]" + nested(limit + 1), false},
    };
    for (const Case& c : cases) {
        const std::string label = c.text.substr(0, 60);
        EXPECT_EQ(json_limit_depth_ok(c.text.data(), c.text.size(), JSON_LIMIT_MAX_DEPTH), c.parses) << label;
        // Without a terminator: the length bounds the text.
        std::string padded = c.text + "[[[[";
        cJSON* root = json_limit_parse(padded.data(), c.text.size());
        EXPECT_EQ(root != nullptr, c.parses) << label;
        cJSON_Delete(root);
    }
    EXPECT_EQ(json_limit_parse(nullptr, 0), nullptr);
}

// Every number item keeps its own text, whatever strings, keys and nesting lie around it, and an
// integer is read from that text exactly over the whole signed 64-bit range and nothing beyond.
TEST(JsonLimit, NumbersKeepTheirTextAndIntegersAreReadExactly) {
    const std::string text = R"({"a1":"-2 \" 3","b":[9007199254740993,{"c":-0.5e-3,"d 4":[1E2]}],"e":-9223372036854775808})";
    std::string padded = text + "7";  // past the length: not a token
    cJSON* root = json_limit_parse_keeping_numbers(padded.data(), text.size());
    ASSERT_NE(root, nullptr);
    const cJSON* b = cJSON_GetObjectItem(root, "b");
    const cJSON* c = cJSON_GetObjectItem(cJSON_GetArrayItem(b, 1), "c");
    const cJSON* d = cJSON_GetArrayItem(cJSON_GetObjectItem(cJSON_GetArrayItem(b, 1), "d 4"), 0);
    EXPECT_STREQ(cJSON_GetArrayItem(b, 0)->valuestring, "9007199254740993");
    EXPECT_STREQ(c->valuestring, "-0.5e-3");
    EXPECT_STREQ(d->valuestring, "1E2");
    EXPECT_STREQ(cJSON_GetObjectItem(root, "a1")->valuestring, "-2 \" 3");
    int64_t value = 0;
    EXPECT_TRUE(json_limit_get_int64(cJSON_GetArrayItem(b, 0), &value));
    EXPECT_EQ(value, 9007199254740993);
    EXPECT_TRUE(json_limit_get_int64(cJSON_GetObjectItem(root, "e"), &value));
    EXPECT_EQ(value, INT64_MIN);
    EXPECT_FALSE(json_limit_get_int64(c, &value));
    EXPECT_FALSE(json_limit_get_int64(cJSON_GetObjectItem(root, "a1"), &value));
    cJSON_Delete(root);

    struct Case {
        const char* number;
        bool is_integer;
        int64_t value;
    };
    const Case cases[] = {
        {"0", true, 0},
        {"-0", true, 0},
        {"5", true, 5},
        {"-1", true, -1},
        {"9223372036854775807", true, INT64_MAX},
        {"9223372036854775808", false, 0},
        {"-9223372036854775808", true, INT64_MIN},
        {"-9223372036854775809", false, 0},
        {"18446744073709551617", false, 0},
        {"99999999999999999999999", false, 0},
        {"1.5", false, 0},
        {"5.0", false, 0},
        {"1e3", false, 0},
        {"1e308", false, 0},
        {"-", false, 0},
    };
    for (const Case& k : cases) {
        const std::string doc = std::string("[") + k.number + "]";
        cJSON* array = json_limit_parse_keeping_numbers(doc.data(), doc.size());
        if (!array) {
            EXPECT_FALSE(k.is_integer) << k.number;  // not even a number to cJSON
            continue;
        }
        int64_t out = 42;
        EXPECT_EQ(json_limit_get_int64(cJSON_GetArrayItem(array, 0), &out), k.is_integer) << k.number;
        if (k.is_integer) {
            EXPECT_EQ(out, k.value) << k.number;
        }
        cJSON_Delete(array);
    }
    // Without the kept text there is nothing exact to read.
    cJSON* plain = json_limit_parse("[5]", 3);
    int64_t out = 0;
    EXPECT_FALSE(json_limit_get_int64(cJSON_GetArrayItem(plain, 0), &out));
    cJSON_Delete(plain);
}

}  // namespace
