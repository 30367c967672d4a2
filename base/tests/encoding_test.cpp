/*
 * Checks the base64, base32 and hex codecs from both sides: texts that must convert exactly, and
 * texts that must be refused with a given kind of error at a given position. Conversions are
 * compared with fixed tables, with a slow reference encoder and with their own inverse over random
 * bytes. Refusal tables for base64 and base32 go through one helper that calls the decoder by
 * function pointer, so each test wraps its choice of alphabet and padding in a lambda without
 * captures. The random generators have fixed seeds, so a failing case comes back with the same
 * data on the next run.
 */
#include "fenra/base/base64_into.hpp"
#include "fenra/base/encoding.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace fenra::base {
namespace {

using Kind = EncodingError::Kind;

// Each char is converted to its unsigned byte value, so '\xfb' becomes 0xfb whether or not char is
// signed. A literal passed here ends at its first zero byte, because the string_view is built from
// a C string; data with zero bytes has to come from hex or a byte list.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// RFC 4648 section 10.
TEST(Base64, Rfc4648Vectors) {
  // The lengths leave 0, 1 and 2 bytes after the last whole group of three. For "f" (0x66, bits
  // 01100110) the first six bits are 25, 'Z', and the last two, filled up with zeros, are 32, 'g';
  // two '=' complete the group.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(bytes_of(plain)), encoded);
    EXPECT_EQ(base64_decode(encoded), bytes_of(plain)) << encoded;
  }
}

TEST(Base32, Rfc4648Vectors) {
  // A base32 group is five bytes in eight symbols. One to four leftover bytes need 2, 4, 5 or 7
  // symbols, hence 6, 4, 3 or 1 '='; the rows from "f" to "foob" take these in turn.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "MY======"},
      {"fo", "MZXQ===="},
      {"foo", "MZXW6==="},
      {"foob", "MZXW6YQ="},
      {"fooba", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI======"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base32_encode(bytes_of(plain)), encoded);
    EXPECT_EQ(base32_decode(encoded), bytes_of(plain)) << encoded;
  }
}

// The wide encoder takes eight groups at a time and hands the last ones to the scalar loop: every
// length around those edges, over bytes that reach all 64 symbols, in both alphabets, against a
// bit-at-a-time reference.
TEST(Base64, WideEncoderMatchesBitwiseReference) {
  // Holds input bits in an integer and cuts a symbol from the top whenever six are ready. It
  // shares no code with the encoder under test, so the two agree only if both have the grouping
  // and the tail right.
  const auto reference = [](const std::vector<std::uint8_t>& data, std::string_view alphabet,
                            bool padded) {
    std::string out;
    std::uint32_t bits = 0;
    int held = 0;
    for (const std::uint8_t byte : data) {
      // Used bits are not cleared: they move up and fall off the top of the unsigned integer, and
      // the 0x3f mask hides the rest. At most 12 bits are pending here, the 4 that a previous byte
      // can leave plus 8 new ones.
      bits = (bits << 8) | byte;
      held += 8;
      while (held >= 6) {
        held -= 6;
        out += alphabet[(bits >> held) & 0x3f];
      }
    }
    // Two or four bits can be left, and they move to the top of the last symbol with zeros below.
    // For 0x41 the first symbol takes 010000, 'Q', and the remaining 01 becomes 010000, 'Q' again,
    // giving "QQ==" once padded.
    if (held > 0) out += alphabet[(bits << (6 - held)) & 0x3f];
    while (padded && out.size() % 4 != 0) out += '=';
    return out;
  };
  constexpr std::string_view standard =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  constexpr std::string_view url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::mt19937 random(7);
  std::vector<std::uint8_t> data;
  for (std::size_t length = 0; length <= 200; ++length) {
    data.resize(length);
    for (std::size_t i = 0; i < length; ++i) {
      // Half the lengths count up through every byte value, half are random.
      data[i] = length % 2 == 0 ? static_cast<std::uint8_t>(i * 7 + length)
                                : static_cast<std::uint8_t>(random());
    }
    EXPECT_EQ(base64_encode(data), reference(data, standard, true)) << length;
    EXPECT_EQ(base64_encode(data, Base64Alphabet::kUrlSafe, Base64Padding::kUnpadded),
              reference(data, url, false))
        << length;
  }
  // 1,048,577 bytes leave two after the last group of three, so this long run also ends in a
  // partial group with one '='.
  data.resize((1 << 20) + 1);
  for (std::uint8_t& byte : data) byte = static_cast<std::uint8_t>(random());
  const std::string text = base64_encode(data);
  EXPECT_EQ(text, reference(data, standard, true));
  EXPECT_EQ(base64_decode(text), data);
}

