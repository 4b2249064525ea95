/*
 * Checks the JSON helpers from text to record and back to text. DecodeInto takes the decoding
 * tests through the whole path: Parse builds the tree, an ObjectDecoder copies matching keys over
 * a record's defaults, and Finish reports the first error. The remaining tests call Parse, Dump
 * and the Append functions directly, with Dump's output as the measure for the appended text.
 */
#include "internal/base/json.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace orvane {
namespace {

struct Record {
  int retention_days = 30;
  std::string name = "default";
  bool enabled = true;
  std::optional<std::int64_t> cap;
  std::vector<std::string> kinds{"motion"};
};

Status DecodeInto(std::string_view text, Record& r, bool refuse_unknown) {
  auto j = json::Parse(text);
  if (!j) return std::unexpected(j.error());
  // The decoder refers to the tree in `j` and does not copy it, so `j` has to live until Finish
  // has run.
  json::ObjectDecoder d(*j, refuse_unknown);
  d.Field("retention_days", r.retention_days).Field("name", r.name).Field("enabled", r.enabled);
  d.Field("cap", r.cap).Field("kinds", r.kinds);
  return d.Finish();
}

TEST(Json, DecodesOverDefaults) {
  struct Case {
    const char* text;
    bool refuse_unknown;
    bool ok;
    // This and the next two are compared only in rows where `ok` is true.
    int days;
    std::string name;
    std::optional<std::int64_t> cap;
  };
  const Case cases[] = {
      {"{}", true, true, 30, "default", 7},                          // absent keys keep defaults
      {R"({"retention_days":null,"name":null})", true, true, 30, "default", 7},  // null keeps them too
      {R"({"retention_days":5,"cap":null})", true, true, 5, "default", std::nullopt},
      {R"({"cap":9})", true, true, 30, "default", 9},
      {R"({"retention_days":"5"})", true, false, 30, "default", 7},  // wrong type
      {R"({"retention_days":1.5})", true, false, 30, "default", 7},  // a fraction is no integer
      {R"({"retention_days":99999999999})", true, false, 30, "default", 7},
      {R"({"extra":1})", true, false, 30, "default", 7},
      {R"({"extra":1})", false, true, 30, "default", 7},
      {R"([1])", true, false, 30, "default", 7},
      {R"({"kinds":"motion"})", true, false, 30, "default", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Record r;
    // A set value tells the two rules for an optional apart: an absent key leaves 7, while null
    // clears it to nullopt.
    r.cap = 7;
    const auto s = DecodeInto(c.text, r, c.refuse_unknown);
    EXPECT_EQ(s.has_value(), c.ok) << (s ? "" : s.error().what());
    // Fields are written as they are read and an unknown key is noticed only in Finish, so a
    // failed decode may leave the record partly changed.
    if (!c.ok) continue;
    EXPECT_EQ(r.retention_days, c.days);
    EXPECT_EQ(r.name, c.name);
    EXPECT_EQ(r.cap, c.cap);
  }
}

TEST(Json, ErrorsNameTheKey) {
  Record r;
  auto s = DecodeInto(R"({"enabled":"yes"})", r, true);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().what(), R"(json: cannot unmarshal string into field "enabled" of type bool)");
  s = DecodeInto(R"({"zzz":1})", r, true);
  EXPECT_EQ(s.error().what(), R"(json: unknown field "zzz")");
}

TEST(Json, ParseAndDump) {
  // Each refused as an error, never thrown: the last ones are numbers past a double's range.
  for (const char* bad : {"{} x", "", "[1e541]", "-1e400", R"({"days":[1E+99999]})"}) {
    SCOPED_TRACE(bad);
    auto j = json::Parse(bad);
    EXPECT_FALSE(j);
    EXPECT_FALSE(json::ParseOrdered(bad));
  }
  // This error is nlohmann's out_of_range, not its parse_error, so ParseImpl cuts the text after
  // the "] " that closes the exception's name.
  EXPECT_EQ(json::Parse("[1e541]").error().what(), "number overflow parsing '1e541'");
  EXPECT_TRUE(json::Parse(" {\"a\":1} \n"));
  json::Json j = std::string("bad \xff utf8");
  // The byte 0xff never occurs in UTF-8; the three bytes expected in its place are U+FFFD.
  EXPECT_EQ(json::Dump(j), "\"bad \xef\xbf\xbd utf8\"") << "never throws on invalid UTF-8";
  // Keys stay in the order of insertion here, where Json would sort "a" before "z".
  json::OrderedJson o;
  o["z"] = 1;
  o["a"] = 2;
  EXPECT_EQ(json::Dump(o), R"({"z":1,"a":2})");
}

// The hand-written forms of the live status write what the tree writes.
TEST(Json, AppendedValuesMatchTheTree) {
  // Covers both zeros, the largest double, the smallest positive one, and the values JSON cannot
  // express, which become null.
  const double numbers[] = {0.0, -0.0, 3.0, 99.9, -12.5, 1e20, 1e-7, 123456789.125, 1.7976931348623157e308,
                            5e-324, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()};
  for (double v : numbers) {
    SCOPED_TRACE(v);
    // The bracket shows that the number is added after existing text.
    std::string out = "[";
    json::AppendNumber(out, v);
    EXPECT_EQ(out, "[" + json::Dump(json::Json(v)));
  }
  // The first two are copied between quotes as they are; a quote, a control character or a byte
  // from 0x7f up sends the others through Dump.
  for (std::string_view s : {"", "plain", "quote \" and \\", "tab\t", "bad \xff"}) {
    SCOPED_TRACE(s);
    std::string out;
    json::AppendString(out, s);
    EXPECT_EQ(out, json::Dump(json::Json(std::string(s))));
  }
}

}  // namespace
}  // namespace orvane
