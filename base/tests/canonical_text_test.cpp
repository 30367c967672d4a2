// The RFC 8785 form made straight from text against the tree path it must equal byte for byte,
// refusals included: the same error type with the same text.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"

namespace fenra::base::json {
namespace {

// Bytes, or the refusal as "<type>: <display text>".
template <typename Fn>
std::string outcome(Fn&& fn) {
  try {
    return fn();
  } catch (const ParseError& e) {
    return std::string("ParseError: ") + e.what();
  } catch (const JcsError& e) {
    return std::string(e.kind() == JcsError::Kind::Rfc8785 ? "JcsError/rfc8785: "
                                                           : "JcsError/canon: ") +
           e.what();
  }
}

std::string by_tree(std::string_view text) {
  return outcome([&] { return jcs_canonicalize(parse(text)); });
}

std::string by_text(std::string_view text) {
  return outcome([&] { return jcs_canonical_from_text(text); });
}

// An envelope-like object around the document, the tree way: parsed and put in as a member.
std::string spliced_by_tree(const Object& object, std::string_view text) {
  return outcome([&] {
    Value document = parse(text);
    Object copy;
    for (const auto& m : object) {
      if (m.first != "body") copy.push_back(m.first, m.second);
    }
    copy.push_back("body", std::move(document));
    return jcs_canonical_bytes_unsigned(Value(std::move(copy)));
  });
}

std::string spliced_by_text(const Object& object, std::string_view text) {
  return outcome([&] { return jcs_canonical_object_unsigned_with(object, "body", text); });
}

// An envelope-like object; `extra`, when given, is held under a key sorted after `body`.
Object envelope_around(std::optional<Value> extra = std::nullopt) {
  Object o = parse(R"({"signature":"s","zeta":[1,2.50],"body":null,"aleph":"x","signature_pqc":"p"})")
                 .as_object();
  if (extra) o.push_back("\xF0\x9F\x98\x80", std::move(*extra));
  return o;
}

void expect_same(std::string_view text) {
  SCOPED_TRACE(std::string(text.substr(0, 200)));
  const std::string tree = by_tree(text);
  EXPECT_EQ(by_text(text), tree);
  const Object envelope = envelope_around();
  EXPECT_EQ(spliced_by_text(envelope, text), spliced_by_tree(envelope, text));
}

std::string byte_array(std::size_t n) {
  std::string text = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) text += ',';
    text += std::to_string((i * 131 + 7) % 256);
  }
  return text + "]";
}

std::string nested(int depth, std::string_view open, std::string_view close) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  text += "1";
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(JcsFromText, MatchesTheTreePathOnTrickyDocuments) {
  const std::vector<std::string> cases = {
      // containers, order, repeated keys
      R"({"b":{"d":1,"c":[{"z":0,"y":null}]},"a":[]})",
      R"({})",
      R"([])",
      R"([{},[],{"":""}])",
      R"({"a":1,"a":2})",
      R"({"b":1,"a":2,"b":{"x":3},"a":[4]})",
      R"({"a":1e400,"a":1})",  // the refused number is the dropped one
      R"({"a":1,"a":1e400})",
      // UTF-16 order: U+E000 and U+FFFF after non-BMP, though before it by UTF-8 bytes
      "{\"\xEE\x80\x80\":1,\"\xF0\x9F\x98\x80\":2,\"\xEF\xBF\xBF\":3,\"\x7F\":4,\"\":5}",
      R"({"\ue000":1,"\ud83d\ude00":2,"\uffff":3,"a\u0000":4,"a":5})",
      R"({"aa":1,"a":2,"ab":3,"B":4,"é":5})",
      // escapes
      R"(["\u0041\/\"\\\b\f\n\r\t","\u001f\u007f\u0080\u00e9","\ud83d\ude00","\u2028"])",
      "[\"raw \xC3\xA9 \xF0\x9F\x98\x80 \x7F\"]",
      R"(["\ud800"])",
      R"(["\udc00"])",
      R"(["\ud800\u0041"])",
      R"(["\ud800\ud800"])",
      R"({"\ud800":1})",
      "[\"a\xFF\"]",
      "{\"\xC3\":1}",
      "[\"\xED\xA0\x80\"]",
      "[\"tab\there\"]",
      // numbers
      "[0,-0,0.0,-0.0,1e21,1e20,1E+2,1.5,-1.5,9007199254740993,9007199254740992,1e-7,0.000001]",
      "[123456789012345,1234567890123456,12345678901234567890,-999999999999999,1.0,2.50,5e-324]",
      "[1e400]",
      "[-1e400]",
      "[1e-400,-1e-400,0e400,0.0000e-99999]",
      "[1.7976931348623157e308,1.7976931348623159e308,4.9e-324,2.4e-324]",
      "[100e-2,0.1e1,123e-20,1e-6,1e-5]",
      // runs of plain integers end where a number is not plain, or the text is not JSON
      "[1,2,-0,3]",
      "[1,2,1.5,3,4e1,5]",
      "[1,2 ,3, 4]",
      "[1,-2,999999999999999,1234567890123456,-1234567890123456,7]",
      "[0,0,00]",
      "[1,2,01]",
      "[1,\"a\",2,[3,4],{\"b\":5}]",
      "[1,2,]",
      "[1,2,-]",
      "[1,2",
      "[1,2,",
      "[1,2-3]",
      // literals and whitespace
      "  {\r\n\t\"a\" :\n [ true , false , null ] ,\"b\":\"c\" }  ",
      "null",
      " 7 ",
      "\"only\"",
      // refusals of the syntax, some after a value with no RFC 8785 form
      "",
      "   ",
      "[1,]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{\"a\":}",
      "[1 2]",
      "01",
      "1.",
      "-",
      "+1",
      ".5",
      "tru",
      "nul",
      "nulx",
      "[",
      "{",
      "\"abc",
      "1 2",
      "{1:2}",
      "[1e400,]",
      "[\"\xFF\",",
      "{\"a\":1e400 \"b\":2}",
      "[\"\\x\"]",
      "[\"\\u12\"]",
      "[\"ctl\x01\"]",
      "{\"a\":1}x",
      "\xEF\xBB\xBF{}",
  };
  for (const std::string& text : cases) expect_same(text);
  for (std::size_t n : {std::size_t{1}, std::size_t{1000}, std::size_t{65536}}) {
    expect_same(byte_array(n));
    expect_same(R"({"sha":"ab","bytes":)" + byte_array(n) + R"(,"index":3})");
  }
  for (int depth : {63, 64, 65, 126, 127, 128, 200}) {
    expect_same(nested(depth, "[", "]"));
    expect_same(nested(depth, "{\"k\":", "}"));
  }
}