// The text written over its own source, the source placed the least lead after the text's
// start, matches the text of a separate buffer: every length through the vector steps and the
// tail, and 1 MiB + 1 (a sealed read's size), in both alphabets.
TEST(Base64, EncodeIntoOverItsOwnSource) {
  std::mt19937 random(11);
  std::vector<std::size_t> lengths;
  for (std::size_t length = 0; length <= 400; ++length) lengths.push_back(length);
  lengths.push_back((1 << 20) + 1);
  for (const std::size_t length : lengths) {
    std::vector<std::uint8_t> data(length);
    for (std::uint8_t& byte : data) byte = static_cast<std::uint8_t>(random());
    // The two pairs differ in both settings at once, so the run covers the tail with '=' and the
    // tail without.
    for (const auto& [alphabet, padding] :
         {std::pair{Base64Alphabet::kStandard, Base64Padding::kPadded},
          std::pair{Base64Alphabet::kUrlSafe, Base64Padding::kUnpadded}}) {
      const std::size_t text_size = base64_encoded_size(length, padding);
      // Encoding turns three bytes into four chars, so the write position gains on the read
      // position as the text grows. The source has to start this far behind the text's start, or
      // the writer would overwrite bytes not yet read.
      const std::size_t lead = base64_in_place_lead(length);
      // The buffer must hold both the finished text and the shifted source, whichever reaches
      // further. '#' is in neither alphabet, so a position the encoder fails to write shows up in
      // the comparison.
      std::vector<char> memory(std::max(text_size, lead + length), '#');
      // The encoder destroys this copy while it runs; `data` stays intact, and the expected text
      // is computed from it afterwards.
      std::copy(data.begin(), data.end(), reinterpret_cast<std::uint8_t*>(memory.data() + lead));
      base64_encode_into(std::span(reinterpret_cast<const std::uint8_t*>(memory.data() + lead),
                                   length),
                         std::span(memory.data(), text_size), alphabet, padding);
      ASSERT_EQ(std::string_view(memory.data(), text_size),
                base64_encode(data, alphabet, padding))
          << length;
    }
  }
  // Two bytes take four chars with padding and three without. The call uses the default arguments,
  // so a destination of three chars has to be refused with an exception instead of receiving a cut
  // text.
  std::string small(3, '\0');
  try {
    base64_encode_into(bytes_of("ab"), small);
    FAIL() << "a text of the wrong size was accepted";
  } catch (const EncodingError& error) {
    EXPECT_EQ(std::string(error.what()), "base64_encode_into: 3 chars for the text of 2 bytes");
  }
}

// Expected texts produced by python3's base64 module (b64encode, urlsafe_b64encode with the
// padding stripped, b32encode); the last input is SHA-256("fenra").
TEST(Encodings, MatchPythonBase64Module) {
  struct Case {
    std::string_view hex, b64, b64url, b32;
  };
  const Case cases[] = {
      {"00010203040506", "AAECAwQFBg==", "AAECAwQFBg", "AAAQEAYEAUDA===="},
      {"fffefdfcfb", "//79/Ps=", "__79_Ps", "777P37H3"},
      {"fbffbf", "+/+/", "-_-_", "7P736==="},
      {"b875e76539ad7a34b3423fe0bf9597d4e73e59b0997f3161a640fae3cc0eae33",
       "uHXnZTmtejSzQj/gv5WX1Oc+WbCZfzFhpkD648wOrjM=",
       "uHXnZTmtejSzQj_gv5WX1Oc-WbCZfzFhpkD648wOrjM",
       "XB26OZJZVV5DJM2CH7QL7FMX2TTT4WNQTF7TCYNGID5OHTAOVYZQ===="},
  };
  for (const Case& c : cases) {
    // Inputs are written in hex so that they can contain zero bytes. That makes this test depend
    // on hex_decode, and the hex_encode comparison that follows catches a wrong conversion before
    // it is blamed on the other codecs.
    const std::vector<std::uint8_t> data = hex_decode(c.hex);
    EXPECT_EQ(hex_encode(data), c.hex);
    EXPECT_EQ(base64_encode(data), c.b64);
    EXPECT_EQ(base64_encode(data, Base64Alphabet::kUrlSafe, Base64Padding::kUnpadded), c.b64url);
    EXPECT_EQ(base32_encode(data), c.b32);
    EXPECT_EQ(base64_decode(c.b64), data);
    EXPECT_EQ(base64_decode(c.b64url, Base64Alphabet::kUrlSafe, Base64Padding::kUnpadded), data);
    EXPECT_EQ(base32_decode(c.b32), data);
  }
}

