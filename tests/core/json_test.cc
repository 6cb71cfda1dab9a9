/*
 * Pins the exact text the JSON writer produces, what the request reader accepts and refuses, and
 * how loosely typed values turn into strings, booleans and integers. Most tests walk a table of
 * inputs and expected results. The reader tests share one field list through a small helper and
 * compare decoded values by encoding them again, so a change in the writer can fail them as well.
 * Error texts are compared in full, including byte offsets.
 */
#include "core/json.h"

#include <cmath>
#include <limits>
#include <set>

#include <gtest/gtest.h>

namespace lw {
namespace {

TEST(JsonWriterTest, Encodes) {
  struct Case {
    Json value;
    std::string_view want;
  } cases[] = {
      {Json{{"b", 1}, {"a", "<x>"}}, R"({"a":"\u003cx\u003e","b":1})"},
      {Json{{"é", 1}, {"a", 2}, {"B", 3}}, R"({"B":3,"a":2,"é":1})"},
      {"\"\\\n\r\t\x01\x1f&>", R"("\"\\\n\r\t\u0001\u001f\u0026\u003e")"},
      {"\u2028\u2029é\uFFFD", "\"\\u2028\\u2029é\uFFFD\""},
      {"a\xff" "b\xe2\x82", R"("a\ufffdb\ufffd\ufffd")"},
      {Json::array({nullptr, true, false, Json::object(), Json::array()}),
       "[null,true,false,{},[]]"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {1.0, "1"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {123456789.0, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1.5e300, "-1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-2.5e-10, "-2.5e-10"},
      {5e-324, "5e-324"},
      {Json::binary({1, 2}), "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encodeJson(c.value), c.want) << c.value.dump();
  }
}

// The same data in a Json would put "a" before "z". Escaping applies to nested values as well.
TEST(JsonWriterTest, OrderedKeepsInsertionOrder) {
  OrderedJson v;
  v["z"] = 1;
  v["a"] = OrderedJson{{"y", "&"}, {"b", nullptr}};
  EXPECT_EQ(encodeJson(v), R"({"z":1,"a":{"y":"\u0026","b":null}})");
}

TEST(JsonWriterTest, WriteJson) {
  HttpResponse w;
  writeJson(w, 201, Json{{"b", 1}, {"a", "<x>"}});
  EXPECT_EQ(w.status, 201);
  EXPECT_EQ(w.header("Content-Type"), "application/json");
  EXPECT_EQ(w.body, "{\"a\":\"\\u003cx\\u003e\",\"b\":1}\n");

  // A value JSON cannot express leaves the body empty; the status stands.
  HttpResponse bad;
  // NaN has no JSON form. Not even the closing newline of a normal body is written.
  writeJson(bad, 200, Json{{"x", std::nan("")}});
  EXPECT_EQ(bad.status, 200);
  EXPECT_EQ(bad.header("Content-Type"), "application/json");
  EXPECT_EQ(bad.body, "");
  // One infinite element empties the whole text; the array is not written with a null in its
  // place.
  EXPECT_EQ(encodeJson(OrderedJson::array(
                {std::numeric_limits<double>::infinity()})),
            "");
}

TEST(JsonWriterTest, FormatTime) {
  absl::Time t = absl::FromUnixSeconds(1136214245);  // 2006-01-02T15:04:05Z
  EXPECT_EQ(formatTime(t), "2006-01-02T15:04:05Z");
  // All nine digits are needed here. The cases below drop trailing zeros, so 120 microseconds,
  // .000120000, becomes .00012.
  EXPECT_EQ(formatTime(t + absl::Nanoseconds(999999999)),
            "2006-01-02T15:04:05.999999999Z");
  EXPECT_EQ(formatTime(t + absl::Milliseconds(500)),
            "2006-01-02T15:04:05.5Z");
  EXPECT_EQ(formatTime(t + absl::Microseconds(120)),
            "2006-01-02T15:04:05.00012Z");
  // A quarter of a nanosecond is cut off, and with nothing left the decimal point goes too.
  EXPECT_EQ(formatTime(t + absl::Nanoseconds(1) / 4), "2006-01-02T15:04:05Z");
  // Before 1970 the fraction still counts forward from the earlier whole second: -1 ms is second
  // -1 plus .999.
  EXPECT_EQ(formatTime(absl::FromUnixMillis(-1)),
            "1969-12-31T23:59:59.999Z");
}

// Decodes a body against the field list that Decodes, Refuses and the size test share. A key
// outside this list is an error, and kAny lets a field hold a value of any type.
StatusOr<Json> read(std::string body) {
  HttpRequest r;
  r.body = std::move(body);
  return readJson(r, {{"to", JsonType::kString},
                      {"count", JsonType::kInt},
                      {"flag", JsonType::kBool},
                      {"metadata", JsonType::kObject},
                      {"status", JsonType::kAny}});
}

TEST(JsonReaderTest, Decodes) {
  struct Case {
    std::string body;
    std::string_view want;  // the encoded result
  } cases[] = {
      {R"({"to":"+1","count":-7,"flag":true,"status":[1,"a"]})",
       R"({"count":-7,"flag":true,"status":[1,"a"],"to":"+1"})"},
      {R"({"TO":"x","Count":2})", R"({"count":2,"to":"x"})"},
      {"{\"\u017ftatus\":1}", R"({"status":1})"},  // ſ folds to S as in Go
      {R"({"to":"a"}{"to":"b"})", R"({"to":"a"})"},
      {R"( {"to":"a"} trailing [ garbage)", R"({"to":"a"})"},
      {R"({"to":"a","TO":"b"})", R"({"to":"b"})"},
      {R"({"to":null,"flag":null})", "{}"},
      {R"({"to":"a","to":null})", R"({"to":"a"})"},
      {R"({"metadata":{"a":1},"metadata":null,"status":null})", "{}"},
      {R"({"metadata":{"n":5,"k":{"a":1,"a":2}}})",
       R"({"metadata":{"k":{"a":2},"n":5}})"},
      {"null", "{}"},
      // Decoded U+FFFD is a valid rune, so it is written back unescaped.
      {"{\"to\":\"a\xff" "b\"}", "{\"to\":\"a\uFFFDb\"}"},
      {R"({"to":"é😀\ud83d\ude00\"\\"})", R"({"to":"é😀😀\"\\"})"},
      {R"({"to":"\ud800x\udc00\ud800\ud800\udc00"})",
       "{\"to\":\"\uFFFDx\uFFFD\uFFFD𐀀\"}"},
  };
  for (const Case& c : cases) {
    StatusOr<Json> got = read(c.body);
    ASSERT_TRUE(got.ok()) << c.body << ": " << got.status();
    EXPECT_EQ(encodeJson(*got), c.want) << c.body;
  }
}

TEST(JsonReaderTest, Refuses) {
  // As long as the read limit itself, so the limit falls inside the string and a well-formed body
  // is reported as cut short.
  const std::string kLong(262144, 'a');
  struct Case {
    std::string body;
    std::string_view error;
  } cases[] = {
      {"", "EOF"},
      {" \r\n\t", "EOF"},
      {R"({"to":)", "unexpected EOF"},
      {R"({"to":"ab)", "unexpected EOF"},
      {R"({"flag":tru)", "unexpected EOF"},
      {R"({"count":1.)", "unexpected EOF"},
      {R"({"to":")" + kLong + R"("})", "unexpected EOF"},
      {R"({"extra":1})", R"(json: unknown field "extra")"},
      {R"({"to":"a","Extra":1,"count":"x"})", R"(json: unknown field "Extra")"},
      {R"({"to":1})",
       R"(json: cannot unmarshal number into field "to" of type string)"},
      {R"({"count":1.5})",
       R"(json: cannot unmarshal number 1.5 into field "count" of type int)"},
      {R"({"count":1e2})",
       R"(json: cannot unmarshal number 1e2 into field "count" of type int)"},
      {R"({"count":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field "
       "\"count\" of type int"},
      {R"({"count":"1"})",
       R"(json: cannot unmarshal string into field "count" of type int)"},
      {R"({"flag":"true"})",
       R"(json: cannot unmarshal string into field "flag" of type bool)"},
      {R"({"metadata":[1]})",
       R"(json: cannot unmarshal array into field "metadata" of type object)"},
      {"[1]", "json: cannot unmarshal array into an object"},
      {R"("s")", "json: cannot unmarshal string into an object"},
      {R"({"to":x})", "invalid character 'x' at offset 7"},
      {R"({"to":"a",})", "invalid character '}' at offset 11"},
      {"{\"to\":\"a\nb\"}", "invalid character '\\n' at offset 9"},
      {"\xEF\xBB\xBF{}", "invalid character 'ï' at offset 1"},
      {R"({"status":1e400})", "json: number 1e400 is out of range"},
      {R"({"status":)" + std::string(20000, '['), "json: exceeded max depth"},
  };
  for (const Case& c : cases) {
    StatusOr<Json> got = read(c.body);
    // Only the first 40 bytes are printed, since two of the bodies run to many thousands.
    EXPECT_EQ(std::string(got.status().message()), c.error)
        << c.body.substr(0, 40);
  }
}

TEST(JsonReaderTest, ReadsOnlyTheFirst256KiB) {
  std::string body = R"({"to":")";
  // The opening takes 7 bytes and the closing quote and brace 2, so 262144 - 9 = 262135 letters
  // make the object end exactly at the limit.
  body += std::string(262144 - body.size() - 2, 'a') + R"("})";
  ASSERT_EQ(body.size(), 262144u);
  StatusOr<Json> got = read(body + "\"garbage");
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ((*got)["to"].get<std::string>().size(), 262144u - 9);
}

// "NAME" matches the second field exactly. "Name" matches neither exactly and goes by folding to
// the first one listed.
TEST(JsonReaderTest, ExactNameWinsOverFolded) {
  HttpRequest r;
  r.body = R"({"Name":"x","NAME":"y"})";
  StatusOr<Json> got = readJson(
      r, {{"name", JsonType::kString}, {"NAME", JsonType::kString}});
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(encodeJson(*got), R"({"NAME":"y","name":"x"})");
}

TEST(JsonReaderTest, DecodeJsonWantsOneWholeValue) {
  StatusOr<Json> v = decodeJson(" {\"n\":5} \n");
  ASSERT_TRUE(v.ok());
  // Without a field list even a whole number is kept as a double, unlike a kInt field in readJson.
  EXPECT_TRUE((*v)["n"].is_number_float());
  EXPECT_FALSE(decodeJson(R"({"n":5} x)").ok());
  EXPECT_FALSE(decodeJson(R"({"n":5}{})").ok());
  EXPECT_FALSE(decodeJson("").ok());
}

// The default is 200 and the ceiling 1000. Zero, negative and unreadable values give the default,
// and a number too large for 64 bits gives the ceiling. The first readable pair counts: limit=%zz
// is dropped as badly encoded, so the 3 after it is used.
TEST(ValuesTest, BoundedLimit) {
  struct Case {
    std::string query;
    int64_t want;
  } cases[] = {
      {"", 200},
      {"limit=0", 200},
      {"limit=-5", 200},
      {"limit=abc", 200},
      {"limit=7", 7},
      {"limit=%2B8", 8},
      {"limit=+8", 200},  // "+" decodes to a space
      {"limit=5000", 1000},
      {"limit=7&limit=9", 7},
      {"limit=%zz&limit=3", 3},
      {"limit=99999999999999999999", 1000},
      {"limit=-99999999999999999999", 200},
      {"limit= 7", 200},
  };
  for (const Case& c : cases) {
    HttpRequest r;
    r.rawQuery = c.query;
    EXPECT_EQ(boundedLimit(r, 200, 1000), c.want) << c.query;
  }
}

TEST(ValuesTest, NewId) {
  std::set<std::string> seen;
  for (int i = 0; i < 3; i++) {
    std::string id = newId();
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 3u);
}

TEST(ValuesTest, FirstNonEmpty) {
  EXPECT_EQ(firstNonEmpty({" \t", "  a ", "b"}), "a");
  // A no-break space counts as blank too, and with no candidate left the result is empty.
  EXPECT_EQ(firstNonEmpty({"\u00a0", " "}), "");
  EXPECT_EQ(firstNonEmpty({}), "");
}

// Strings keep their blanks here, unlike in firstNonEmpty. Doubles follow other rules than in
// encodeJson: 1e6 is already "1e+06", exponents have at least two digits, and NaN and infinity
// have a text.
TEST(ValuesTest, StringAny) {
  struct Case {
    Json value;
    std::string_view want;
  } cases[] = {
      {nullptr, ""},
      {" a ", " a "},
      {5.0, "5"},
      {42.0, "42"},
      {0.5, "0.5"},
      {123456.0, "123456"},
      {1e6, "1e+06"},
      {-1234567.0, "-1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {std::nan(""), "NaN"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {-7, "-7"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {true, "true"},
      {Json::array({1.0, "a", nullptr}), "[1 a <nil>]"},
      {Json{{"b", 2.0}, {"a", "x"}}, "map[a:x b:2]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stringAny(c.value), c.want) << c.value.dump();
  }
}

// Strings are trimmed, then must match an accepted spelling: "TRUE" and "True" count, "tRUE" and
// "yes" do not. A number is true unless it is zero, so NaN is true, and an array is false even
// with elements.
TEST(ValuesTest, BoolAny) {
  struct Case {
    Json value;
    bool want;
  } cases[] = {
      {nullptr, false},  {true, true},       {false, false},
      {" true ", true},  {"\tT\n", true},    {"1", true},
      {"TRUE", true},    {"True", true},     {"tRUE", false},
      {"yes", false},    {"on", false},      {"", false},
      {"0", false},      {2.0, true},        {0.0, false},
      {std::nan(""), true},                  {-1, true},
      {0, false},        {Json::array({1}), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(boolAny(c.value), c.want) << c.value.dump();
  }
}

// A string must be a whole number throughout, so "4.2" gives 0, while the double 4.9 is cut
// towards zero to 4. Values beyond the int64_t range stop at its nearest end.
TEST(ValuesTest, ParseIntAny) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    Json value;
    int64_t want;
  } cases[] = {
      {nullptr, 0},
      {" 42 ", 42},
      {"-5", -5},
      {"4.2", 0},
      {"12abc", 0},
      {"99999999999999999999", kMax},
      {"-99999999999999999999", kMin},
      {4.9, 4},
      {-4.9, -4},
      {1e30, kMax},
      {-1e30, kMin},
      {std::nan(""), 0},
      {kMin, kMin},
      {std::numeric_limits<uint64_t>::max(), kMax},
      {true, 0},
      {Json::object(), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseIntAny(c.value), c.want) << c.value.dump();
  }
}

TEST(ValuesTest, ParseJsonOrString) {
  EXPECT_EQ(parseJsonOrString(R"({"a":[1,2]})"),
            (Json{{"a", Json::array({1.0, 2.0})}}));
  EXPECT_EQ(parseJsonOrString("plain words"), Json("plain words"));
  Json n = parseJsonOrString("42");
  // Equality between Json numbers ignores whether they are stored as integer or double, so the
  // type needs its own check.
  EXPECT_TRUE(n.is_number_float());
  EXPECT_EQ(n, Json(42.0));
  EXPECT_EQ(parseJsonOrString("\"quoted\""), Json("quoted"));
  // Text after a complete value turns the whole input back into a plain string; the leading object
  // is not picked out.
  EXPECT_EQ(parseJsonOrString(R"({"a":1} tail)"), Json(R"({"a":1} tail)"));
  EXPECT_TRUE(parseJsonOrString("null").is_null());
  EXPECT_TRUE(parseJsonOrString("").is_null());
  EXPECT_TRUE(parseJsonOrString(nullptr).is_null());
  // Only strings are parsed: a number passed in directly gives null, not the number.
  EXPECT_TRUE(parseJsonOrString(7).is_null());
}

}  // namespace
}  // namespace lw
