/*
 * Checks the codecs for announced peers and for peer metadata rows, including the words used for a
 * peer's trust. Accepted inputs are read, written and compared with one expected text, then that
 * text is read again to show that nothing was lost. Refused inputs are compared by their full
 * error message, so a change of wording in the reader shows up here.
 */
#include "fenra/codecs/peer.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "test_support.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;
using records::AnnouncedPeer;
using records::PeerMetadataRow;
using records::PeerTrust;
using test_support::parse_message_of;

TEST(AnnouncedPeerCodec, RoundTripsAndLeavesOutAbsentKeys) {
  struct Case {
    const char* input;
    const char* written;
  };
  // The first input's fraction .5 comes back as .500. The second lists the members backwards with
  // an unknown x and a negative count, and still comes out in the fixed order. The third is the
  // array form, where position alone decides which member a value belongs to.
  const Case cases[] = {
      {R"({"key_id":"p","pubkey_ed25519_base64":"ed","first_seen_at":"2026-01-01T00:00:00Z",)"
       R"("last_seen_at":"2026-01-02T00:00:00.5Z","announce_count":3})",
       R"({"key_id":"p","pubkey_ed25519_base64":"ed","first_seen_at":"2026-01-01T00:00:00Z",)"
       R"("last_seen_at":"2026-01-02T00:00:00.500Z","announce_count":3})"},
      // Null optional members read as absent and stay out.
      {R"({"announce_count":-1,"claimed_identity_type":null,"pubkey_ml_dsa_65_base64":null,)"
       R"("last_seen_at":"2026-01-02T00:00:00Z","first_seen_at":"2026-01-01T00:00:00Z",)"
       R"("pubkey_ed25519_base64":"ed","key_id":"p","x":[{}]})",
       R"({"key_id":"p","pubkey_ed25519_base64":"ed","first_seen_at":"2026-01-01T00:00:00Z",)"
       R"("last_seen_at":"2026-01-02T00:00:00Z","announce_count":-1})"},
      {R"(["p","ed","ml","node","2026-01-01T00:00:00Z","2026-01-01T00:00:00Z",1])",
       R"({"key_id":"p","pubkey_ed25519_base64":"ed","pubkey_ml_dsa_65_base64":"ml",)"
       R"("claimed_identity_type":"node","first_seen_at":"2026-01-01T00:00:00Z",)"
       R"("last_seen_at":"2026-01-01T00:00:00Z","announce_count":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    AnnouncedPeer peer = read_announced_peer_text(c.input);
    EXPECT_EQ(write_announced_peer(peer), c.written);
    // Reading the written text, not the input, shows that the normalised form stands for the same
    // peer.
    EXPECT_EQ(read_announced_peer_text(c.written), peer);
  }
}

TEST(AnnouncedPeerCodec, Refusals) {
  struct Case {
    const char* input;
    const char* error;
  };
  // The cases also show which error wins. An eighth array element is reported as trailing
  // characters, not as a wrong length. The repeated key_id is reported although other members are
  // missing as well, and so is 9223372036854775808, one more than an i64 can hold.
  const Case cases[] = {
      // Every member is carried in the array form: six elements are too few.
      {R"(["p","ed",null,null,"2026-01-01T00:00:00Z","2026-01-01T00:00:00Z"])",
       "invalid length 6, expected struct AnnouncedPeer with 7 elements"},
      {R"(["p","ed"])", "invalid length 2, expected struct AnnouncedPeer with 7 elements"},
      {R"(["p","ed",null,null,"2026-01-01T00:00:00Z","2026-01-01T00:00:00Z",1,2])",
       "trailing characters"},
      {R"({"key_id":"p","key_id":"p"})", "duplicate field `key_id`"},
      {R"({"key_id":"p","pubkey_ed25519_base64":"ed","first_seen_at":"2026-01-01T00:00:00Z",)"
       R"("announce_count":1})",
       "missing field `last_seen_at`"},
      {R"({"announce_count":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(parse_message_of([&] { read_announced_peer_text(c.input); }), c.error);
  }
}

TEST(PeerMetadataRowCodec, RequiredOnlyIsWrittenWithFiveMembers) {
  // These five members are the smallest row that reads. The exact comparison below also shows that
  // absent optional members are left out and not written as null.
  const std::string required_only =
      R"({"key_id":"p","trust":"untrusted","inserted_at":"2026-01-01T00:00:00Z",)"
      R"("updated_at":"2026-01-01T00:00:01Z","persist_row_hash":"h"})";
  PeerMetadataRow row = read_peer_metadata_row_text(required_only);
  EXPECT_EQ(write_peer_metadata_row(row), required_only);
  // Each optional counts as true when it holds a value, so this one check fails if even one of the
  // five was filled in.
  EXPECT_FALSE(row.alias || row.notes || row.policy_blob || row.transport_identity ||
               row.removed_at);
}

TEST(PeerMetadataRowCodec, FullRowKeepsTableOrderAndOrdersThePolicyBlob) {
  // Only the policy blob is given out of key order, at the top and inside its array. Writing sorts
  // both levels but keeps the row's own order, and 1.50 keeps its trailing zero, so a number's
  // text survives. removed_at uses all nine fraction digits.
  const std::string full =
      R"({"key_id":"p","alias":"Ada \"the\" relay","trust":"restricted","notes":"née",)"
      R"("policy_blob":{"b":1.50,"a":[{"z":0,"y":null}]},"transport_identity":"rns",)"
      R"("removed_at":"2026-02-01T00:00:00.123456789Z","inserted_at":"2026-01-01T00:00:00Z",)"
      R"("updated_at":"2026-01-01T00:00:01Z","persist_row_hash":"h"})";
  PeerMetadataRow row = read_peer_metadata_row_text(full);
  const std::string written = write_peer_metadata_row(row);
  EXPECT_EQ(written,
            R"({"key_id":"p","alias":"Ada \"the\" relay","trust":"restricted","notes":"née",)"
            R"("policy_blob":{"a":[{"y":null,"z":0}],"b":1.50},"transport_identity":"rns",)"
            R"("removed_at":"2026-02-01T00:00:00.123456789Z","inserted_at":"2026-01-01T00:00:00Z",)"
            R"("updated_at":"2026-01-01T00:00:01Z","persist_row_hash":"h"})");
  EXPECT_EQ(read_peer_metadata_row_text(written), row);

  // The value form holds the same ten members, listed by key.
  const std::string value_text = json::write_compact(peer_metadata_row_value(row));
  // The compared prefix is 28 characters long, counting the backslashes. It begins with alias
  // because the value form is sorted, while the text form begins with key_id.
  EXPECT_EQ(value_text.substr(0, 28), R"({"alias":"Ada \"the\" relay")");
  EXPECT_EQ(peer_metadata_row_value(row).as_object().size(), 10u);
}

