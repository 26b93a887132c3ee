#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "internal/json/json.h"

namespace quarlex::json {
namespace {

TEST(JsonParse, KeepsLiteralsAndRawSlices) {
  auto d = Parse(R"( {"id": {"a":[1]} , "n":123456789012345678901234567890, "x":1.50000000,
                      "s":"a\u00e9\n", "arr":[ true ,null,"q"] } )");
  // The ASSERT form leaves the test here on failure, before d is dereferenced.
  ASSERT_TRUE(d) << d.error().Message();
  const Value& r = d->Root();
  ASSERT_TRUE(r.IsObject());
  EXPECT_EQ(r.Find("id")->Raw(), R"({"a":[1]})");
  EXPECT_EQ(r.Find("n")->Text(), "123456789012345678901234567890");
  EXPECT_EQ(r.Find("n")->Raw(), "123456789012345678901234567890");
  EXPECT_EQ(r.Find("x")->Text(), "1.50000000");
  EXPECT_EQ(r.Find("s")->Text(), "a\xc3\xa9\n");
  EXPECT_EQ(r.Find("s")->Raw(), R"("a\u00e9\n")");
  const Value* arr = r.Find("arr");
  ASSERT_EQ(arr->Items().size(), 3u);
  // A container's slice runs from bracket to bracket, inner blanks included; a scalar's slice
  // starts after the blanks and commas that follow the previous token.
  EXPECT_EQ(arr->Raw(), R"([ true ,null,"q"])");
  EXPECT_EQ(arr->Items()[0].Raw(), "true");
  EXPECT_EQ(arr->Items()[1].Raw(), "null");
  EXPECT_EQ(arr->Items()[2].Raw(), "\"q\"");
  EXPECT_EQ(r.Raw().front(), '{');
  EXPECT_EQ(r.Raw().back(), '}');
}

TEST(JsonParse, FoldedLookupLastNonNullWins) {
  auto d = Parse(R"({"Method":"a","METHOD":"b","method":null,"other":1})");
  ASSERT_TRUE(d) << d.error().Message();
  // The search runs from the back: the null "method" is skipped, so "METHOD" with "b" is the first
  // match. Find does not skip nulls and returns the null member itself.
  EXPECT_EQ(d->Root().FindFold("method")->Text(), "b");
  EXPECT_EQ(d->Root().Find("method")->kind(), Kind::Null);
  EXPECT_EQ(d->Root().FindFold("params"), nullptr);
  auto n = Parse(R"({"id":null})");
  EXPECT_EQ(n->Root().FindFold("id"), nullptr);
}

TEST(JsonParse, Refusals) {
  const std::string bad[] = {"", "   ", "[", "{\"a\":}", "1 2", "[1,]", "nul", "\"abc", "{\"a\" 1}", "01",
                             "[1]x", "1e", "1e+", "-", "1.e5", ".5", "1e5e5", "1e400e5", "1E400.5", "--1",
                             "[1e400 2]", "01e400", "[\"a\"1e400]", "\"\\\"1e400"};
  for (const std::string& t : bad) EXPECT_FALSE(Parse(t)) << t;
  for (const std::string& t : bad) EXPECT_FALSE(Valid(t)) << t;
  // An embedded NUL after the value is data, not an end.
  EXPECT_FALSE(Parse(std::string_view("1\0 2", 4)));
  EXPECT_TRUE(Parse("  null \n"));
  EXPECT_TRUE(Valid("1e308"));
}

// Literals beyond the double range are kept as text like any other; the
// reader never converts them.
TEST(JsonParse, NumbersOfAnySize) {
  const std::string big[] = {"1e400", "-1e999", "1E+400", "1.5e-400", "0e99999", std::string(400, '9'),
                             std::string("-").append(301, '1').append(".5"), std::string("1e").append(30, '9')};
  for (const std::string& t : big) {
    // The quoted "1e400" must survive as a string, and the literal is tried both before a comma
    // and before a closing brace.
    const std::string text = R"({"a":[)" + t + R"(,"1e400"],"b":)" + t + "}";
    auto d = Parse(text);
    ASSERT_TRUE(d) << t << ": " << d.error().Message();
    const Value& a = *d->Root().Find("a");
    EXPECT_EQ(a.Items()[0].Text(), t);
    EXPECT_EQ(a.Items()[0].Raw(), t);
    EXPECT_EQ(a.Items()[1].Text(), "1e400");
    EXPECT_EQ(d->Root().Find("b")->Text(), t);
    EXPECT_TRUE(Valid(text)) << t;
    auto pretty = Indent(text);
    ASSERT_TRUE(pretty) << t;
    EXPECT_NE(pretty->find(t), std::string::npos);
  }
}

TEST(JsonParse, NestingCap) {
  std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  auto okr = Parse(ok);
  EXPECT_TRUE(okr) << okr.error().Message();
  EXPECT_TRUE(Valid(ok));
  std::string over = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  EXPECT_FALSE(Parse(over));
  EXPECT_FALSE(Valid(over));
  // These brackets are never closed, yet the error must name the nesting: the handler stops the
  // parse at level 10001, long before the end of the text.
  std::string deep(100000, '[');
  auto r = Parse(deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("nesting"), std::string::npos);
  EXPECT_FALSE(Indent(deep));
}

TEST(JsonWrite, StringsAreAlwaysValid) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\n\r\t\x01", "\"\\n\\r\\t\\u0001\""},
      {std::string("\xff\x00\x41", 3), "\"\\ufffd\\u0000A\""},
      {"\xc3\xa9", "\"\xc3\xa9\""},
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},          // overlong
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // surrogate
      {"\xe2\x82", "\"\\ufffd\\ufffd\""},             // cut short
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, c.out);
    EXPECT_TRUE(Valid(out)) << out;
  }
}

