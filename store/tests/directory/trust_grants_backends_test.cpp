// Trust grants on the three directory backends: only a granter whose directory keys prove the
// grant writes one, and only to a registered key; the shape rules come after the proof; a
// revocation needs its own proof and the stored granter; a revoked grant stays readable as an
// expired one; listings filter and order alike everywhere.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "fenra/base/json/canonical.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/federation/rules/trust_grants.hpp"
#include "fenra/records/trust_grant.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using records::FederationError;
using records::SignedTrustGrant;
using records::SignedTrustRevocation;
using records::TrustFilter;
using records::TrustGrant;
using records::TrustRelationship;
using records::TrustType;
using ::testing::HasSubstr;

// Gives a view of the text's bytes without copying them, so the text has to outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A registered key with both hybrid halves, which signs grants and revocations.
class HybridKey {
 public:
  // Both key pairs come from fixed seeds, so each run uses the same keys. The XOR gives the second
  // pair a different seed: byte 0x11 becomes 0x4b. with_pqc affects only record(), so such a key
  // still signs with both halves.
  HybridKey(std::string key_id, std::uint8_t seed_byte, bool with_pqc = true)
      : key_id_(std::move(key_id)),
        ed_(crypto::ed25519_keypair_from_seed(seed(seed_byte))),
        ml_(crypto::mldsa65_keypair_from_seed(seed(seed_byte ^ 0x5a))),
        with_pqc_(with_pqc) {}

  const std::string& id() const { return key_id_; }

  // Starts from an admissible record and puts in this key's own public halves. Without with_pqc_,
  // the ML-DSA-65 field stays as admissible() left it.
  records::KeyRecord record() const {
    records::KeyRecord r = admissible(key_id_);
    r.pubkey_ed25519_base64 = base::base64_encode(ed_.public_key());
    if (with_pqc_) r.pubkey_ml_dsa_65_base64 = base::base64_encode(ml_.verifying_key());
    return r;
  }

  // (classical, post-quantum) signatures of `message`, the second over message || classical.
  std::pair<std::string, std::string> sign(std::string_view message) const {
    const crypto::Ed25519Signature classical = ed_.sign(bytes_of(message));
    // The second signature covers the message followed by the raw bytes of the classical
    // signature, not their base64 text. This ties the halves together: a classical signature
    // swapped in from elsewhere breaks the second one too.
    std::vector<std::uint8_t> bound(message.begin(), message.end());
    bound.insert(bound.end(), classical.begin(), classical.end());
    return {base::base64_encode(classical),
            base::base64_encode(crypto::mldsa65_sign_deterministic(ml_.signing_key(), bound))};
  }

  SignedTrustGrant grant(TrustGrant g) const {
    // The signing bytes have to be taken before the next line moves the grant away.
    const auto [classical, pqc] = sign(federation::rules::trust_grant_signing_bytes(g));
    return {std::move(g), classical, pqc};
  }

  // Makes a revocation in this key's own name, dated now. It proves who is revoking, but not that
  // this key made the grant, which is what the test of a foreign revocation relies on.
  SignedTrustRevocation revoke(std::string key) const {
    // The signature fields start empty and are filled in below, because the signing bytes are
    // built from this record's own key, revoker and instant.
    SignedTrustRevocation r{std::move(key), key_id_, base::Instant::now(), "", std::nullopt};
    const auto [classical, pqc] =
        sign(federation::rules::trust_revocation_signing_bytes(r.key, r.revoked_by, r.revoked_at));
    r.signature_classical_base64 = classical;
    r.signature_pqc_base64 = pqc;
    return r;
  }

 private:
  static std::array<std::uint8_t, 32> seed(std::uint8_t byte) {
    std::array<std::uint8_t, 32> s{};
    s.fill(byte);
    return s;
  }

  std::string key_id_;
  crypto::Ed25519KeyPair ed_;
  crypto::MlDsa65KeyPair ml_;
  bool with_pqc_;
};

// A direct grant carries no domain list at all (nullopt) and no expiry.
TrustGrant direct(std::string key, std::string by, TrustType type = TrustType::partnered) {
  return {std::move(key), type,          TrustRelationship::direct,
          std::nullopt,   std::move(by), std::nullopt};
}

