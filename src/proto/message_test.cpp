/*
 * Checks the text form of Message from both sides: the exact bytes encode writes, the input decode
 * accepts, and the error text it gives for the rest. decode also serves as the reference for
 * decodeTaking, which gets a copy of the same text and must agree on body, id and headers, or on
 * the error. The tests share no state, so they can run in any order.
 */
#include "proto/message.hpp"

#include <gtest/gtest.h>

#include "base64.hpp"

namespace qz::proto {
namespace {

// RawPath is used unchanged, even where it disagrees with Path, if it begins with "/" and can
// stand in a request line. A broken escape ("/a%zz", "/trail%2"), a blank, a bare "?" or "#", or a
// missing leading "/" sends EscapedPath back to escaping Path, so "/a z" with raw "/a%zz" gives
// "/a%20z".
TEST(EscapedPath, Table) {
  struct Case {
    std::string path, raw, want;
  };
  const Case cases[] = {
      {"", "", "/"},
      {"orders", "", "/orders"},
      {"/a b", "", "/a%20b"},
      {"/what?", "", "/what%3F"},
      {"/caf\xC3\xA9", "", "/caf%C3%A9"},
      {"/a/b", "/a%2Fb", "/a%2Fb"},
      {"/a/b", "/a%2fb", "/a%2fb"},
      {"/x", "/other/\"caf\xC3\xA9\"", "/other/\"caf\xC3\xA9\""},  // raw wins as it arrived
      {"/a z", "/a%zz", "/a%20z"},
      {"/a/b", "a%2Fb", "/a/b"},
      {"/a b", "/a b", "/a%20b"},
      {"/a?", "/a?", "/a%3F"},
      {"/a#", "/a#", "/a%23"},
      {"/p", "/trail%2", "/p"},
      {"/p", "/trail%", "/p"},
  };
  for (const auto& c : cases) {
    Message m;
    m.Path = c.path;
    m.RawPath = c.raw;
    EXPECT_EQ(m.EscapedPath(), c.want) << c.path << " | " << c.raw;
  }
}

// One message fills the members of requests and responses alike, so a single comparison fixes key
// names, their order and the escaping.
TEST(Encode, FieldOrderEmptyLeftOutHTMLSafe) {
  Message req;
  req.Type = "request";
  req.Endpoint = "ep";
  req.URL = "https://x/ep";
  req.Forward = "/hooks";
  req.ID = 42;
  req.ReplayID = -1;
  req.Method = "POST";
  req.Path = "/a b";
  req.RawPath = "/a%20b";
  req.Query = "x=1&y=<2>";
  // Inserted out of order on purpose: the expected text has Content-Type before X-B, so names come
  // out sorted while the values of one name keep their order.
  req.Headers = {{"X-B", {"1", "2"}}, {"Content-Type", {"application/json"}}};
  req.Body = "hi";
  req.Event = "push";
  req.Status = 200;
  req.DurationMS = 5;
  req.RespHeader = {{"Z", {"\xE2\x80\xA8"}}};
  // The explicit length keeps the zero byte, which would otherwise end the literal. The two bytes
  // 00 FF become "AP8=".
  req.RespBody = std::string("\x00\xFF", 2);
  // A lone 0xFF is not valid UTF-8, and text members have no base64 to carry it, so it is written
  // as the replacement character U+FFFD.
  req.Error = "bad\xFF";
  EXPECT_EQ(encode(req),
            R"({"type":"request","endpoint":"ep","url":"https://x/ep","forward_path":"/hooks",)"
            R"("id":42,"replay_id":-1,"method":"POST","path":"/a b","raw_path":"/a%20b",)"
            R"("query":"x=1\u0026y=\u003c2\u003e","headers":{"Content-Type":["application/json"],)"
            R"("X-B":["1","2"]},"body":"aGk=","event":"push","status":200,"duration_ms":5,)"
            R"("resp_headers":{"Z":["\u2028"]},"resp_body":"AP8=","error":"bad\ufffd"})"
            "\n");

  // No response arrived, so Status stays 0 and its key is left out; a reader sees the failure in
  // "error".
  Message failed;
  failed.Type = "response";
  failed.ID = 7;
  failed.Error = "dial tcp: connection refused";
  EXPECT_EQ(encode(failed),
            "{\"type\":\"response\",\"id\":7,\"error\":\"dial tcp: connection refused\"}\n");

  Message quick;  // under a millisecond and an empty body: neither key is written
  quick.Type = "response";
  quick.ID = 1;
  quick.ReplayID = 3;
  quick.Status = 204;
  EXPECT_EQ(encode(quick), "{\"type\":\"response\",\"id\":1,\"replay_id\":3,\"status\":204}\n");
  EXPECT_EQ(encode(Message{}), "{\"type\":\"\"}\n");
}

TEST(Decode, RoundTripsEveryField) {
  Message m;
  m.Type = "request";
  // Both ends of the int64 range must survive; reading ids through a double would round them,
  // since it is exact only up to 2^53.
  m.ID = 9223372036854775807;
  // Written as a subtraction because 9223372036854775808 does not fit in int64_t, so the minimum
  // has no direct literal.
  m.ReplayID = -9223372036854775807 - 1;
  m.Method = "PUT";
  m.Path = "/p";
  m.RawPath = "/p";
  m.Query = "a=b";
  // "X" and "x" stay two entries, since header names are not folded as member names are, and an
  // empty value is kept rather than dropped.
  m.Headers = {{"X", {"<script>", ""}}, {"x", {"lower"}}};
  // 1003 bytes leave one over after groups of three, so the base64 ends in "==" and the padding is
  // exercised too.
  m.Body = std::string(1000, '\x7f') + std::string("\0\1\2", 3);
  m.Event = "e";
  m.Status = 500;
  m.DurationMS = 12;
  m.RespHeader = {{"A", {"b"}}};
  m.RespBody = "ok";
  m.Error = "e2";
  m.Endpoint = "ep";
  m.URL = "u";
  m.Forward = "/f";
  auto text = encode(m);
  // The round trip alone would also pass if "<" were written unescaped, so the escaped form is
  // looked for here.
  EXPECT_NE(text.find("\\u003cscript\\u003e"), std::string::npos);
  auto back = decode(text);
  ASSERT_TRUE(back) << back.error().msg;
  // Comparing the texts covers every member at once: one lost in decoding would be missing from
  // the second text.
  EXPECT_EQ(encode(*back), text);
  EXPECT_EQ(back->Headers, m.Headers);
  EXPECT_EQ(back->Body, m.Body);
}

// Member names match in any case, null leaves a member at its default, a line break inside base64
// is skipped, unknown members are ignored, and blanks may follow the object.
TEST(Decode, LenientWhereItMayBe) {
  auto m = decode(
      "{\"TYPE\":\"request\",\"Id\":5,\"replay_ID\":null,\"body\":\"aGVs\\nbG8=\","
      "\"resp_body\":null,\"headers\":{\"A\":[\"1\"]},\"extra\":[{}],\"path\":\"/x\"} \r\n");
  ASSERT_TRUE(m) << m.error().msg;
  EXPECT_EQ(m->Type, "request");
  EXPECT_EQ(m->ID, 5);
  EXPECT_EQ(m->ReplayID, 0);
  EXPECT_EQ(m->Body, "hello");
  EXPECT_TRUE(m->RespBody.empty());
  EXPECT_EQ(m->Headers.at("A"), std::vector<std::string>{"1"});

  // decode does not check Type against the known kinds; a caller has to handle one it does not
  // expect.
  auto ping = decode(R"({"type":"ping"})");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->Type, "ping");
}

// Repeated keys, spellings in other cases or beyond ASCII, escapes and nested look-alikes
// each resolve one settled way, however the message is read.
TEST(Decode, RepeatedAndUnusualKeysResolveOneWay) {
  struct Case {
    const char* text;
    int64_t id;
    std::string body;
    json::HeaderMap headers;
  };
  // In the three-body case the exact repeat puts "Qw==" in the first place, "Body" still comes
  // second, and so "Qg==" ("B") wins. A later headers object replaces the earlier one instead of
  // merging, and a value that is replaced is never checked, which is why "A":5 passes when
  // "A":["ok"] follows.
  const Case cases[] = {
      {R"({"id":1,"ID":2})", 2, "", {}},
      {R"({"ID":2,"id":1})", 1, "", {}},
      {R"({"id":5,"id":null})", 0, "", {}},
      // An exact repeat keeps the first one's place among the spellings and the last value.
      {R"({"body":"QQ==","Body":"Qg==","body":"Qw=="})", 0, "B", {}},
      {R"({"\u0069d":3,"b\u006fdy":"Q\u0051=="})", 3, "A", {}},
      {"{\"\u017Ftatus\":7,\"id\":4}", 4, "", {}},
      {R"({"x":{"id":9,"body":5,"headers":[1,{"a":null}]},"id":4,"y":[1.5,true,null]})", 4, "", {}},
      {R"({"headers":{"A":["1"],"A":null,"B":["2"],"B":[null,"x"]}})",
       0,
       "",
       {{"A", {}}, {"B", {"", "x"}}}},
      {R"({"headers":{"A":5,"A":["ok"]}})", 0, "", {{"A", {"ok"}}}},
      {R"({"headers":{"A":["1"]},"headers":null})", 0, "", {}},
      {R"({"headers":{"A":["1"]},"Headers":{"B":["2"]}})", 0, "", {{"B", {"2"}}}},
  };
  for (const auto& c : cases) {
    auto m = decode(c.text);
    ASSERT_TRUE(m) << c.text << ": " << m.error().msg;
    EXPECT_EQ(m->ID, c.id) << c.text;
    EXPECT_EQ(m->Body, c.body) << c.text;
    EXPECT_EQ(m->Headers, c.headers) << c.text;
  }
  auto longS = decode("{\"\u017Ftatus\":7}");  // the long s folds to "s"
  ASSERT_TRUE(longS);
  EXPECT_EQ(longS->Status, 7);
}

// Integers are judged by how they are written: 1e2 is refused although it equals 100. A null is
// fine for a member but not for the whole message. Base64 needs its padding and the standard
// alphabet, so "aGk" and "a-_=" both fail.
TEST(Decode, WrongKindsRejectTheWholeMessage) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"type":"request","headers":{"Content-Type":"application/json"}})",
       "json: cannot unmarshal string into field Message.headers of type []string"},
      {R"({"headers":{"A":[1]}})",
       "json: cannot unmarshal number 1 into field Message.headers of type string"},
      {R"({"id":"1"})", "json: cannot unmarshal string into field Message.id of type int64"},
      {R"({"id":1.5})", "json: cannot unmarshal number 1.5 into field Message.id of type int64"},
      {R"({"id":0e999})", "json: cannot unmarshal number 0 into field Message.id of type int64"},
      {R"({"type":"request","id":1e999})",
       "json: number out of range for field Message.id of type int64"},
      {R"({"status":1e2})",
       "json: cannot unmarshal number 100 into field Message.status of type int64"},
      {R"({"body":"aGk"})", "json: illegal base64 data in field Message.body"},
      {R"({"resp_body":"a-_="})", "json: illegal base64 data in field Message.resp_body"},
      {R"({"body":5})", "json: cannot unmarshal number 5 into field Message.body of type []byte"},
      {R"({"type":1})", "json: cannot unmarshal number 1 into field Message.type of type string"},
      {"[]", "json: cannot unmarshal array into value of type Message"},
      {"null", "json: cannot unmarshal null into value of type Message"},
      {"\"hello\"", "json: cannot unmarshal string into value of type Message"},
      {"not json", "invalid character 'o' in literal null (expecting 'u')"},
      {"{\"type\":\"hello\"} {}", "invalid character '{' after top-level value"},
      {"", "unexpected end of JSON input"},
  };
  for (const auto& [text, want] : cases) {
    auto m = decode(text);
    ASSERT_FALSE(m) << text;
    EXPECT_EQ(m.error().msg, want) << text;
  }
}

