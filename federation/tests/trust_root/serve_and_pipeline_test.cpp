// The serve tier of a node key (its record, its single owner, the owner's delegation on the
// conferral plane, an accord-conferred role whose conferral roots in a trust root) and the
// standing of a build pipeline's key (the trust-root plane first, then the role stored on its
// record with its withdrawal tombstone), over a map directory with real hybrid keys; every
// directory error passed up, never read as an answer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "federation/tests/trust_root/trust_root_test_support.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/federation/trust_root/pipeline_standing.hpp"
#include "fenra/federation/trust_root/serve_tier.hpp"

namespace fenra::federation::trust_root {
namespace {

using crossing::testing::error_of;
using records::Attestation;
using testing::at;
using testing::Signer;
using testing::TrustDirectory;

const base::Instant kNow = at("2026-06-01T00:00:00Z");

constexpr std::string_view kOwnerBinding = R"({"dimension":"ownership:responsible_party:node:v1"})";
constexpr std::string_view kConfersServe = R"({"dimension":"trust:confers:v1","scope":["infra:serve"]})";

// A node key, its owner and the owner's delegation of the serve duty.
struct ServeWorld {
  // The user and root signers exist here but get no key records or rows. The accord path therefore
  // has nothing to root in until the canonical test adds them, and the other tests exercise the
  // owner path.
  ServeWorld() : node_("node-k", 21), owner_("owner-k", 22), user_("user-key", 23), root_("root-key", 24) {
    records::KeyRecord node = node_.record();
    node.identity_type = "node, infra";
    node.roles = {"infra:serve"};
    dir_.add_key(node);
    records::KeyRecord owner = owner_.record();
    owner.identity_type = "user";
    dir_.add_key(owner);
    // Two separate rows by the same owner: this one makes it the node's owner, the next one
    // delegates the duty. The cases below break one while leaving the other in place.
    dir_.add_row(testing::row(owner_, "bind", "delegates_to", "node-k", std::string(kOwnerBinding)));
    dir_.add_row(testing::row(owner_, "serve", "delegates_to", "node-k", std::string(kConfersServe)));
  }
  ServeTier tier(base::Instant now = kNow) {
    // The clock is passed as a callback that returns a fixed instant, so the expiry cases do not
    // depend on when the test runs. seats_ is empty unless a test fills it.
    return resolve_serve_tier(dir_, "node-k", "user-key", seats_, [now] { return now; });
  }
  // Needs the node's record to be present, since the result is dereferenced unchecked. It yields a
  // copy, so an edit takes effect only after add_key.
  records::KeyRecord node_record() { return *dir_.lookup_public_key("node-k"); }
  // Reusing the id "serve" makes the new row take the place of the original. If both were kept,
  // the original would still confer the duty and the refusing cases would see MeshServer.
  void replace_serve(std::string envelope, std::function<void(Attestation&)> edit = {}) {
    Attestation r = testing::row(owner_, "serve", "delegates_to", "node-k", std::move(envelope));
    // Calling an empty std::function throws, so the default argument has to be tested first. The
    // edit runs on the finished row, for fields the envelope does not set.
    if (edit) edit(r);
    dir_.add_row(r);
  }

