// The two peer admissions on every backend. An operator-added peer record is refused when it
// claims what only a signed, evidenced registration may claim, and nothing is stored. A write by
// a peer this node de-admitted is refused while the node's own de-admission row stands: the gate
// is dormant until this node's key id is declared to the store, judges only rows the node itself
// issued (live by their expiry, not withdrawn by the node), and lifts when the node withdraws
// the row.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fenra/federation/accord/bootstrap_anchor.hpp"
#include "fenra/records/outcomes.hpp"
#include "fenra/records/served_record.hpp"
#include "store/tests/directory_backends_fixture.hpp"
#include "store/tests/laid_attestation_rows.hpp"
#include "store/tests/signed_attestation_rows.hpp"

namespace fenra::store::test {
namespace {

using base::json::Object;
using base::json::Value;
using records::AttestationOutcome;
using records::FederationError;
using ::testing::HasSubstr;

constexpr std::string_view kSelf = "node-self";
constexpr std::string_view kDeAdmission = "revocation:peer_admission:v1";

template <typename Store>
class PeerAdmission : public DirectoryOnBackends<Store> {
 public:  // the case tables' arrangements reach the helpers
  // This node's key and another key that issues rows, registered as the rows' authors must be.
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    self_ = &this->peer(std::string(kSelf), 60);
    put(this->dir(), admissible("someone-else"));
  }

  static void expect_refused(const FederationError& error, std::string_view kind,
                             std::string_view text) {
    EXPECT_EQ(error.kind_token(), refusal_kind<Store>(kind)) << error.what();
    EXPECT_THAT(std::string(error.what()), HasSubstr(std::string(text)));
  }

  // A row by this node (or `by`) about `about`, laid as its write path stores it.
  void lay_own(const std::string& id, const std::string& type, const std::string& about,
               Value envelope, std::optional<base::Instant> expires_at = std::nullopt,
               std::string by = std::string(kSelf)) {
    records::Attestation row;
    row.attestation_id = id;
    row.attesting_key_id = by;
    row.attested_key_id = about;
    row.attestation_type = type;
    row.asserted_at = at("2026-02-01T06:00:00Z");
    row.expires_at = expires_at;
    row.attestation_envelope = std::move(envelope);
    row.original_content_hash = "cd01";
    row.scrub_signature_classical = "sig";
    row.scrub_key_id = by;
    row.scrub_timestamp = row.asserted_at;
    row.persist_row_hash = "hash-" + id;
    row.tier = "federation";
    lay(this->store_, row);
  }
  void de_admit(const std::string& id, const std::string& peer,
                std::optional<base::Instant> expires_at = std::nullopt) {
    lay_own(id, "scores", peer, Value(Object{{"dimension", Value(std::string(kDeAdmission))}}),
            expires_at);
  }

  // A signed self-rating by `signer`, registered first; the outcome of writing it, or the refusal.
  const Signer& peer(const std::string& key_id, std::uint8_t seed) {
    signers_.push_back(std::make_unique<Signer>(key_id, seed));
    put(this->dir(), registered_key(*signers_.back()));
    return *signers_.back();
  }
  records::Attestation inbound(const Signer& signer, const std::string& id) const {
    return signed_scores(signer, id, signer.key_id(), microsecond_now());
  }
  AttestationOutcome write(const records::Attestation& row) const {
    return this->dir().put_attestation(records::SignedAttestation{row});
  }
  // Whether the attestation feed serves `id` (a read the directory capsule carries too).
  bool stored(const std::string& id) const {
    for (const records::ServedAttestation& served :
         this->dir().list_attestations_since(std::nullopt, 1000)) {
      if (served.attestation.attestation_id == id) return true;
    }
    return false;
  }
  std::string refusal_for(const std::string& peer_key_id) const {
    return "peer " + peer_key_id + " is de-admitted from this node's corpus (" +
           std::string(kDeAdmission) +
           ") \u2014 inbound writes refused (FenraPersist#543 / AV-77). Lift with a `withdraws` "
           "against the de-admission row.";
  }

  std::vector<std::unique_ptr<Signer>> signers_;
  const Signer* self_ = nullptr;
};

TYPED_TEST_SUITE(PeerAdmission, AllBackends);

TYPED_TEST(PeerAdmission, OperatorRecordClaimingWhatNeedsEvidenceIsRefused) {
  struct Case {
    std::string name, identity_type;
    const char* kind;  // null: admitted
    std::string text;
    bool seeded = false;  // an accord roster this store resolves
  };
  const std::vector<Case> cases = {
      {"accord_holder after trimming", " accord_holder ,agent", "federation_invalid_argument",
       "claims `accord_holder`, which is HARDWARE-attested"},
      {"node fused with agent, no role", "node, agent", "federation_node_identity_not_exclusive",
       "fuses node with an actor role (VR 3.4.7.3 Clause A: node is exclusive of agent and user)"},
      {"canonical without an accord root", "node, canonical",
       "federation_no_constitutional_root_yet", ""},
      {"registry without an accord root", "agent,registry",
       "federation_no_constitutional_root_yet", ""},
      {"canonical under a healthy roster", "node, canonical",
       "canonical_role_not_accord_conferred", "", true},
      {"no role under a healthy roster", "node", nullptr, "", true},
      {"a differently cased accord holder is no claim", "Accord_Holder", nullptr, ""},
  };
  // One registered seat stands for the built-in seed where a case asks for a roster.
  put(this->dir(), admissible("seat-0", "witness"));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<federation::accord::ScopedAccordSeed> seed;
    if (c.seeded) seed.emplace(std::vector<std::string>{"seat-0"});
    const std::string key = "peer-" + std::to_string(n++);
    if (c.kind == nullptr) {
      this->dir().add_peer_record(key, pubkey_of(key), c.identity_type, std::nullopt);
      EXPECT_TRUE(this->dir().lookup_public_key(key).has_value());
      EXPECT_TRUE(this->dir().peer_metadata_for(key).has_value());
      continue;
    }
    this->expect_refused(refusal_of([&] {
                           this->dir().add_peer_record(key, pubkey_of(key), c.identity_type,
                                                       std::nullopt);
                         }),
                         c.kind, c.text);
    EXPECT_EQ(this->dir().lookup_public_key(key), std::nullopt);
    EXPECT_EQ(this->dir().peer_metadata_for(key), std::nullopt);
  }
}

