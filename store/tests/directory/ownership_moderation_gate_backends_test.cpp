// The attestation write's ownership, node-agency and federation-moderation rules on every
// backend (and through the directory capsule), with rows signed by real Ed25519 + ML-DSA-65
// keys: each refusal arrives with its kind and full text and leaves nothing stored, and the row
// that satisfies the rule is stored.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "federation/tests/crossing/crossing_test_support.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/outcomes.hpp"
#include "store/tests/directory_backends_fixture.hpp"
#include "store/tests/laid_attestation_rows.hpp"
#include "store/tests/signed_attestation_rows.hpp"

namespace fenra::store::test {
namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;
using records::Attestation;
using records::AttestationOutcome;
using records::FederationError;

// Typed tests that write signed attestations through the directory and check whether the gate
// stores or refuses them. The fixture registers users, nodes and an agent, then lays earlier
// history and two communities straight into the store, so that a test's own write is what meets
// the rules. Refusals are compared by kind and text and followed by a lookup through the store's
// own directory; accepted rows are looked up the same way. The laid history has to be in place
// first, because the outcome of a write depends on the bindings, withdrawals and members already
// held.
Value words(std::initializer_list<const char*> list) {
  Array out;
  for (const char* word : list) out.emplace_back(word);
  return Value(std::move(out));
}

// Fixture holding the background that the rules consult: two adult owners, a minor, and three
// nodes, one of which has been reclaimed. Tests add bindings to it, and each rule can be met or
// broken by changing one part of the offered row.
template <typename Store>
class OwnershipModerationGate : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    // A skipped or failed base SetUp returns here as usual, so this has to stop before the
    // directory and store are used.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    for (const Signer* user : {&owner_a_, &owner_b_, &minor_}) {
      records::KeyRecord record = user->record();
      record.identity_type = "user";
      put(this->dir(), record);
    }
    for (const Signer* node : {&node_, &reclaimed_, &minors_node_})
      put(this->dir(), node->record());
    // This agent has no owner binding, so its membership of a community does not give that
    // community a moderator.
    put(this->dir(), admissible("quiet-agent", "agent"));
    // Read once, so the rows of a test share one asserted time and no case depends on which of
    // them is the newer.
    now_ = microsecond_now();

    // The minor's own declaration of a sub-adult band; the reclaimed node's rule-5 withdrawal.
    lay(this->store_,
        signed_federation_row(minor_, "laid-age", "scores", minor_.key_id(), now_,
                              Object{{"dimension", Value("age_self_declared:13_15")}}));
    Attestation withdrawal =
        signed_federation_row(owner_a_, "laid-reclaim", "withdraws", reclaimed_.key_id(), now_);
    // Set on the row after signing, so the rule number is a column beside the signed content. Rule
    // 5 is what marks node-r as reclaimed; a withdrawal under rule 3 does not have that effect, as
    // the last test shows.
    withdrawal.withdraws_admission_rule = 5;
    lay(this->store_, withdrawal);

    // A community with only an unbound agent, and one a user moderates.
    records::Community quiet;
    quiet.community_key_id = "com-quiet";
    quiet.community_name = "quiet";
    quiet.consensus_protocol = "majority";
    quiet.members.push_back({"quiet-agent", at("2026-02-01T00:00:00Z"), std::string("member")});
    seed(this->store_, quiet);
    // A copy that keeps the agent and adds one user. Since the two communities differ otherwise
    // only in their id, the user member is what decides whether a row naming one may federate.
    records::Community moderated = quiet;
    moderated.community_key_id = "com-moderated";
    moderated.members.push_back(
        {owner_a_.key_id(), at("2026-02-01T00:00:00Z"), std::string("member")});
    seed(this->store_, moderated);
  }

  // An owner binding of `node` by `owner`, carrying an infrastructure scope.
  Attestation owner_binding(const Signer& owner, std::string id, const Signer& node,
                            std::string cohort_scope = "federation") const {
    // The columns are filled in first and the row is signed last. The scope is infra:serve, which
    // a node may carry, so an owner binding does not run into the agency rule when another rule is
    // being tested.
    Attestation row;
    row.attestation_id = std::move(id);
    row.attestation_type = "delegates_to";
    row.attested_key_id = node.key_id();
    row.asserted_at = now_;
    row.cohort_scope = std::move(cohort_scope);
    return signed_as(
        owner, row,
        Object{{"delegation_purpose", Value("owner_binding")}, {"scope", words({"infra:serve"})}});
  }

  // The store's own directory, past the capsule where the case runs over it.
  const federation::FederationDirectory& direct() const { return *this->store_.directory; }

  // Writes through dir(), which may be the capsule, whereas direct() reads the store itself. A
  // refusal is therefore checked against what is held, not against what the capsule reports.
  AttestationOutcome write(const Attestation& row) const {
    return this->dir().put_attestation(records::SignedAttestation{row});
  }

  Signer owner_a_{"owner-a", 81};
  Signer owner_b_{"owner-b", 82};
  Signer minor_{"minor-m", 83};
  Signer node_{"node-n", 84};
  Signer reclaimed_{"node-r", 85};
  Signer minors_node_{"node-m", 86};
  base::Instant now_;
};
TYPED_TEST_SUITE(OwnershipModerationGate, AllBackends);

