/*
 * Checks how revocation records, their signed wrapper and lists of them are read from JSON and
 * written back. Most inputs are assembled from the shared text constants below, so the same
 * strings serve as input and as expected output, and their member order has to match the order the
 * writer uses. Records are accepted as objects or as positional arrays, and several tests convert
 * one form into the other to show that both give an equal record. Refusals are compared by message
 * text, in most cases with the position cut off.
 */
#include "fenra/codecs/revocation.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/records/row_hash.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;
using records::Revocation;
using records::SignedRevocation;

// The eleven required fields, in table order; `persist_row_hash` (last of the table) comes after.
const std::string kRequired =
    R"("revocation_id":"r1","revoked_key_sha256_ed25519_raw":"dd","revoking_key_id":"k1",)"
    R"("revoked_at":"2026-06-23T03:16:34Z","effective_at":"2026-06-22T00:00:00Z",)"
    R"("revocation_envelope":{"revoked":"dd"},"original_content_hash":"ab",)"
    R"("scrub_signature_classical":"sig","scrub_key_id":"k1",)"
    R"("scrub_timestamp":"2026-06-23T03:16:34.500Z")";
// Held apart from kRequired, which has only ten of the eleven required members, so that object()
// can put optional members in front of it. The leading comma is part of the constant.
const std::string kRowHash = R"(,"persist_row_hash":"h")";

// All seventeen members in table order, in exactly the form the writer produces: fractions of a
// second have three, six or nine digits, and the number 1.50 inside the envelope keeps its last
// zero. Changing either makes the round trip comparison fail.
const std::string kFull =
    R"({"revocation_id":"r1","revoked_key_id":"k2","revoked_key_sha256_ed25519_raw":"dd",)"
    R"("revoking_key_id":"k1","reason":"lost","revoked_at":"2026-06-23T03:16:34Z",)"
    R"("effective_at":"2026-06-22T00:00:00.120Z","revocation_envelope":{"a":1.50,"b":[{"y":1,"z":2}]},)"
    R"("original_content_hash":"ab","scrub_signature_classical":"sig","scrub_signature_pqc":"pq",)"
    R"("scrub_key_id":"k1","scrub_timestamp":"2026-06-23T03:16:34.123400Z",)"
    R"("pqc_completed_at":"2026-06-24T00:00:00.123456789Z","observed_region":"eu",)"
    R"("revoked_after":"2026-06-01T10:00:00Z","persist_row_hash":"h"})";

// The required members with `extra` before the row hash, where the table puts the optional ones.
std::string object(const std::string& members, const std::string& extra = "") {
  return "{" + members + extra + kRowHash + "}";
}

// An empty result means the text was accepted, so a comparison with an expected message also fails
// when nothing was thrown.
std::string read_error(const std::string& text) {
  try {
    read_revocation_text(text);
  } catch (const json::ParseError& e) {
    return e.what();
  }
  return "";
}

// Turns an object into the positional form by dropping the keys and keeping the values in the
// order they have in the text. That is a valid record only if the text follows the table order.
// The parsed tree is a named local so that it outlives the loop over its members.
json::Array elements_of(const std::string& text) {
  json::Array out;
  const json::Value parsed = json::parse(text);
  for (const auto& [key, v] : parsed.as_object()) out.push_back(v);
  return out;
}

TEST(RevocationCodec, RequiredOnlyTakesTheDefaultsAndWritesExactlyThoseKeys) {
  Revocation r = read_revocation_text(object(kRequired));
  EXPECT_FALSE(r.revoked_key_id || r.reason || r.scrub_signature_pqc || r.pqc_completed_at ||
               r.revoked_after);
  EXPECT_EQ(r.observed_region, "us");
  // The region was filled in as "us" on reading, yet it is not written, because a value equal to
  // the default is left out.
  EXPECT_EQ(write_revocation(r), object(kRequired));
  EXPECT_EQ(revocation_value(r).as_object().size(), 11u);
}