// A large body decodes in place and takes the payload's storage; every other message (escaped
// text, a second body under any spelling, a body that is not a string, bad base64, a small
// body) decodes exactly as decode does, with the same error where there is one.
TEST(DecodeTaking, SameOutcomeAsDecodeAndInPlaceOnlyWhenItCan) {
  std::string bytes(200000, '\0');
  // 251 is prime, so the bytes run through 0 to 250 in a scattered order, and the base64 is sure
  // to contain the "/" that the escaped case needs.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
  const std::string b64 = encodeBase64(bytes);
  std::string escaped = b64;  // the same text with every "/" written as "\/"
  // After the insertion the "/" sits at at + 1, so the search resumes at at + 2; a step of one
  // would find the same "/" for ever.
  for (size_t at = 0; (at = escaped.find('/', at)) != std::string::npos; at += 2) {
    escaped.insert(at, "\\");
  }
  const std::string head = "{\"type\":\"request\",\"id\":7,\"headers\":{\"X\":[\"y\"]}";
  struct Case {
    const char* name;
    std::string text;
    bool inPlace;
  };
  const Case cases[] = {
      {"plain", head + ",\"body\":\"" + b64 + "\"}\n", true},
      {"body first", "{\"body\":\"" + b64 + "\",\"type\":\"request\",\"id\":7}", true},
      {"escaped", head + ",\"body\":\"" + escaped + "\"}", false},
      {"twice", head + ",\"body\":\"" + b64 + "\",\"body\":\"AAAA\"}", false},
      // Keys the general decoding also takes for the body: the last one wins there.
      {"twice, spelt otherwise", head + ",\"body\":\"" + b64 + "\",\"Body\":\"aGk=\"}", false},
      {"twice, key escaped", head + ",\"body\":\"" + b64 + "\",\"b\\u006fdy\":\"aGk=\"}", false},
      {"once, spelt otherwise", head + ",\"BODY\":\"" + b64 + "\"}", true},
      {"nested only", "{\"type\":\"request\",\"headers\":{\"body\":[\"" + b64 + "\"]}}", false},
      {"not a string", head + ",\"body\":[\"" + b64 + "\"]}", false},
      {"bad base64", head + ",\"body\":\"" + b64 + "*\"}", false},
      {"bad base64 in place", head + ",\"body\":\"*" + b64 + "\"}", true},
      // The body's fault comes first in field order, before the status's.
      {"bad base64, then a bad field", head + ",\"body\":\"*" + b64 + "\",\"status\":\"x\"}",
       false},
      {"broken json", head + ",\"body\":\"" + b64 + "\"", false},
      {"small", head + ",\"body\":\"AAEC\"}", false},
  };
  for (const auto& c : cases) {
    auto want = decode(c.text);
    // decodeTaking may overwrite and empty its argument, so it works on a copy and the table stays
    // intact.
    std::string payload = c.text;
    auto got = decodeTaking(payload);
    ASSERT_EQ(got.has_value(), want.has_value()) << c.name;
    // A failed result holds no message to read, so these cases end at the error text, before the
    // body and payload checks.
    if (!want) {
      EXPECT_EQ(got.error().msg, want.error().msg) << c.name;
      continue;
    }
    EXPECT_TRUE(got->Body == want->Body) << c.name;  // not printed: 200 KB
    EXPECT_EQ(got->ID, want->ID) << c.name;
    EXPECT_EQ(got->Headers, want->Headers) << c.name;
    // An emptied payload is the visible sign that its storage was taken; the fields are the same
    // either way.
    EXPECT_EQ(payload.empty(), c.inPlace) << c.name;
  }
  // The body decoded in place is the original bytes.
  std::string payload = cases[0].text;
  // The loop only compares the two decoders with each other, so a mistake common to both would
  // pass there; this run is held against the source bytes.
  auto m = decodeTaking(payload);
  ASSERT_TRUE(m) << m.error().msg;
  EXPECT_TRUE(m->Body == bytes);
}

}  // namespace
}  // namespace qz::proto