TYPED_TEST(OwnershipModerationGate, EachRefusalHasItsKindAndTextAndStoresNothing) {
  // The incumbent that the first case needs. It is an ASSERT because without this binding a second
  // owner would simply be the first one and be accepted.
  ASSERT_EQ(this->write(this->owner_binding(this->owner_a_, "own-a", this->node_)),
            AttestationOutcome::Inserted);

  struct Case {
    const char* name;
    // A function rather than a row, so the row is built and signed when its case runs.
    std::function<Attestation()> row;
    const char* kind;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"a second owner while the first binding is live",
       [&] { return this->owner_binding(this->owner_b_, "own-b", this->node_); },
       "federation_node_already_owned",
       "node \"node-n\" is already owner-bound by \"owner-a\"; a node has at most one "
       "responsible steward (VR 1.13.3.3 / VR 3.2) \u2014 \"owner-b\" may not bind until the "
       "incumbent withdraws/recants or the binding lapses"},
      {"a fresh owner of a reclaimed node without the node's co-signature",
       [&] { return this->owner_binding(this->owner_b_, "own-r", this->reclaimed_); },
       "federation_ownership_reclaim_refused",
       "ownerless-reclaim refused for node \"node-r\" against owner-binding \"own-r\" at "
       "fresh_binding_not_cosigned_by_node (ceremony step 4): node node-r has been through a VR "
       "3.2 reclaim, so its fresh owner-binding MUST be co-signed by node-r itself (ceremony "
       "step 4); the row carries no verifying co-signature from it"},
      {"a minor's owner binding at federation scope",
       [&] { return this->owner_binding(this->minor_, "own-m", this->minors_node_); },
       "federation_write_scope_refused",
       "write-path cohort_scope refused: a minor's owner-binding cannot be announced: "
       "cohort_scope federation is refused (VR 5.4.6 / VR 3.4.13 Q5); hold it at self"},
      {"a delegation to a node with an agency scope",
       [&] {
         // Two scopes, one of them permitted. The refusal lists just "agency:act_on_behalf", so a
         // permitted scope does not excuse another beside it.
         return signed_federation_row(
             this->owner_a_, "agency", "delegates_to", this->node_.key_id(), this->now_,
             Object{{"scope", words({"infra:serve", "agency:act_on_behalf"})}});
       },
       "federation_node_agency_forbidden",
       "delegates_to to node-role key \"node-n\" carries non-infra scope(s) "
       "[\"agency:act_on_behalf\"]: a key whose identity_type CONTAINS `node` may carry ONLY "
       "infra:* scopes (VR 3.4.7.3 Clause B \u2014 infrastructure must not have agency)"},
      {"a delegation to a node naming no scope",
       [&] {
         // With no scope in the envelope the list of offending scopes is empty, and the row is
         // still refused. A missing scope is not read as infrastructure only.
         return signed_federation_row(this->owner_a_, "no-scope", "delegates_to",
                                      this->node_.key_id(), this->now_);
       },
       "federation_node_agency_forbidden",
       "delegates_to to node-role key \"node-n\" carries non-infra scope(s) []: a key whose "
       "identity_type CONTAINS `node` may carry ONLY infra:* scopes (VR 3.4.7.3 Clause B \u2014 "
       "infrastructure must not have agency)"},
      {"a federation-scope row naming a community without a moderator",
       [&] {
         // The row is an ordinary score about another user. It comes under the moderation rule
         // because its envelope names a community.
         return signed_federation_row(
             this->owner_a_, "quiet", "scores", this->owner_b_.key_id(), this->now_,
             Object{{"dimension", Value("trust:x:v1")}, {"community_id", Value("com-quiet")}});
       },
       "federation_community_no_moderator",
       "community \"com-quiet\" has no live `moderate`-duty holder \u2014 a community federates "
       "only while \u22651 steward-bound authority root (a named moderator) exists (VR 4.5.4 / "
       "\u00a711.11 \u2014 no unmoderated federated space; better no group than an unmoderated "
       "one). Fail-secure: it MUST NOT federate at moderated capability"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Attestation row = c.row();
    const FederationError error = refusal_of([&] { (void)this->write(row); });
    EXPECT_EQ(error.kind_token(), refusal_kind<TypeParam>(c.kind));
    // The whole text is compared, not a part of it, so a change of wording in the gate has to be
    // made here too.
    EXPECT_EQ(std::string(error.what()), refusal_text<TypeParam>(c.text));
    // Looks for the offered id itself. A gate that reported the refusal after inserting the row
    // would fail here.
    EXPECT_EQ(this->direct().get_attestation(row.attestation_id), std::nullopt);
  }
}