TEST(JsonWrite, Amounts) {
  struct Case {
    int64_t v;
    const char* text;
  } cases[] = {
      {0, "0.00000000"},
      {1, "0.00000001"},
      {-150000000, "-1.50000000"},
      {100000000, "1.00000000"},
      {2102400000000000, "21024000.00000000"},
      {INT64_MAX, "92233720368.54775807"},
      {INT64_MIN, "-92233720368.54775808"},
  };
  for (const auto& c : cases) EXPECT_EQ(AmountText(c.v), c.text);
}

TEST(JsonWrite, NodesMapsRecordsAndFailures) {
  Node m = Node::Map();
  m.Set("b", Node::Int(1)).Set("a", Node::Amount(5)).Set("\xff", Node::Null()).Set("b", Node::Int(2));
  Node rec = Node::Record();
  rec.Set("z", Node::Bool(true)).Set("a", Node::Raw(R"({"x":[1]})"));
  Node arr = Node::Array();
  arr.Push(std::move(m)).Push(std::move(rec)).Push(Node::String("s")).Push(Node::Double(0.5));
  arr.Push(Node::Uint(UINT64_MAX)).Push(Node::Int(INT64_MIN));
  auto j = arr.ToJSON();
  ASSERT_TRUE(j);
  EXPECT_EQ(*j, R"([{"a":0.00000005,"b":2,"\ufffd":null},{"z":true,"a":{"x":[1]}},"s",0.5,)"
                "18446744073709551615,-9223372036854775808]");
  EXPECT_FALSE(Node::Double(NAN).ToJSON());
  EXPECT_FALSE(Node::Double(INFINITY).ToJSON());
}

TEST(JsonWrite, Doubles) {
  // The bounds differ: 0.000001 still prints in fixed notation, while 1e21 already takes an
  // exponent.
  struct Case {
    double v;
    const char* text;
  } cases[] = {{1.0, "1"}, {0, "0"}, {16307.420938523983, "16307.420938523983"},
               {1e21, "1e+21"}, {1e-7, "1e-7"}, {0.000001, "0.000001"}, {-2.5, "-2.5"},
               {4.523059468369196e-10, "4.523059468369196e-10"}};
  for (const auto& c : cases) {
    // A new Writer for each case, because top-level values get no separator and would run
    // together.
    Writer w;
    w.Double(c.v);
    EXPECT_EQ(w.Str(), c.text);
  }
}

TEST(JsonWrite, CompactKeepsStringsAndMendsUtf8) {
  EXPECT_EQ(Compact(" { \"a b\" : [ 1 , \"x\\\" y\" ] } "), "{\"a b\":[1,\"x\\\" y\"]}");
  std::string bad = "\"\xff\xc3\xa9\"";
  EXPECT_EQ(Compact(bad), "\"\\ufffd\xc3\xa9\"");
  EXPECT_TRUE(Valid(Compact(bad)));
}

TEST(JsonIndent, KeepsLiterals) {
  // The comma, bracket and escaped quote inside "x, ]\"y" must not count as structure.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"a":1.50000000,"b":[]})", "{\n  \"a\": 1.50000000,\n  \"b\": []\n}"},
      {"[ ]", "[]"},
      {"5", "5"},
      {R"( { "k" : [ 1 , { } , "x, ]\"y" ] } )",
       "{\n  \"k\": [\n    1,\n    {},\n    \"x, ]\\\"y\"\n  ]\n}"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
  };
  for (const auto& c : cases) {
    auto r = Indent(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.out);
  }
  EXPECT_FALSE(Indent(""));
  EXPECT_FALSE(Indent("{\"a\":"));
}

}  // namespace
}  // namespace quarlex::json
