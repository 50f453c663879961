/*
 * Checks JSON writing, parsing and record decoding, mostly through tables that pair an input with
 * its exact expected text, value or error message. Parse tests often pass their result back
 * through write, so a change in output format can break them as well. Decoding tests turn text
 * into a Value with parsed, then run it through read, which fills a Summary with one Reader. Error
 * messages are compared whole, so their wording counts as behaviour here. The tests share no state
 * and can run in any order.
 */
#include "json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <limits>

namespace qz::json {
namespace {

// Records a failure without stopping the caller, which then gets a null Value. Since read accepts
// a null record, a broken parse can show up a second time as empty fields further on. The error is
// touched in the streamed message alone, which gtest evaluates when the expectation fails.
Value parsed(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << v.error().msg;
  return v ? *v : Value();
}

TEST(JSONWrite, StringEscaping) {
  // The string holding a NUL is built with an explicit length of 5, because construction from a
  // bare literal would stop at the NUL. Among the malformed sequences each bad byte gets its own
  // replacement: E2 82 is a three-byte character missing its end and gives two, not one. DEL and
  // well-formed multi-byte text pass through unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"l1\nl2\r\tx", R"("l1\nl2\r\tx")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x01\x08\x0c\x1b\x1f", R"("\u0001\u0008\u000c\u001b\u001f")"},
      {"del\x7f", "\"del\x7f\""},
      {"caf\xC3\xA9 \xF0\x9F\x9A\x80", "\"caf\xC3\xA9 \xF0\x9F\x9A\x80\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD stays as it is
      {"bad\xFFz", R"("bad\ufffdz")"},
      {"\xC3", R"("\ufffd")"},                                // cut short
      {"\xE2\x82", R"("\ufffd\ufffd")"},                      // cut short, each byte replaced
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(write(Value(in)), want) << in;
}

// Long runs are checked eight bytes at a time: every byte that needs care is found at every
// offset of such a run.
TEST(JSONWrite, EscapesFoundAtEveryOffset) {
  // The last rows, together with the two-byte character, are bytes that must come out unchanged.
  // They sit next to the limits of what is escaped: space (0x20) follows the last control 0x1f,
  // and 0x7f is the last ASCII byte before the multi-byte range.
  std::vector<std::pair<std::string, std::string>> specials = {
      {"\"", "\\\""},           {"\\", "\\\\"},
      {"<", "\\u003c"},         {">", "\\u003e"},
      {"&", "\\u0026"},         {"\n", "\\n"},
      {"\x1f", "\\u001f"},      {"\xFF", "\\ufffd"},
      {"\xC3\xA9", "\xC3\xA9"}, {"\xE2\x80\xA9", "\\u2029"},
      {"\x7f", "\x7f"},         {" ", " "},
  };
  for (int c = 0; c < 0x20; ++c) {
    if (c == '\n' || c == '\r' || c == '\t') continue;
    specials.push_back({std::string(1, char(c)),
                        "\\u00" + std::string(1, "01"[c >> 4]) + "0123456789abcdef"[c & 0xF]});
  }
  for (const auto& [raw, escaped] : specials) {
    // Offsets 0 to 19 span two full groups of eight and part of a third. A three-byte character at
    // offset 6 fills bytes 6, 7 and 8 and so crosses a group boundary. At offset 19 one 'b' still
    // follows, so the special is not the last thing in the string.
    for (size_t at = 0; at < 20; ++at) {
      std::string in = std::string(at, 'a') + raw + std::string(20 - at, 'b');
      std::string want = "\"" + std::string(at, 'a') + escaped + std::string(20 - at, 'b') + "\"";
      ASSERT_EQ(write(Value(in)), want) << at;
    }
  }
}

TEST(JSONWrite, Numbers) {
  // The rows sit on both sides of the notation limits: 1e20 is written out in full and 1e21 is
  // not, 1e-6 is fixed and 1e-7 is not. A whole double loses its point, so 1.0 becomes 1 and the
  // text no longer shows that it was a double. Infinity has no JSON form and becomes null.
  const std::pair<Value, std::string> cases[] = {
      {Value(0), "0"},
      {Value(-42), "-42"},
      {Value(std::numeric_limits<int64_t>::max()), "9223372036854775807"},
      {Value(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Value(1.0), "1"},
      {Value(-0.0), "-0"},
      {Value(3.14), "3.14"},
      {Value(0.1 + 0.2), "0.30000000000000004"},
      {Value(1e20), "100000000000000000000"},
      {Value(123456789012345678.0), "123456789012345680"},
      {Value(1e21), "1e+21"},
      {Value(-1.5e300), "-1.5e+300"},
      {Value(1e-6), "0.000001"},
      {Value(1.25e-6), "0.00000125"},
      {Value(1e-7), "1e-7"},
      {Value(-1.5e-9), "-1.5e-9"},
      {Value(1e-10), "1e-10"},
      {Value(5e-324), "5e-324"},
      {Value(1.7976931348623157e308), "1.7976931348623157e+308"},
      {Value(std::numeric_limits<double>::infinity()), "null"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(write(in), want) << want;
}

TEST(JSONWrite, CompactAndIndented) {
  // The key b comes before a, so a writer that sorted keys would fail here. The empty object and
  // empty list must stay on one line in the indented form too.
  Value v = parsed(R"({"b":[1,"x",{"k":null}],"a":{},"e":[],"t":true,"o":{"z":false}})");
  EXPECT_EQ(write(v), R"({"b":[1,"x",{"k":null}],"a":{},"e":[],"t":true,"o":{"z":false}})");
  EXPECT_EQ(write(v, true), R"({
  "b": [
    1,
    "x",
    {
      "k": null
    }
  ],
  "a": {},
  "e": [],
  "t": true,
  "o": {
    "z": false
  }
})");
  EXPECT_EQ(write(Array{}, true), "[]");
  EXPECT_EQ(write(Object{}, true), "{}");
  EXPECT_EQ(write(Value("a<b"), true), R"("a\u003cb")");
}

TEST(JSONWrite, KeysEscapedAndHeadersInByteOrder) {
  // The names are given out of order on purpose: the map sorts them to A<, Content-Type, X-b. The
  // empty value list must appear as [] rather than drop the name.
  HeaderMap h{{"X-b", {"2", "3"}}, {"A<", {}}, {"Content-Type", {"application/json"}}};
  EXPECT_EQ(write(fromHeaders(h)),
            R"({"A\u003c":[],"Content-Type":["application/json"],"X-b":["2","3"]})");
}

TEST(JSONParse, WholeText) {
  auto v = parse(" {\"a\": [1, 2.5, \"x\"], \"n\": null} \n");
  ASSERT_TRUE(v) << v.error().msg;
  EXPECT_EQ(write(*v), R"({"a":[1,2.5,"x"],"n":null})");

  auto big = parse("[9223372036854775807,-9223372036854775808,18446744073709551615]");
  ASSERT_TRUE(big);
  // Each accessor matches the kind the number is stored as. The third value is above the int64_t
  // maximum, so it has to be held as uint64_t to stay exact.
  EXPECT_EQ(big->get_array()[0].get_int64(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(big->get_array()[1].get_int64(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(big->get_array()[2].get_uint64(), std::numeric_limits<uint64_t>::max());

  // Bytes that are not UTF-8 are accepted and written back replaced.
  auto raw = parse("\"a\xFF\"");
  ASSERT_TRUE(raw);
  EXPECT_EQ(write(*raw), R"("a\ufffd")");
}

TEST(JSONParse, LoneSurrogateEscapesBecomeReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {R"("\ud800")", fffd},
      {R"("a\uDC00b")", "a" + fffd + "b"},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\ud800\ud800\udc00")", fffd + "\xF0\x90\x80\x80"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, then plain letters
      {R"("\\\udfff")", "\\" + fffd},
  };
  for (const auto& [in, want] : cases) {
    auto v = parse(in);
    ASSERT_TRUE(v) << in << ": " << v.error().msg;
    ASSERT_TRUE(v->is_string()) << in;
    EXPECT_EQ(std::string(v->get_string()), want) << in;
  }
  auto key = parse(R"({"\udbff":1})");
  ASSERT_TRUE(key) << key.error().msg;
  EXPECT_TRUE(key->get_object().contains(fffd));
  auto first = parseFirst(R"({"error":"\udbff"} trailing \ud800)");
  ASSERT_TRUE(first) << first.error().msg;
  EXPECT_EQ(write(*first), R"({"error":")" + fffd + R"("})");
}

TEST(JSONParse, ZeroWithAHugeExponentIsZero) {
  auto v = parse("[0e400,-0E999,0.000e+400,1e-999]");
  ASSERT_TRUE(v) << v.error().msg;
  EXPECT_EQ(write(*v), "[0,-0,0,0]");  // a negative zero keeps its sign, as -0.0 does
}

// A number that is not an exact 64-bit integer reads as the double nearest its text, however
// many digits it has: integers beyond 64 bits, long mantissas, and the edges of the range.
TEST(JSONParse, NumbersReadAsTheNearestDouble) {
  // Just below the midpoint between the largest double and the first value beyond the range.
  const std::string belowOverflow =
      "1797693134862315807937289714053034150799341327100378269361737789804449682927647509466490"
      "1797758720709633028641669288791094655554785194040263065748867150582068190890200070838367"
      "6273854845817711531764475730270069855571366959622842914819860834936475292719074168444365"
      "510704342711559699508093042880177904174497791.9999";
  // Several rows sit just beside a rounding point. The long 1.000... text is the midpoint between
  // 1 and the next double plus one unit in its last digit, so it must round up; a reader that
  // drops late digits would return 1. The smallest subnormal is about 4.94e-324, so 3e-324 lies
  // above half of it and rounds up to it. 18446744073709551616 is one more than a uint64_t holds.
  const std::pair<std::string, double> cases[] = {
      {"33722682104124118499", 33722682104124118499.0},
      {"-1361448419280711655223437", -1361448419280711655223437.0},
      {"66294263971616079556756420928", 66294263971616079556756420928.0},
      {"9570600811227655027789", 9570600811227655027789.0},
      {"1.00000000000000011102230246251565404236316680908203126",
       1.00000000000000011102230246251565404236316680908203126},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {belowOverflow, std::numeric_limits<double>::max()},
      {"18446744073709551616", 0x1p64},
      {"0.1", 0.1},
      {"3e-324", std::numeric_limits<double>::denorm_min()},
      {"-1e-400", -0.0},
      {"-0.0", -0.0},
  };
  for (const auto& [text, want] : cases) {
    // The added bracket makes the number end at another character instead of at the end of the
    // text, so both ways of finishing a number are covered.
    for (auto read : {parse(text), parseFirst(text + "]")}) {
      ASSERT_TRUE(read) << text << ": " << read.error().msg;
      ASSERT_TRUE(read->is_double()) << text;
      // Bits are compared because 0.0 == -0.0 is true, and a lost sign would go unnoticed.
      EXPECT_EQ(std::bit_cast<uint64_t>(read->get_double()), std::bit_cast<uint64_t>(want))
          << text << " read as " << write(*read);
      // Written text may lack a decimal point, so to_number accepts whichever numeric kind comes
      // back. The comparison is by value, so the sign of zero is not checked here.
      EXPECT_EQ(parsed(write(*read)).to_number<double>(), want) << text;
    }
  }
}

TEST(JSONParse, Errors) {
  // Text that ends inside a literal or exponent is reported as if a space followed it, hence the '
  // ' for "tru" and "1e+". Text that ends inside a string, array or object reports the unexpected
  // end instead. Characters quoted in messages are escaped themselves, such as '\t', '\'' and
  // '\x01'.
  const std::pair<std::string, std::string> cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"<html>", "invalid character '<' looking for beginning of value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"nulx", "invalid character 'x' in literal null (expecting 'l')"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.e3", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\x01", "invalid character '\\x01' looking for beginning of value"},
  };
  for (const auto& [in, want] : cases) {
    auto v = parse(in);
    ASSERT_FALSE(v) << in;
    EXPECT_EQ(v.error().msg, want) << in;
  }
}

TEST(JSONParse, DepthIsBounded) {
  // 100000 levels is a hundred times maxDepth and 500 is half of it, so the exact limit is not
  // pinned down here. The text is balanced, which leaves depth as the sole reason to refuse it.
  std::string deep(100000, '[');
  auto v = parse(deep + std::string(100000, ']'));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().msg, "invalid character '[' exceeded max depth");
  EXPECT_TRUE(parse(std::string(500, '[') + std::string(500, ']')));
}

TEST(JSONParseFirst, IgnoresWhatFollows) {
  // A value may end at a space, at a bracket, directly against other text, or at the end of the
  // input, and none of these is an error.
  const std::pair<std::string, std::string> cases[] = {
      {"{\"a\":1} trailing", R"({"a":1})"},
      {"[1]]", "[1]"},
      {"123 456", "123"},
      {"123", "123"},
      {" \"s\"x", R"("s")"},
      {"null{", "null"},
  };
  for (const auto& [in, want] : cases) {
    auto v = parseFirst(in);
    ASSERT_TRUE(v) << in << ": " << v.error().msg;
    EXPECT_EQ(write(*v), want) << in;
  }
  // What follows the first value is ignored, but errors inside it still count, as in [1 x]. Unlike
  // parse, a literal cut short as in "tr" reports the end of input and not an invalid space.
  const std::pair<std::string, std::string> bad[] = {
      {"", "unexpected end of JSON input"},
      {" \r\n\t", "unexpected end of JSON input"},
      {"{\"error\":\"x\"", "unexpected end of JSON input"},
      {"tr", "unexpected end of JSON input"},
      {"<!doctype html>", "invalid character '<' looking for beginning of value"},
      {"[1 x] ok", "invalid character 'x' after array element"},
  };
  for (const auto& [in, want] : bad) {
    auto v = parseFirst(in);
    ASSERT_FALSE(v) << in;
    EXPECT_EQ(v.error().msg, want) << in;
  }
}

// Has one member for each output type that Reader::field accepts, plus one for bytes. The initial
// values are what an absent key leaves behind, so the tests can tell a missing member from a
// decoded one.
struct Summary {
  int64_t ID = 0;
  std::string Method;
  bool Latest = false;
  int Count = 0;
  double Ratio = 0;
  std::vector<std::string> Tags;
  HeaderMap Headers;
  std::optional<std::string> Note;
  std::optional<int64_t> Parent;
  Bytes Body;
};

// The first failure stops the chain, so with two bad members the one asked for earlier here is the
// one reported. The Reader is local and points into v, so a temporary passed by the caller lives
// long enough.
Status read(const Value& v, Summary& s) {
  Reader r(v, "requestSummary");
  r.field("id", s.ID)
      .field("method", s.Method)
      .field("latest", s.Latest)
      .field("count", s.Count)
      .field("ratio", s.Ratio)
      .field("tags", s.Tags)
      .field("headers", s.Headers)
      .field("note", s.Note)
      .field("parent", s.Parent)
      .bytes("body", s.Body);
  return r.status();
}

TEST(JSONReader, DecodesRecordsLeniently) {
  Summary s;
  s.Method = "kept";
  // Covers the lenient cases together: keys in other letter cases, the integer 2 read into a
  // double, and an unknown key with nested content. A null inside tags becomes an empty string and
  // keeps its place, and a null header value keeps the name with an empty list.
  ASSERT_TRUE(read(parsed(R"({"ID": 7, "LATEST": true, "Count": 3, "ratio": 2,
      "tags": ["a", null], "headers": {"X": ["1", "2"], "Y": null}, "note": "n",
      "parent": 9, "body": "aGk=", "method": null, "unknown": {"deep": [1]}})"),
                   s));
  EXPECT_EQ(s.ID, 7);
  EXPECT_EQ(s.Method, "kept");  // null leaves the value
  EXPECT_TRUE(s.Latest);
  EXPECT_EQ(s.Count, 3);
  EXPECT_EQ(s.Ratio, 2.0);
  EXPECT_EQ(s.Tags, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(s.Headers, (HeaderMap{{"X", {"1", "2"}}, {"Y", {}}}));
  EXPECT_EQ(s.Note, "n");
  EXPECT_EQ(s.Parent, 9);
  EXPECT_EQ(s.Body, "hi");

  // The last key that matches wins; the Kelvin sign and long s fold like k and s.
  Summary t;
  // C5 BF is the UTF-8 form of the long s, so that key names tags. The literal is not a raw string
  // because those bytes need hex escapes.
  ASSERT_TRUE(read(parsed("{\"id\":1,\"Id\":2,\"tag\xC5\xBF\":[\"x\"],\"note\":null}"), t));
  EXPECT_EQ(t.ID, 2);
  EXPECT_EQ(t.Tags, std::vector<std::string>{"x"});
  EXPECT_FALSE(t.Note);

  Summary empty;
  EXPECT_TRUE(read(Value(nullptr), empty));
  EXPECT_EQ(empty.ID, 0);
}

TEST(JSONReader, ExactIntegers) {
  // Going through a double would break the first row: 9223372036854775807 would round up to 2^63,
  // which no longer fits int64_t.
  const std::pair<std::string, int64_t> good[] = {
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"0", 0},
  };
  for (const auto& [text, want] : good) {
    Summary s;
    ASSERT_TRUE(read(parsed("{\"id\":" + text + "}"), s)) << text;
    EXPECT_EQ(s.ID, want);
  }
}

TEST(JSONReader, WrongKindsFailTheRecord) {
  // The stored kind matters, not just the value: 1.0 and 0e999 are doubles and are refused for an
  // integer field, although the message prints them as 1 and 0. 9223372036854775808 and 2147483648
  // are each one past the largest value of their field's type. A bad element inside a list or
  // header map is reported with the type expected at that level, so tags names string rather than
  // []string.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":"7"})", "json: cannot unmarshal string into field requestSummary.id of type int64"},
      {R"({"id":1.0})",
       "json: cannot unmarshal number 1 into field requestSummary.id of type int64"},
      {R"({"id":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field requestSummary.id of type "
       "int64"},
      {R"({"count":2147483648})",
       "json: cannot unmarshal number 2147483648 into field requestSummary.count of type int"},
      {R"({"method":5})",
       "json: cannot unmarshal number 5 into field requestSummary.method of type string"},
      {R"({"latest":"true"})",
       "json: cannot unmarshal string into field requestSummary.latest of type bool"},
      {R"({"ratio":"x"})",
       "json: cannot unmarshal string into field requestSummary.ratio of type float64"},
      {R"({"tags":"a"})",
       "json: cannot unmarshal string into field requestSummary.tags of type []string"},
      {R"({"tags":[1]})",
       "json: cannot unmarshal number 1 into field requestSummary.tags of type string"},
      {R"({"headers":{"X":"1"}})",
       "json: cannot unmarshal string into field requestSummary.headers of type []string"},
      {R"({"headers":[]})",
       "json: cannot unmarshal array into field requestSummary.headers of type "
       "map[string][]string"},
      {R"({"note":true})",
       "json: cannot unmarshal bool into field requestSummary.note of type string"},
      {R"({"body":"!!"})", "json: illegal base64 data in field requestSummary.body"},
      {R"({"body":[1]})",
       "json: cannot unmarshal array into field requestSummary.body of type []byte"},
      {R"([1])", "json: cannot unmarshal array into value of type requestSummary"},
      {R"({"id":1e999})", "json: number out of range for field requestSummary.id of type int64"},
      {R"({"id":-1e999})", "json: number out of range for field requestSummary.id of type int64"},
      {R"({"count":1e400})",
       "json: number out of range for field requestSummary.count of type int"},
      {R"({"ratio":1e999})",
       "json: number out of range for field requestSummary.ratio of type float64"},
      {R"({"tags":[1e999]})",
       "json: number out of range for field requestSummary.tags of type string"},
      {R"({"id":0e999})",
       "json: cannot unmarshal number 0 into field requestSummary.id of type int64"},
  };
  for (const auto& [text, want] : cases) {
    Summary s;
    // Parsing must succeed for each row, even for 1e999: a number beyond the range of a double is
    // reported when a field reads it, not by parse.
    auto st = read(parsed(text), s);
    ASSERT_FALSE(st) << text;
    EXPECT_EQ(st.error().msg, want);
  }
}

TEST(JSONReader, NestedAndLists) {
  struct Item {
    std::string Name;
  };
  // The unary + turns the lambda into the plain function pointer that decodeList takes, which
  // works because the lambda captures nothing.
  auto decodeItem = +[](const Value& v) -> Result<Item> {
    Item it;
    Reader r(v, "item");
    r.field("name", it.Name);
    if (auto st = r.status(); !st) return std::unexpected(st.error());
    return it;
  };
  std::vector<Item> items;
  // Kept in a named variable because the Reader holds a pointer into it; passing the temporary
  // directly would not compile.
  Value list = parsed(R"({"items":[{"name":"a"},{"NAME":"b"}],"none":null})");
  Reader r(list, "list");
  // The callback reports failure through its Status, and items is replaced once the whole list has
  // decoded, so a bad element would leave it untouched.
  r.nested("items", [&](const Value& v) -> Status {
    auto got = decodeList<Item>(v, decodeItem);
    if (!got) return std::unexpected(got.error());
    items = std::move(*got);
    return {};
  });
  // If a null member did reach the callback, its failure would show up in the status checked next.
  r.nested("none", [](const Value&) -> Status { return fail("never called for null"); });
  ASSERT_TRUE(r.status()) << r.status().error().msg;
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].Name, "b");

  // The inner record's message comes through unchanged, naming item.name with no list or index
  // added.
  auto bad = decodeList<Item>(parsed(R"([{"name":1}])"), decodeItem);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().msg, "json: cannot unmarshal number 1 into field item.name of type string");
  EXPECT_TRUE(decodeList<Item>(Value(nullptr), decodeItem)->empty());
}

}  // namespace
}  // namespace qz::json
