/*
 * Checks the pages in which records are served, where each element pairs a record with the time it
 * was admitted. The record sits under a member name that depends on its kind, and an element may
 * also be a two-element array. Most tests build the expected page from the record's own written
 * text, so they check the wrapping and leave the record's format to its own codec. Reading is all
 * or nothing: one bad element fails the page. The last test runs the remaining kinds through one
 * shared check.
 */
#include "fenra/codecs/served_record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;
using records::ServedAttestation;
using records::ServedKeyRecord;
using records::ServedRevocation;

// A key record with enough fields set to be written and read back as an equal record. The tests
// compare whole records, so a field lost on the way would show as a difference.
records::KeyRecord sample_key() {
  records::KeyRecord k;
  k.key_id = "node-abc";
  k.pubkey_ed25519_base64 = "ed";
  k.algorithm = "hybrid";
  k.identity_type = "node";
  k.identity_ref = "node-abc";
  k.valid_from = base::parse_rfc3339("2026-01-01T00:00:00Z");
  k.registration_envelope = json::parse(R"({"key_id":"node-abc"})");
  k.original_content_hash = "ab";
  k.scrub_signature_classical = "sig";
  k.scrub_key_id = "node-abc";
  k.scrub_timestamp = base::parse_rfc3339("2026-01-01T00:00:01Z");
  k.persist_row_hash = "h";
  return k;
}

// Reads one page and requires the text to end after it, so leftovers such as a second list are
// errors.
std::vector<ServedKeyRecord> read_keys(const std::string& text) {
  json::Reader reader(text);
  auto list = read_served_key_records(reader);
  reader.finish();
  return list;
}

// Returns the full error text with its position, or an empty string when the page reads. The
// caller splits the position off, because it depends on the length of the embedded key record.
std::string key_list_error(const std::string& text) {
  try {
    read_keys(text);
  } catch (const json::ParseError& e) {
    return e.what();
  }
  return "";
}

