/*
 * Checks how wire ballots are read and written and how two of them are ranked for a merge. Ranking
 * goes by weight first, then by instant, then by hash text, and a negative result means that the
 * first ballot is preferred. The ordering test builds its ballots as JSON and passes them through
 * the reader, so instants are compared after parsing and not as text.
 */
#include "fenra/codecs/wire_ballot.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/reader.hpp"

namespace fenra::codecs {
namespace {

// The pieces are joined without escaping, so `at` and `hash` must not contain quotes or
// backslashes.
std::string ballot(int weight, const char* at, const char* hash) {
  return "{\"quorum_weight\":" + std::to_string(weight) + ",\"signed_timestamp\":\"" + at +
         "\",\"canonical_bytes_hash\":\"" + hash + "\"}";
}

// Gives -1 when `a` is preferred, 1 when `b` is, and 0 for a tie.
int order(const std::string& a, const std::string& b) {
  return records::merge_order(read_wire_ballot_text(a), read_wire_ballot_text(b));
}

TEST(WireBallotMergeOrder, FirstDifferingTierDecides) {
  const char* t = "2026-03-01T10:00:00Z";
  const struct {
    std::string a, b;
    int expected;
  } cases[] = {
      // Weight beats a later instant and a smaller hash.
      {ballot(3, "2026-01-01T00:00:00Z", "ff"), ballot(2, "2027-01-01T00:00:00Z", "00"), -1},
      {ballot(0, t, "00"), ballot(1, t, "ff"), 1},
      // One nanosecond later wins.
      {ballot(2, "2026-03-01T10:00:00.000000001Z", "ff"), ballot(2, t, "00"), -1},
      // The same instant with an offset ties, so the hash decides.
      {ballot(2, "2026-03-01T12:00:00+02:00", "b"), ballot(2, t, "a"), 1},
      // Hash text: a prefix first, upper case before lower case, no hex decoding.
      {ballot(1, t, "ab"), ballot(1, t, "abc"), -1},
      {ballot(1, t, "ab"), ballot(1, t, "AB"), 1},
      {ballot(1, t, "0a"), ballot(1, t, "0A"), 1},
      {ballot(1, t, "ab"), ballot(1, "2026-03-01T10:00:00.000Z", "ab"), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(order(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    // Swapping the ballots must flip the sign, so both sides of a merge pick the same winner. A
    // tie stays 0 either way.
    EXPECT_EQ(order(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
  }
}

TEST(WireBallotCodec, FormsAndRefusals) {
  // The input has its members out of order, an unknown member and spaces around it. 255 is the
  // largest weight that fits in a u8; 256 is among the refusals.
  const records::WireBallot object = read_wire_ballot_text(
      R"( {"canonical_bytes_hash":"ab","extra":{"x":[1]},"quorum_weight":255,)"
      R"("signed_timestamp":"2026-03-01T11:00:00.5+01:00"} )");
  EXPECT_EQ(object.quorum_weight, 255);
  // Members come out in a fixed order with the instant in UTC: 11:00:00.5 at +01:00 becomes
  // 10:00:00.500Z.
  EXPECT_EQ(write_wire_ballot(object),
            R"({"quorum_weight":255,"signed_timestamp":"2026-03-01T10:00:00.500Z",)"
            R"("canonical_bytes_hash":"ab"})");
  EXPECT_EQ(read_wire_ballot_text(R"([255,"2026-03-01T10:00:00.5Z","ab"])"), object);

  // The repeated weight is reported although other members are missing too, so the duplicate is
  // caught before the check for missing ones. A timestamp without an offset is refused as
  // incomplete.
  const struct {
    const char* text;
    const char* message;
  } refusals[] = {
      {R"({"quorum_weight":256,"signed_timestamp":"2026-03-01T10:00:00Z","canonical_bytes_hash":""})",
       "invalid value: integer `256`, expected u8"},
      {R"({"quorum_weight":-1,"signed_timestamp":"2026-03-01T10:00:00Z","canonical_bytes_hash":""})",
       "invalid value: integer `-1`, expected u8"},
      {R"({"quorum_weight":1.5,"signed_timestamp":"2026-03-01T10:00:00Z","canonical_bytes_hash":""})",
       "invalid type: floating point `1.5`, expected u8"},
      {R"({"quorum_weight":1,"signed_timestamp":"2026-03-01T10:00:00Z"})",
       "missing field `canonical_bytes_hash`"},
      {R"({"canonical_bytes_hash":"","signed_timestamp":"2026-03-01T10:00:00Z"})",
       "missing field `quorum_weight`"},
      {R"({"quorum_weight":1,"quorum_weight":1})", "duplicate field `quorum_weight`"},
      {R"([1,"2026-03-01T10:00:00Z"])", "invalid length 2, expected struct WireBallot with 3 elements"},
      {R"({"quorum_weight":1,"signed_timestamp":"2026-03-01T10:00:00","canonical_bytes_hash":""})",
       "premature end of input"},
      {R"({"quorum_weight":1,"signed_timestamp":"2026-03-01T10:00:00Z","canonical_bytes_hash":""} x)",
       "trailing characters"},
      {"5", "invalid type: integer `5`, expected struct WireBallot"},
  };
  for (const auto& r : refusals) {
    try {
      read_wire_ballot_text(r.text);
      // Reached only if the read did not throw; without it, input accepted by mistake would pass
      // unnoticed.
      ADD_FAILURE() << r.text;
    } catch (const base::json::ParseError& e) {
      // `find` looks for the expected text within `what()`, so the message may hold more around
      // it.
      EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos)
          << r.text << " -> " << e.what();
    }
  }
}

}  // namespace
}  // namespace fenra::codecs