TYPED_TEST(PeerAdmission, DeAdmissionIsDormantUntilDeclaredAndLiftedByTheNodesWithdraws) {
  const Signer& abuser = this->peer("abuser-key", 31);
  this->de_admit("de-1", abuser.key_id());

  // No key id declared: nothing this node authored can be enforced.
  EXPECT_EQ(this->write(this->inbound(abuser, "in-1")), AttestationOutcome::Inserted);

  this->store_.backend->set_self_key_id(kSelf);
  this->expect_refused(refusal_of([&] { (void)this->write(this->inbound(abuser, "in-2")); }),
                       "federation_invalid_argument", this->refusal_for(abuser.key_id()));
  EXPECT_FALSE(this->stored("in-2"));
  // The same when the row arrives from the peer over an authenticated transport.
  this->expect_refused(refusal_of([&] {
                         (void)this->dir().put_attestation_with_origin(
                             records::SignedAttestation{this->inbound(abuser, "in-2s")},
                             federation::write_origin::Synced{abuser.key_id()});
                       }),
                       "federation_invalid_argument", this->refusal_for(abuser.key_id()));
  EXPECT_FALSE(this->stored("in-2s"));

  // The node's own withdraws lifts it, whichever key that statement names.
  this->lay_own("w-1", "withdraws", std::string(kSelf),
                Value(Object{{"references_attestation_id", Value("de-1")}}));
  EXPECT_EQ(this->write(this->inbound(abuser, "in-3")), AttestationOutcome::Inserted);

  // A declared key id cleared again makes the gate dormant again.
  this->de_admit("de-2", abuser.key_id());
  this->store_.backend->set_self_key_id(std::nullopt);
  EXPECT_EQ(this->write(this->inbound(abuser, "in-4")), AttestationOutcome::Inserted);
}

TYPED_TEST(PeerAdmission, OnlyALiveRowOfThisNodeAboutThePeerDeAdmits) {
  this->store_.backend->set_self_key_id(kSelf);
  base::Instant past = microsecond_now();
  past.seconds -= 60;
  base::Instant later = microsecond_now();
  later.seconds += 3600;
  struct Case {
    std::string name;
    std::function<void(PeerAdmission<TypeParam>&, const std::string& peer)> arrange;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"no expiry", [](auto& t, const std::string& p) { t.de_admit("r-" + p, p); }, true},
      {"expiring later",
       [&](auto& t, const std::string& p) { t.de_admit("r-" + p, p, later); }, true},
      {"expired", [&](auto& t, const std::string& p) { t.de_admit("r-" + p, p, past); }, false},
      {"authored by another key",
       [](auto& t, const std::string& p) {
         t.lay_own("r-" + p, "scores", p,
                   Value(Object{{"dimension", Value(std::string(kDeAdmission))}}), std::nullopt,
                   "someone-else");
       },
       false},
      {"another dimension",
       [](auto& t, const std::string& p) {
         t.lay_own("r-" + p, "scores", p,
                   Value(Object{{"dimension", Value("revocation:peer_admission:v2")}}));
       },
       false},
      {"a dimension that is no text",
       [](auto& t, const std::string& p) {
         t.lay_own("r-" + p, "scores", p, Value(Object{{"dimension", Value(true)}}));
       },
       false},
      {"not a scores row",
       [](auto& t, const std::string& p) {
         t.lay_own("r-" + p, "flags", p,
                   Value(Object{{"dimension", Value(std::string(kDeAdmission))}}));
       },
       false},
  };
  std::uint8_t seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Signer& p = this->peer("peer-" + std::to_string(seed), seed);
    ++seed;
    c.arrange(*this, p.key_id());
    const records::Attestation row = this->inbound(p, "in-" + p.key_id());
    if (c.refused) {
      this->expect_refused(refusal_of([&] { (void)this->write(row); }),
                           "federation_invalid_argument", this->refusal_for(p.key_id()));
      EXPECT_FALSE(this->stored(row.attestation_id));
    } else {
      EXPECT_EQ(this->write(row), AttestationOutcome::Inserted);
      EXPECT_TRUE(this->stored(row.attestation_id));
    }
  }

  // The node's own writes pass even when a row of its own names it.
  this->de_admit("r-self", std::string(kSelf));
  EXPECT_EQ(this->write(this->inbound(*this->self_, "in-self")), AttestationOutcome::Inserted);
}

}  // namespace
}  // namespace fenra::store::test
