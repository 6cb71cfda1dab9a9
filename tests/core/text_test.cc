/*
 * Runs the helpers of core/text.h over fixed inputs, mostly as tables whose rows are passed
 * through a helper and compared with the expected result. The tests share no state, so their order
 * does not matter. Between them they pin down what happens to bytes that are not valid UTF-8, to
 * integers out of range, and to percent escapes in paths and queries. The parsers return success
 * as a bool and write their result through a pointer, and some tables also fix what is written
 * when they fail.
 */
#include "core/text.h"

#include <limits>

#include <gtest/gtest.h>

namespace lw {
namespace {

// Unicode spaces go from both ends while inner ones stay: " \t a b \r\n" gives "a b".
TEST(TextTest, TrimSpace) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {" \t a b \r\n", "a b"},
      {"\u00a0x\u3000", "x"},
      {"\u0085\u1680x\u2028\u2029", "x"},
      {"\u2000\u200ax\u202f\u205f", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero width space is no space
      {"\xffx \xff", "\xffx \xff"},        // invalid bytes are kept
      {" \xc2", "\xc2"},                   // a cut rune is not space
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
  }
}

TEST(TextTest, CaseMapping) {
  struct Case {
    std::string_view in, upper, lower;
  } cases[] = {
      {"Stop 1", "STOP 1", "stop 1"},
      {"straße", "STRAßE", "straße"},  // no simple upper case of ß
      {"ſı", "SI", "ſı"},
      {"\u0130\u212a", "\u0130\u212a", "ik"},  // İ and the Kelvin sign
      {"ÿàÀ", "ŸÀÀ", "ÿàà"},
      {"ĀāŁł", "ĀĀŁŁ", "āāłł"},
      {"ǅ", "Ǆ", "ǆ"},
      {"αβς", "ΑΒΣ", "αβς"},
      {"привет", "ПРИВЕТ", "привет"},
      {"a\xff", "A\uFFFD", "a\uFFFD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toUpper(c.in), c.upper) << c.in;
    EXPECT_EQ(toLower(c.in), c.lower) << c.in;
  }
}

TEST(TextTest, ToValidUtf8CollapsesRuns) {
  EXPECT_EQ(toValidUtf8("héllo 😀"), "héllo 😀");
  // Two bad bytes give one mark, not two. The literal is split because b is a hex digit and would
  // otherwise be read as part of the \xfe escape.
  EXPECT_EQ(toValidUtf8("a\xff\xfe" "b"), "a\uFFFDb");
  EXPECT_EQ(toValidUtf8("\xe2\x82"), "\uFFFD");
  EXPECT_EQ(toValidUtf8("\xc0\x80"), "\uFFFD");      // overlong
  EXPECT_EQ(toValidUtf8("\xed\xa0\x80"), "\uFFFD");  // surrogate
  EXPECT_EQ(toValidUtf8("\xf4\x90\x80\x80"), "\uFFFD");  // past U+10FFFF
}

TEST(TextTest, ParseInt64) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string_view in;
    bool ok;
    int64_t want;
  } cases[] = {
      {"42", true, 42},
      {"+7", true, 7},
      {"-0", true, 0},
      {"-9223372036854775808", true, kMin},
      {"9223372036854775807", true, kMax},
      {"9223372036854775808", false, kMax},
      {"-99999999999999999999", false, kMin},
      {"", false, 0},
      {"-", false, 0},
      {" 1", false, 0},
      {"4.2", false, 0},
      {"12abc", false, 0},
      {"1_000", false, 0},
  };
  for (const Case& c : cases) {
    // No row expects -1, so a parse that leaves n untouched fails here. Bad syntax has to write 0,
    // and overflow the nearest limit: 9223372036854775808 returns false with kMax.
    int64_t n = -1;
    EXPECT_EQ(parseInt64(c.in, &n), c.ok) << c.in;
    EXPECT_EQ(n, c.want) << c.in;
  }
}