TEST(PeerTrustWords, MatchExactlyInEitherForm) {
  // Head and tail form a complete row around the trust value, so whatever is placed between them
  // is the only thing that can cause a refusal.
  const std::string head = R"({"key_id":"p","trust":)";
  const std::string tail =
      R"(,"inserted_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z",)"
      R"("persist_row_hash":"h"})";
  // A trust word may also come as an object with the word as its single key and null as its value.
  EXPECT_EQ(read_peer_metadata_row_text(head + R"({"blocked":null})" + tail).trust,
            PeerTrust::blocked);
  EXPECT_EQ(parse_message_of([&] { read_peer_metadata_row_text(head + R"("Trusted")" + tail); }),
            "unknown variant `Trusted`, expected one of `untrusted`, `trusted`, `restricted`, "
            "`blocked`");
  EXPECT_EQ(parse_message_of([&] { read_peer_metadata_row_text(head + "1" + tail); }),
            "invalid type: integer `1`, expected enum PeerTrust");

  // Going from value to word and back catches a word that is missing from, or misspelled in, one
  // of the two directions.
  for (PeerTrust t :
       {PeerTrust::untrusted, PeerTrust::trusted, PeerTrust::restricted, PeerTrust::blocked}) {
    EXPECT_EQ(peer_trust_from_word(peer_trust_word(t)), t);
  }
  EXPECT_EQ(peer_trust_word(PeerTrust::restricted), "restricted");
  // An unknown word yields an empty result here and no exception. The comparison respects case, as
  // it does in the row reader.
  EXPECT_FALSE(peer_trust_from_word("Blocked"));
}

}  // namespace
}  // namespace fenra::codecs