  Signer node_, owner_, user_, root_;
  std::vector<std::string> seats_;
  TrustDirectory dir_;
};

// The world is a plain struct beside the fixture so that a table test can build a new one for each
// case.
class ServeTierOf : public ::testing::Test, public ServeWorld {};

TEST_F(ServeTierOf, AMeshServerIsANodeItsSingleOwnerConfersTheDutyOn) {
  struct Case {
    std::string name;
    std::function<void(ServeWorld&)> change;
    ServeTier expected;
  };
  const auto record_edit = [](std::function<void(records::KeyRecord&)> edit) {
    // The edit is captured by value because the returned lambda runs later, after record_edit and
    // its parameter are gone.
    return [edit](ServeWorld& t) {
      records::KeyRecord r = t.node_record();
      edit(r);
      t.dir_.add_key(r);
    };
  };
  // Members of the identity type are split at commas and trimmed, so " infra , node " contains
  // node, but case matters and "Node" does not match. A record whose end equals now has expired;
  // one nanosecond more keeps it valid.
  const std::vector<Case> cases = {
      {"a live delegation by the owner", [](ServeWorld&) {}, ServeTier::MeshServer},
      {"node among other members, with blanks", record_edit([](auto& r) { r.identity_type = " infra , node "; }),
       ServeTier::MeshServer},
      {"an agent", record_edit([](auto& r) { r.identity_type = "agent"; }), ServeTier::None},
      {"Node in capitals", record_edit([](auto& r) { r.identity_type = "Node"; }), ServeTier::None},
      {"a record that expires now", record_edit([](auto& r) { r.valid_until = kNow; }), ServeTier::None},
      {"a record that expires a nanosecond later",
       record_edit([](auto& r) { r.valid_until = base::Instant{kNow.seconds, kNow.nanos + 1u}; }),
       ServeTier::MeshServer},
      {"a record that does not claim the duty", record_edit([](auto& r) { r.roles.clear(); }),
       ServeTier::None},
      {"the claim in the identity type", record_edit([](auto& r) {
         // The claim moves from the roles to the identity type and still counts for the serve
         // duty. The pipeline role below is stricter and reads the roles alone.
         r.roles.clear();
         r.identity_type = "node,infra:serve";
       }),
       ServeTier::MeshServer},
      {"no owner", [](ServeWorld& t) {
         Attestation bind = testing::row(t.owner_, "bind", "delegates_to", "node-k",
                                         std::string(kOwnerBinding));
         // On the local tier the binding no longer counts. The delegation of the duty is
         // untouched, but with no owner to attribute it to it confers nothing.
         bind.tier = "local";
         t.dir_.add_row(bind);
       },
       ServeTier::None},
      {"an undimensioned delegation of serve and attest",
       [](ServeWorld& t) { t.replace_serve(R"({"scope":["infra:serve","infra:attest"]})"); },
       ServeTier::MeshServer},
      {"the same on the acceptance plane",
       [](ServeWorld& t) {
         // The same scope that passed without a dimension is refused under the acceptance label,
         // so the label decides, not the duties listed.
         t.replace_serve(R"({"dimension":"trust:accepts:v1","scope":["infra:serve","infra:attest"]})");
       },
       ServeTier::None},
      {"a delegation of another duty",
       [](ServeWorld& t) { t.replace_serve(R"({"dimension":"trust:confers:v1","scope":"infra:attest"})"); },
       ServeTier::None},
      {"the delegation withdrawn",
       [](ServeWorld& t) {
         // The withdrawal is a row of its own by the same signer and points at the delegation by
         // id; the delegation itself stays stored.
         t.dir_.add_row(testing::row(t.owner_, "w", "withdraws", "node-k",
                                     R"({"references_attestation_id":"serve"})",
                                     at("2026-03-02T00:00:00Z")));
       },
       ServeTier::None},
      {"the delegation expiring now",
       [](ServeWorld& t) { t.replace_serve(std::string(kConfersServe), [](Attestation& r) { r.expires_at = kNow; }); },
       ServeTier::None},
      {"the delegation on the local tier",
       [](ServeWorld& t) { t.replace_serve(std::string(kConfersServe), [](Attestation& r) { r.tier = "local"; }); },
       ServeTier::None},
      {"the delegation at family cohort scope, on the federation tier",
       [](ServeWorld& t) { t.replace_serve(std::string(kConfersServe), [](Attestation& r) { r.cohort_scope = "family"; }); },
       ServeTier::MeshServer},
      {"the envelope's own end passed",
       [](ServeWorld& t) {
         // The end inside the envelope, 1 May, lies before kNow, 1 June, and ends the delegation
         // just as an expiry on the row would.
         t.replace_serve(R"({"dimension":"trust:confers:v1","scope":["infra:serve"],"valid_until":"2026-05-01T00:00:00Z"})");
       },
       ServeTier::None},
      {"an envelope end that is no timestamp",
       [](ServeWorld& t) {
         // An end that cannot be parsed is treated as no end, so the delegation still stands.
         t.replace_serve(R"({"dimension":"trust:confers:v1","scope":["infra:serve"],"valid_until":"soon"})");
       },
       ServeTier::MeshServer},
      {"no key record", [](ServeWorld& t) { t.dir_ = TrustDirectory(); }, ServeTier::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world per case, because the changes write into the directory and would otherwise carry
    // over to the next case.
    ServeWorld fresh;
    c.change(fresh);
    EXPECT_EQ(fresh.tier(), c.expected);
  }
  // No record: nothing more is read.
  dir_ = TrustDirectory();
  EXPECT_EQ(tier(), ServeTier::None);
  // The single read is the key lookup; the owner and the delegations are not looked for once the
  // record is missing.
  EXPECT_EQ(dir_.reads, 1);
}

TEST_F(ServeTierOf, CanonicalNeedsTheAccordRoleAndARootedConferral) {
  // Three seats co-scrub the node's claim of the duty; a root the user trusts confers it.
  const testing::AccordSeats seats(dir_, 3, 60);
  seats_ = seats.ids;
  records::KeyRecord node = node_record();
  // co_scrub works on this local copy, so it has to run before add_key puts the record into the
  // directory.
  seats.co_scrub(node, 2);
  dir_.add_key(node);
  for (const Signer* s : {&user_, &root_}) {
    records::KeyRecord r = s->record();
    r.attestation_evidence = testing::tpm_evidence();
    dir_.add_key(r);
  }
  dir_.add_row(testing::row(user_, "edge", "delegates_to", "root-key", testing::accepts()));
  dir_.add_row(testing::row(root_, "charter", "delegates_to", "root-key", testing::charter()));
  // The accord role alone, with no rooted conferral: the owner path decides.
  EXPECT_EQ(tier(), ServeTier::MeshServer);
  // Replacing the owner's delegation with one that has no scope closes the owner path. The accord
  // role is still on the record, and None shows that it counts for nothing without a rooted
  // conferral.
  dir_.add_row(testing::row(owner_, "serve", "delegates_to", "node-k", "{}"));
  EXPECT_EQ(tier(), ServeTier::None);
  dir_.add_row(testing::row(root_, "grant", "delegates_to", "node-k", std::string(kConfersServe)));
  // The root's grant alone turns None into Canonical while the owner's delegation is still empty,
  // so the canonical path does not need the owner to confer the duty.
  EXPECT_EQ(tier(), ServeTier::Canonical);

  // The owner is resolved first: two owners fail even a canonical key.
  records::KeyRecord second = Signer("owner-2", 25).record();
  second.identity_type = "user";
  dir_.add_key(second);
  dir_.add_row(testing::row(Signer("owner-2", 25), "bind-2", "delegates_to", "node-k",
                            std::string(kOwnerBinding)));
  // Two bindings are reported as an error rather than as None or as a choice between the owners,
  // although the same key was Canonical a moment ago.
  EXPECT_EQ(error_of([&] { (void)tier(); }).kind_token(), "federation_ambiguous_node_owner");

  // This node's own key as both subject and trusting key: no key is its own root.
  EXPECT_EQ(serve_tier_name(ServeTier::Canonical), "canonical");
  EXPECT_EQ(serve_tier_name(ServeTier::MeshServer), "mesh_server");
  EXPECT_EQ(serve_tier_name(ServeTier::None), "none");
}

TEST_F(ServeTierOf, AFailedReadFailsTheResolution) {
  for (const char* read : {"lookup_public_key", "list_attestations_for", "list_attestations_by"}) {
    SCOPED_TRACE(read);
    ServeWorld fresh;
    fresh.dir_.failing_read = read;
    // Wrapping the expected text in std::string makes this a comparison of contents; two char
    // pointers would be compared by address.
    EXPECT_EQ(error_of([&] { (void)fresh.tier(); }).what(), std::string(fresh.dir_.failure.what()));
  }
}

// ---- pipeline standing -------------------------------------------------------------------

// A node that trusts a chartered root, and a pipeline key.
struct PipelineWorld {
  // The pipeline key starts with a record but neither a role nor a grant, so a new world gives it
  // no standing. Tests add one or the other.
  PipelineWorld() : node_("node-key", 31), root_("root-key", 32), pipeline_("pipeline-key", 33) {
    for (const Signer* s : {&node_, &root_, &pipeline_}) {
      records::KeyRecord record = s->record();
      record.attestation_evidence = testing::tpm_evidence();
      dir_.add_key(record);
    }
    dir_.add_row(testing::row(node_, "edge", "delegates_to", "root-key", testing::accepts()));
    dir_.add_row(testing::row(root_, "charter", "delegates_to", "root-key", testing::charter()));
  }
  // Replaces both the roles and the identity type, and keeps the rest of the stored record,
  // including its evidence. Passing only roles resets the identity type to "node".
  void roles(std::vector<std::string> roles, std::string identity_type = "node") {
    records::KeyRecord record = *dir_.lookup_public_key("pipeline-key");
    record.roles = std::move(roles);
    record.identity_type = std::move(identity_type);
    dir_.add_key(record);
  }
  std::optional<PipelineStanding> standing() {
    return resolve_pipeline_standing(dir_, "node-key", "pipeline-key");
  }

  Signer node_, root_, pipeline_;
  TrustDirectory dir_;
};

class Pipeline : public ::testing::Test, public PipelineWorld {};

TEST_F(Pipeline, TheTrustRootPlaneComesFirstThenTheStoredRole) {
  EXPECT_EQ(standing(), std::nullopt);
  roles({"infra:attest"});
  // The empty second member is what marks a standing that comes from the stored role; a rooted one
  // carries its root, the conferral's id and a flag.
  const PipelineStanding accord_role{"pipeline-key", std::nullopt};
  EXPECT_EQ(standing(), accord_role);
  EXPECT_EQ(accord_role.standing(), "accord_role");

  // A delegation from a root this node trusts wins over the stored role.
  dir_.add_row(testing::row(root_, "grant", "delegates_to", "pipeline-key",
                            R"({"dimension":"trust:confers:v1","scope":["infra:attest"]})"));
  const std::optional<PipelineStanding> delegated = standing();
  // Stops the test here if there is no standing, since the lines below dereference the optional.
  ASSERT_TRUE(delegated);
  EXPECT_EQ(*delegated,
            (PipelineStanding{"pipeline-key", PipelineStanding::Rooted{"root-key", "grant", false}}));
  EXPECT_EQ(delegated->standing(), "delegation");
  EXPECT_EQ((PipelineStanding{"p", PipelineStanding::Rooted{"f", "g", true}}).standing(),
            "family_quorum");
  // Judged from the asking key's trust roots: the pipeline's root is not the root key's own.
  EXPECT_EQ(resolve_pipeline_standing(dir_, "root-key", "pipeline-key"), accord_role);

  // A store failure on the trust-root plane is the answer, though the stored role says yes.
  dir_.failing_read = "list_attestations_for";
  // The earlier calls may already have read tombstones, so the count is taken now and compared
  // afterwards. An unchanged count shows that the failure ended the call before the stored role
  // was tried.
  const int tombstone_reads = dir_.reads_of["lookup_role_withdrawal"];
  EXPECT_EQ(error_of([&] { (void)standing(); }).what(), std::string(dir_.failure.what()));
  EXPECT_EQ(dir_.reads_of["lookup_role_withdrawal"], tombstone_reads);
}

TEST_F(Pipeline, TheStoredRoleIsReadWholeAndAnsweredByItsTombstone) {
  struct Case {
    std::string name;
    std::vector<std::string> roles;
    std::string identity_type;
    // Three states are needed: no tombstone, a tombstone naming no successor, and one naming a
    // key. A single optional could not tell the first two apart.
    std::optional<std::optional<std::string>> tombstone;  // outer: present; inner: superseded_by
    bool stands;
  };
  // The role must match a whole entry of the roles exactly, without trimming or case folding, and
  // the identity type is not consulted. A tombstone ends the role unless its successor is the key
  // itself: "k2" removes the standing, "pipeline-key" leaves it.
  const std::vector<Case> cases = {
      {"the role listed", {"infra:attest"}, "node", std::nullopt, true},
      {"only in the identity type", {}, "node, infra:attest", std::nullopt, false},
      {"another case", {"Infra:attest"}, "node", std::nullopt, false},
      {"a trailing blank", {"infra:attest "}, "node", std::nullopt, false},
      {"a longer word", {"infra:attestation"}, "node", std::nullopt, false},
      {"withdrawn", {"infra:attest"}, "node", std::optional<std::string>(), false},
      {"superseded by another key", {"infra:attest"}, "node", std::optional<std::string>("k2"), false},
      {"superseded by the key itself", {"infra:attest"}, "node",
       std::optional<std::string>("pipeline-key"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineWorld fresh;
    fresh.roles(c.roles, c.identity_type);
    // This tests the outer optional. The inner one may be empty and is copied as it is into
    // superseded_by, which is how the plain withdrawal is built.
    if (c.tombstone) {
      records::RoleWithdrawal w;
      w.role = "infra:attest";
      w.key_id = "pipeline-key";
      w.superseded_by = *c.tombstone;
      fresh.dir_.withdraw_role(w);
    }
    EXPECT_EQ(holds_infra_attest_role(fresh.dir_, "pipeline-key"), c.stands);
    // This world has no grant for the pipeline key, so the full resolution depends on the stored
    // role and has to agree with the direct question above.
    EXPECT_EQ(fresh.standing().has_value(), c.stands);
  }
  // No record: no standing; a failed tombstone read is the answer.
  EXPECT_FALSE(holds_infra_attest_role(dir_, "nobody"));
  roles({"infra:attest"});
  // The reads of the trust-root plane still work and find no grant, so the stored role is tried
  // next. The role is on the record, but with its tombstone unreadable the answer is the error,
  // not a standing.
  dir_.failing_read = "lookup_role_withdrawal";
  EXPECT_EQ(error_of([&] { (void)standing(); }).what(), std::string(dir_.failure.what()));
}

}  // namespace
}  // namespace fenra::federation::trust_root
