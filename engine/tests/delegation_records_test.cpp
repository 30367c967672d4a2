// This node's delegation, withdrawal and moderation rows: the fixed envelope each operation
// writes (the members emission stamps itself, `asserted_at` and the row mirror, set aside), the
// row's type, subject and audience, and that a refused emission stores nothing.

#include "fenra/engine/delegation_records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/tests/authored_rows.hpp"
#include "engine/tests/test_signers.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::engine {
namespace {

namespace json = base::json;

// Fixed, so the stamped time doesn't depend on when the tests run.
const base::Instant kNow = base::parse_rfc3339_strict("2026-04-01T08:00:00Z");

// Connects the services to an in-memory list of rows and to one node identity. An operation signs
// with the node's key and writes through the directory, and the test then reads the result from
// rows_.
class DelegationRecords : public ::testing::Test {
 protected:
  DelegationRecords() {
    // The services and the fixture share this object, which is how a test sees what an operation
    // stored.
    services_.directory = rows_;
    services_.local_signer = node_.local;
    services_.classical_signer = node_.classical;
    services_.clock = [] { return kNow; };
  }

  // The one row written, checked for what every one of these rows carries; its envelope
  // without the members emission stamps, members sorted (the row keeps no member order: it is
  // signed in canonical form).
  std::string only_envelope(const std::string& id, const std::string& type,
                            const std::string& subject) const {
    EXPECT_EQ(rows_->rows.size(), 1u);
    // The expectation above records a failure but doesn't stop the function, so this guard keeps
    // front() from being called on an empty list.
    if (rows_->rows.size() != 1) return {};
    const records::Attestation& row = rows_->rows.front();
    EXPECT_EQ(row.attestation_id, id);
    EXPECT_EQ(row.attestation_type, type);
    EXPECT_EQ(row.attesting_key_id, derive_key_id(*node_.local));
    EXPECT_EQ(row.attested_key_id, subject);
    EXPECT_EQ(row.cohort_scope, "federation");
    EXPECT_TRUE(row.subject_key_ids.empty());
    // Holds for guardianship too: its valid_until stays in the envelope and sets no expiry on the
    // row.
    EXPECT_FALSE(row.expires_at.has_value());
    EXPECT_FALSE(row.weight.has_value());
    json::Value envelope = row.attestation_envelope;
    // These members are stamped at emission and vary from row to row, so they are removed from a
    // copy before comparing; the stored row is untouched.
    envelope.as_object().erase("asserted_at");
    envelope.as_object().erase("row");
    return json::write_compact_sorted(envelope);
  }

