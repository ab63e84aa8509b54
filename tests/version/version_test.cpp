// The version record of the running build and its getters.
#include <version.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

// The expected values are written out as literals, the magic included, so a change to a constant
// in the header fails here until the test is changed too.
TEST(Version, RecordHoldsTheFixedValues) {
    const Version* v = version_get();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->magic, 0xBE40);
    EXPECT_EQ(v->major, 1);
    EXPECT_EQ(v->minor, 1);
    EXPECT_STREQ(v->firmware_origin, "Official");
    EXPECT_EQ(v->target, 1);
}

TEST(Version, StampHasItsForm) {
    const Version* v = version_get();
    const std::string hash = v->git_hash;
    // The hash and the version may be "unknown", but the build date has no such fallback and must
    // have the form 2030-01-02.
    EXPECT_TRUE(std::regex_match(hash, std::regex("[0-9a-f]{8}|unknown"))) << hash;
    EXPECT_TRUE(std::regex_match(std::string(v->build_date), std::regex("\\d{4}-\\d{2}-\\d{2}"))) << v->build_date;
    EXPECT_TRUE(std::regex_match(std::string(v->version), std::regex("r\\d+|unknown"))) << v->version;
    EXPECT_STRNE(v->git_branch, "");
    EXPECT_FALSE(std::regex_search(std::string(v->git_origin), std::regex("://[^/]*@"))) << v->git_origin;
}

TEST(Version, NullMeansTheRunningBuild) {
    const Version* own = version_get();
    // On C strings EXPECT_EQ compares addresses, not text, so the getters must hand back the
    // record's own strings and not copies.
    EXPECT_EQ(version_get_githash(nullptr), own->git_hash);
    EXPECT_EQ(version_get_gitbranch(nullptr), own->git_branch);
    EXPECT_EQ(version_get_builddate(nullptr), own->build_date);
    EXPECT_EQ(version_get_version(nullptr), own->version);
    EXPECT_EQ(version_get_target(nullptr), own->target);
    EXPECT_EQ(version_get_dirty_flag(nullptr), own->build_is_dirty);
    EXPECT_EQ(version_get_firmware_origin(nullptr), own->firmware_origin);
    EXPECT_EQ(version_get_git_origin(nullptr), own->git_origin);
    EXPECT_STREQ(version_get_gitbranchnum(nullptr), "0");
}

TEST(Version, GettersReadTheGivenRecord) {
    // The values are positional and must follow the field order of Version. Target 7 differs from
    // the running build's 1, so a getter that ignored its argument would show.
    const Version other = {VERSION_MAGIC,
                           1,
                           1,
                           "0123abcd",
                           "feature",
                           "2030-01-02",
                           "r42",
                           7,
                           true,
                           "Official",
                           "https://example.invalid/repo.git"};
    EXPECT_STREQ(version_get_githash(&other), "0123abcd");
    EXPECT_STREQ(version_get_gitbranch(&other), "feature");
    EXPECT_STREQ(version_get_builddate(&other), "2030-01-02");
    EXPECT_STREQ(version_get_version(&other), "r42");
    EXPECT_EQ(version_get_target(&other), 7);
    EXPECT_TRUE(version_get_dirty_flag(&other));
    EXPECT_STREQ(version_get_firmware_origin(&other), "Official");
    EXPECT_STREQ(version_get_git_origin(&other), "https://example.invalid/repo.git");
    // The branch number is "0" for a given record just as for null.
    EXPECT_STREQ(version_get_gitbranchnum(&other), "0");
}

} // namespace
