// The charter check a genesis bundle passes before it is installed, run over the development
// federation's own bundle and over copies of it with one defect each; the store-conflict test;
// the no-trust-root banner.

#include <gtest/gtest.h>

#include "fenra/base/json/value.hpp"
#include "fenra/federation/genesis/seeds.hpp"
#include "fenra/records/genesis_bundle.hpp"
#include "node/trust_root/genesis_charter.hpp"

namespace fenra::server::routes::trust_root {
namespace {

namespace json = base::json;

// Yields a fresh copy of the built-in bundle, so a test may damage its own without touching
// another's. A build without a seed makes this throw, which fails the test instead of skipping it.
records::GenesisBundle dev_bundle() {
  const auto bundle = fenra::federation::genesis::canonical_seed();
  if (!bundle) throw std::runtime_error("this build carries no genesis bundle");
  return *bundle;
}

// Returns a reference into the bundle passed in, so a write through it edits that bundle; it holds
// only while `attestations` is not resized. Once a case has renamed the id, a second call on that
// bundle throws.
records::Attestation& charter(records::GenesisBundle& bundle) {
  for (auto& row : bundle.attestations) {
    if (row.attestation.attestation_id == "genesis-charter") return row.attestation;
  }
  throw std::runtime_error("no charter");
}

// Turns the check's throw-or-return into text that can be compared. Only GenesisBundleError is
// folded; an exception of another type escapes and fails the test.
std::string refusal(const records::GenesisBundle& bundle) {
  try {
    check_genesis_charter(bundle);
  } catch (const GenesisBundleError& e) {
    return e.what();
  }
  return "<passes>";
}

TEST(GenesisCharter, TheDevelopmentBundleRootsItselfAndEachDefectIsNamed) {
  const records::GenesisBundle good = dev_bundle();
  // The baseline: unless the untouched bundle passes, a refusal below could not be blamed on the
  // change its case made.
  ASSERT_EQ(refusal(good), "<passes>");
  // The case that cuts the list to one needs at least two to start from, or it would remove
  // nothing.
  ASSERT_GE(good.authorizations.size(), 2u);
  // The cast only lets `charter` accept a const bundle; nothing is written through the result.
  EXPECT_EQ(charter_root_key_id(good.attestations),
            charter(const_cast<records::GenesisBundle&>(good)).attested_key_id);

  // `starts` is only a prefix, because some refusals go on with details the table does not spell
  // out, such as whose authorization is duplicated.
  struct Case {
    std::function<void(records::GenesisBundle&)> change;
    std::string starts;
  };
  const std::string serve_id = good.serve_nodes.at(0).record.key_id;
  const std::vector<Case> cases = {
      {[](auto& b) {
         // Both lists are emptied but only the missing holders are named, which pins that this
         // defect is reported ahead of the missing serve node.
         b.holders.clear();
         b.serve_nodes.clear();
       },
       "genesis carries no accord holders (no anchor)"},
      {[](auto& b) { b.serve_nodes.clear(); }, "genesis has no infra:serve-blessed serve node"},
      {[](auto& b) {
         // Roles, identity type and registration envelope are all replaced, so the record keeps no
         // trace of the role in any of the three.
         auto& r = b.serve_nodes[0].record;
         r.roles.clear();
         r.identity_type = "canonical";
         r.registration_envelope = json::Value(json::Object{});
       },
       "serve node " + serve_id + " does not carry the infra:serve role"},
      {[](auto& b) { b.serve_nodes[0].record.scrub_key_id = "nobody"; },
       "serve node " + serve_id + " scrub does not root to any accord holder"},
      {[](auto& b) { charter(b).attestation_id = "other"; },
       "genesis carries no trust-root charter"},
      {[](auto& b) {
         charter(b).attestation_envelope.as_object().set("scope", json::Value("infra:serve"));
       },
       "trust-root charter invalid: charter scope is missing infra:attest"},
      {[](auto& b) {
         // One character short: 63 valid hex digits where 64 are required, so only the length is
         // wrong.
         charter(b).attestation_envelope.as_object().set("pre_rotation_commitment",
                                                         json::Value(std::string(63, 'a')));
       },
       "trust-root charter invalid: charter carries no well-formed pre_rotation_commitment"},
      {[](auto& b) { b.consensus_protocol = "unanimous"; },
       "holder authorization invalid: bundle carries no parseable consensus_protocol (got "
       "unanimous)"},
      {[](auto& b) { b.authorizations.push_back(b.authorizations[0]); },
       "holder authorization invalid: duplicate authorization from "},
      {[](auto& b) { b.authorizations.resize(1); },
       "genesis authorized by 1 holder(s), the family's entrenched quorum needs 2"},
      {[](auto& b) { b.produced_at = "2099-01-01T00:00:00Z"; }, "holder authorization invalid: "},
  };
  // Each case starts again from `good`, so defects never add up and the refusal belongs to one
  // change.
  for (const Case& c : cases) {
    records::GenesisBundle bundle = good;
    c.change(bundle);
    EXPECT_TRUE(refusal(bundle).starts_with(c.starts)) << refusal(bundle);
  }
  // Upper-case hex is a well-formed commitment too.
  records::GenesisBundle upper = good;
  // A copy of the commitment, so the bundle changes only when the new text is set below.
  std::string hex =
      charter(upper).attestation_envelope.find("pre_rotation_commitment")->as_string();
  // Digits stay as they are and letters change: "0a9f" becomes "0A9F".
  for (char& ch : hex) ch = static_cast<char>(std::toupper(ch));
  charter(upper).attestation_envelope.as_object().set("pre_rotation_commitment", json::Value(hex));
  // Rules out this one refusal and no more: the edited charter may still be refused for another
  // reason, so the test does not expect "<passes>".
  EXPECT_NE(refusal(upper),
            "trust-root charter invalid: charter carries no well-formed "
            "pre_rotation_commitment (64 hex)");

  records::GenesisBundle none = good;
  none.attestations.clear();
  EXPECT_EQ(charter_gap(none), std::optional<std::string>("genesis-charter (absent)"));
}

TEST(GenesisCharter, ConflictRefusalsAndBanner) {
  // The match is case-sensitive: the upper-case UNIQUE text counts as a conflict, the same words
  // in lower case do not.
  EXPECT_TRUE(
      is_conflict_refusal("insert failed: UNIQUE constraint failed: federation_keys.key_id"));
  EXPECT_FALSE(is_conflict_refusal("unique constraint failed"));
  EXPECT_TRUE(is_conflict_refusal("row already exists"));
  EXPECT_EQ(GenesisBundleError::directory("T").what(), std::string("directory: T"));
  EXPECT_TRUE(is_quorum_protocol("quorum:2/3"));
  EXPECT_FALSE(is_quorum_protocol("majority"));
  const std::string banner = no_trust_root_banner_text("unrooted");
  // The leading newline puts the frame's top-left corner on a line of its own; the posture follows
  // the bottom-right corner, outside the frame.
  EXPECT_TRUE(banner.starts_with("\n\u2554"));
  EXPECT_TRUE(banner.ends_with("\u255d\nposture: unrooted"));
  EXPECT_EQ(no_trust_root_banner("unrooted"),
            "[fenra-server] NO TRUST ROOT CONFIGURED \u2014 import or create one (unrooted)\n");
}

}  // namespace
}  // namespace fenra::server::routes::trust_root