  test::Identity node_ = test::make_identity("node", 7);
  std::shared_ptr<test::AuthoredRows> rows_ = std::make_shared<test::AuthoredRows>();
  EngineServices services_;
};

TEST_F(DelegationRecords, EachOperationWritesItsFixedEnvelope) {
  const std::string node = derive_key_id(*node_.local);
  struct Case {
    std::string name;
    // Returns the id of the row it wrote, which is later matched against the stored row.
    std::function<std::string(const EngineServices&, const records::LocalSigner&)> call;
    std::string type;
    // The key the row is about, expected in attested_key_id.
    std::string subject;
    // Written in a readable member order; it is parsed and sorted before the comparison, so only
    // the order inside arrays counts.
    std::string envelope;
  };
  const std::vector<Case> cases = {
      {"general delegation, scopes in the given order",
       [](const EngineServices& s, const records::LocalSigner& k) {
         // The scopes are out of alphabetical order on purpose: an emission that sorted them would
         // fail.
         return grant_delegation(s, k, "agent-1", {"infra:b", "infra:a"}, true, std::nullopt);
       },
       "delegates_to", "agent-1",
       R"({"kind":"delegates_to","dimension":"self:delegates_to:v1","delegate_key_id":"agent-1",)"
       R"("scope":["infra:b","infra:a"],"sub_delegation":true})"},
      {"responsible_for writes the owner binding, never with sub-delegation",
       [](const EngineServices& s, const records::LocalSigner& k) {
         // True is passed for sub-delegation, yet false is written: this purpose overrides the
         // argument.
         return grant_delegation(s, k, "node-2", {"infra:all"}, true, "responsible_for");
       },
       "delegates_to", "node-2",
       R"({"kind":"delegates_to","dimension":"ownership:responsible_party:node:v1",)"
       R"("delegation_purpose":"responsible_for","delegate_key_id":"node-2",)"
       R"("scope":["infra:all"],"sub_delegation":false})"},
      {"another purpose is the general delegation, the purpose not written",
       [](const EngineServices& s, const records::LocalSigner& k) {
         // The trailing space matters. The purpose is compared exactly, without trimming, so this
         // one falls back to the general dimension and the caller's sub-delegation value is kept.
         return grant_delegation(s, k, "node-2", {"infra:all"}, true, "responsible_for ");
       },
       "delegates_to", "node-2",
       R"({"kind":"delegates_to","dimension":"self:delegates_to:v1","delegate_key_id":"node-2",)"
       R"("scope":["infra:all"],"sub_delegation":true})"},
      {"steward_bind: no sub-delegation, an empty scope list kept",
       [](const EngineServices& s, const records::LocalSigner& k) {
         // There is no sub-delegation argument to pass; false is written whatever the scopes are.
         return steward_bind(s, k, "agent-3", {}, std::nullopt);
       },
       "delegates_to", "agent-3",
       R"({"kind":"delegates_to","dimension":"self:delegates_to:v1","delegate_key_id":"agent-3",)"
       R"("scope":[],"sub_delegation":false})"},
      {"steward_bind with responsible_for",
       [](const EngineServices& s, const records::LocalSigner& k) {
         // Gives the same form of envelope as grant_delegation with this purpose, owner-binding
         // dimension included.
         return steward_bind(s, k, "node-4", {"infra:ops"}, "responsible_for");
       },
       "delegates_to", "node-4",
       R"({"kind":"delegates_to","dimension":"ownership:responsible_party:node:v1",)"
       R"("delegation_purpose":"responsible_for","delegate_key_id":"node-4",)"
       R"("scope":["infra:ops"],"sub_delegation":false})"},
      {"guardianship with tier and petitioner; valid_until as supplied",
       [](const EngineServices& s, const records::LocalSigner& k) {
         // "until revoked" is not a timestamp, which shows that valid_until is copied as text and
         // not parsed.
         return steward_bind_incapacity(s, k, "ward-5", {"health", "finance"}, "court_order",
                                        "until revoked", "tier_2", "petitioner-6");
       },
       "delegates_to", "ward-5",
       R"({"kind":"delegates_to","dimension":"self:delegates_to:v1","delegate_key_id":"ward-5",)"
       R"("scope":["health","finance"],"sub_delegation":false,)"
       R"("delegation_purpose":"owner_binding","binding_legitimacy_source":"court_order",)"
       R"("valid_until":"until revoked","binding_tier":"tier_2",)"
       R"("petitioner_key_id":"petitioner-6"})"},
      {"guardianship without tier and petitioner writes neither",
       [](const EngineServices& s, const records::LocalSigner& k) {
         // An absent tier or petitioner leaves its member out altogether; it is not written as
         // null.
         return steward_bind_incapacity(s, k, "ward-5", {"health"}, "court_order",
                                        "2027-01-01T00:00:00Z", std::nullopt, std::nullopt);
       },
       "delegates_to", "ward-5",
       R"({"kind":"delegates_to","dimension":"self:delegates_to:v1","delegate_key_id":"ward-5",)"
       R"("scope":["health"],"sub_delegation":false,"delegation_purpose":"owner_binding",)"
       R"("binding_legitimacy_source":"court_order","valid_until":"2027-01-01T00:00:00Z"})"},
      {"add_moderator: the duty is the one scope, with sub-delegation",
       [](const EngineServices& s, const records::LocalSigner& k) {
         // The community is passed in but appears nowhere in the envelope, so the row alone
         // doesn't tell which community the moderator serves.
         return add_moderator(s, k, "community-a", "mod-7", "duty:moderate");
       },
       "delegates_to", "mod-7",
       R"({"kind":"delegates_to","dimension":"self:delegates_to:v1","delegate_key_id":"mod-7",)"
       R"("scope":["duty:moderate"],"sub_delegation":true})"},
      {"withdraw_delegation",
       [](const EngineServices& s, const records::LocalSigner& k) {
         // The edge id goes into the envelope, while the delegate becomes the row's subject.
         return withdraw_delegation(s, k, "edge-8", "agent-1");
       },
       "withdraws", "agent-1",
       R"({"kind":"withdraws","references_attestation_id":"edge-8",)"
       R"("references_attestation_type":"delegates_to"})"},
      {"remove_moderator keys the withdrawal on the moderator",
       [](const EngineServices& s, const records::LocalSigner& k) {
         // Community and duty are not written. The row has the same form as a plain delegation
         // withdrawal, with the moderator as its subject.
         return remove_moderator(s, k, "community-a", "edge-9", "mod-7", "duty:moderate");
       },
       "withdraws", "mod-7",
       R"({"kind":"withdraws","references_attestation_id":"edge-9",)"
       R"("references_attestation_type":"delegates_to"})"},
      {"file_moderation: the allegation type taken as supplied; the row is about its author",
       [](const EngineServices& s, const records::LocalSigner& k) {
         // The mixed-case, short hash is stored as given, neither lowercased nor checked for
         // length. The allegation type becomes the middle of the dimension, "moderation:spam:v1",
         // and the duty is not written.
         return file_moderation(s, k, "ABCdef", "community-a", "duty:moderate", "spam");
       },
       "scores", node,
       R"({"kind":"scores","dimension":"moderation:spam:v1","score":1.0,"confidence":0.9,)"
       R"("content_sha256":"ABCdef","community_id":"community-a"})"},
  };
  for (const Case& c : cases) {
    // The rows are shared by all cases, and only_envelope expects exactly one.
    rows_->rows.clear();
    const std::string id = c.call(services_, *node_.local);
    // Both sides go through the same sorted writer, so a difference in text means a difference in
    // content.
    EXPECT_EQ(only_envelope(id, c.type, c.subject),
              json::write_compact_sorted(json::parse(c.envelope)))
        << c.name;
  }
}

TEST_F(DelegationRecords, ModeratorsOfTwoCommunitiesDifferOnlyInTheStampedMembers) {
  services_.clock = [] { return kNow; };
  add_moderator(services_, *node_.local, "community-a", "mod-7", "duty:moderate");
  // One second later, so the stamped instants must differ even though the moderator and duty are
  // the same.
  services_.clock = [] { return base::Instant{kNow.seconds + 1, 0}; };
  add_moderator(services_, *node_.local, "community-b", "mod-7", "duty:moderate");
  ASSERT_EQ(rows_->rows.size(), 2u);
  // Copies, so erasing members below doesn't alter the stored rows.
  json::Object first = rows_->rows[0].attestation_envelope.as_object();
  json::Object second = rows_->rows[1].attestation_envelope.as_object();
  EXPECT_NE(first.find("asserted_at")->as_string(), second.find("asserted_at")->as_string());
  for (json::Object* envelope : {&first, &second}) {
    envelope->erase("asserted_at");
    envelope->erase("row");  // names each row's own id
  }
  // With the stamped members gone nothing separates the two grants. Withdrawing one of them
  // therefore depends on its attestation id.
  EXPECT_EQ(first, second);
}

TEST_F(DelegationRecords, ARefusedSignatureStoresNothing) {
  // Has no post-quantum half, so signing with it is refused. The fixture's services keep their
  // complete signer, which shows that the signer passed as an argument is the one used.
  const test::Identity classical_only = test::make_identity("solo", 9, false);
  EXPECT_THROW(grant_delegation(services_, *classical_only.local, "agent-1", {"infra:a"}, false,
                                std::nullopt),
               records::FederationError);
  // The same refusal on the moderation path, which writes a "scores" row instead of a delegation.
  EXPECT_THROW(file_moderation(services_, *classical_only.local, "ab", "c", "d", "spam"),
               records::FederationError);
  // Signing comes before storing, so a refused signature leaves no partial or unsigned row behind.
  EXPECT_TRUE(rows_->rows.empty());
}

}  // namespace
}  // namespace fenra::engine
