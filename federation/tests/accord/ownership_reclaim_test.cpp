// The ownership-reclaim gate over one complete ceremony held in a directory double (a binding, a
// petition, a finding co-signed by real hybrid keys of a Wise-Authority body, a recovery
// delegation), each case breaking one step of it; the body's threshold; the configuration
// reader; and the withdrawal rule consulting the gate.

#include "fenra/federation/accord/ownership_reclaim.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "federation/tests/crossing/crossing_test_support.hpp"
#include "fenra/testing/null_accessors_directory.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/federation/admission/withdraws_rule.hpp"
#include "fenra/records/touch_claim.hpp"

namespace fenra::federation::accord {
namespace {

using base::json::parse;
using base::json::Value;
using crossing::testing::error_of;
using crossing::testing::Signer;
using records::Attestation;
using Reason = records::ReclaimRefusalReason;

class CeremonyDirectory final : public fenra::testing::NullAccessorsDirectory {
 public:
  // Lookup by id goes through the map key, not through attestation_id inside the row, so the two
  // have to be kept equal when a row is added.
  std::map<std::string, Attestation, std::less<>> rows;
  std::map<std::string, records::KeyRecord, std::less<>> keys;
  std::map<std::string, records::Family, std::less<>> families;
  // Kept apart from families so that a body without a family record and a family without active
  // members can be set up separately; the gate answers them with different reasons.
  std::map<std::string, std::vector<std::string>, std::less<>> rosters;
  std::map<std::string, base::Instant, std::less<>> floors;  // key -> fresh_as_of

