/*
 * Checks the request parsing of the browser API: targets to routes, percent decoding, endpoint
 * methods, cookies and secret comparison. parseRoute splits a target into kind, job, path and
 * query, and reports bad codes through badEncoding instead of failing. Each test calls plain
 * functions with literal text, so no server or shared state is involved.
 */
#include <gtest/gtest.h>

#include "api/Api.h"
#include "api/Routes.h"

namespace vd::api {
namespace {

TEST(Routes, TargetsGiveTheirEndpointJobAndPath) {
  struct Case {
    const char* target;
    Route::Kind kind;
    const char* job;
    const char* path;
  };
  // A trailing slash makes fixed endpoints unknown, but inside a file path it is kept. File paths
  // are decoded yet not normalised: %2F becomes a slash, dot segments stay as sent, and a plus
  // stays a plus.
  const Case cases[] = {
      {"/api/login", Route::Login, "", ""},
      {"/api/logout", Route::Logout, "", ""},
      {"/api/session", Route::Session, "", ""},
      {"/api/session/", Route::None, "", ""},
      {"/api/jobs", Route::Jobs, "", ""},
      {"/api/jobs/", Route::None, "", ""},
      {"/api/jobs/ab12", Route::Job, "ab12", ""},
      {"/api/jobs/ab12/burn", Route::JobBurn, "ab12", ""},
      {"/api/jobs/ab12/events?after=3", Route::JobEvents, "ab12", ""},
      {"/api/jobs/ab12/answer", Route::JobAnswer, "ab12", ""},
      {"/api/jobs/ab12/cancel", Route::JobCancel, "ab12", ""},
      {"/api/jobs/ab12/image", Route::JobImage, "ab12", ""},
      {"/api/jobs/ab12/tracks/2?type=wav", Route::JobTrack, "ab12", "2"},
      {"/api/jobs/ab12/tracks/", Route::None, "", ""},
      {"/api/jobs/ab12/files/a%20b/c.txt?mode=644", Route::JobFile, "ab12", "a b/c.txt"},
      {"/api/jobs/ab12/files/x%2Fy", Route::JobFile, "ab12", "x/y"},
      {"/api/jobs/ab12/files/dir/", Route::JobFile, "ab12", "dir/"},
      {"/api/jobs/ab12/files/../../etc", Route::JobFile, "ab12", "../../etc"},
      {"/api/jobs/ab12/files/a+b", Route::JobFile, "ab12", "a+b"},
      {"/api/projects", Route::Projects, "", ""},
      {"/api/projects/load", Route::ProjectLoad, "", ""},
      {"/api/projects/other", Route::None, "", ""},
      {"/api/nothing", Route::None, "", ""},
      {"/apix/login", Route::None, "", ""},
  };
  for (const Case& c : cases) {
    Route r = parseRoute(c.target);
    EXPECT_EQ(r.kind, c.kind) << c.target;
    // For an unknown target just the kind is compared; the other fields are left unchecked.
    if (c.kind == Route::None) continue;
    EXPECT_EQ(r.jobId, c.job) << c.target;
    EXPECT_EQ(r.path, c.path) << c.target;
    EXPECT_FALSE(r.badEncoding) << c.target;
  }
}

TEST(Routes, QueryItemsAreDecoded) {
  // Items are split before decoding, so %26 ends up as an ampersand inside the value. The empty
  // item between two ampersands does no harm.
  Route r = parseRoute("/api/jobs/j/tracks/1?type=wav&title=Gr%C3%BC%C3%9Fe+an+alle&&performer=A%26B&type=mp3");
  EXPECT_EQ(r.query["type"], "wav");  // the first of a repeated name
  EXPECT_EQ(r.query["title"], "Gr\xC3\xBC\xC3\x9F" "e an alle");
  EXPECT_EQ(r.query["performer"], "A&B");
  EXPECT_FALSE(r.badEncoding);
}

// Bad hex digits, codes cut short and an encoded NUL are all marked, in the path as well as in the
// query.
TEST(Routes, BadPercentCodesAreMarked) {
  for (const char* t : {"/api/jobs/j/files/a%zz", "/api/jobs/j/files/a%0", "/api/jobs/j/files/a%00b",
                        "/api/jobs/j/files/a%", "/api/jobs/j/tracks/1?title=%4", "/api/jobs?x=%00"})
    EXPECT_TRUE(parseRoute(t).badEncoding) << t;
}

// The flag turns a plus into a space, as query strings need. Malformed codes give no value, which
// differs from the empty string decoded from empty input.
TEST(Routes, PercentDecode) {
  EXPECT_EQ(percentDecode("%41%62c+d", false), "Abc+d");
  EXPECT_EQ(percentDecode("%41%62c+d", true), "Abc d");
  EXPECT_EQ(percentDecode("", true), "");
  EXPECT_FALSE(percentDecode("%4", true));
  EXPECT_FALSE(percentDecode("%g1", true));
}

TEST(Routes, EachEndpointHasItsMethod) {
  EXPECT_STREQ(methodOf(Route::Login), "POST");
  EXPECT_STREQ(methodOf(Route::Session), "GET");
  EXPECT_STREQ(methodOf(Route::JobEvents), "GET");
  EXPECT_STREQ(methodOf(Route::JobFile), "PUT");
  EXPECT_STREQ(methodOf(Route::JobTrack), "PUT");
  EXPECT_STREQ(methodOf(Route::JobBurn), "POST");
  EXPECT_STREQ(methodOf(Route::JobCancel), "POST");
}

TEST(Cookies, TheNamedValueOnly) {
  struct Case {
    const char* header;
    const char* value;
  };
  // The name must match whole at the start of an item, so "a=vdsid=abc" belongs to cookie a. A
  // missing cookie and one without an equals sign both give an empty value.
  const Case cases[] = {
      {"vdsid=abc", "abc"},
      {"a=1; vdsid=abc; b=2", "abc"},
      {"  vdsid=abc  ", "abc"},
      {"xvdsid=abc", ""},
      {"vdsidx=abc", ""},
      {"vdsid", ""},
      {"a=vdsid=abc", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(cookieValue(c.header, "vdsid"), c.value) << c.header;
}

// Covers a difference in the last character, a shorter prefix and an empty side.
TEST(Cookies, SecretsCompareWhole) {
  EXPECT_TRUE(sameSecret("0123abcd", "0123abcd"));
  EXPECT_FALSE(sameSecret("0123abcd", "0123abce"));
  EXPECT_FALSE(sameSecret("0123abcd", "0123abc"));
  EXPECT_FALSE(sameSecret("", "x"));
}

}  // namespace
}  // namespace vd::api