// The domains are passed on unchecked. An empty vector therefore becomes a list that is present
// but empty, which the tests use to provoke a refusal.
TrustGrant registry(std::string key, std::string by, std::vector<std::string> domains) {
  return {std::move(key),     TrustType::temporary, TrustRelationship::registry,
          std::move(domains), std::move(by),        std::nullopt};
}

// Registers three possible granters and two subjects before each test. The stranger's key can sign
// but is deliberately left out of the directory.
template <typename Store>
class TrustGrantsOnBackends : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    if (this->IsSkipped()) return;
    for (const HybridKey* key : {&granter_, &other_, &pending_}) put(this->dir(), key->record());
    put(this->dir(), admissible("subject-a"));
    put(this->dir(), admissible("subject-b"));
  }

  // Keeps the directory's order, so comparing the result checks the sorting as well as the filter.
  std::vector<std::string> listed(const TrustFilter& filter) const {
    std::vector<std::string> ids;
    for (const records::TrustRow& row : this->dir().list_trusted_keys(filter)) {
      ids.push_back(row.key_id);
    }
    return ids;
  }

  HybridKey granter_{"granter-1", 0x11};
  HybridKey other_{"granter-2", 0x22};
  HybridKey pending_{"granter-3", 0x33, false};  // registered without an ML-DSA-65 key
  HybridKey stranger_{"stranger", 0x44};         // never registered
};
TYPED_TEST_SUITE(TrustGrantsOnBackends, AllBackends);

TYPED_TEST(TrustGrantsOnBackends, AGrantIsWrittenOnlyAfterItsProofAndShapeHold) {
  const auto& dir = this->dir();
  const HybridKey& g = this->granter_;
  SignedTrustGrant forged = g.grant(direct("subject-a", g.id()));
  // The grant was signed as partnered, so both signatures now cover different content.
  forged.grant.trust_type = TrustType::anonymous;  // no longer what was signed
  SignedTrustGrant classical_only = g.grant(direct("subject-a", g.id()));
  classical_only.signature_pqc_base64.reset();
  SignedTrustGrant self_forged = g.grant(direct(g.id(), g.id()));
  // This classical signature was made for the grant on subject-a, so it does not fit the
  // self-grant it is put into.
  self_forged.signature_classical_base64 = forged.signature_classical_base64;

  struct Case {
    const char* what;
    SignedTrustGrant grant;
    std::string message;  // a part of the refusal's text
  };
  // Each case breaks one thing, except the unproven self-trust, which breaks two so that the
  // message shows which check runs first.
  const std::vector<Case> cases = {
      {"altered after signing", forged, "trust grant authority: granter granter-1 did not prove"},
      {"no post-quantum half", classical_only, "trust grant authority: granter granter-1"},
      {"granter without a record", this->stranger_.grant(direct("subject-a", "stranger")),
       "verify_unknown_key"},
      {"granter without an ML-DSA-65 key",
       this->pending_.grant(direct("subject-a", this->pending_.id())),
       "trust grant authority: granter granter-3"},
      // The proof comes before the shape: a bad self-grant fails as unproven.
      {"unproven self-trust", self_forged, "trust grant authority"},
      {"proven self-trust", g.grant(direct(g.id(), g.id())),
       "grant.trusted_by must differ from grant.key (no self-trust); got granter-1"},
      {"registry without domains", g.grant(registry("subject-a", g.id(), {})),
       "Registry-relationship grants require a non-empty trust_domains list"},
      {"direct with an empty list",
       g.grant({"subject-a", TrustType::temporary, TrustRelationship::direct,
                std::vector<std::string>{}, g.id(), std::nullopt}),
       "Direct-relationship grants must have trust_domains=None"},
      {"subject not registered", g.grant(direct("subject-z", g.id())),
       "federation_keys row subject-z does not exist \u2014 call put_public_key first"},
  };
  for (const Case& c : cases) {
    try {
      dir.grant_trust(c.grant);
      // This records a failure without throwing, so the catch below does not see it and the
      // remaining cases still run.
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const FederationError& e) {
      // Every refusal here has the same kind, whether the proof or the shape was wrong, so only
      // the message tells them apart.
      EXPECT_EQ(e.kind_token(), "federation_invalid_argument") << c.what;
      EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.what;
    }
  }
  EXPECT_EQ(dir.lookup_trust("subject-a"), std::nullopt);
  EXPECT_EQ(dir.lookup_trust(g.id()), std::nullopt);
  // Expired rows are included, so a refused grant that was written in any state would show up.
  EXPECT_TRUE(dir.list_trusted_keys({.include_expired = true}).empty());
}