  std::optional<Attestation> get_attestation(std::string_view id) const override {
    const auto found = rows.find(id);
    return found == rows.end() ? std::nullopt : std::optional(found->second);
  }
  std::vector<Attestation> list_attestations_for(std::string_view key) const override {
    std::vector<Attestation> out;
    // The map is walked in id order and nothing but the attested key is filtered. Rows of other
    // types and expired rows come back too, which leaves judging them to the gate.
    for (const auto& [id, row] : rows)
      if (row.attested_key_id == key) out.push_back(row);
    return out;
  }
  std::vector<Attestation> list_attestations_by(std::string_view key) const override {
    std::vector<Attestation> out;
    for (const auto& [id, row] : rows)
      if (row.attesting_key_id == key) out.push_back(row);
    return out;
  }
  std::optional<records::KeyRecord> lookup_public_key(std::string_view key) const override {
    const auto found = keys.find(key);
    return found == keys.end() ? std::nullopt : std::optional(found->second);
  }
  std::optional<records::Family> lookup_family(std::string_view key) const override {
    const auto found = families.find(key);
    return found == families.end() ? std::nullopt : std::optional(found->second);
  }
  std::vector<records::FamilyMember> active_family_members(std::string_view key) const override {
    std::vector<records::FamilyMember> out;
    // An unlisted key gives an empty roster rather than an error, which is how clearing rosters
    // leads to WaRosterEmpty while the family itself still resolves.
    if (const auto found = rosters.find(key); found != rosters.end())
      for (const std::string& member : found->second) out.push_back({member, {}, std::nullopt});
    return out;
  }
  std::optional<records::SignedTouchClaim> lookup_freshness_floor(
      std::string_view key, std::string_view kind) const override {
    // Fails the test if the gate asks for the floor of another kind of target. The expectation
    // does not stop the call, so the lookup still answers by key.
    EXPECT_EQ(kind, "ownership_binding");
    const auto found = floors.find(key);
    // No entry means no recorded floor, which is different from an old one; the complete ceremony
    // has no floors at all.
    if (found == floors.end()) return std::nullopt;
    records::SignedTouchClaim claim;
    claim.target_key_id = std::string(key);
    claim.target_kind = std::string(kind);
    claim.fresh_as_of = found->second;
    return claim;
  }
};

base::Instant at(const char* text) { return base::parse_rfc3339(text); }

// A fixed clock handed to the gate, so boundary cases are exact. The default window of 180 days
// before it begins at 2026-06-04, and a binding asserted on 2026-01-01 is 334 days old.
const base::Instant kNow = at("2026-12-01T00:00:00Z");

Attestation row(std::string id, std::string by, std::string about, std::string type,
                std::string envelope, const char* asserted = "2026-01-01T00:00:00Z") {
  Attestation out;
  out.attestation_id = std::move(id);
  out.attesting_key_id = std::move(by);
  out.attested_key_id = std::move(about);
  out.attestation_type = std::move(type);
  out.attestation_envelope = parse(envelope);
  out.asserted_at = at(asserted);
  return out;
}

const std::array<Signer, 4>& wa_members() {
  // Built once and shared, so the key records that complete_ceremony registers and the signatures
  // that sign_finding makes come from the same signers.
  static const std::array<Signer, 4> members = {Signer("wa1", 11), Signer("wa2", 12),
                                                Signer("wa3", 13), Signer("wa4", 14)};
  return members;
}

// The finding, signed by the listed members (the first as its primary signer).
void sign_finding(Attestation& finding, const std::vector<int>& signers) {
  // Signing again must replace the earlier co-signatures. Without this, the case that signs with
  // {0, 1} would still carry the third one from the complete ceremony and reach the threshold.
  finding.additional_scrubs.clear();
  for (std::size_t i = 0; i < signers.size(); ++i) {
    // The numbers index the four members without a bounds check, so they must lie in 0 to 3; index
    // 2 is wa3.
    const Signer& signer = wa_members()[signers[i]];
    // The signature covers the envelope as it stands now. A case that edits the envelope and
    // expects to get past the quorum check has to call sign_finding afterwards.
    const crossing::testing::HybridSignature signature = signer.sign(finding.attestation_envelope);
    if (i == 0) {
      finding.scrub_key_id = signer.key_id();
      finding.scrub_signature_classical = signature.classical;
      finding.scrub_signature_pqc = signature.pqc;
    } else {
      finding.additional_scrubs.push_back(
          {signer.key_id(), signature.classical, signature.pqc, std::nullopt});
    }
  }
}

// Everything a complete abandonment reclaim of binding "b" on node "node" by "claimant" needs.
CeremonyDirectory complete_ceremony() {
  CeremonyDirectory d;
  // The incumbent is the attesting key, \"owner\", and the node is what it attests about; the
  // reclaim has to end this row without the incumbent's help.
  d.rows["b"] = row("b", "owner", "node", "delegates_to", R"({"delegation_purpose":"owner_binding"})");
  d.rows["p"] = row("p", "claimant", "node", "scores",
                    R"({"dimension":"wa_adjudication:petition:v1","target_owner_binding_id":"b"})");
  d.rows["f"] = row("f", "wa1", "node", "scores",
                    R"({"dimension":"wa_adjudication:abandonment:v1","target_owner_binding_id":"b",)"
                    R"("petition_ref":"p"})");
  // Three of four is exactly what the majority body demands, so a case that spoils a single
  // co-signature already falls short.
  sign_finding(d.rows["f"], {0, 1, 2});
  // The delegation runs from the node to the claimant, the reverse of the binding's direction
  // towards the node. It gives standing to a claimant who is neither the node nor a subject of the
  // binding.
  d.rows["g"] = row("g", "node", "claimant", "delegates_to",
                    R"({"scope":["infra","owner_binding_recovery"]})");
  d.families["wa-body"].family_key_id = "wa-body";
  d.families["wa-body"].consensus_protocol = "majority";
  for (const Signer& member : wa_members()) {
    records::KeyRecord record = member.record();
    // The card is one entry in a comma-separated list; the case that cuts this down to \"user\"
    // loses the member's vote.
    record.identity_type = "user, wise_authority";
    d.keys[member.key_id()] = record;
    d.rosters["wa-body"].push_back(member.key_id());
  }
  return d;
}

Attestation reclaim_withdraws(std::string extra = "") {
  // The extra text is spliced in just before the closing brace, so it must be empty or start with
  // a comma to leave valid JSON.
  return row("w", "claimant", "node", "withdraws",
             R"({"references_attestation_id":"b","wa_adjudication_ref":"f")" + extra + "}",
             "2026-11-30T00:00:00Z");
}

const OwnershipReclaimConfig kConfig{"wa-body", kDefaultAbandonmentWindowSeconds};

TEST(OwnershipReclaim, EachCeremonyStepRefusesWithItsReason) {
  struct Case {
    const char* name;
    // The row and the configuration are passed by reference along with the directory, so a case
    // can alter its request or drop the policy as well as change stored rows.
    std::function<void(CeremonyDirectory&, Attestation&, std::optional<OwnershipReclaimConfig>&)>
        alter;
    std::optional<Reason> reason;  // none: admitted
    std::string detail_part;
  };
  const std::vector<Case> cases = {
      {"complete", [](auto&, auto&, auto&) {}, std::nullopt, ""},
      {"a successor named, even null, before the configuration",
       [](auto&, Attestation& w, auto& c) {
         // Two steps are broken at once on purpose. The expected reason is the successor one,
         // which pins that check ahead of the missing configuration; the null value shows that the
         // member's presence counts, not its content.
         w = reclaim_withdraws(R"(,"successor_owner":null)");
         c.reset();
       },
       Reason::SingleActTransferAttempted, "names a successor owner (\"successor_owner\")"},
      {"no configuration", [](auto&, auto&, auto& c) { c.reset(); }, Reason::NoDeploymentPolicy,
       "(set FENRA_PERSIST_WA_ADJUDICATION_FAMILY_KEY_ID)"},
      {"the accord family as body",
       [](auto&, auto&, auto& c) { c->wa_body_key_id = "duduzavo-dizivo"; },
       Reason::AccordRosterIsNotWaAuthority, "authority \"duduzavo-dizivo\" is the"},
      {"window below the floor",
       [](auto&, auto&, auto& c) { c->owner_abandonment_window = 89 * kSecondsPerDay; },
       Reason::AbandonmentWindowBelowFloor, "(7689600s) is below"},
      {"a blank reference",
       [](auto&, Attestation& w, auto&) {
         // Three blanks trim to nothing, so the reference counts as missing rather than as an id
         // that fails to resolve.
         w.attestation_envelope = parse(R"({"references_attestation_id":"b","wa_adjudication_ref":"   "})");
       },
       Reason::WaAdjudicationRefMissing, "owner-binding b carries no \"wa_adjudication_ref\""},
      {"a reference with blanks around it",
       [](auto&, Attestation& w, auto&) {
         // The same trimming turns \" f \" into \"f\", which resolves, so the ceremony is
         // admitted.
         w.attestation_envelope = parse(R"({"references_attestation_id":"b","wa_adjudication_ref":" f "})");
       },
       std::nullopt, ""},
      {"an unknown finding", [](CeremonyDirectory& d, auto&, auto&) { d.rows.erase("f"); },
       Reason::WaAdjudicationRefUnresolvable, "\"wa_adjudication_ref\" \"f\" resolves to no"},
      {"a finding on the petition dimension",
       [](CeremonyDirectory& d, auto&, auto&) {
         // The finding is not signed again, so its signatures no longer match the envelope. The
         // refusal is still NotAWaFinding, which shows that the dimension is judged before the
         // quorum.
         d.rows["f"].attestation_envelope.as_object().set("dimension", Value("wa_adjudication:petition:v1"));
       },
       Reason::NotAWaFinding, "\"f\" is not a VR 4.3 quorum finding"},
      {"a finding that is not a score",
       [](CeremonyDirectory& d, auto&, auto&) { d.rows["f"].attestation_type = "delegates_to"; },
       Reason::NotAWaFinding, ""},
      {"a finding against another binding",
       [](CeremonyDirectory& d, auto&, auto&) {
         d.rows["f"].attestation_envelope.as_object().set("target_owner_binding_id", Value("b2"));
       },
       Reason::FindingNotAgainstThisBinding, "does not adjudicate owner-binding b on node node"},
      {"a finding about another node",
       [](CeremonyDirectory& d, auto&, auto&) { d.rows["f"].attested_key_id = "other"; },
       Reason::FindingNotAgainstThisBinding, ""},
      {"no petition",
       [](CeremonyDirectory& d, auto&, auto&) {
         d.rows["f"].attestation_envelope.as_object().erase("petition_ref");
         // Signed again so that the missing petition_ref is the sole defect in the finding.
         sign_finding(d.rows["f"], {0, 1, 2});
       },
       Reason::PetitionMissing, "finding \"f\" carries no \"petition_ref\""},
      {"a petition on another dimension",
       [](CeremonyDirectory& d, auto&, auto&) {
         // The finding still points at \"p\" and the row still exists, but a row of another
         // dimension is no petition, so finding the id is not enough to resolve the reference.
         d.rows["p"].attestation_envelope.as_object().set("dimension", Value("x:y:v1"));
       },
       Reason::PetitionUnresolvable,
       "\"petition_ref\" \"p\" does not resolve to a \"wa_adjudication:petition:v1\" row against "
       "owner-binding b on node node"},
      {"an unknown body", [](CeremonyDirectory& d, auto&, auto&) { d.families.clear(); },
       Reason::WaBodyUnknown, "the published WA body \"wa-body\" is not a family"},
      {"an empty roster", [](CeremonyDirectory& d, auto&, auto&) { d.rosters.clear(); },
       Reason::WaRosterEmpty, ""},
      {"two co-signers of four",
       [](CeremonyDirectory& d, auto&, auto&) { sign_finding(d.rows["f"], {0, 1}); },
       Reason::WaQuorumShort,
       "finding \"f\" carries 2 distinct verified card-carrying co-signature(s) from the WA body "
       "\"wa-body\", but its own consensus_protocol demands 3 of 4"},
      {"one member signing twice counts once",
       [](CeremonyDirectory& d, auto&, auto&) { sign_finding(d.rows["f"], {0, 1, 1, 0}); },
       Reason::WaQuorumShort, "carries 2 distinct"},
      {"a member without the card does not count",
       [](CeremonyDirectory& d, auto&, auto&) { d.keys["wa3"].identity_type = "user"; },
       Reason::WaQuorumShort, "carries 2 distinct"},
      {"a signature over another envelope does not count",
       [](CeremonyDirectory& d, auto&, auto&) {
         // Index 1 is the scrub of wa3. It receives the classical signature made by wa1, which
         // does not verify under wa3's key, while its pqc half stays intact. One bad half is
         // enough to lose the co-signature, leaving 2 of the required 3.
         d.rows["f"].additional_scrubs[1].scrub_signature_classical =
             d.rows["f"].scrub_signature_classical;
       },
       Reason::WaQuorumShort, "carries 2 distinct"},
      {"no recovery delegation", [](CeremonyDirectory& d, auto&, auto&) { d.rows.erase("g"); },
       Reason::IssuerLacksRecoveryStanding,
       "\"claimant\" is neither the node \"node\" nor a named subject of the binding (VR 2.4.1.1 "
       "rule 2), and holds no live delegates_to(node \u2192 claimant) carrying "
       "\"owner_binding_recovery\" (rule 4)"},
      {"a delegation expired exactly now",
       [](CeremonyDirectory& d, auto&, auto&) { d.rows["g"].expires_at = kNow; },
       Reason::IssuerLacksRecoveryStanding, ""},
      {"a delegation without the recovery scope",
       [](CeremonyDirectory& d, auto&, auto&) {
         // The scope here is a single string instead of a list, and it is the beginning of
         // \"owner_binding_recovery\". Sharing that beginning does not grant the recovery scope.
         d.rows["g"].attestation_envelope = parse(R"({"scope":"owner_binding"})");
       },
       Reason::IssuerLacksRecoveryStanding, ""},
      {"a named subject needs no delegation",
       [](CeremonyDirectory& d, auto&, auto&) {
         d.rows.erase("g");
         // Being a subject of the binding gives standing by itself, so the ceremony passes
         // although the delegation was erased on the line before.
         d.rows["b"].subject_key_ids = {"claimant"};
       },
       std::nullopt, ""},
      {"an owner that touched ten days ago",
       [](CeremonyDirectory& d, auto&, auto&) {
         // Less than ten days before kNow, far inside the 180 days. The half second also checks
         // how the refusal prints fractions: .5 becomes .500.
         d.floors["owner"] = at("2026-11-21T08:15:00.5Z");
       },
       Reason::NotAbandoned,
       "incumbent owner owner (or node node) has a freshness floor of 2026-11-21 08:15:00.500 UTC "
       "\u2014 inside the 15552000s abandonment window; the owner is quiet, not gone"},
      {"a node floor exactly at the cutoff",
       [](CeremonyDirectory& d, auto&, auto&) {
         // The window is closed at its far end: a floor exactly 15552000 seconds old still counts
         // as recent. It is also held by the node and not the owner, so either key's floor can
         // stop an abandonment.
         d.floors["node"] = base::Instant{kNow.seconds - kDefaultAbandonmentWindowSeconds, 0};
       },
       Reason::NotAbandoned, ""},
      {"a seizure however recent the touch",
       [](CeremonyDirectory& d, auto&, auto&) {
         d.floors["owner"] = kNow;
         // The seizure dimension is not subject to the abandonment window, so even a touch at kNow
         // does not stop it. The envelope changed, hence the new signatures on the next line.
         d.rows["f"].attestation_envelope.as_object().set("dimension", Value("wa_adjudication:seizure:v1"));
         sign_finding(d.rows["f"], {0, 1, 2});
       },
       std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a newly built ceremony, row and configuration, so an alteration cannot
    // leak into the next one.
    CeremonyDirectory directory = complete_ceremony();
    Attestation withdraws = reclaim_withdraws();
    std::optional<OwnershipReclaimConfig> config = kConfig;
    c.alter(directory, withdraws, config);
    const ReclaimOutcome outcome =
        check_ownerless_reclaim_admission(directory, withdraws, config, kNow);
    if (!c.reason) {
      const auto* admitted = std::get_if<ReclaimAdmitted>(&outcome);
      ASSERT_NE(admitted, nullptr);
      // The admitted cases leave the body and its roster alone, so they share one threshold: a
      // majority of 4 is 3.
      EXPECT_EQ(admitted->required, 3u);
      EXPECT_EQ(admitted->roster_size, 4u);
      continue;
    }
    const auto* refused = std::get_if<ReclaimRefused>(&outcome);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->reason, *c.reason);
    // An empty detail_part is found at position 0 of whatever text there is, so cases that leave
    // it empty check the reason alone.
    EXPECT_NE(refused->detail.find(c.detail_part), std::string::npos) << refused->detail;
  }
}

TEST(OwnershipReclaim, RowsThatAreNoReclaimAreNotGated) {
  CeremonyDirectory directory = complete_ceremony();
  // A row that exists but is no owner binding, so that a withdrawal of it can be told apart from a
  // withdrawal of an unknown id.
  directory.rows["s"] = row("s", "owner", "node", "scores", R"({"dimension":"trust:x:v1"})");
  const std::vector<Attestation> rows = {
      row("w", "claimant", "node", "recants", R"({"references_attestation_id":"b"})"),
      row("w", "claimant", "node", "withdraws", R"({"references_attestation_id":7})"),
      row("w", "claimant", "node", "withdraws", R"({"references_attestation_id":"nope"})"),
      row("w", "claimant", "node", "withdraws", R"({"references_attestation_id":"s"})"),
      // The owner retracting its own binding, successor or not.
      row("w", "owner", "node", "withdraws",
          R"({"references_attestation_id":"b","successor_owner":"k"})"),
  };
  for (const Attestation& withdraws : rows) {
    SCOPED_TRACE(withdraws.attestation_envelope.is_object() ? withdraws.attestation_type : "");
    // The configuration is absent on purpose. A gated row would be refused with NoDeploymentPolicy
    // here, so ReclaimNotGated means the gate let go of the row before looking at the policy.
    EXPECT_TRUE(std::holds_alternative<ReclaimNotGated>(
        check_ownerless_reclaim_admission(directory, withdraws, std::nullopt, kNow)));
  }
}

TEST(OwnershipReclaim, TheBodyDemandsAtLeastAStrictMajority) {
  struct Case {
    const char* protocol;
    std::uint64_t n;
    std::uint64_t required;
  };
  // The protocol can raise the demand but not lower it below a strict majority. With 4 members
  // quorum:1/4 asks for 1 and is lifted to 3, while quorum:5/7 keeps its 5 although there are 3
  // members, a demand that roster cannot meet. The unrecognised weighted:x asks for the full 4.
  for (const Case& c : std::vector<Case>{{"majority", 4, 3},
                                         {"quorum:1/4", 4, 3},
                                         {"reverse_quorum:2/5", 5, 5},
                                         {"founder_only", 4, 3},
                                         {"quorum:5/7", 3, 5},
                                         {"weighted:x", 4, 4}}) {
    SCOPED_TRACE(c.protocol);
    records::Family body;
    body.consensus_protocol = c.protocol;
    EXPECT_EQ(wa_body_required_signatures(body, c.n), c.required);
  }
}

TEST(OwnershipReclaim, TheConfigurationReader) {
  using Key = std::optional<std::string_view>;
  struct Case {
    // An absent value and an empty one are different inputs: without days the window is the
    // default 180, while an empty text is malformed and yields no configuration.
    Key key;
    Key days;
    std::optional<OwnershipReclaimConfig> expected;
  };
  // Expected windows are written in days and converted here, because the configuration holds
  // seconds: 90 days become 7776000.
  const auto config = [](std::string key, std::int64_t days) {
    return std::optional(OwnershipReclaimConfig{std::move(key), days * kSecondsPerDay});
  };
  // Days must be a whole decimal number of at least 90, with an optional plus sign and blanks
  // around it. The value 9223372036854775807 still fits 64 bits but not once multiplied by 86400,
  // so it is rejected like the one that does not fit at all.
  const std::vector<Case> cases = {
      {std::nullopt, "120", std::nullopt},
      {"  \t ", std::nullopt, std::nullopt},
      {"  wa-body-7  ", std::nullopt, config("wa-body-7", 180)},
      {"k", "90", config("k", 90)},
      {"k", "89", std::nullopt},
      {"k", "0", std::nullopt},
      {"k", "-30", std::nullopt},
      {"k", "+120", config("k", 120)},
      {"k", " 120 ", config("k", 120)},
      {"k", "120d", std::nullopt},
      {"k", "1e3", std::nullopt},
      {"k", "12 0", std::nullopt},
      {"k", "+", std::nullopt},
      {"k", "", std::nullopt},
      {"k", "9223372036854775808", std::nullopt},
      {"k", "9223372036854775807", std::nullopt},  // the seconds overflow
      {" duduzavo-dizivo ", std::nullopt, config("duduzavo-dizivo", 180)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key.value_or("<unset>")) + " / " +
                 std::string(c.days.value_or("<unset>")));
    EXPECT_EQ(ownership_reclaim_config_from(c.key, c.days), c.expected);
  }
  // The reader accepts this key, as the last case above shows; refusing it is left to validation,
  // so that the outcome carries a specific reason instead of looking like an absent policy.
  EXPECT_EQ(validate_ownership_reclaim_config(*config("duduzavo-dizivo", 180)),
            Reason::AccordRosterIsNotWaAuthority);
  EXPECT_EQ(validate_ownership_reclaim_config(*config("k", 180)), std::nullopt);
  EXPECT_EQ(validate_ownership_reclaim_config({"", kDefaultAbandonmentWindowSeconds}),
            Reason::WaBodyUnknown);
}

// Sets the two reclaim variables for one test and restores the unset state after it.
class ReclaimEnvironment {
 public:
  // A null value leaves its variable unset.
  ReclaimEnvironment(const char* key, const char* days) {
    // The temporary string supplies a terminated name, and setenv copies both name and value, so
    // nothing has to outlive the call. A null argument does not clear a value set earlier; the
    // test counts on the previous object having done so.
    if (key != nullptr) ::setenv(std::string(kWaBodyVariable).c_str(), key, 1);
    if (days != nullptr) ::setenv(std::string(kAbandonmentWindowVariable).c_str(), days, 1);
  }
  // Both variables are removed even if just one was set, and a value from outside the test is not
  // brought back. The environment belongs to the whole process, so two of these objects must not
  // overlap.
  ~ReclaimEnvironment() {
    ::unsetenv(std::string(kWaBodyVariable).c_str());
    ::unsetenv(std::string(kAbandonmentWindowVariable).c_str());
  }
};

TEST(OwnershipReclaim, TheWithdrawalRuleDefersToTheGate) {
  // The first check needs both variables unset when the test starts, since it expects the refusal
  // for a missing policy.
  CeremonyDirectory directory = complete_ceremony();
  // The real clock stands after 2026-12-01, so the binding of 2026-01-01 is past the window.
  const Attestation withdraws = reclaim_withdraws();

  // No published policy: the ladder's refusal (the claimant satisfies no rule) is replaced by
  // the gate's, which names the stored binding's node and id.
  const records::FederationError refusal = error_of(
      [&] { (void)admission::derive_withdraws_admission_rule(directory, withdraws, 5); });
  EXPECT_EQ(refusal.kind_token(), "federation_ownership_reclaim_refused");
  const auto* fields = refusal.get<records::federation_error::OwnershipReclaimRefused>();
  ASSERT_NE(fields, nullptr);
  EXPECT_EQ(fields->node_key_id, "node");
  EXPECT_EQ(fields->owner_binding_id, "b");
  EXPECT_NE(std::string(refusal.what()).find("at no_deployment_policy (ceremony step 0)"),
            std::string::npos)
      << refusal.what();

  {
    const ReclaimEnvironment environment(" wa-body ", nullptr);
    // The same row that was refused above is now admitted under rule 5; the one difference is the
    // published body, whose surrounding blanks are trimmed.
    EXPECT_EQ(admission::derive_withdraws_admission_rule(directory, withdraws, 5), 5);
    // A subject of the binding (rule 2) is judged by the gate as well, and refused by it.
    directory.rows["b"].subject_key_ids = {"claimant"};
    // The floor comes from the real clock because the rule is called without an instant of its
    // own, and kNow would not serve as a recent touch once that clock moves on.
    directory.floors["owner"] = base::Instant::now();
    const records::FederationError not_abandoned = error_of(
        [&] { (void)admission::derive_withdraws_admission_rule(directory, withdraws, 5); });
    EXPECT_NE(std::string(not_abandoned.what()).find("at not_abandoned (ceremony step 3)"),
              std::string::npos)
        << not_abandoned.what();
  }
  // The owner's own withdrawal is rule 1 and never reaches the gate.
  const Attestation own = row("w", "owner", "node", "withdraws", R"({"references_attestation_id":"b"})");
  // The environment object is gone by now, so rule 1 holds without a published policy.
  EXPECT_EQ(admission::derive_withdraws_admission_rule(directory, own, 5), 1);
}

// Both variables are read afresh at each admission: every case publishes its own pair and the
// same signed ceremony (a binding asserted 200 days before the real clock) is admitted as rule 5
// or refused at the step the pair decides.
TEST(OwnershipReclaim, TheTwoVariablesAreReadAtEveryAdmission) {
  CeremonyDirectory directory = complete_ceremony();
  // No floors are stored, so the binding's own age decides whether the owner counts as gone. At
  // 200 days it passes windows of 180, 190 and 199 and fails 201, which makes the window read from
  // the environment visible in the outcome.
  directory.rows["b"].asserted_at =
      base::Instant{base::Instant::now().seconds - 200 * kSecondsPerDay, 0};
  const Attestation withdraws = reclaim_withdraws();
  struct Case {
    const char* key;   // null: unset
    const char* days;  // null: unset
    std::optional<Reason> reason;  // none: admitted under rule 5
  };
  // Key and window fail differently: an unusable key or a malformed window leaves no policy,
  // whereas a well-formed key naming the accord family or an unknown body gets as far as a reason
  // of its own.
  const std::vector<Case> cases = {
      {nullptr, "190", Reason::NoDeploymentPolicy},
      {"  \t ", "190", Reason::NoDeploymentPolicy},
      {"\xff\xfe", "190", Reason::NoDeploymentPolicy},  // not UTF-8: as if unset
      {" wa-body ", nullptr, std::nullopt},               // the default 180 days
      {"wa-body", "190", std::nullopt},
      {"wa-body", " +199 ", std::nullopt},
      {"wa-body", "201", Reason::NotAbandoned},
      {"wa-body", "89", Reason::NoDeploymentPolicy},   // below the floor withdraws the policy
      {"wa-body", "1e3", Reason::NoDeploymentPolicy},  // so does a malformed window
      {"wa-body", "", Reason::NoDeploymentPolicy},
      {"wa-body", "\xff", std::nullopt},  // an unreadable window is an absent one: 180 days
      {" duduzavo-dizivo ", nullptr, Reason::AccordRosterIsNotWaAuthority},
      {"wa-elsewhere", "190", Reason::WaBodyUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key ? c.key : "<unset>") + " / " + (c.days ? c.days : "<unset>"));
    // Scoped to the loop body, so the variables are cleared before the next case, also when the
    // admitted branch leaves through continue.
    const ReclaimEnvironment environment(c.key, c.days);
    if (!c.reason) {
      EXPECT_EQ(admission::derive_withdraws_admission_rule(directory, withdraws, 5), 5);
      continue;
    }
    const records::FederationError refusal = error_of(
        [&] { (void)admission::derive_withdraws_admission_rule(directory, withdraws, 5); });
    const auto* fields = refusal.get<records::federation_error::OwnershipReclaimRefused>();
    // Stops here if the refusal is of another kind, since the reason is read through this pointer
    // next.
    ASSERT_NE(fields, nullptr) << refusal.what();
    EXPECT_EQ(fields->reason, *c.reason) << refusal.what();
  }
}

}  // namespace
}  // namespace fenra::federation::accord