struct Refusal {
  std::string_view text;
  Kind kind;
  // Index of the offending char. For a length fault no single char is to blame, and the tables
  // expect the size of the text here.
  std::size_t position;
};

// The plain function pointer accepts only lambdas that capture nothing. Failures here are not
// fatal, so one wrong row does not hide the rows after it; an exception of another type is not
// caught and ends the test.
void expect_refusals(const std::vector<Refusal>& refusals,
                     std::vector<std::uint8_t> (*decode)(std::string_view)) {
  for (const Refusal& r : refusals) {
    try {
      decode(r.text);
      ADD_FAILURE() << "accepted \"" << r.text << "\"";
    } catch (const EncodingError& e) {
      EXPECT_EQ(e.kind(), r.kind) << r.text << ": " << e.what();
      EXPECT_EQ(e.position(), r.position) << r.text << ": " << e.what();
    }
  }
}

TEST(Base64, RefusesEverythingButTheCanonicalForm) {
  // The length is judged before the symbols: "Zm9v\n" has five chars and fails for its length,
  // while "Zm9v\r\n==" has eight and fails at the '\r'. In "QR==" the 'R' is 17, 010001, whose low
  // four bits belong to no byte and must be zero; 'Q', 010000, is the accepted symbol.
  expect_refusals(
      {
          {"Zg", Kind::InvalidLength, 2},         // padding missing
          {"Zm9vYg=", Kind::InvalidLength, 7},    // padding short
          {"Zg===", Kind::InvalidLength, 5},      // padding long
          {"Z===", Kind::InvalidPadding, 1},      // three '='
          {"====", Kind::InvalidPadding, 0},      //
          {"Zg=a", Kind::InvalidPadding, 2},      // '=' before data
          {"Zg==Zm8=", Kind::InvalidPadding, 2},  // '=' in the middle
          {"Zm 9v", Kind::InvalidLength, 5},      //
          {"Zm 9", Kind::InvalidCharacter, 2},    // whitespace
          {"Zm9v\n", Kind::InvalidLength, 5},     //
          {"Zm9v\r\n==", Kind::InvalidCharacter, 4},
          {"Zm-v", Kind::InvalidCharacter, 2},  // URL-safe symbol in the standard alphabet
          {"Zm9\x80", Kind::InvalidCharacter, 3},
          {"QR==", Kind::InvalidLastSymbol, 1},  // "QQ==" is the form of 'A'
          {"Zm9=", Kind::InvalidLastSymbol, 2},  // "Zm8=" is the form of "fo"
      },
      [](std::string_view t) { return base64_decode(t); });
  EXPECT_EQ(base64_decode("QQ=="), bytes_of("A"));
}

// Faults deep in a long text and in its last group are found where they stand, the first in
// text order winning over a later one and over the last symbol's unused bits.
TEST(Base64, FaultsAnywhereInALongTextAreNamedAtTheirPosition) {
  // 3000 bytes fill 1000 groups exactly, so the first 4000 chars carry no '=' and "Zm8=" can
  // follow as the final group at positions 4000 to 4003.
  const std::string good = base64_encode(std::vector<std::uint8_t>(3000, 0x5a)) + "Zm8=";
  ASSERT_EQ(base64_decode(good).size(), 3002u);
  // Works on a copy, so `good` stays valid and each row starts from a text with no fault but its
  // own.
  const auto with = [&](std::size_t pos, char c) {
    std::string text = good;
    text[pos] = c;
    return text;
  };
  const std::string late_fault = with(3998, '*');
  std::string two_faults = with(2001, '\n');
  two_faults[3500] = ' ';
  // The earlier '.' must win over the '=' at 2345, even though they are different kinds of fault;
  // a row in the table checks that same '=' alone.
  std::string both = with(1234, '.');
  both[2345] = '=';
  std::string fault_and_bits = with(3000, '#');
  fault_and_bits[4002] = '9';  // "Zm9=": non-zero unused bits after the fault
  // The rows hold views, some into strings returned by `with`. Those temporaries live until the
  // end of this whole call, which is long enough; storing the list in a variable first would leave
  // the views dangling.
  expect_refusals(
      {
          {with(0, '-'), Kind::InvalidCharacter, 0},
          {late_fault, Kind::InvalidCharacter, 3998},
          {two_faults, Kind::InvalidCharacter, 2001},
          {both, Kind::InvalidCharacter, 1234},
          {with(2345, '='), Kind::InvalidPadding, 2345},
          {with(4001, '\x80'), Kind::InvalidCharacter, 4001},
          {fault_and_bits, Kind::InvalidCharacter, 3000},
          {with(4002, '9'), Kind::InvalidLastSymbol, 4002},
      },
      [](std::string_view t) { return base64_decode(t); });
}

