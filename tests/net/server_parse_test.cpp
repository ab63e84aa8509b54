// The HTTP server's pure parts: request heads, query variables, URL decoding, globs, path sanity and
// the JSON getters on text that is not NUL-terminated.
#include <gtest/gtest.h>
#include <mg_net.h>

#include <cstdlib>
#include <string>

namespace {

// A null pointer must not reach the std::string constructor, so an unset part is read as an empty
// string.
std::string text(struct mg_str s) { return std::string(s.buf ? s.buf : "", s.len); }

// The return value has three meanings: the length of a complete head, 0 when more bytes are
// needed, and -1 when no further bytes could make it valid.
TEST(MgHttpRequest, RequestLinesHeadersAndRefusals) {
    struct Case {
        std::string head;
        int result;  // 0: wait, -1: refused, 1: the whole input
        const char* method;
        const char* uri;
        const char* query;
    };
    // Rows that wait or are refused leave the last three fields null; they are read only when the
    // result is 1. Bare line feeds are accepted as line ends, and an unknown method passes as long
    // as it is a token.
    const Case cases[] = {
        {"GET /index.html HTTP/1.1\r\nHost: d\r\n\r\n", 1, "GET", "/index.html", ""},
        {"POST /api/x?a=1&b=2 HTTP/1.0\r\n\r\n", 1, "POST", "/api/x", "a=1&b=2"},
        {"BREW /pot HTTP/1.1\n\n", 1, "BREW", "/pot", ""},
        {"GET / HTTP/1.1\r\nHost: d\r\n", 0},
        {"GET / HTTP/1.1\r\nHost: d\r\n\r", 0},
        {"GET /a b HTTP/1.1\r\n\r\n", -1},  // a blank in the path
        {"GET  / HTTP/1.1\r\n\r\n", -1},    // empty target
        {"GET / HTTP/2.0\r\n\r\n", -1},     // not HTTP/1.x
        {"GET / HTTP/1.1 \r\n\r\n", -1},    // trailing blank
        {"G(T / HTTP/1.1\r\n\r\n", -1},     // method not a token
        {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", -1},
        {"GET / HTTP/1.1\r\n folded: x\r\n\r\n", -1},
        {"GET /\x01 HTTP/1.1\r\n\r\n", -1},
        {"OPTIONS * HTTP/1.1\r\n\r\n", 1, "OPTIONS", "*", ""},
        {"POST ?/a?b=1 HTTP/1.1\r\n\r\n", -1},   // no path
        {"GET http://h/ HTTP/1.1\r\n\r\n", -1},  // a proxy's form
        {"GET *x HTTP/1.1\r\n\r\n", -1},
    };
    for (const Case& c : cases) {
        mg_http_message hm;
        int n = mg_http_parse_request(c.head.data(), c.head.size(), &hm);
        if (c.result == 1) {
            // An ASSERT, because the message fields mean nothing unless the parse succeeded.
            ASSERT_EQ(n, static_cast<int>(c.head.size())) << c.head;
            EXPECT_EQ(text(hm.method), c.method);
            EXPECT_EQ(text(hm.uri), c.uri);
            EXPECT_EQ(text(hm.query), c.query);
        } else {
            EXPECT_EQ(n, c.result) << c.head;
        }
    }
    mg_http_message hm;
    const std::string head = "GET / HTTP/1.1\r\nhOsT:  d \r\nContent-Length: 12\r\n\r\nbody";
    // Only the head is counted: the four bytes of "body" follow the blank line and are left for
    // the caller.
    ASSERT_EQ(mg_http_parse_request(head.data(), head.size(), &hm), static_cast<int>(head.size() - 4));
    // The header was sent as "hOsT" and is found under two other spellings; the blanks around its
    // value are trimmed, leaving "d".
    ASSERT_NE(mg_http_get_header(&hm, "Host"), nullptr);
    EXPECT_EQ(text(*mg_http_get_header(&hm, "host")), "d");
    EXPECT_EQ(mg_http_content_length(&hm), 12);
    // A head longer than the server's limit never completes.
    std::string big = "GET / HTTP/1.1\r\nX: " + std::string(MG_MAX_HTTP_REQUEST_HEAD, 'a');
    // The input has no blank line, so its length decides: above the limit it is refused, while one
    // byte less than the limit is still answered with 0 for more.
    EXPECT_EQ(mg_http_parse_request(big.data(), big.size(), &hm), -1);
    EXPECT_EQ(mg_http_parse_request(big.data(), MG_MAX_HTTP_REQUEST_HEAD - 1, &hm), 0);
}

TEST(MgHttpQuery, VariablesAndDecoding) {
    const std::string query = "a=1&name=J%C3%BCrg+en&long=0123456789&empty=&bad=%4&A2=x";
    struct mg_str q = mg_str_n(query.data(), query.size());
    char out[8];
    EXPECT_EQ(mg_http_get_var(&q, "a", out, sizeof(out)), 1);
    EXPECT_STREQ(out, "1");
    // The value decodes to eight bytes, with "ü" taking two and the plus becoming a blank.
    // Together with the terminator that fills these nine bytes exactly.
    char name[9];
    EXPECT_EQ(mg_http_get_var(&q, "name", name, sizeof(name)), 8);
    EXPECT_STREQ(name, "J\xc3\xbcrg en");
    // A variable that is present but empty gives 0, which keeps it apart from the -1 of an absent
    // one.
    EXPECT_EQ(mg_http_get_var(&q, "empty", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "");
    // Absent, too long for the buffer, or malformed: all absent, with an empty buffer.
    for (const char* name : {"missing", "long", "bad", "na"}) {
        // Old content is put in first, so the empty string afterwards shows that the refusal
        // cleared the buffer. "na" is only the beginning of "name" and must not match it, and
        // "long" has ten characters for an eight-byte buffer.
        strcpy(out, "junk");
        EXPECT_EQ(mg_http_get_var(&q, name, out, sizeof(out)), -1) << name;
        EXPECT_STREQ(out, "") << name;
    }
    EXPECT_EQ(mg_http_get_var(&q, "a2", out, sizeof(out)), 1);  // names compare without case

    char dst[16];
    // Ten input characters become six: each escape shrinks from three to one, in either letter
    // case. The last argument decides about the plus, which stays here and becomes a blank in the
    // next call.
    EXPECT_EQ(mg_url_decode("%2e%2E/a+b", 10, dst, sizeof(dst), false), 6);
    EXPECT_STREQ(dst, "../a+b");
    EXPECT_EQ(mg_url_decode("a+b", 3, dst, sizeof(dst), true), 3);
    EXPECT_STREQ(dst, "a b");
    EXPECT_EQ(mg_url_decode("%zz", 3, dst, sizeof(dst), false), -1);
    EXPECT_EQ(mg_url_decode("%4", 2, dst, sizeof(dst), false), -1);
    EXPECT_EQ(mg_url_decode("abcd", 4, dst, 4, false), -1);  // no room for the terminator
    // Three characters and the terminator fill the four bytes exactly, the counterpart of the
    // refusal above.
    EXPECT_EQ(mg_url_decode("abc", 3, dst, 4, false), 3);
}

TEST(MgHttpQuery, GlobsAndPathSanity) {
    struct Case {
        const char* text;
        const char* pattern;
        bool match;
    };
    // A star stops at a slash while a hash runs across them. "aaab" against "*ab" needs the star
    // to be extended again after a first partial match fails.
    const Case cases[] = {
        {"a/b/c", "a/*/c", true}, {"a/b/x/c", "a/*/c", false}, {"a/b/x/c", "a/#", true},   {"a", "a/#", false},
        {"abc", "a?c", true},     {"abc", "*", true},          {"ab/c", "*", false},       {"", "*", true},
        {"", "#", true},          {"html", "*", true},         {"x.html", "*.html", true}, {"x.htm", "*.html", false},
        {"a/b", "a/b", true},     {"a/b", "a/c", false},       {"aaab", "*ab", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mg_match(mg_str(c.text), mg_str(c.pattern)), c.match) << c.text << " " << c.pattern;
    }
    // Only a segment that is exactly two dots is refused; dots inside a name, three dots or a
    // single one pass.
    for (const char* path : {"/a/b", "/a..b/", "/..a", "/.../", "/a/."})
        EXPECT_TRUE(mg_path_is_sane(mg_str(path))) << path;
    // The backslash counts as a separator too, so the third path holds a ".." segment.
    for (const char* path : {"..", "/..", "/a/../b", "a\\..\\b", "/a/.."})
        EXPECT_FALSE(mg_path_is_sane(mg_str(path))) << path;
}

// The cut at 20 bytes falls right after "n":2, so $.a.b is already complete in the text, yet the
// getter refuses because the document as a whole does not parse.
TEST(MgJson, GettersOnUnterminatedTextAndDeepNesting) {
    // The text is followed by bytes that would change the result if they were read.
    const std::string doc = R"({"a":{"b":true,"n":2.5},"elements":[{"name":"x"},"s\"q"],"s":"v"})";
    const std::string buffer = doc + R"(,"s":"w"}garbage)";
    // The view ends with the document, although the buffer goes on with a second "s" whose value
    // is "w". Reading past the length would change the answer for $.s.
    struct mg_str json = mg_str_n(buffer.data(), doc.size());
    bool b = false;
    double d = 0;
    EXPECT_TRUE(mg_json_get_bool(json, "$.a.b", &b));
    EXPECT_TRUE(b);
    EXPECT_TRUE(mg_json_get_num(json, "$.a.n", &d));
    EXPECT_EQ(d, 2.5);
    EXPECT_FALSE(mg_json_get_num(json, "$.a.b", &d));  // not a number
    // The getter returns an allocated, terminated copy that the caller frees, which is why it is
    // checked for null first.
    char* s = mg_json_get_str(json, "$.elements[0].name");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "x");
    free(s);
    s = mg_json_get_str(json, "$.elements[1]");
    ASSERT_NE(s, nullptr);
    // The escaped quote comes back as a plain character, so the result is the decoded string and
    // not a slice of the source.
    EXPECT_STREQ(s, "s\"q");
    free(s);
    s = mg_json_get_str(json, "$.s");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "v");
    free(s);
    // In order: an index past the end, an unknown key, a step into a scalar, an index on an
    // object, a path without the leading dollar, and an index that is no number.
    for (const char* path : {"$.elements[2]", "$.missing", "$.a.b.c", "$[0]", "a.b", "$.elements[x]"}) {
        EXPECT_EQ(mg_json_get_str(json, path), nullptr) << path;
        EXPECT_FALSE(mg_json_get_bool(json, path, &b)) << path;
    }
    // A document cut short is no document.
    EXPECT_FALSE(mg_json_get_bool(mg_str_n(doc.data(), 20), "$.a.b", &b));

    auto nested = [](int depth) {
        return std::string(static_cast<size_t>(depth), '[') + "true" + std::string(static_cast<size_t>(depth), ']');
    };
    std::string path = "$";
    // Starting at 1 adds one index fewer than the depth; the last one is appended in the call
    // below, where the path reaches the innermost true at exactly the allowed depth.
    for (int i = 1; i < MG_JSON_MAX_DEPTH; i++) path += "[0]";
    const std::string ok = nested(MG_JSON_MAX_DEPTH);
    EXPECT_TRUE(mg_json_get_bool(mg_str_n(ok.data(), ok.size()), (path + "[0]").c_str(), &b));
    const std::string deep = nested(MG_JSON_MAX_DEPTH + 1);
    EXPECT_FALSE(mg_json_get_bool(mg_str_n(deep.data(), deep.size()), "$", &b));
    const std::string in_string = R"({"a":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})";
    s = mg_json_get_str(mg_str_n(in_string.data(), in_string.size()), "$.a");  // brackets in a string do not count
    ASSERT_NE(s, nullptr);
    free(s);
}

}  // namespace
