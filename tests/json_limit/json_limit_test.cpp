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

}  // namespace
