/*
 * Pins down the JSON reader and writer: what is accepted, how it is written back, and what is
 * refused with a reason. Most cases pass text through parseJson and compare dump() or the empty
 * result. The output form is normalised, so input and output texts may differ.
 */
#include <gtest/gtest.h>

#include "api/Json.h"

namespace vd::api {
namespace {

TEST(Json, ParsesAndWritesBackTheSameDocument) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"{}", "{}"},
      {" [ ] ", "[]"},
      {"{\"b\":true,\"a\":[1,-2.5,null,false]}", "{\"a\":[1,-2.5,null,false],\"b\":true}"},
      {"\"\\u00fc\\n\\\"\\\\\\/\"", "\"\xC3\xBC\\u000a\\\"\\\\/\""},
      {"\"\\ud83d\\ude00\"", "\"\xF0\x9F\x98\x80\""},
      {"1e3", "1000"},
      // other numbers keep every digit they had
      {"166666666666.566", "166666666666.566"},
      {"[0.1,-0.000123456789,1.5e300]", "[0.1,-0.000123456789,1.5e+300]"},
      {"{\"k\":{\"k\":{\"k\":[0]}}}", "{\"k\":{\"k\":{\"k\":[0]}}}"},
  };
  for (const Case& c : cases) {
    std::string why;
    std::optional<Json> j = parseJson(c.in, &why);
    ASSERT_TRUE(j) << c.in << ": " << why;
    EXPECT_EQ(j->dump(), c.out) << c.in;
  }
}

TEST(Json, RefusesWhatIsNotExactlyOneDocument) {
  // Besides syntax errors, the list holds lone surrogates, cut or overlong UTF-8 and a number too
  // large for a double.
  const char* bad[] = {
      "", "{", "}", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "{a:1}", "[1 2]", "01", "1.", "-", "+1",
      ".5", "tru", "nul", "\"open", "\"tab\there\"", "\"\\x\"", "\"\\u12\"", "\"\\ud800\"",
      "\"\\udc00\"", "\"\xC3\"", "\"\xC0\xAF\"", "\"\xED\xA0\x80\"", "{} {}", "[1]x", "1e999",
  };
  for (const char* b : bad) {
    std::string why;
    EXPECT_FALSE(parseJson(b, &why)) << b;
    EXPECT_FALSE(why.empty()) << b;
  }
}

// Exactly kMaxDepth open arrays pass and one more fails.
TEST(Json, NestingIsLimited) {
  std::string deep(kMaxDepth + 1, '[');
  deep += std::string(kMaxDepth + 1, ']');
  EXPECT_FALSE(parseJson(deep));
  std::string ok(kMaxDepth, '[');
  ok += std::string(kMaxDepth, ']');
  EXPECT_TRUE(parseJson(ok));
}

TEST(Json, EveryCutOfAValidDocumentIsRefused) {
  const std::string doc = "{\"user\":\"al\\u00e9\",\"n\":[1,2.5,true],\"o\":{\"x\":null}}";
  ASSERT_TRUE(parseJson(doc));
  for (size_t n = 0; n < doc.size(); ++n) EXPECT_FALSE(parseJson(doc.substr(0, n))) << n;
}

// The invalid byte FF becomes the replacement character U+FFFD, so the text read back differs from
// the raw bytes there.
TEST(Json, WriterQuotesAnyBytesAsValidJson) {
  const std::string raw = std::string("a\"b\\c\x01\x7F", 7) + "\xFF" + "\xC3\xA4";
  const std::string quoted = jsonQuote(raw);
  EXPECT_EQ(quoted, "\"a\\\"b\\\\c\\u0001\\u007f\xEF\xBF\xBD\xC3\xA4\"");
  std::optional<Json> back = parseJson(quoted);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->string(), std::string("a\"b\\c\x01\x7F", 7) + "\xEF\xBF\xBD\xC3\xA4");
}

// Looking up a member in a string also gives null, so lookups can be chained without type checks.
TEST(Json, MembersOfOtherTypesAreNull) {
  std::optional<Json> j = parseJson("{\"a\":1,\"s\":\"t\"}");
  ASSERT_TRUE(j);
  EXPECT_TRUE((*j)["missing"].isNull());
  EXPECT_TRUE((*j)["s"]["inner"].isNull());
  EXPECT_EQ((*j)["a"].number(), 1);
}

}  // namespace
}  // namespace vd::api