// Long runs of compact integers are read 16 bytes at a time: every element that ends a run (or
// must not start one) is put at each offset across two block boundaries, behind runs of one-
// and three-digit integers, and the result must still be the tree path's, refusals included.
TEST(JcsFromText, IntegerRunsMatchTheTreePathAtEveryAlignment) {
  const std::vector<std::string> odd_ones = {
      "0",  "00", "01", "0123", "-3", "-0", "123456789012345", "9007199254740993",
      "1.5", "2e3", "", " 4", "\"s\"", "[5]", "99999999999999999999"};
  for (const std::string filler : {"7", "255"}) {
    for (const std::string& odd : odd_ones) {
      for (std::size_t before = 0; before < 40; ++before) {
        std::string text = "[";
        for (std::size_t i = 0; i < before; ++i) text += filler + ",";
        text += odd;
        for (std::size_t i = 0; i < 20; ++i) text += "," + filler;
        text += "]";
        expect_same(text);
        // The element last, and a zero right before it.
        expect_same(text.substr(0, text.size() - 1 - 20 * (filler.size() + 1)) + "]");
        expect_same("[" + std::string(before % 2 == 0 ? "0," : "") + text.substr(1));
      }
    }
  }
}

TEST(JcsFromText, SplicedMemberKeepsTheTreeOrderOfFailures) {
  // A member sorted before `body` fails first; one sorted after fails after the body's own.
  const std::string bad_body = "[1e400]";
  Object before = envelope_around();
  before.push_back("a", Value(std::string("\xFF")));
  Object after = envelope_around();
  after.push_back("c", Value(std::string("\xFF")));
  for (const Object* o : {&before, &after}) {
    for (const char* text : {"[1e400]", "[1", "{\"x\":2}", "[\"\xFF\"]"}) {
      SCOPED_TRACE(text);
      EXPECT_EQ(spliced_by_text(*o, text), spliced_by_tree(*o, text));
    }
  }
  EXPECT_NE(spliced_by_text(before, bad_body), spliced_by_text(after, bad_body));
  // The signatures and every old `body` are left out, a missing `body` is added.
  Object twice = envelope_around(parse("{\"q\":1}"));
  twice.push_back("body", Value(1));
  EXPECT_EQ(spliced_by_text(twice, "{\"b\":1,\"a\":2}"),
            "{\"aleph\":\"x\",\"body\":{\"a\":2,\"b\":1},\"zeta\":[1,2.5],"
            "\"\xF0\x9F\x98\x80\":{\"q\":1}}");
  EXPECT_EQ(jcs_canonical_object_unsigned_with(Object{}, "body", " [ ] "), "{\"body\":[]}");
}

// ---- generated documents -------------------------------------------------------------------