TEST(TextTest, Unescape) {
  struct Case {
    std::string_view in;
    bool ok;
    // A plus sign is a space in a query but stays a plus in a path; %20 is a space in both.
    std::string_view query, path;
  } cases[] = {
      {"a+b%20c", true, "a b c", "a+b c"},
      {"%41%e2%82%AC", true, "A€", "A€"},
      {"%zz", false, "", ""},
      {"x%4", false, "", ""},
      {"x%", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string query, path;
    EXPECT_EQ(queryUnescape(c.in, &query), c.ok) << c.in;
    EXPECT_EQ(pathUnescape(c.in, &path), c.ok) << c.in;
    // The outputs are compared only on success, so their content after a failure is left open.
    if (c.ok) {
      EXPECT_EQ(query, c.query);
      EXPECT_EQ(path, c.path);
    }
  }
}

TEST(TextTest, QueryEscape) {
  EXPECT_EQ(queryEscape("aZ09-_.~"), "aZ09-_.~");
  EXPECT_EQ(queryEscape("a b&c=d/+?é"), "a+b%26c%3Dd%2F%2B%3F%C3%A9");
  // A space becomes + and a real plus becomes %2B, which is what lets the round trip tell them
  // apart.
  std::string back;
  ASSERT_TRUE(queryUnescape(queryEscape("x y+z%"), &back));
  EXPECT_EQ(back, "x y+z%");
}

TEST(TextTest, EscapesForRedirectsAndHTML) {
  // The input is a decoded path, so a percent sign is plain text and becomes %25. CR and LF are
  // escaped, which keeps a redirect target on one header line.
  const std::pair<std::string_view, std::string_view> paths[] = {
      {"/api/internal/", "/api/internal/"},
      {"/a b/\"<>\\`", "/a%20b/%22%3C%3E%5C%60"},
      {"/\r\nSet-Cookie:x=1", "/%0D%0ASet-Cookie:x=1"},
      {"/caf\xC3\xA9/$&+,;=@:~", "/caf%C3%A9/$&+,;=@:~"},
      {"/100%", "/100%25"},
  };
  for (const auto& [in, want] : paths) EXPECT_EQ(pathEscape(in), want) << in;

  // What the request line carried stays, escapes included; the rest is escaped.
  EXPECT_EQ(escapeRawQuery("a=1&b=%0D%0A&c=/?:@!$'()*+,;"), "a=1&b=%0D%0A&c=/?:@!$'()*+,;");
  EXPECT_EQ(escapeRawQuery("x=\"><script>\\\xFF"), "x=%22%3E%3Cscript%3E%5C%FF");

  // Both kinds of quote are replaced, so the result fits an attribute value quoted either way.
  EXPECT_EQ(htmlEscape("<a href=\"x\">'&'</a>"),
            "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;");

  // Valid escapes are not enough: a path that decodes to a control character fails too, as /a%0Db
  // does, and so does one holding a raw \x01.
  const std::pair<std::string_view, bool> decoded[] = {
      {"/a%20b", true}, {"/caf%C3%A9", true}, {"/%zz", false},
      {"/a%0Db", false}, {"/a%0a", false},    {"/%00", false},
      {"/%09tab", false}, {"/%7F", false},    {"/a\x01", false},
  };
  for (const auto& [raw, ok] : decoded) {
    std::string out;
    EXPECT_EQ(decodeRequestPath(raw, &out), ok) << raw;
  }
}

// Order and repeated names are kept. A bad pair is dropped and turns the result false, but parsing
// goes on: x=%zz&y=1&%g=2 still yields y=1. A semicolon spoils its whole pair, so a=1;b=2 gives
// neither a nor b.
TEST(TextTest, ParseQuery) {
  struct Case {
    std::string_view raw;
    bool ok;
    QueryPairs want;
  } cases[] = {
      {"a=1&b=2&a=3", true, {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
      {"&&a&b=&c=x=y", true, {{"a", ""}, {"b", ""}, {"c", "x=y"}}},
      {"k+1=v%2B1", true, {{"k 1", "v+1"}}},
      {"a=1;b=2&c=3", false, {{"c", "3"}}},
      {"x=%zz&y=1&%g=2", false, {{"y", "1"}}},
  };
  for (const Case& c : cases) {
    QueryPairs got;
    EXPECT_EQ(parseQuery(c.raw, &got), c.ok) << c.raw;
    EXPECT_EQ(got, c.want) << c.raw;
  }
  QueryPairs pairs = {{"a", "1"}, {"b", ""}, {"a", "2"}};
  // The first of two equal names wins and case matters. A missing name reads as "", the same as a
  // name with an empty value.
  EXPECT_EQ(queryFirst(pairs, "a"), "1");
  EXPECT_EQ(queryFirst(pairs, "A"), "");
}

}  // namespace
}  // namespace lw