TEST(RevocationCodec, FullRecordRoundTrips) {
  Revocation r = read_revocation_text(kFull);
  EXPECT_EQ(write_revocation(r), kFull);
  EXPECT_EQ(read_revocation_bytes(kFull), r);
  EXPECT_EQ(read_revocation_text(json::write_compact(json::Value(elements_of(kFull)))), r);

  // The tree form lists its members in key order while the written text uses table order. Reading
  // goes by name, so both lead back to the same record.
  const json::Value value = revocation_value(r);
  EXPECT_EQ(value.as_object().size(), 17u);
  EXPECT_EQ(value.as_object().begin()->first, "effective_at");  // key order
  EXPECT_EQ(read_revocation_text(json::write_compact(value)), r);
}

TEST(RevocationCodec, OmissionsAndDefaults) {
  struct Case {
    const char* extra;
    const char* written;
  };
  // The default region is matched exactly: "US", "us " and the empty string are kept and written,
  // and only "us" is dropped. "Reason" with a capital is an unknown member and vanishes without
  // filling the reason.
  const Case cases[] = {
      {R"(,"observed_region":"eu")", R"(,"observed_region":"eu")"},
      {R"(,"observed_region":"us")", ""},
      {R"(,"observed_region":"US")", R"(,"observed_region":"US")"},
      {R"(,"observed_region":"us ")", R"(,"observed_region":"us ")"},
      {R"(,"observed_region":"")", R"(,"observed_region":"")"},
      {R"(,"reason":null,"revoked_key_id":null,"scrub_signature_pqc":null,)"
       R"("pqc_completed_at":null,"revoked_after":null)",
       ""},
      // The offset given is not kept: noon at +02:00 is written as 10:00 UTC.
      {R"(,"revoked_after":"2026-06-01 12:00:00+02:00")",
       R"(,"revoked_after":"2026-06-01T10:00:00Z")"},
      {R"(,"Reason":"x","admitted_at":"t","consent_role":"r")", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    Revocation r = read_revocation_text(object(kRequired, c.extra));
    EXPECT_EQ(write_revocation(r), object(kRequired, c.written));
    EXPECT_EQ(read_revocation_text(write_revocation(r)), r);
  }
  // Spelling out the default region or a null reason must not change the row hash, since the
  // record value leaves both out before it is hashed.
  EXPECT_EQ(
      records::compute_persist_row_hash(revocation_value(read_revocation_text(object(kRequired)))),
      records::compute_persist_row_hash(revocation_value(
          read_revocation_text(object(kRequired, R"(,"observed_region":"us","reason":null)")))));
}

TEST(RevocationCodec, NullEnvelopeIsAValue) {
  std::string text = object(kRequired);
  // 16 is the length of {"revoked":"dd"}. A null envelope is content and is written back as null,
  // whereas leaving the member out is refused as a missing field.
  text.replace(text.find(R"({"revoked":"dd"})"), 16, "null");
  Revocation r = read_revocation_text(text);
  EXPECT_TRUE(r.revocation_envelope.is_null());
  EXPECT_EQ(write_revocation(r), text);
}

TEST(RevocationCodec, ArrayFormNeedsAllSeventeen) {
  json::Array elements = elements_of(object(kRequired));
  // These are the table positions of the six optional members. Going upwards makes each insertion
  // land at its final index, and 11 + 6 gives the 17 elements. Position 14 is the region, which
  // refuses null, so it is given its default as text.
  for (std::size_t at : {1, 4, 10, 13, 14, 15}) {
    elements.insert(elements.begin() + at, at == 14 ? json::Value("us") : json::Value(nullptr));
  }
  ASSERT_EQ(elements.size(), 17u);
  EXPECT_EQ(read_revocation_text(json::write_compact(json::Value(elements))),
            read_revocation_text(object(kRequired)));

  elements.pop_back();
  // The first 62 characters are the whole message without its position.
  EXPECT_EQ(read_error(json::write_compact(json::Value(elements))).substr(0, 62),
            "invalid length 16, expected struct Revocation with 17 elements");
}

TEST(RevocationCodec, Refusals) {
  auto without = [](const std::string& key) {
    json::Value v = json::parse(object(kRequired));
    v.as_object().erase(key);
    return json::write_compact(v);
  };
  // Cuts the positional form to its first n elements. The length in the error is the index of the
  // first missing element that has no default: with one element, index 1 takes its default and
  // index 2 fails, so the message says 2. With thirteen, indexes 13 to 15 take defaults and 16
  // fails.
  auto first = [](std::size_t n) {
    json::Array elements = elements_of(kFull);
    elements.resize(n);
    return json::write_compact(json::Value(elements));
  };
  struct Case {
    std::string input;
    std::string error;  // without the position
  };
  const Case cases[] = {
      {"{}", "missing field `revocation_id`"},
      {without("persist_row_hash"), "missing field `persist_row_hash`"},
      {without("revocation_envelope"), "missing field `revocation_envelope`"},
      {without("revoked_at"), "missing field `revoked_at`"},
      {first(13), "invalid length 16, expected struct Revocation with 17 elements"},
      {first(1), "invalid length 2, expected struct Revocation with 17 elements"},
      {first(17).insert(first(17).size() - 1, ",1"), "trailing characters"},
      {object(kRequired, R"(,"reason":"a","reason":"a")"), "duplicate field `reason`"},
      {object(kRequired, R"(,"observed_region":null)"), "invalid type: null, expected a string"},
      {object(kRequired, R"(,"observed_region":1)"),
       "invalid type: integer `1`, expected a string"},
      {object(kRequired, R"(,"reason":["x"])"), "invalid type: sequence, expected a string"},
      {object(kRequired, R"(,"revoked_after":"soon")"), "input contains invalid characters"},
      {object(kRequired, R"(,"revoked_after":false)"),
       "invalid type: boolean `false`, expected an RFC 3339 formatted date and time string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string error = read_error(c.input);
    // Cutting at the last " at line " removes only the position suffix. An accepted input gives an
    // empty string here, which matches none of the expected messages.
    EXPECT_EQ(error.substr(0, error.rfind(" at line ")), c.error);
  }
}

TEST(SignedRevocationCodec, WrapsOneRevocation) {
  const Revocation r = read_revocation_text(kFull);
  const std::string written = write_signed_revocation(SignedRevocation{r});
  EXPECT_EQ(written, R"({"revocation":)" + kFull + "}");
  EXPECT_EQ(read_signed_revocation_bytes(written).revocation, r);
  EXPECT_EQ(read_signed_revocation_text(R"({"x":[1],"revocation":)" + kFull + "}").revocation, r);
  EXPECT_EQ(read_signed_revocation_text("[" + kFull + "]").revocation, r);

  auto error = [](const std::string& text) -> std::string {
    try {
      read_signed_revocation_text(text);
    } catch (const json::ParseError& e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(error("[]"),
            "invalid length 0, expected struct SignedRevocation with 1 element at line 1 column 2");
  EXPECT_EQ(error("{}"), "missing field `revocation` at line 1 column 2");
  // The first inner record is refused as soon as it closes, at column 35, so the second
  // "revocation" member is never reached and no duplicate is reported.
  EXPECT_EQ(error(R"({"revocation":{"revocation_id":"r"},"revocation":1})"),
            "missing field `revoked_key_sha256_ed25519_raw` at line 1 column 35");
  // Only white space may follow the value.
  EXPECT_EQ(read_signed_revocation_text(written + "\n").revocation, r);
  EXPECT_EQ(error(written + "\n" + written).substr(0, 19), "trailing characters");
}

TEST(RevocationListCodec, ReadsAndWritesArrays) {
  EXPECT_TRUE(read_revocation_list_bytes("[]").empty());
  EXPECT_EQ(write_revocation_list({}), "[]");
  const Revocation a = read_revocation_text(kFull);
  const Revocation b = read_revocation_text(object(kRequired));
  const std::string text = write_revocation_list({a, b});
  // The list is the records' own texts joined by commas, so each one still leaves out its defaults
  // inside an array.
  EXPECT_EQ(text, "[" + kFull + "," + object(kRequired) + "]");
  EXPECT_EQ(read_revocation_list_text(text), (std::vector<Revocation>{a, b}));
}

}  // namespace
}  // namespace fenra::codecs