TYPED_TEST(OwnershipModerationGate, TheRowThatMeetsEachRuleIsStored) {
  const struct {
    const char* name;
    std::function<Attestation()> row;
  } cases[] = {
      {"the owner renewing its own binding",
       [&] {
         // This case writes its own incumbent when its function is called, just before the renewal
         // is offered. It uses EXPECT because gtest's ASSERT cannot be used in a function that
         // returns a value.
         EXPECT_EQ(this->write(this->owner_binding(this->owner_a_, "own-a", this->node_)),
                   AttestationOutcome::Inserted);
         // A new id for the same owner and node. The rule limits a node to one owner, not to one
         // binding, so no withdrawal is needed first.
         return this->owner_binding(this->owner_a_, "own-a-2", this->node_);
       }},
      {"a reclaimed node's fresh owner binding co-signed by the node",
       [&] {
         Attestation row = this->owner_binding(this->owner_b_, "own-r", this->reclaimed_);
         // The node signs the very envelope that the owner signed. A change to it between the two
         // signatures would leave one of them not verifying.
         const auto signature = this->reclaimed_.sign(row.attestation_envelope);
         row.additional_scrubs.push_back({this->reclaimed_.key_id(), signature.classical,
                                          signature.pqc, base::format_rfc3339(this->now_)});
         return row;
       }},
      {"a minor's owner binding held at self",
       [&] { return this->owner_binding(this->minor_, "own-m", this->minors_node_, "self"); }},
      {"a federation-scope row naming a moderated community",
       [&] {
         return signed_federation_row(
             this->owner_a_, "loud", "scores", this->owner_b_.key_id(), this->now_,
             Object{{"dimension", Value("trust:x:v1")}, {"community_id", Value("com-moderated")}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Called once and kept, since building a row may itself write to the store, as the renewal
    // case does.
    const Attestation row = c.row();
    EXPECT_EQ(this->write(row), AttestationOutcome::Inserted);
    EXPECT_TRUE(this->direct().get_attestation(row.attestation_id));
  }
}

// Which owner a refusal names, which withdrawals make a node reclaimed, and a supersedes that
// announces the owner binding it names.
TYPED_TEST(OwnershipModerationGate, IncumbentsReclaimsAndAnnouncedBindings) {
  const Signer owner_c("owner-c", 87);
  records::KeyRecord record = owner_c.record();
  record.identity_type = "user";
  put(this->dir(), record);
  // The first node will have two owners, the second a withdrawal that is not a reclaim. Both are
  // registered before any row names them.
  const Signer shared("node-s", 88), withdrawn("node-w", 89);
  for (const Signer* node : {&shared, &withdrawn}) put(this->dir(), node->record());
  // Two live owners of one node (laid past the gate, which admits one), and a node whose only
  // withdrawal was admitted under rule 3.
  lay(this->store_, this->owner_binding(owner_c, "laid-c", shared));
  // Laid after owner-c's binding and with the same asserted time, yet the refusal is expected to
  // name owner-a. The incumbent named is thus not simply the one laid first.
  lay(this->store_, this->owner_binding(this->owner_a_, "laid-a", shared));
  Attestation ordinary = signed_federation_row(this->owner_a_, "laid-rule-3", "withdraws",
                                               withdrawn.key_id(), this->now_);
  ordinary.withdraws_admission_rule = 3;
  lay(this->store_, ordinary);
  // The minor's own owner binding, held at self.
  lay(this->store_, this->owner_binding(this->minor_, "laid-m", this->minors_node_, "self"));

  const FederationError incumbent =
      refusal_of([&] { (void)this->write(this->owner_binding(this->owner_b_, "b-s", shared)); });
  EXPECT_EQ(incumbent.kind_token(), refusal_kind<TypeParam>("federation_node_already_owned"));
  EXPECT_THAT(incumbent.what(), ::testing::HasSubstr("already owner-bound by \"owner-a\""));

  // Accepted without the node's co-signature, unlike the same kind of offer for node-r. A
  // withdrawal has to be a reclaim before the node must sign as well.
  EXPECT_EQ(this->write(this->owner_binding(this->owner_b_, "b-w", withdrawn)),
            AttestationOutcome::Inserted);

  // This row says nothing of an owner binding itself; it just names laid-m. The gate has to look
  // up the named row to see that a federation-scope renewal would announce a binding held at self.
  const Attestation renewal =
      signed_federation_row(this->minor_, "m-renewal", "supersedes", this->minors_node_.key_id(),
                            this->now_, Object{{"references_attestation_id", Value("laid-m")}});
  const FederationError announced = refusal_of([&] { (void)this->write(renewal); });
  EXPECT_EQ(announced.kind_token(), refusal_kind<TypeParam>("federation_write_scope_refused"));
  // The lookup shows that the refused renewal was not kept, so the minor's binding stays
  // unannounced.
  EXPECT_EQ(this->direct().get_attestation("m-renewal"), std::nullopt);
}

}  // namespace
}  // namespace fenra::store::test
