// Community membership listings on the three backends: the write and its refusals, the stored
// rows and their signed feed, the content-hash point read they are indexed for, and
// `listed_members` folding them over the room's roster.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "federation/tests/crossing/crossing_test_support.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/membership.hpp"
#include "fenra/codecs/signed_key_record.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/membership.hpp"
#include "fenra/records/roster_change.hpp"
#include "fenra/records/row_hash.hpp"
#include "fenra/records/served_record.hpp"
#include "fenra/store/common/stored_instant.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using federation::crossing::testing::Signer;
using records::Cohort;
using records::FederationError;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::string_view kKind = "CommunityMembershipListing";

std::string sha256_hex(std::string_view bytes) {
  return base::hex_encode(
      crypto::sha256({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
}

template <typename Store>
class MembershipListings : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    for (const Signer* s : signers_) register_key(*s);
    // Founder alice decides the roster alone; bob, erin, frank, gina and ivan are stored
    // members; carol, dave and hank are not.
    records::Community c;
    c.community_key_id = "com";
    c.community_name = "the com";
    c.consensus_protocol = "founder_only";
    c.founded_at = at("2026-01-01T00:00:00Z");
    for (const char* key : {"alice", "bob", "erin", "frank", "gina", "ivan"}) {
      c.members.push_back({key, at("2026-01-10T00:00:00Z"),
                           std::string_view(key) == "alice" ? std::optional<std::string>("founder")
                                                            : std::nullopt});
    }
    seed(this->store_, c);
    records::Community quiet = c;
    quiet.community_key_id = "quiet";
    seed(this->store_, quiet);
    records::Family f = family("fam", {member("alice", "founder")});
    f.consensus_protocol = "founder_only";
    this->dir().put_family_local(f);
  }

  const Signer& signer(std::string_view key_id) const {
    for (const Signer* s : signers_) {
      if (s->key_id() == key_id) return *s;
    }
    throw std::logic_error("no signer " + std::string(key_id));
  }

  void register_key(const Signer& s) {
    records::KeyRecord record = admissible(s.key_id());
    const records::KeyRecord pinned = s.record();
    record.pubkey_ed25519_base64 = pinned.pubkey_ed25519_base64;
    record.pubkey_ml_dsa_65_base64 = pinned.pubkey_ml_dsa_65_base64;
    put(this->dir(), record);
  }

  template <typename Value>
  static base::json::Value signing(Value value) {
    value.as_object().erase("persist_row_hash");
    return value;
  }

  // `member`'s listing in `community` from `effective_at`, signed by `by` (the member itself
  // unless said otherwise).
  records::SignedCommunityMembershipListing listing(std::string member, base::Instant effective_at,
                                                    std::optional<std::string> listed,
                                                    std::string community = "com",
                                                    std::string_view by = {}) const {
    records::SignedCommunityMembershipListing out;
    out.community_membership_listing = {std::move(community), member, effective_at,
                                        std::move(listed), "whatever the sender claimed"};
    const Signer& s = signer(by.empty() ? std::string_view(member) : by);
    const auto signature =
        s.sign(signing(codecs::community_membership_listing_value(out.community_membership_listing)));
    out.authority_key_id = s.key_id();
    out.scrub_signature_classical = signature.classical;
    out.scrub_signature_pqc = signature.pqc;
    return out;
  }

  void list(std::string member, const char* when, std::optional<std::string> listed) const {
    this->dir().put_community_membership_listing(listing(std::move(member), at(when), listed));
  }

  // An addition of `key` to "com" effective `when`, and a removal, both signed by the founder.
  void add(const std::string& key, const char* when) const {
    const records::RosterMember m{key, at(when), std::nullopt};
    const auto value = codecs::community_membership_widening_value(
        {"com", m.key_id, m.joined_at, m.joined_at, m.role, ""});
    const auto signature = signer("alice").sign(signing(value));
    ASSERT_TRUE(this->dir().add_member(Cohort::community, "com", m,
                                       {"alice", signature.classical, signature.pqc, {}}));
  }
  void remove(const std::string& key, const char* when) const {
    records::RevokeSpec removal;
    removal.effective_at = at(when);
    removal.reason = "left";
    const auto value = codecs::community_membership_revocation_value(
        {"com", key, removal.effective_at, removal.effective_at, "left", {}, ""});
    const auto signature = signer("alice").sign(signing(value));
    removal.authority_key_id = "alice";
    removal.scrub_signature_classical = signature.classical;
    removal.scrub_signature_pqc = signature.pqc;
    this->dir().revoke_member(Cohort::community, "com", key, removal);
  }

  std::vector<std::string> listed_at(const char* when, std::string_view community = "com") const {
    std::vector<std::string> keys;
    for (const auto& m : this->dir().listed_members(community, at(when))) keys.push_back(m.key_id);
    return keys;
  }

  Signer alice_{"alice", 2}, bob_{"bob", 3}, carol_{"carol", 4}, dave_{"dave", 5},
      erin_{"erin", 6}, frank_{"frank", 7}, gina_{"gina", 8}, hank_{"hank", 9}, ivan_{"ivan", 10};
  const std::vector<const Signer*> signers_ = {&alice_, &bob_,   &carol_, &dave_, &erin_,
                                               &frank_, &gina_, &hank_,  &ivan_};
};

TYPED_TEST_SUITE(MembershipListings, AllBackends);

TYPED_TEST(MembershipListings, RefusedListingsStoreNothing) {
  const base::Instant t = at("2026-03-01T00:00:00Z");
  // Two minutes ahead: far enough that a slow run of the cases before it cannot bring it
  // within the 60-second bound (checked closely below and in the stored-rows case).
  const base::Instant ahead{base::Instant::now().seconds + 120, 0};
  records::SignedCommunityMembershipListing forged = this->listing("bob", t, "public");
  forged.scrub_signature_classical = this->listing("bob", at("2026-03-02T00:00:00Z"), "public")
                                         .scrub_signature_classical;
  const std::string refused_tail =
      " refused ({}): only the member may list their own membership, and only as `public` "
      "(FenraPersist#912)";
  const auto refusal = [&](const char* group, const char* by, const char* code) {
    std::string text = refused_tail;
    text.replace(text.find("{}"), 2, code);
    return std::string("membership listing in \"") + group + "\" signed by \"" + by + "\"" + text;
  };
  struct Case {
    const char* name;
    records::SignedCommunityMembershipListing offered;
    std::string kind;
    std::string text;  // empty: the kind alone is checked
  };
  const std::vector<Case> cases = {
      {"signed by the founder, not the member", this->listing("bob", t, "public", "com", "alice"),
       "federation_membership_listing_refused",
       refusal("com", "alice", "envelope_listed_not_self_asserted")},
      {"another signer with a bad value: self-assertion comes first",
       this->listing("bob", t, "private", "com", "alice"),
       "federation_membership_listing_refused",
       refusal("com", "alice", "envelope_listed_not_self_asserted")},
      {"another letter case", this->listing("bob", t, "Public"),
       "federation_membership_listing_refused",
       refusal("com", "bob", "envelope_listed_bad_value")},
      {"another word", this->listing("bob", t, "private"), "federation_membership_listing_refused",
       refusal("com", "bob", "envelope_listed_bad_value")},
      {"an empty text", this->listing("bob", t, ""), "federation_membership_listing_refused",
       refusal("com", "bob", "envelope_listed_bad_value")},
      {"a family has no listing plane", this->listing("alice", t, "public", "fam"),
       "federation_membership_listing_refused",
       refusal("fam", "alice", "envelope_listed_scope_invalid")},
      {"neither room nor family", this->listing("bob", t, "public", "nope"),
       "federation_invalid_argument",
       "invalid argument: nope does not exist in federation_communities"},
      {"more than a minute ahead", this->listing("bob", ahead, "public"),
       "federation_invalid_argument", ""},
      {"a signature over another body", forged, "federation_federation_tier_unverified", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FederationError error =
        refusal_of([&] { this->dir().put_community_membership_listing(c.offered); });
    EXPECT_EQ(error.kind_token(), c.kind);
    if (!c.text.empty()) {
      EXPECT_EQ(std::string(error.what()), c.text);
    }
  }
  // One second past the bound, dated just before the write.
  const records::SignedCommunityMembershipListing just_past =
      this->listing("bob", base::Instant{base::Instant::now().seconds + 61, 0}, "public");
  const FederationError future =
      refusal_of([&] { this->dir().put_community_membership_listing(just_past); });
  EXPECT_THAT(std::string(future.what()),
              HasSubstr(" UTC is future-dated (> now + 60s)"));
  EXPECT_THAT(std::string(future.what()),
              HasSubstr("community membership listing effective_at "));
  EXPECT_THAT(this->dir().list_community_membership_listings_for("com"), IsEmpty());
  EXPECT_THAT(this->dir().list_signed_community_membership_listings_since(std::nullopt, 100),
              IsEmpty());
}

TYPED_TEST(MembershipListings, TheFirstRowUnderAKeyWinsAndRowsReadByMemberThenInstant) {
  const base::Instant t1 = at("2026-03-01T00:00:00.25Z");
  const base::Instant t2 = at("2026-03-02T00:00:00Z");
  // A minute ahead is still accepted.
  const base::Instant edge{base::Instant::now().seconds + 60, 0};
  this->dir().put_community_membership_listing(this->listing("gina", t2, std::nullopt));
  this->dir().put_community_membership_listing(this->listing("bob", t2, "public"));
  this->dir().put_community_membership_listing(this->listing("bob", t1, "public"));
  // Same key, other content: verified, then nothing changes.
  this->dir().put_community_membership_listing(this->listing("bob", t1, std::nullopt));
  // Not on the roster: stored all the same.
  this->dir().put_community_membership_listing(this->listing("carol", t1, "public"));
  this->dir().put_community_membership_listing(this->listing("erin", edge, "public"));

  const auto rows = this->dir().list_community_membership_listings_for("com");
  ASSERT_EQ(rows.size(), 5u);
  std::vector<std::pair<std::string, base::Instant>> keys;
  for (const auto& row : rows) keys.emplace_back(row.member_key_id, row.effective_at);
  EXPECT_THAT(keys, ElementsAre(std::pair{std::string("bob"), t1}, std::pair{std::string("bob"), t2},
                                std::pair{std::string("carol"), t1},
                                std::pair{std::string("erin"), edge},
                                std::pair{std::string("gina"), t2}));
  EXPECT_EQ(rows[0].listed, "public") << "the first row stored under a key wins";
  EXPECT_EQ(rows[4].listed, std::nullopt);
  records::CommunityMembershipListing recomputed = rows[0];
  recomputed.persist_row_hash = "";
  EXPECT_EQ(rows[0].persist_row_hash,
            records::compute_persist_row_hash(codecs::community_membership_listing_value(recomputed)))
      << "the stored row hash is the node's own";
  EXPECT_THAT(this->dir().list_community_membership_listings_for("quiet"), IsEmpty());
}

TYPED_TEST(MembershipListings, TheSignedFeedPagesByArrivalThenKey) {
  // Arrival order differs from key order on purpose.
  this->list("gina", "2026-03-01T00:00:00Z", "public");
  this->list("bob", "2026-03-02T00:00:00.5Z", std::nullopt);
  this->list("bob", "2026-03-01T00:00:00Z", "public");
  const auto all = this->dir().list_signed_community_membership_listings_since(std::nullopt, 100);
  ASSERT_EQ(all.size(), 3u);
  std::vector<std::string> order;
  for (const auto& served : all) {
    order.push_back(served.listing.community_membership_listing.member_key_id + "@" +
                    stored_instant_text(served.listing.community_membership_listing.effective_at));
    EXPECT_EQ(served.listing.authority_key_id,
              served.listing.community_membership_listing.member_key_id);
    EXPECT_TRUE(served.listing.scrub_signature_pqc.has_value());
  }
  EXPECT_THAT(order, ElementsAre("gina@2026-03-01T00:00:00+00:00",
                                 "bob@2026-03-02T00:00:00.500+00:00",
                                 "bob@2026-03-01T00:00:00+00:00"));
  EXPECT_LT(all[0].admitted_at, all[1].admitted_at);
  EXPECT_LT(all[1].admitted_at, all[2].admitted_at);

  // Page by page with the last element's position and key.
  std::optional<records::FeedPosition> cursor;
  std::vector<std::string> paged;
  for (int page = 0; page < 4; ++page) {
    const auto one = this->dir().list_signed_community_membership_listings_since(cursor, 1);
    if (one.empty()) break;
    ASSERT_EQ(one.size(), 1u);
    const auto& l = one[0].listing.community_membership_listing;
    paged.push_back(l.member_key_id);
    cursor = records::FeedPosition{one[0].admitted_at, l.community_key_id + "\n" +
                                                           l.member_key_id + "\n" +
                                                           stored_instant_text(l.effective_at)};
  }
  EXPECT_THAT(paged, ElementsAre("gina", "bob", "bob"));
  EXPECT_THAT(this->dir().list_signed_community_membership_listings_since(cursor, 100), IsEmpty());
  EXPECT_THAT(this->dir().list_signed_community_membership_listings_since(std::nullopt, 0),
              IsEmpty());

  // Inside one position, a greater key comes after the cursor, the cursor's own row does not.
  const auto& first = all[0];
  const auto same_position = [&](std::string id) {
    return this->dir().list_signed_community_membership_listings_since(
        records::FeedPosition{first.admitted_at, std::move(id)}, 100);
  };
  EXPECT_EQ(same_position("com\ngina\n2026-03-01T00:00:00+00:00").size(), 2u);
  EXPECT_EQ(same_position("com\nfrank\n2026-03-01T00:00:00+00:00").size(), 3u);
}

TYPED_TEST(MembershipListings, TheContentHashReadFindsTheHeldBytesAndSettlesAReOffer) {
  this->list("bob", "2026-03-01T00:00:00Z", "public");
  const auto served = this->dir().list_signed_community_membership_listings_since(std::nullopt, 10);
  ASSERT_EQ(served.size(), 1u);
  const std::string bytes = codecs::write_signed_community_membership_listing(served[0].listing);
  const std::string hash = sha256_hex(bytes);
  const auto found = this->dir().lookup_signed_record_by_content_hash(kKind, hash);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(std::string(found->begin(), found->end()), bytes);

  std::string upper = hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(this->dir().lookup_signed_record_by_content_hash(kKind, upper));
  EXPECT_FALSE(this->dir().lookup_signed_record_by_content_hash(kKind, std::string(64, '0')));
  EXPECT_FALSE(this->dir().lookup_signed_record_by_content_hash("Key", hash));

  // A key record is indexed on its write and found by its own bytes.
  const auto bob = this->dir().lookup_public_key("bob");
  ASSERT_TRUE(bob.has_value());
  const std::string key_bytes = codecs::write_signed_key_record({*bob});
  const auto key_found = this->dir().lookup_signed_record_by_content_hash("Key", sha256_hex(key_bytes));
  ASSERT_TRUE(key_found.has_value());
  EXPECT_EQ(std::string(key_found->begin(), key_found->end()), key_bytes);

  // The held bytes offered again end at the settle, before any verification (its event is at
  // debug level).
  const base::log::Level level = base::log::level();
  base::log::set_level(base::log::Level::kDebug);
  base::log::Capture capture;
  this->dir().put_community_membership_listing(served[0].listing);
  base::log::set_level(level);
  bool settled = false;
  for (const std::string& line : capture.lines()) {
    settled = settled || line.find("settled before verification") != std::string::npos;
  }
  EXPECT_TRUE(settled);
  EXPECT_EQ(this->dir().list_community_membership_listings_for("com").size(), 1u);
}

TYPED_TEST(MembershipListings, ListedMembersFoldsListingsOverTheRosterTerms) {
  // Roster: dave and hank added on 04-01; bob removed on 05-01 and added again on 06-01.
  this->add("dave", "2026-04-01T00:00:00Z");
  this->add("hank", "2026-04-01T00:00:00Z");
  this->remove("bob", "2026-05-01T00:00:00Z");
  this->add("bob", "2026-06-01T00:00:00Z");

  this->list("erin", "2026-01-01T00:00:00Z", "public");   // before its joined_at: still counts
  this->list("bob", "2026-03-01T00:00:00Z", "public");    // lost with the removal
  this->list("bob", "2026-06-10T00:00:00Z", "public");    // listed again in the new term
  this->list("frank", "2026-02-01T00:00:00Z", "public");  // public, then cleared
  this->list("frank", "2026-03-01T00:00:00Z", std::nullopt);
  this->list("gina", "2026-02-01T00:00:00Z", std::nullopt);  // cleared, then public
  this->list("gina", "2026-03-01T00:00:00Z", "public");
  this->list("dave", "2026-03-15T00:00:00Z", "public");  // before its addition: ignored
  this->list("hank", "2026-04-01T00:00:00Z", "public");  // exactly at its addition: counts
  this->list("ivan", "2026-09-01T00:00:00Z", "public");  // dated after most of the reads
  this->list("carol", "2026-01-01T00:00:00Z", "public");  // never a member

  struct Case {
    const char* at;
    std::vector<std::string> listed;  // roster order: stored members, then additions by key
  };
  const std::vector<Case> cases = {
      {"2026-02-15T00:00:00Z", {"erin", "frank"}},
      {"2026-03-01T00:00:00Z", {"bob", "erin", "gina"}},
      {"2026-04-15T00:00:00Z", {"bob", "erin", "gina", "hank"}},
      {"2026-05-15T00:00:00Z", {"erin", "gina", "hank"}},
      {"2026-06-05T00:00:00Z", {"erin", "gina", "hank"}},
      {"2026-06-10T00:00:00Z", {"bob", "erin", "gina", "hank"}},
      {"2026-08-31T23:59:59.999999Z", {"bob", "erin", "gina", "hank"}},
      {"2026-09-01T00:00:00Z", {"bob", "erin", "gina", "ivan", "hank"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    EXPECT_THAT(this->listed_at(c.at), ElementsAreArray(c.listed));
  }
  const auto members = this->dir().listed_members("com", at("2026-09-01T00:00:00Z"));
  ASSERT_EQ(members.size(), 5u);
  EXPECT_EQ(members[4].joined_at, at("2026-04-01T00:00:00Z"));
  EXPECT_EQ(members[0].role, std::nullopt);

  // A community with members but no listings, and an unknown one.
  EXPECT_THAT(this->listed_at("2026-09-01T00:00:00Z", "quiet"), IsEmpty());
  const FederationError unknown = refusal_of([&] { this->listed_at("2026-09-01T00:00:00Z", "nope"); });
  EXPECT_EQ(std::string(unknown.what()),
            "invalid argument: listed_members names unknown community_key_id nope");
}

}  // namespace
}  // namespace fenra::store::test