class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  std::string document() {
    std::string out;
    space(out);
    value(out, 0);
    space(out);
    if (pick(8) == 0) mutate(out);
    return out;
  }

 private:
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  void space(std::string& out) {
    static constexpr std::string_view kSpaces[] = {"", "", "", " ", "\n", "\t ", "\r\n  "};
    out += kSpaces[pick(std::size(kSpaces))];
  }

  void value(std::string& out, int depth) {
    const std::size_t kind = depth >= 5 ? pick(4) : pick(7);
    switch (kind) {
      case 0:
        static constexpr std::string_view kLiterals[] = {"null", "true", "false"};
        out += kLiterals[pick(std::size(kLiterals))];
        return;
      case 1:
      case 2:
        number(out);
        return;
      case 3:
        string(out);
        return;
      case 4:
      case 5: {
        out += '[';
        const std::size_t n = pick(6) == 0 ? 40 + pick(200) : pick(5);
        for (std::size_t i = 0; i < n; ++i) {
          if (i != 0) out += ',';
          space(out);
          if (n > 20) {
            out += std::to_string(pick(256));
          } else {
            value(out, depth + 1);
          }
          space(out);
        }
        out += ']';
        return;
      }
      default: {
        out += '{';
        const std::size_t n = pick(6);
        for (std::size_t i = 0; i < n; ++i) {
          if (i != 0) out += ',';
          space(out);
          key(out);
          space(out);
          out += ':';
          space(out);
          value(out, depth + 1);
          space(out);
        }
        out += '}';
        return;
      }
    }
  }

  void number(std::string& out) {
    static constexpr std::string_view kFixed[] = {
        "0",      "-0",     "0.0",     "1e21",   "1e20",  "1.5",     "-2.50", "9007199254740993",
        "1E400",  "-1e400", "1e-400",  "5e-324", "1e-7",  "0.000001", "100",  "123456789012345",
        "1234567890123456", "3.14159", "2e0", "-0.0e-5", "7E+3"};
    switch (pick(4)) {
      case 0:
        out += kFixed[pick(std::size(kFixed))];
        return;
      case 1: {
        const std::int64_t v = static_cast<std::int64_t>(rng_()) << 21 ^ rng_();
        out += std::to_string(pick(2) == 0 ? v : v >> pick(50));
        return;
      }
      case 2:
        out += std::to_string(pick(100000));
        out += '.';
        out += std::to_string(pick(1000));
        if (pick(2) == 0) out += "e" + std::to_string(static_cast<int>(pick(700)) - 350);
        return;
      default:
        out += std::to_string(pick(256));
        return;
    }
  }

  void key(std::string& out) {
    // A small pool, so that keys repeat and come in every order.
    static constexpr std::string_view kKeys[] = {
        "\"a\"", "\"b\"", "\"ab\"", "\"\"", "\"B\"", "\"\\u00e9\"", "\"\xEE\x80\x80\"",
        "\"\xF0\x9F\x98\x80\"", "\"\\ud83d\\ude01\"", "\"\xEF\xBF\xBD\"", "\"a\\u0000\"",
        "\"signature\""};
    out += kKeys[pick(std::size(kKeys))];
  }

  void string(std::string& out) {
    static constexpr std::string_view kPieces[] = {
        "plain",    " ",          "\\n",      "\\\"",   "\\\\",     "\\/",   "\\u0041",
        "\\u001f",  "\\u2028",    "\xC3\xA9", "\xE2\x82\xAC",       "\xF0\x9F\x98\x80",
        "\\ud83d\\ude00", "\\ud800", "\\udfff", "\x7F",   "\\t",     "\\b", "\xEF\xBF\xBF"};
    out += '"';
    const std::size_t n = pick(5);
    for (std::size_t i = 0; i < n; ++i) out += kPieces[pick(std::size(kPieces))];
    out += '"';
  }

  // A stray byte in, or one byte out: the refusals must match too.
  void mutate(std::string& out) {
    if (out.empty()) return;
    const std::size_t at = pick(out.size());
    static constexpr char kStray[] = {',', ']', '}', '"', ':', '1', '\\', '\xFF', ' '};
    if (pick(2) == 0) {
      out.erase(at, 1);
    } else {
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), kStray[pick(sizeof kStray)]);
    }
  }

  std::mt19937 rng_;
};

TEST(JcsFromText, MatchesTheTreePathOnGeneratedDocuments) {
  Generator generator(20261230);
  const Object envelope = envelope_around(parse("[{\"y\":1,\"x\":\"\\u00e9\"}]"));
  // Its last member has no RFC 8785 form: the body's own failures must come first.
  const Object failing = envelope_around(Value(Number{"1e400"}));
  std::size_t refused = 0;
  for (int i = 0; i < 4000; ++i) {
    const std::string text = generator.document();
    SCOPED_TRACE(text);
    const std::string tree = by_tree(text);
    ASSERT_EQ(by_text(text), tree);
    ASSERT_EQ(spliced_by_text(envelope, text), spliced_by_tree(envelope, text));
    ASSERT_EQ(spliced_by_text(failing, text), spliced_by_tree(failing, text));
    if (tree.starts_with("ParseError") || tree.starts_with("JcsError")) ++refused;
  }
  // Both kinds of document are well represented.
  EXPECT_GT(refused, 200u);
  EXPECT_LT(refused, 3000u);
}

}  // namespace
}  // namespace fenra::base::json