TEST(ServedRecordCodec, KeyRecordPagesRoundTripInEveryForm) {
  // The same written key is pasted into each input, which keeps the cases independent of how a key
  // record is laid out.
  const std::string key = write_key_record(sample_key());
  // The instant is 10:00 UTC, despite the variable's name; the times in the table are different
  // spellings of it.
  const base::Instant noon = base::parse_rfc3339("2025-03-01T10:00:00Z");
  struct Case {
    std::string text;
    std::vector<ServedKeyRecord> expected;
  };
  // 12:00 at +02:00 is 10:00 UTC, so the third row equals the second. The last row uses the array
  // form and a looser time, with a space for `T` and a lower-case `z`, and still gives the same
  // instant.
  const Case cases[] = {
      {"[]", {}},
      {R"([{"record":)" + key + R"(,"admitted_at":"2025-03-01T10:00:00Z"}])",
       {{sample_key(), noon}}},
      // Members in any order, an unnamed one skipped, an offset taken into UTC.
      {R"([{"admitted_at":"2025-03-01T12:00:00+02:00","x":[{}],"record":)" + key + "}]",
       {{sample_key(), noon}}},
      {"[[" + key + R"(,"2025-03-01 10:00:00z"]])", {{sample_key(), noon}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_keys(c.text), c.expected);
  }

  // Written: record first, then admitted_at in UTC with the fewest fraction digits.
  std::vector<ServedKeyRecord> page = {{sample_key(), base::Instant{1740823200, 120'000'000}},
                                       {sample_key(), base::Instant{1740823200, 120'000}},
                                       {sample_key(), noon}};
  std::string out;
  write_served_key_records(page, out);
  // Fraction digits come in groups of three: 120000000 nanoseconds are written as `.120`, 120000
  // as `.000120`, and a whole second has no fraction. The number 1740823200 is
  // 2025-03-01T10:00:00Z in seconds since 1970.
  EXPECT_EQ(out, "[{\"record\":" + key + R"(,"admitted_at":"2025-03-01T10:00:00.120Z"},)" +
                     "{\"record\":" + key + R"(,"admitted_at":"2025-03-01T10:00:00.000120Z"},)" +
                     "{\"record\":" + key + R"(,"admitted_at":"2025-03-01T10:00:00Z"}])");
  // Reading the output back shows that the shortened fractions lose nothing.
  EXPECT_EQ(read_keys(out), page);
}

TEST(ServedRecordCodec, RefusalsFailTheWholePage) {
  const std::string key = write_key_record(sample_key());
  // A valid element, placed before a bad one to show that the page fails even when its first entry
  // is fine.
  const std::string good = R"({"record":)" + key + R"(,"admitted_at":"2025-03-01T10:00:00Z"})";
  struct Case {
    std::string text;
    std::string error;  // the text before " at line"
  };
  // Both members are required and neither may be null. A time without an offset is refused as
  // ending too early, since it names no definite instant. A third array element is reported as
  // trailing characters, as this reader works on text and stops after two.
  const Case cases[] = {
      {"{}", "invalid type: map, expected a sequence"},
      {"[" + good + ",5]", "invalid type: integer `5`, expected struct ServedKeyRecord"},
      {"[[" + key + "]]", "invalid length 1, expected struct ServedKeyRecord with 2 elements"},
      {"[[" + key + R"(,"2025-03-01T10:00:00Z",1]])", "trailing characters"},
      {R"([{"admitted_at":"2025-03-01T10:00:00Z"}])", "missing field `record`"},
      {"[{\"record\":" + key + "}]", "missing field `admitted_at`"},
      {R"([{"record":)" + key + R"(,"record":)" + key + "}]", "duplicate field `record`"},
      {R"([{"record":)" + key + R"(,"admitted_at":null}])",
       "invalid type: null, expected an RFC 3339 formatted date and time string"},
      {R"([{"record":)" + key + R"(,"admitted_at":"2025-03-01T10:00:00"}])",
       "premature end of input"},
      // The key record two levels deep is read by its own reader.
      {R"([{"record":{"record":)" + key + R"(},"admitted_at":"2025-03-01T10:00:00Z"}])",
       "missing field `key_id`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string error = key_list_error(c.text);
    // Cutting at " at line " leaves the bare message. The next check makes sure that a position
    // was really there, without fixing its column.
    EXPECT_EQ(error.substr(0, error.find(" at line ")), c.error);
    EXPECT_NE(error.find(" at line 1 column "), std::string::npos);
  }
}

// Revocations, attestations and communities share the same wrapper and differ in the member name.
// The records are mostly left at their defaults, because only the wrapping is under test and the
// inner text comes from each record's own writer.
TEST(ServedRecordCodec, EachKindWritesAndReadsItsOwnMember) {
  records::Revocation revocation;
  revocation.revocation_id = "r1";
  revocation.revoked_key_sha256_ed25519_raw = "00";
  records::Attestation attestation;
  attestation.attestation_id = "a1";
  // Half a second, so the written time must show `.500Z`, padded to three digits.
  const base::Instant at = base::parse_rfc3339("2025-03-01T10:00:00.5Z");

  std::string revs;
  write_served_revocations({{revocation, at}}, revs);
  EXPECT_EQ(revs, R"([{"revocation":)" + write_revocation(revocation) +
                      R"(,"admitted_at":"2025-03-01T10:00:00.500Z"}])");
  json::Reader rr(revs);
  EXPECT_EQ(read_served_revocations(rr), (std::vector<ServedRevocation>{{revocation, at}}));

  std::string atts;
  write_served_attestations({{attestation, at}}, atts);
  EXPECT_EQ(atts, R"([{"attestation":)" + write_attestation(attestation) +
                      R"(,"admitted_at":"2025-03-01T10:00:00.500Z"}])");
  json::Reader ar(atts);
  EXPECT_EQ(read_served_attestations(ar), (std::vector<ServedAttestation>{{attestation, at}}));

  records::SignedCommunity community;
  community.community.community_key_id = "comm-1";
  std::string comms;
  write_served_communities({{community, at}}, comms);
  EXPECT_EQ(comms, R"([{"community":)" + write_signed_community(community) +
                       R"(,"admitted_at":"2025-03-01T10:00:00.500Z"}])");
  json::Reader cr(comms);
  EXPECT_EQ(read_served_communities(cr), (std::vector<records::ServedCommunity>{{community, at}}));

  // A member name of another kind is skipped, so the required one is missing.
  json::Reader wrong(R"([{"record":{},"admitted_at":"2025-03-01T10:00:00Z"}])");
  // The element would be well formed for a key record page, but `record` means nothing to the
  // revocation reader.
  EXPECT_THROW(read_served_revocations(wrong), json::ParseError);
}

// Reads `text` with `read`, checking that the reader stops after the list.
template <typename List>
List read_all(List (*read)(json::Reader&), const std::string& text) {
  // The list type is deduced from the reader function that is passed in, so callers need not name
  // it.
  json::Reader reader(text);
  List list = read(reader);
  reader.finish();
  return list;
}

TEST(ServedRecordCodec, WrapperKindsNestTheirSignedRecords) {
  const base::Instant at = base::parse_rfc3339("2025-03-01T10:00:00Z");
  // The stamp also closes the element's brace, so a page is the opening brace, the member name,
  // the record and then this text.
  const std::string stamp = R"(,"admitted_at":"2025-03-01T10:00:00Z"})";
  const std::string sig = R"({"ed25519_signature_base64":"e"})";
  // The signed record has a wrapper of its own: the outer member is `occurrence`, and inside it
  // the record sits under `identity_occurrence`. Members are listed in the order the writer uses,
  // because the page must come back byte for byte.
  const std::string occurrence =
      R"({"identity_occurrence":{"identity_key_id":"id","occurrence_key_id":"oc",)"
      R"("device_class":"phone","asserted_at":"2026-01-01T00:00:00Z","persist_row_hash":"h"},)"
      R"("attesting_key_id":"a","signed_envelope":{},"signature":)" +
      sig + "}";
  // `signed_envelope` is null here, an object in the occurrence above and a string in the
  // destination below, so the envelope must be carried through whatever its JSON type.
  const std::string revocation =
      R"({"identity_occurrence_revocation":{"identity_key_id":"id","occurrence_key_id":"oc",)"
      R"("revoked_at":"2026-01-02T00:00:00Z","effective_at":"2026-01-02T00:00:00Z",)"
      R"("persist_row_hash":"h"},"attesting_key_id":"a","signed_envelope":null,"signature":)" +
      sig + "}";
  const std::string destination =
      R"({"transport_destination":{"occurrence_key_id":"oc","transport_kind":"https",)"
      R"("destination":"d","asserted_at":"2026-01-01T00:00:00Z","binding_provenance":"rooted",)"
      R"("epoch":3},"attesting_key_id":"a","signed_envelope":"x","signature":)" +
      sig + "}";
  const std::string proof =
      R"({"location_proof":{"subject_key_id":"s","cell_id":"c","cell_resolution":4,)"
      R"("asserted_at":"2026-01-01T00:00:00Z","persist_row_hash":"h"},"authority_key_id":"",)"
      R"("scrub_signature_classical":""})";
  const std::string family =
      R"({"family":{"family_key_id":"f","family_name":"F","members":[],)"
      R"("founded_at":"2026-01-01T00:00:00Z","consensus_protocol":"q",)"
      R"("consensus_protocol_entrenched":false,"persist_row_hash":"h"},"authority_key_id":"a",)"
      R"("scrub_signature_classical":"c"})";

  // Each page round-trips byte for byte; the array form of an element reads the same.
  auto check = [&](auto read, auto write, const std::string& key, const std::string& record) {
    SCOPED_TRACE(key);
    const std::string page = R"([{")" + key + R"(":)" + record + stamp + "]";
    auto list = read_all(read, page);
    // A failed assertion leaves only this lambda, so the kinds after it are still checked, and the
    // indexing below is never reached with an empty list.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].admitted_at, at);
    std::string out;
    write(list, out);
    EXPECT_EQ(out, page);
    // The array form gives its time at +02:00, so equality with the first list also covers the
    // conversion to UTC.
    EXPECT_EQ(read_all(read, "[[" + record + R"(,"2025-03-01T12:00:00+02:00"]])"), list);
  };
  // The third argument is the name of the outer member. Reader and writer are passed as plain
  // function pointers, so each must be a function without overloads for its type to be deduced.
  check(&read_served_identity_occurrences, &write_served_identity_occurrences, "occurrence",
        occurrence);
  check(&read_served_identity_occurrence_revocations, &write_served_identity_occurrence_revocations,
        "revocation", revocation);
  check(&read_served_transport_destinations, &write_served_transport_destinations, "destination",
        destination);
  check(&read_served_location_proofs, &write_served_location_proofs, "proof", proof);
  check(&read_served_families, &write_served_families, "family", family);
  check(&read_served_community_membership_listings, &write_served_community_membership_listings,
        "listing",
        R"({"community_membership_listing":{"community_key_id":"c","member_key_id":"m",)"
        R"("effective_at":"2026-01-01T00:00:00Z","persist_row_hash":"h"},"authority_key_id":"m",)"
        R"("scrub_signature_classical":""})");
  // An organization is flat: its own fields, the attesting key and the signature sit side by side,
  // with no inner member around the record.
  check(&read_served_organizations, &write_served_organizations, "organization",
        R"({"attestation_id":"a","org_id":"o","name":"n","org_type":"t","status":"s",)"
        R"("asserted_at":"2026-01-01T00:00:00Z","attesting_key_id":"k","signed_envelope":null,)"
        R"("ed25519_signature_base64":"e","persist_row_hash":""})");

  // The by-subject lists hold the records themselves, one level shallower.
  const std::string bare = "[" + occurrence + "]";
  // These lists carry no admission time, so the page is just the records in brackets.
  auto occurrences = read_all(&read_signed_identity_occurrences, bare);
  std::string out;
  write_signed_identity_occurrences(occurrences, out);
  EXPECT_EQ(out, bare);
  // These revocations come without signature, attesting key or envelope. `witness_set` holds an
  // entry here, while the signed revocation above is written without that member.
  const std::string unsigned_revocations =
      R"([{"identity_key_id":"id","occurrence_key_id":"oc","revoked_at":"2026-01-02T00:00:00Z",)"
      R"("effective_at":"2026-01-02T00:00:00Z","witness_set":["w"],"persist_row_hash":"h"}])";
  auto revocations = read_all(&read_identity_occurrence_revocations, unsigned_revocations);
  // `out` still holds the occurrence list, and the comparison below must see the revocations
  // alone.
  out.clear();
  write_identity_occurrence_revocations(revocations, out);
  EXPECT_EQ(out, unsigned_revocations);
  // An element wrapped with an admission time is not accepted where the bare record is expected,
  // so the two kinds of list cannot be mixed up unnoticed.
  EXPECT_THROW(
      read_all(&read_signed_identity_occurrences, R"([{"occurrence":)" + occurrence + stamp + "]"),
      json::ParseError);
}

}  // namespace
}  // namespace fenra::codecs
