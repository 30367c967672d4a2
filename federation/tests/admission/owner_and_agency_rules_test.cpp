// The node-agency rule and the owner-binding rules over a directory of key records and rows:
// which delegations to a node carry only infrastructure scopes, which rows are owner bindings
// at all (and read nothing when they are not), and which announce one at federation scope.

#include <gtest/gtest.h>

#include "fenra/testing/directory_doubles.hpp"

#if FENRA_UNSCRIPTED_DIRECTORY_AVAILABLE

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/federation/admission/attestation_rules.hpp"
#include "fenra/federation/admission/owner_binding_rules.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::admission {
namespace {

using records::Attestation;
using records::FederationError;

// An in-memory directory that answers four kinds of read from two maps and counts the calls. A
// test fills `keys` and `rows`, runs a rule through outcome() and compares the text. Reads that
// are not overridden here keep the base class's behaviour.
class RecordsDirectory : public fenra::testing::UnscriptedDirectory {
 public:
  // std::less<> lets find() take the string_view directly, without building a string first.
  std::map<std::string, records::KeyRecord, std::less<>> keys;
  std::map<std::string, Attestation, std::less<>> rows;
  // Mutable because the reads are const. It counts calls, including those that find nothing.
  mutable int reads = 0;

  // A key without a record gives none, which the rules must tell apart from a record with another
  // identity type.
  std::optional<records::KeyRecord> lookup_public_key(std::string_view key) const override {
    ++reads;
    const auto it = keys.find(key);
    return it == keys.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<Attestation> get_attestation(std::string_view id) const override {
    ++reads;
    const auto it = rows.find(id);
    return it == rows.end() ? std::nullopt : std::optional(it->second);
  }
  // Matches on the key a row is about, while list_attestations_by matches on the key that issued
  // it. Both walk the map, so rows come back in the order of their ids.
  std::vector<Attestation> list_attestations_for(std::string_view key) const override {
    ++reads;
    std::vector<Attestation> out;
    for (const auto& [id, row] : rows) {
      if (row.attested_key_id == key) out.push_back(row);
    }
    return out;
  }
  std::vector<Attestation> list_attestations_by(std::string_view key) const override {
    ++reads;
    std::vector<Attestation> out;
    for (const auto& [id, row] : rows) {
      if (row.attesting_key_id == key) out.push_back(row);
    }
    return out;
  }

  // Stores a record with just its id and identity type, replacing an earlier one under the same
  // id.
  void key(const std::string& id, const std::string& identity_type) {
    records::KeyRecord record;
    record.key_id = id;
    record.identity_type = identity_type;
    keys[id] = record;
  }
};

// The id is made of type, issuer and subject, so two rows that agree on those three get the same
// id; tests that hold both must set their own. The scope defaults to `federation`, where the
// minor's rule applies.
Attestation row(const std::string& type, const std::string& by, const std::string& about,
                const char* envelope, const std::string& cohort_scope = "federation") {
  Attestation a;
  a.attestation_id = type + "-" + by + "-" + about;
  a.attestation_type = type;
  a.attesting_key_id = by;
  a.attested_key_id = about;
  a.cohort_scope = cohort_scope;
  a.attestation_envelope = base::json::parse(envelope);
  return a;
}

// Reduces a rule to one string, the refusal text or `admitted`, so a table needs a single expected
// column. Errors that are not FederationError pass through and fail the test.
std::string outcome(const std::function<void()>& rule) {
  try {
    rule();
  } catch (const FederationError& error) {
    return error.what();
  }
  return "admitted";
}

TEST(NodeAgency, ADelegationToANodeCarriesOnlyInfrastructureScopes) {
  RecordsDirectory dir;
  dir.key("node", "node");
  // The identity type may list several roles. The spaces around the comma do not hide `node`, so
  // this key is held to the node rule even though it is an agent too.
  dir.key("both", "agent , node");
  dir.key("agent", "agent");
  // Stops just after the opening quote; each refused case goes on with the key's id and its
  // closing quote.
  const std::string refused = "delegates_to to node-role key \"";
  const std::string rule =
      ": a key whose identity_type CONTAINS `node` may carry ONLY infra:* scopes (VR 3.4.7.3 "
      "Clause B \u2014 infrastructure must not have agency)";
  // A scope may be a string or an array. One scope outside `infra:` is enough to refuse, and the
  // text lists just the offending ones in sorted order, so `agency:a` comes before
  // `agency:act_on_behalf` although the envelope has them the other way round. A missing scope is
  // refused with an empty list, and `infra` without its colon does not count. A target with no key
  // record is admitted, since nothing shows it to be a node.
  const struct {
    const char* name;
    Attestation row;
    std::string want;
  } cases[] = {
      {"infra scope", row("delegates_to", "u", "node", R"({"scope":"infra:serve"})"), "admitted"},
      {"one agency scope among infra ones",
       row("delegates_to", "u", "node",
           R"({"scope":["infra:serve","agency:act_on_behalf","agency:a"]})"),
       refused + "node\" carries non-infra scope(s) [\"agency:a\", \"agency:act_on_behalf\"]" +
           rule},
      {"no scope member", row("delegates_to", "u", "node", "{}"),
       refused + "node\" carries non-infra scope(s) []" + rule},
      {"infra without its colon", row("delegates_to", "u", "both", R"({"scope":"infra"})"),
       refused + "both\" carries non-infra scope(s) [\"infra\"]" + rule},
      {"an agent target", row("delegates_to", "u", "agent", R"({"scope":"agency:x"})"), "admitted"},
      {"a target without a record", row("delegates_to", "u", "ghost", "{}"), "admitted"},
      {"not a delegation", row("scores", "u", "node", R"({"scope":"agency:x"})"), "admitted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] { check_infra_node_delegation(dir, c.row); }), c.want);
  }
}

// The rules are called without outcome(), so a refusal would end the test. The directory is empty,
// and the count of reads is what reveals a lookup that would otherwise find nothing and go
// unnoticed.
TEST(OwnerBindingRules, OnlyOwnerBindingsAreJudgedAndRowsOfOtherKindsReadNothing) {
  RecordsDirectory dir;
  // A delegation with another purpose is passed over by both rules.
  const Attestation steward =
      row("delegates_to", "u", "node", R"({"delegation_purpose":"guardian"})");
  check_owner_binding_claim(dir, steward);
  check_minor_owner_binding_at_federation(dir, steward);
  // The purpose alone does not make an owner binding: the row's type is `scores`, not a
  // delegation.
  check_owner_binding_claim(
      dir, row("scores", "u", "node", R"({"delegation_purpose":"owner_binding"})"));
  // This one is an owner binding, but it is held at `self`, so the rule about `federation` has
  // nothing to judge.
  check_minor_owner_binding_at_federation(
      dir, row("delegates_to", "u", "node", R"({"delegation_purpose":"owner_binding"})", "self"));
  // Shows that the rules decide from the row itself before they turn to the directory.
  EXPECT_EQ(dir.reads, 0);
}

TEST(OwnerBindingRules, ASupersedesAnnouncesTheOwnerBindingItNames) {
  RecordsDirectory dir;
  dir.key("teen", "user");
  dir.key("witness", "user");
  // The age band comes from a row about the key, not from its key record: here the witness places
  // `teen` at 13 to 15.
  Attestation age = row("scores", "witness", "teen", R"({"dimension":"age_assurance:13_15"})");
  dir.rows[age.attestation_id] = age;
  // Recognised by its `dimension`, whereas the first case below uses `delegation_purpose`; either
  // form marks an owner binding.
  Attestation binding = row("delegates_to", "teen", "node",
                            R"({"dimension":"ownership:responsible_party:node:v1"})", "self");
  // Both held delegations would otherwise get the id `delegates_to-teen-node`. The map key must
  // match this id, because the supersedes rows look it up by that name.
  binding.attestation_id = "held-binding";
  dir.rows["held-binding"] = binding;
  Attestation ordinary = row("delegates_to", "teen", "node", R"({"scope":"infra:serve"})", "self");
  ordinary.attestation_id = "held-ordinary";
  dir.rows["held-ordinary"] = ordinary;

  const std::string minor =
      "write-path cohort_scope refused: a minor's owner-binding cannot be announced: "
      "cohort_scope federation is refused (VR 5.4.6 / VR 3.4.13 Q5); hold it at self";
  // The supersedes rows carry no purpose or dimension of their own, so the verdict depends on the
  // row they name: a held binding is refused, an ordinary delegation is admitted, and an id that
  // is not held is admitted by this rule. The witness has a key record but no age row, and an
  // unknown band is not treated as a minor's.
  const struct {
    const char* name;
    Attestation row;
    std::string want;
  } cases[] = {
      {"the minor's own owner binding",
       row("delegates_to", "teen", "node", R"({"delegation_purpose":"owner_binding"})"), minor},
      {"a supersedes naming a held owner binding",
       row("supersedes", "teen", "node", R"({"references_attestation_id":"held-binding"})"), minor},
      {"a supersedes naming an ordinary delegation",
       row("supersedes", "teen", "node", R"({"references_attestation_id":"held-ordinary"})"),
       "admitted"},
      {"a supersedes naming a row not held",
       row("supersedes", "teen", "node", R"({"references_attestation_id":"gone"})"), "admitted"},
      {"an owner binding by a key of unknown band",
       row("delegates_to", "witness", "node", R"({"delegation_purpose":"owner_binding"})"),
       "admitted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] { check_minor_owner_binding_at_federation(dir, c.row); }), c.want);
  }
}

}  // namespace
}  // namespace fenra::federation::admission

#endif  // FENRA_UNSCRIPTED_DIRECTORY_AVAILABLE