TEST(Base64, ErrorTextsNameTheProblemAndPosition) {
  // A space is reported by its hex value and '-' as a quoted char, so both ways of naming a bad
  // char are covered.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Zg", "invalid base64 length 2: not a multiple of 4"},
      {"Zm 9", "invalid base64 character 0x20 at position 2"},
      {"Zm-v", "invalid base64 character '-' at position 2"},
      {"Zg=a", "invalid base64 padding at position 2"},
      {"QR==", "invalid last base64 symbol 'R' at position 1: its unused bits are not zero"},
  };
  for (const auto& [text, message] : cases) {
    try {
      base64_decode(text);
      ADD_FAILURE() << text;
    } catch (const EncodingError& e) {
      EXPECT_STREQ(e.what(), std::string(message).c_str());
    }
  }
}

TEST(Base64, UrlSafeForms) {
  // The first three bytes split into 62, 63, 62, 63, the two values whose symbols differ between
  // the alphabets. The fourth byte, 0xfe, leaves a short group, so padded and unpadded forms
  // differ too.
  const std::vector<std::uint8_t> data = bytes_of("\xfb\xff\xbf\xfe");
  EXPECT_EQ(base64_encode(data, Base64Alphabet::kUrlSafe), "-_-__g==");
  EXPECT_EQ(base64_decode("-_-__g==", Base64Alphabet::kUrlSafe), data);
  EXPECT_EQ(base64_decode("-_-__g", Base64Alphabet::kUrlSafe, Base64Padding::kUnpadded), data);

  expect_refusals(
      {
          {"+/+/", Kind::InvalidCharacter, 0},  // standard symbols
          {"-_-__g", Kind::InvalidLength, 6},   // padding required in the padded form
      },
      [](std::string_view t) { return base64_decode(t, Base64Alphabet::kUrlSafe); });
  // Without padding the length alone tells how the text ends. Five symbols leave one over, six
  // bits, too few for a byte; six symbols leave two, twelve bits, of which the last four must be
  // zero. In 'h', 33 or 100001, they are not.
  expect_refusals(
      {
          {"-_-__g==", Kind::InvalidPadding, 6},  // '=' in the unpadded form
          {"-_-__", Kind::InvalidLength, 5},      // one symbol cannot make a byte
          {"-_-__h", Kind::InvalidLastSymbol, 5},
      },
      [](std::string_view t) {
        return base64_decode(t, Base64Alphabet::kUrlSafe, Base64Padding::kUnpadded);
      });
}

TEST(Base32, RefusesEverythingButTheCanonicalForm) {
  // A count of '=' that no number of leftover bytes can produce is a padding fault at the first
  // '=', as with five in "MZX=====". In "MZ======" two symbols give ten bits for one byte, and
  // 'Z', 11001, has its two spare bits at 01.
  expect_refusals(
      {
          {"MY", Kind::InvalidLength, 2},
          {"MY=====", Kind::InvalidLength, 7},
          {"my======", Kind::InvalidCharacter, 0},  // lower case
          {"MZXW6YQ1", Kind::InvalidCharacter, 7},  // '1' is not in the alphabet
          {"MZ XW6YQ=", Kind::InvalidLength, 9},
          {"MZ W6YQ=", Kind::InvalidCharacter, 2},
          {"MZXW6===MZXW6===", Kind::InvalidPadding, 5},
          {"M=======", Kind::InvalidPadding, 1},     // seven '=' can end no group
          {"MZXQR===", Kind::InvalidLastSymbol, 4},  // five symbols leave one unused bit
          {"MZX=====", Kind::InvalidPadding, 3},     // five '='
          {"MZXW6Y==", Kind::InvalidPadding, 6},     // two '='
          {"========", Kind::InvalidPadding, 0},
          {"MZ======", Kind::InvalidLastSymbol, 1},  // "MY======" is the form of 'f'
      },
      [](std::string_view t) { return base32_decode(t); });
}