TYPED_TEST(TrustGrantsOnBackends, ALaterProvenGrantReplacesTheWholeGrant) {
  const auto& dir = this->dir();
  // Taken before the grant is made, as a lower bound for trusted_at. The comparison below uses
  // whole seconds, so a difference in the fraction cannot fail it.
  const base::Instant before = base::Instant::now();
  TrustGrant first = registry("subject-a", this->granter_.id(), {"b.example", "a.example"});
  // Signed over the instant in its Z form, whatever offset the caller wrote.
  first.expires_at = at("2030-01-01T02:00:00+02:00");
  dir.grant_trust(this->granter_.grant(first));
  const auto row = dir.lookup_trust("subject-a");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->trust_type, TrustType::temporary);
  EXPECT_EQ(row->trust_relationship, TrustRelationship::registry);
  // The domains come back in the order given, b before a, and not sorted.
  EXPECT_EQ(row->trust_domains, (std::vector<std::string>{"b.example", "a.example"}));
  EXPECT_EQ(row->trusted_by, "granter-1");
  // 02:00 at offset +02:00 is midnight UTC, so the instant is unchanged and only its written form
  // differs.
  EXPECT_EQ(row->expires_at, at("2030-01-01T00:00:00Z"));
  EXPECT_GE(row->trusted_at.seconds, before.seconds);

  // A different registered granter may replace the grant. The new one has neither domains nor
  // expiry, so anything left over from the first would show in the checks below.
  dir.grant_trust(this->other_.grant(direct("subject-a", this->other_.id(), TrustType::anonymous)));
  const auto replaced = dir.lookup_trust("subject-a");
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->trusted_by, "granter-2");
  EXPECT_EQ(replaced->trust_type, TrustType::anonymous);
  EXPECT_EQ(replaced->trust_domains, std::nullopt);
  EXPECT_EQ(replaced->expires_at, std::nullopt);
  EXPECT_GE(replaced->trusted_at, row->trusted_at);
  // An empty key is answered as not found and does not raise an error.
  EXPECT_EQ(dir.lookup_trust(""), std::nullopt);
}

