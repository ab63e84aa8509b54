// JSON documents at the nesting limit of text from outside, and one level past it: a member that nests
// arrays, put first into an object, so the document's other members say what a reader made of it.
#pragma once

#include <json_limit.h>

#include <string>

// {"nesting":[[...]], REST: the whole object `depth` levels deep. rest holds the other members and the
// closing brace, as in R"("a": 1})".
inline std::string json_nested_object(int depth, const std::string& rest) {
    return "{\"nesting\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "," + rest;
}