TEST(Hex, EncodesLowerDecodesEitherCase) {
  const std::vector<std::uint8_t> data = {0x00, 0x9a, 0xbc, 0xde, 0xff};
  EXPECT_EQ(hex_encode(data), "009abcdeff");
  EXPECT_EQ(hex_decode("009ABCdeFF"), data);
  EXPECT_TRUE(hex_decode("").empty());
}

TEST(Hex, RefusalTexts) {
  struct Case {
    std::string_view text;
    Kind kind;
    std::size_t position;
    std::string_view message;
  };
  // The last row shows that a refused byte is printed as the code point of the same value: 0xc3
  // appears as U+00C3, which is the two bytes c3 83. The "\x01" literal is split because a
  // following '0' would be read as part of the hex escape.
  const Case cases[] = {
      {"abc", Kind::OddLength, 3, "Odd number of digits"},
      {"zz", Kind::InvalidCharacter, 0, "Invalid character 'z' at position 0"},
      {"0g", Kind::InvalidCharacter, 1, "Invalid character 'g' at position 1"},
      {"g", Kind::OddLength, 1, "Odd number of digits"},  // length is checked first
      {"00 1", Kind::InvalidCharacter, 2, "Invalid character ' ' at position 2"},
      {"0\n", Kind::InvalidCharacter, 1, "Invalid character '\\n' at position 1"},
      {"0'", Kind::InvalidCharacter, 1, "Invalid character '\\'' at position 1"},
      {std::string_view("\x01"
                        "0",
                        2),
       Kind::InvalidCharacter, 0, "Invalid character '\\u{1}' at position 0"},
      {"\xc3\xa9", Kind::InvalidCharacter, 0, "Invalid character '\xc3\x83' at position 0"},
  };
  for (const Case& c : cases) {
    try {
      hex_decode(c.text);
      ADD_FAILURE() << c.text;
    } catch (const EncodingError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.text;
      EXPECT_EQ(e.position(), c.position) << c.text;
      EXPECT_STREQ(e.what(), std::string(c.message).c_str());
    }
  }
}

TEST(Encodings, RandomRoundTrips) {
  std::mt19937_64 rng(20240229);
  for (int round = 0; round < 2000; ++round) {
    // Lengths run from 0 to 69, enough for empty input and for each possible tail of a three-byte
    // or five-byte group.
    std::vector<std::uint8_t> data(rng() % 70);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    for (const auto alphabet : {Base64Alphabet::kStandard, Base64Alphabet::kUrlSafe}) {
      for (const auto padding : {Base64Padding::kPadded, Base64Padding::kUnpadded}) {
        const std::string text = base64_encode(data, alphabet, padding);
        ASSERT_EQ(base64_decode(text, alphabet, padding), data) << text;
      }
    }
    const std::string b32 = base32_encode(data);
    ASSERT_EQ(b32.size() % 8, 0u);
    ASSERT_EQ(base32_decode(b32), data) << b32;
    ASSERT_EQ(hex_decode(hex_encode(data)), data);
  }
}

// Strictness as a property: any text a decoder accepts is exactly what the encoder writes for
// the bytes it decodes to.
TEST(Encodings, AcceptedTextsAreCanonical) {
  std::mt19937_64 rng(7);
  // A small pool makes valid texts likely enough to test. It mixes symbols of both base64
  // alphabets, '=', a space and symbols such as '2' and '7' that base32 also uses.
  constexpr std::string_view kPool = "AQRgh+/-_=Z27a ";
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    // Four or eight chars, so the base64 length check passes each time; base32 needs eight and
    // refuses the shorter texts.
    std::string text(4 * (1 + rng() % 2), ' ');
    for (char& c : text) c = kPool[rng() % kPool.size()];
    try {
      EXPECT_EQ(base64_encode(base64_decode(text)), text);
      ++accepted;
    } catch (const EncodingError&) {
    }
    // A separate try block, so that a text base64 refuses is still offered to base32.
    try {
      EXPECT_EQ(base32_encode(base32_decode(text)), text);
      ++accepted;
    } catch (const EncodingError&) {
    }
  }
  // Without this floor the test would pass for decoders that refuse everything, since refusals are
  // simply skipped.
  EXPECT_GT(accepted, 100);
}

}  // namespace
}  // namespace fenra::base