TYPED_TEST(TrustGrantsOnBackends, OnlyTheProvenGranterRevokesAndTheRowStaysReadable) {
  const auto& dir = this->dir();
  const HybridKey& g = this->granter_;
  // Nothing to revoke: a valid proof succeeds and changes nothing; a bad one is refused.
  dir.revoke_trust(g.revoke("subject-b"));
  SignedTrustRevocation unproven = g.revoke("subject-b");
  // Moving the instant by one second after signing leaves signatures that no longer match the
  // content.
  unproven.revoked_at.seconds += 1;
  EXPECT_THROW(dir.revoke_trust(unproven), FederationError);
  EXPECT_EQ(dir.lookup_trust("subject-b"), std::nullopt);

  dir.grant_trust(g.grant(direct("subject-a", g.id())));
  try {
    // This revocation is correctly signed by granter-2, so it passes the proof and is refused only
    // because granter-1 made the grant.
    dir.revoke_trust(this->other_.revoke("subject-a"));
    ADD_FAILURE() << "a revocation by another key was accepted";
  } catch (const FederationError& e) {
    EXPECT_STREQ(e.what(),
                 "invalid argument: trust on subject-a was granted by granter-1; granter-2 may "
                 "not revoke it \u2014 only the granter withdraws its own grant "
                 "(FENRAPersist#721)");
  }
  // The refused revocation must leave the grant live, so it still appears in the default listing.
  EXPECT_EQ(this->listed({}), std::vector<std::string>{"subject-a"});

  const base::Instant before = base::Instant::now();
  dir.revoke_trust(g.revoke("subject-a"));
  const auto revoked = dir.lookup_trust("subject-a");
  ASSERT_TRUE(revoked.has_value() && revoked->expires_at.has_value());
  // Revoking sets the row's expiry to about the time of the revocation instead of deleting the
  // row. The check allows one second of slack.
  EXPECT_GE(revoked->expires_at->seconds, before.seconds - 1);
  EXPECT_EQ(revoked->trusted_by, "granter-1");
  EXPECT_TRUE(this->listed({}).empty());
  EXPECT_EQ(this->listed({.include_expired = true}), std::vector<std::string>{"subject-a"});
  // A second revocation leaves the first expiry; another key still may not touch it.
  dir.revoke_trust(g.revoke("subject-a"));
  // The second revocation carries a later instant, so an unchanged expiry shows that it was not
  // applied again.
  EXPECT_EQ(dir.lookup_trust("subject-a")->expires_at, revoked->expires_at);
  EXPECT_THROW(dir.revoke_trust(this->other_.revoke("subject-a")), FederationError);

  dir.grant_trust(g.grant(direct("subject-a", g.id())));  // a re-grant is live again
  // The new grant has no expiry and replaces the revoked row, so the subject is listed again
  // without include_expired.
  EXPECT_EQ(this->listed({}), std::vector<std::string>{"subject-a"});
  // The key and the signature are both empty. The test requires a refusal but does not fix which
  // of the two causes it.
  EXPECT_THROW(dir.revoke_trust({"", g.id(), base::Instant::now(), "", std::nullopt}),
               FederationError);
}

TYPED_TEST(TrustGrantsOnBackends, ListingsFilterByEveryConditionAndShowTheNewestFirst) {
  const auto& dir = this->dir();
  put(dir, admissible("subject-c"));
  const HybridKey& g = this->granter_;
  // The grants are written in the order a, b, c, so newest first reads c, b, a in the expectations
  // below.
  dir.grant_trust(g.grant(registry("subject-a", g.id(), {"a.example", "shared"})));
  dir.grant_trust(g.grant(direct("subject-b", g.id())));
  TrustGrant lapsed = registry("subject-c", g.id(), {"shared"});
  lapsed.expires_at = at("2020-01-01T00:00:00Z");  // stored as given, already expired
  dir.grant_trust(g.grant(lapsed));

  // subject-c is the newest, but it has lapsed and is missing unless expired rows are asked for.
  EXPECT_EQ(this->listed({}), (std::vector<std::string>{"subject-b", "subject-a"}));
  EXPECT_EQ(this->listed({.include_expired = true}),
            (std::vector<std::string>{"subject-c", "subject-b", "subject-a"}));
  // Only subject-b matches, because direct() defaults to partnered while registry() always writes
  // temporary.
  EXPECT_EQ(this->listed({.trust_type = TrustType::partnered}),
            std::vector<std::string>{"subject-b"});
  EXPECT_EQ(
      this->listed({.trust_relationship = TrustRelationship::registry, .include_expired = true}),
      (std::vector<std::string>{"subject-c", "subject-a"}));
  // subject-b has no domain list, so a domain filter leaves it out.
  EXPECT_EQ(this->listed({.domain = "shared", .include_expired = true}),
            (std::vector<std::string>{"subject-c", "subject-a"}));
  EXPECT_TRUE(this->listed({.domain = "Shared"}).empty());  // exact match only
  // A domain matches one whole element, never a part of one or of their joined text.
  for (const char* part : {"share", "shared-x", "a.exampl", "example", "a.example,shared", ""}) {
    EXPECT_TRUE(this->listed({.domain = part, .include_expired = true}).empty()) << part;
  }
  EXPECT_TRUE(this->listed({.trust_type = TrustType::anonymous}).empty());
  ASSERT_TRUE(dir.lookup_trust("subject-c").has_value());  // expired, still readable
}

}  // namespace
}  // namespace fenra::store::test
