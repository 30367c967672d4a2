// The held-record settle over a directory that answers only the content-hash read (every other
// operation throws, so a settle that reached for a check or a write would fail): held bytes
// settle and count under their own kind only, any other answer sends the offer to its full
// apply, and a failing read costs the shortcut, never the write.

#include "fenra/federation/replication_policy/settle.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fenra/testing/directory_doubles.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/membership.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/records/membership.hpp"

namespace fenra::federation::replication_policy {
namespace {

// Offers a signed membership listing to settle_if_held and checks the answer together with its
// traces: the read it made, the counter it moved and the event it logged. The settle writes the
// offered row to bytes, hashes them, asks the directory for that kind and hash, and answers held
// when the returned bytes are equal. The tests repeat the same writing and hashing to know which
// key to expect. The counters are running totals that outlive a test, so they are compared with a
// value read beforehand. Events are captured at debug level, which a guard sets and puts back.
std::string sha256_hex(std::string_view bytes) {
  return base::hex_encode(
      crypto::sha256({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
}

// Bytes held by (kind, hash); `failure` makes the read throw it.
class HashReadDirectory final : public fenra::testing::UnscriptedDirectory {
 public:
  // Keyed by kind token and lower-case hex hash together, so the same hash under another kind is a
  // separate entry.
  std::map<std::pair<std::string, std::string>, std::string> held;
  std::optional<std::string> failure;
  // Mutable because the lookup is const; it keeps the arguments so that a test can check what was
  // asked as well as how often.
  mutable std::vector<std::pair<std::string, std::string>> reads;

  // Notes the read before it can fail, so a failed one is recorded too. An unknown pair gives an
  // empty result, not an error.
  std::optional<std::vector<std::uint8_t>> lookup_signed_record_by_content_hash(
      std::string_view kind, std::string_view content_hash) const override {
    reads.emplace_back(kind, content_hash);
    if (failure) throw records::FederationError::backend(*failure);
    const auto found = held.find({std::string(kind), std::string(content_hash)});
    if (found == held.end()) return std::nullopt;
    return std::vector<std::uint8_t>(found->second.begin(), found->second.end());
  }
};

// Gives the same content on every call, so its bytes and hash are repeatable. The post-quantum
// signature stays unset for a case to add later.
records::SignedCommunityMembershipListing listing() {
  records::SignedCommunityMembershipListing row;
  row.community_membership_listing.community_key_id = "com";
  row.community_membership_listing.member_key_id = "bob";
  row.community_membership_listing.effective_at = base::parse_rfc3339("2026-05-01T00:00:00.5Z");
  row.community_membership_listing.listed = "public";
  row.community_membership_listing.persist_row_hash = std::string(64, 'a');
  row.authority_key_id = "bob";
  row.scrub_signature_classical = "c2ln";
  return row;
}

// Holds the log level at debug for its lifetime. The settle logs its events at that level, and the
// destructor restores the former level even when an assertion leaves the test early.
class DebugLevel {
 public:
  DebugLevel() { base::log::set_level(base::log::Level::kDebug); }
  ~DebugLevel() { base::log::set_level(previous_); }

 private:
  // Member initialisers run before the constructor body, so this reads the old level before the
  // body changes it.
  base::log::Level previous_ = base::log::level();
};

// Pins both the token texts and the numeric order of the enumerators, since the loop casts each
// index from 0 upwards to a kind.
TEST(EnvelopeKind, TokensInTheirFixedOrder) {
  const char* expected[] = {"Key",
                            "Attestation",
                            "Revocation",
                            "IdentityOccurrence",
                            "Family",
                            "Community",
                            "IdentityOccurrenceRevocation",
                            "FamilyMembershipRevocation",
                            "CommunityMembershipRevocation",
                            "LocationProof",
                            "Organization",
                            "OrgMembership",
                            "PartnerRecord",
                            "TransportDestination",
                            "AccordQuorumEvidence",
                            "KeyGrant",
                            "CommunityMembershipWidening",
                            "FamilyMembershipWidening",
                            "CommunityMembershipListing"};
  // Adding a kind without listing its token here stops the build, and it keeps the loop inside the
  // array.
  static_assert(std::size(expected) == kEnvelopeKindCount);
  for (std::size_t n = 0; n < kEnvelopeKindCount; ++n) {
    EXPECT_EQ(as_str(static_cast<EnvelopeKind>(n)), expected[n]) << n;
  }
}

TEST(SettleIfHeld, OnlyTheHeldBytesUnderTheirOwnKindSettle) {
  const records::SignedCommunityMembershipListing offered = listing();
  // The held entry is made with the same writer the settle uses, since a single different byte
  // would change the hash.
  const std::string bytes = codecs::write_signed_community_membership_listing(offered);
  const std::string hash = sha256_hex(bytes);
  records::SignedCommunityMembershipListing with_pqc = offered;
  // The signature is part of the written bytes, so a row that gained one hashes differently and is
  // not found.
  with_pqc.scrub_signature_pqc = "cHFj";
  // Other content carrying the held row's hash.
  records::SignedCommunityMembershipListing lying = offered;
  // persist_row_hash keeps its value while the content changes, so a settle that relied on that
  // field would wrongly match.
  lying.community_membership_listing.listed.reset();

  struct Case {
    const char* name;
    std::map<std::pair<std::string, std::string>, std::string> held;
    records::SignedCommunityMembershipListing offered;
    EnvelopeKind kind;
    Settlement answer;
  };
  const EnvelopeKind listing_kind = EnvelopeKind::CommunityMembershipListing;
  // The refusals arise in two ways. With bytes + " " the lookup succeeds and the byte comparison
  // fails. In the other not_held cases the pair of kind and hash finds no entry: nothing is
  // stored, the offered row hashes differently, or the kind differs.
  const Case cases[] = {
      {"held bytes",
       {{{"CommunityMembershipListing", hash}, bytes}},
       offered,
       listing_kind,
       Settlement::held},
      {"nothing held", {}, offered, listing_kind, Settlement::not_held},
      // The index names the hash but the row it reloads has other bytes (a stale entry).
      {"other bytes under the hash",
       {{{"CommunityMembershipListing", hash}, bytes + " "}},
       offered,
       listing_kind,
       Settlement::not_held},
      {"a signature added since",
       {{{"CommunityMembershipListing", hash}, bytes}},
       with_pqc,
       listing_kind,
       Settlement::not_held},
      // The row hash the sender wrote is only bytes: it names nothing by itself.
      {"the held row hash on other content",
       {{{"CommunityMembershipListing", hash}, bytes}},
       lying,
       listing_kind,
       Settlement::not_held},
      {"same bytes under another kind",
       {{{"CommunityMembershipListing", hash}, bytes}},
       offered,
       EnvelopeKind::CommunityMembershipWidening,
       Settlement::not_held},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HashReadDirectory directory;
    directory.held = c.held;
    const std::uint64_t before = already_held_total(c.kind);
    // The total of an uninvolved kind, to show that settling a listing leaves it alone.
    const std::uint64_t others_before = already_held_total(EnvelopeKind::Key);
    // The level and the capture must both be in place before the settle runs, or its debug event
    // could be missed.
    const DebugLevel debug;
    base::log::Capture capture;
    EXPECT_EQ(settle_if_held(directory, c.kind, c.offered), c.answer);
    // Hit or miss, the settle makes exactly one read. This has to be an assertion, since the next
    // lines index the first entry.
    ASSERT_EQ(directory.reads.size(), 1u);
    EXPECT_EQ(directory.reads[0].first, as_str(c.kind));
    // The hash asked for is computed from the offered row itself, also in the cases where it
    // matches nothing.
    EXPECT_EQ(directory.reads[0].second,
              sha256_hex(codecs::write_signed_community_membership_listing(c.offered)));
    const bool held = c.answer == Settlement::held;
    // One more when held, unchanged otherwise.
    EXPECT_EQ(already_held_total(c.kind), before + (held ? 1 : 0));
    EXPECT_EQ(already_held_total(EnvelopeKind::Key), others_before);
    const std::vector<base::log::Event> events = capture.events();
    // A plain miss is silent; a settled offer logs one event.
    ASSERT_EQ(events.size(), held ? 1u : 0u);
    if (held) {
      EXPECT_EQ(events[0].level, base::log::Level::kDebug);
      EXPECT_EQ(events[0].target, "fenra_persist::federation::replication_policy");
      EXPECT_EQ(events[0].message,
                "replicated re-offer of a held record settled before verification (#672)");
      // Compared as a list, so the order of the fields counts along with their names and values.
      const std::vector<base::log::EventField> fields = {
          {"metric", "persist_replication_already_held_total"},
          {"kind", "CommunityMembershipListing"},
          {"content_hash", hash}};
      EXPECT_EQ(events[0].fields, fields);
    }
  }
}

TEST(SettleIfHeld, AFailingReadSendsTheOfferToItsFullApply) {
  HashReadDirectory directory;
  // The text becomes the backend error's message, which is why the logged error reads "backend:
  // pool exhausted".
  directory.failure = "pool exhausted";
  const std::uint64_t before = already_held_total(EnvelopeKind::CommunityMembershipListing);
  const DebugLevel debug;
  base::log::Capture capture;
  // The exception is swallowed and answered as not_held, so the caller goes on exactly as it would
  // after a miss.
  EXPECT_EQ(settle_if_held(directory, EnvelopeKind::CommunityMembershipListing, listing()),
            Settlement::not_held);
  EXPECT_EQ(already_held_total(EnvelopeKind::CommunityMembershipListing), before);
  const std::vector<base::log::Event> events = capture.events();
  // This event is what tells a failed read from a plain miss, which logs nothing and returns the
  // same answer.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::log::Level::kDebug);
  EXPECT_EQ(events[0].message, "settle_if_held: lookup unavailable; full apply");
  const std::vector<base::log::EventField> fields = {{"kind", "CommunityMembershipListing"},
                                                     {"error", "backend: pool exhausted"}};
  EXPECT_EQ(events[0].fields, fields);
}

TEST(SettleIfHeld, AnUnwritableRowIsTheBackendErrorNamingItsKind) {
  // What a row writer's failure becomes; the settle throws it before any read.
  const records::FederationError error =
      settle_serialize_failure(EnvelopeKind::TransportDestination, "value too deep");
  // The token carries the prefix "federation_", while the message starts with plain "backend:", so
  // the two are checked separately.
  EXPECT_EQ(error.kind_token(), "federation_backend");
  EXPECT_STREQ(error.what(),
               "backend: settle_if_held serialize TransportDestination: value too deep");
}

}  // namespace
}  // namespace fenra::federation::replication_policy
