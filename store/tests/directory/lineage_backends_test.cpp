// The witness plane on every backend, over rows written through each store's own doors: a
// family root's pinned charter and its witness settings, witnesses' cosigns and the head view
// they give, and the acceptance-edge gate on the real attestation writes (put_attestation by
// origin, and the local-tier insert), one case per refusal, with the built-in genesis edges of a
// test seed held to the root's attach window; and an ordinary community resolved from its
// stored row.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "federation/tests/crossing/crossing_test_support.hpp"
#include "federation/tests/genesis/seed_documents.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/federation/accord/bootstrap_anchor.hpp"
#include "fenra/federation/lineage/community_resolution.hpp"
#include "fenra/federation/lineage/lineage_head.hpp"
#include "fenra/federation/lineage/witness_config.hpp"
#include "fenra/records/lineage_head_cosign.hpp"
#include "fenra/records/local_attestation.hpp"
#include "store/tests/directory_backends_fixture.hpp"
#include "store/tests/signed_attestation_rows.hpp"

namespace fenra::store::test {
namespace {

using base::json::Object;
using base::json::Value;
using federation::AttestationWriteOrigin;
using federation::crossing::testing::Signer;
using federation::lineage::HeadPair;
using federation::lineage::WitnessConfig;
using federation::genesis::test::SeedDocuments;
namespace write_origin = federation::write_origin;
using ::testing::HasSubstr;

// Gives the cases below a fresh directory holding one node key and two witness keys, and the
// helpers that build on them. root() writes a family root and answers the hash of its stored row,
// which is the head an acceptance edge has to name; edge() signs such an edge as the node; write()
// offers it to the directory and turns the result into text. A case calls them in that order,
// since an edge can name a head only after the root is stored.
template <typename Store>
class LineageOnBackends : public DirectoryOnBackends<Store> {
 protected:
  LineageOnBackends()
      : node_("node-key", 11), w1_("witness-1", 12), w2_("witness-2", 13) {}

  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    // A skip or a fatal failure raised in the base SetUp returns from that function alone, so this
    // one has to stop by itself before it touches the directory.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    put(this->dir(), registered_key(node_));
    for (const Signer* w : {&w1_, &w2_}) {
      // The two witnesses differ from the node's key in their identity type as well as their name;
      // root() later takes their key ids for its co-signatures.
      records::KeyRecord key = registered_key(*w);
      key.identity_type = "witness";
      put(this->dir(), key);
    }
  }

  // A family root `name` whose own key signs its charter (members `charter`), its row pinning
  // that charter by the hash the store gave it, and `cosigners` witnesses co-signing its head.
  // Answers the family's stored row hash.
  std::string root(const std::string& name, std::uint8_t seed, const Object& charter,
                   int cosigners) {
    // The steps depend on one another: the signer's key goes in before the row it signs, the
    // charter is stored before the family that pins it, and the family before the co-signatures
    // that name its hash. Both hashes are read back from the store, because persist_row_hash is
    // known only from the stored row.
    const Signer signer(name, seed);
    put(this->dir(), registered_key(signer));
    // The charter's settings are top-level envelope members beside the dimension, so
    // `{witness_quorum: 2}` becomes an envelope of two members.
    Object envelope = charter;
    envelope.push_back("dimension", Value("trust:charter:v1"));
    // The root is both the signer and the target here: a charter is a delegation by the family's
    // key to the family's own name.
    const records::Attestation row = signed_federation_row(
        signer, name + "-charter", "delegates_to", name, microsecond_now(), envelope);
    this->dir().put_attestation_with_origin({row}, write_origin::Direct{});
    const std::optional<records::Attestation> stored = this->dir().get_attestation(row.attestation_id);
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. The conditional
    // two lines on keeps a missing row from being dereferenced, so the case goes on with an empty
    // digest and is already marked failed.
    EXPECT_TRUE(stored);
    records::Family fam = family(name, {member("node-key", "founder")});
    fam.charter_digest = stored ? stored->persist_row_hash : "";
    this->dir().put_family_local(fam);
    const std::optional<records::Family> held = this->dir().lookup_family(name);
    EXPECT_TRUE(held);
    const std::string digest = held ? held->persist_row_hash : "";
    // `cosigners` indexes this list and has to stay within 0 to 2; a value of 1 takes witness-1
    // alone.
    const std::vector<const Signer*> witnesses = {&w1_, &w2_};
    for (int i = 0; i < cosigners; ++i) {
      // The co-signature dates the head at the family's founded_at, 2026-01-31T12:00:00Z in these
      // cases. The text "sig" is enough for a signature because store_lineage_head_cosign stores
      // what it is given, whereas put_lineage_head_cosign verifies it first.
      records::LineageHeadCosign cosign;
      cosign.lineage_key_id = name;
      cosign.head_digest_sha256_hex = digest;
      cosign.head_asserted_at = base::format_rfc3339(fam.founded_at);
      cosign.signed_at = "2026-02-10T00:00:00Z";
      cosign.witness_key_id = witnesses[i]->key_id();
      cosign.signature_classical = "sig";
      EXPECT_TRUE(this->dir().store_lineage_head_cosign(cosign));
    }
    return digest;
  }

  // An acceptance edge by this node to `root`, naming `digest` when given.
  records::SignedAttestation edge(const std::string& id, const std::string& root,
                                  std::optional<std::string> digest) const {
    // Without a digest the member is left out altogether, not written as null; that absence is
    // what the naming rule refuses.
    Object extra;
    extra.push_back("dimension", Value("trust:accepts:v1"));
    if (digest) extra.push_back("attached_head_digest", Value(*digest));
    return {signed_federation_row(node_, id, "delegates_to", root, microsecond_now(), extra)};
  }
  // Answers "stored", or the error's kind token and message joined by ": ", so that one table can
  // hold successes and refusals as plain strings. An exception of another type is not caught and
  // fails the case.
  std::string write(const records::SignedAttestation& edge, const AttestationWriteOrigin& origin) {
    try {
      this->dir().put_attestation_with_origin(edge, origin);
    } catch (const records::FederationError& error) {
      return std::string(error.kind_token()) + ": " + error.what();
    }
    return "stored";
  }

  // Builds a charter's numeric settings from a braced list, keeping the order given.
  static Object members(std::initializer_list<std::pair<const char*, std::uint64_t>> entries) {
    Object out;
    for (const auto& [name, value] : entries) out.push_back(name, Value(value));
    return out;
  }

  Signer node_, w1_, w2_;
};
TYPED_TEST_SUITE(LineageOnBackends, AllBackends);

// Two co-signatures meet a quorum of 2, so the witnessed head is the same pair as the held one.
// With a quorum above the number of co-signatures the two would part, as with fam-thin in the next
// case.
TYPED_TEST(LineageOnBackends, AFamilyRootReadsItsPinnedCharterAndItsCosignedHead) {
  const std::string head =
      this->root("fam-a", 21, this->members({{"witness_quorum", 2}, {"attach_window_secs", 600}}), 2);
  // The fields are the attach window in seconds, a setting this charter does not declare, and the
  // quorum. The undeclared one reads back as absent, not as zero or a default.
  EXPECT_EQ(federation::lineage::resolve_witness_config(this->dir(), "fam-a"),
            (WitnessConfig{600, std::nullopt, 2}));
  const auto view = federation::lineage::lineage_head(this->dir(), "fam-a", base::Instant::now());
  ASSERT_TRUE(view);
  // A head is compared as hash and instant together; the instant is the family's founded_at, not
  // the time of this run.
  const HeadPair pair{head, at("2026-01-31T12:00:00Z")};
  EXPECT_EQ(view->held_head, pair);
  EXPECT_EQ(view->witnessed_head, pair);
  EXPECT_EQ(view->latest_cosign_at, at("2026-02-10T00:00:00Z"));
  EXPECT_EQ(view->roster_lag, std::nullopt);  // no membership change since the head
  // A name with no stored family answers no view at all, which differs from a view without a
  // witnessed head.
  EXPECT_EQ(federation::lineage::lineage_head(this->dir(), "nobody", base::Instant::now()),
            std::nullopt);
}

TYPED_TEST(LineageOnBackends, TheAttestationWriteRefusesEachWrongAcceptanceEdge) {
  // A quorum of 0 turns witnessed mode off, so fam-off needs no co-signature and its held head
  // serves as the anchor. fam-thin asks for 2 and gets 1, which leaves its head unwitnessed.
  const std::string off = this->root("fam-off", 22, this->members({{"witness_quorum", 0}}), 0);
  const std::string open = this->root("fam-open", 23, this->members({{"witness_quorum", 2}}), 2);
  const std::string thin = this->root("fam-thin", 24, this->members({{"witness_quorum", 2}}), 1);
  // The head is dated 2026-01-31T12:00:00Z, so a window of 600 seconds runs out about 12:10 that
  // day, give or take the skew. fam-open has a head of the same date but no window, and there the
  // witnessed head is still accepted.
  const std::string old = this->root(
      "fam-old", 25, this->members({{"witness_quorum", 2}, {"attach_window_secs", 600}}), 2);
  // write() puts the kind token before the message, hence the token and then the same words again
  // with spaces.
  const std::string stale = "trust_root_head_stale: trust root head stale: attaching ";
  // Has the length of a real digest but belongs to no root here, so the refusal comes from
  // comparing heads and not from the digest's form.
  const std::string e64(64, 'e');

  struct Case {
    const char* name;
    records::SignedAttestation edge;
    std::string outcome;
  };
  // Each row has its own attestation id, so a row stored earlier cannot answer for a later one.
  // The messages are compared whole: a change to the gate's wording, or to the head it quotes, has
  // to be made here too.
  const std::vector<Case> cases = {
      {"no head named", this->edge("e-1", "fam-off", std::nullopt),
       "trust_root_head_unnamed: trust root head unnamed: attaching fam-off refused \u2014 a new "
       "acceptance edge must name the lineage head it attaches on (`attached_head_digest`): the "
       "witnessed head, or the anchored head this node holds while witnessed mode is off (VR 3.2 "
       "T4a)"},
      {"witnessed mode off, another head", this->edge("e-2", "fam-off", e64),
       stale + "fam-off refused \u2014 the presented head " + e64 +
           " is not the head this node holds for fam-off: in witnessed mode off an attach names "
           "the current head as its anchor"},
      {"witnessed mode off, the held head", this->edge("e-3", "fam-off", off), "stored"},
      {"an unwitnessed head", this->edge("e-4", "fam-thin", thin),
       stale + "fam-thin refused \u2014 the lineage of fam-thin is not witnessed (2 independent "
               "witness cosign(s) required, founders excluded): never attach on an unwitnessed "
               "head (VR 3.2 T6)"},
      {"not the witnessed head", this->edge("e-5", "fam-open", e64),
       stale + "fam-open refused \u2014 the presented head " + e64 +
           " is not the witnessed head this node serves for fam-open (" + open +
           "): fetch the current witnessed head, never attach on a stale one"},
      {"the witnessed head", this->edge("e-6", "fam-open", open), "stored"},
      {"outside the attach window", this->edge("e-7", "fam-old", old),
       stale + "fam-old refused \u2014 the head " + old +
           " was asserted at 2026-01-31T12:00:00+00:00 \u2014 older than the root's attach "
           "window of 600s (measured against the signer-stamped instant, \u00b1skew): fetch a "
           "fresher witnessed head or refuse to attach"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(this->write(c.edge, write_origin::Authored{}), c.outcome) << c.name;
    // A refusal has to come before anything is written: the row can be read back exactly when the
    // outcome is "stored".
    EXPECT_EQ(this->dir().get_attestation(c.edge.attestation.attestation_id).has_value(),
              c.outcome == "stored")
        << c.name;
  }
  // From a peer or a direct write only the naming rule holds.
  EXPECT_EQ(this->write(this->edge("e-8", "fam-open", e64), write_origin::Synced{"peer-key"}),
            "stored");
  // Names the same head that e-7 was refused for when authored, now under a fresh id; the attach
  // window is not applied to a direct write.
  EXPECT_EQ(this->write(this->edge("e-9", "fam-old", old), write_origin::Direct{}), "stored");
  EXPECT_THAT(this->write(this->edge("e-10", "fam-off", std::nullopt), write_origin::Direct{}),
              HasSubstr("trust_root_head_unnamed"));
}

// A seed whose baked rows are delegations by the accord holder A1 (co-signed by B1) to the
// roots of the next case, each with no dimension: an edge the gate knows as one only because
// the seed in force bakes it, envelope and all. They name no reference: a delegation that names
// one waits on the supersedes-delegation rule before the edge gate is reached.
records::Attestation genesis_edge(const SeedDocuments& docs, const std::string& root,
                                  std::string_view extra = "{}") {
  // The id comes from the root's name alone, so a call with another `extra` gives the same id with
  // a different envelope. The last step of the next case relies on that.
  return federation::genesis::test::baked_row(docs.a1, docs.b1, "genesis-edge:" + root,
                                              "delegates_to", root, extra, /*names_itself=*/false);
}

// Builds the seed once per process and shares it among the backends. The initializer of `baked`
// runs a single time, which keeps the signed rows the same for the seed's JSON and for the writes;
// the returned reference stays valid because the documents are static.
const SeedDocuments& genesis_edge_seed() {
  static SeedDocuments docs;
  static const bool baked = [] {
    // Drops the rows the bundle came with, so that indexes 0, 1 and 2 are fam-off, fam-win and
    // fam-free. baked() in the next case picks its rows by these positions.
    docs.bundle.attestations.clear();
    for (const char* root : {"fam-off", "fam-win", "fam-free"})
      docs.bundle.attestations.push_back({genesis_edge(docs, root)});
    return true;
  }();
  (void)baked;
  return docs;
}

TYPED_TEST(LineageOnBackends, AnAuthoredGenesisEdgeWithoutAHeadMeetsTheAttachWindow) {
  const SeedDocuments& docs = genesis_edge_seed();
  // A named local, so it lives until the end of the case: the gate knows these edges through the
  // seed in force, and the last writes need it as much as the first.
  const federation::accord::ScopedAccordSeed seed(docs.accord_holder_seed_json(),
                                                  docs.canonical_seed_json());
  // The baked rows carry signatures by A1 and B1, so both keys are registered with the holders'
  // own public halves in place of those admissible() filled in.
  for (const auto* holder : {&docs.a1, &docs.b1}) {
    records::KeyRecord pinned = admissible(holder->key_id());
    pinned.pubkey_ed25519_base64 = holder->ed25519_public_base64();
    pinned.pubkey_ml_dsa_65_base64 = holder->mldsa65_public_base64();
    put(this->dir(), pinned);
  }
  // fam-off and fam-win declare a window and fam-free does not, while fam-off alone has witnessed
  // mode off. That separates the two refusals below from the case in which the edge is stored.
  const Object windowed_off = this->members({{"witness_quorum", 0}, {"attach_window_secs", 600}});
  (void)this->root("fam-off", 31, windowed_off, 0);
  (void)this->root("fam-win", 32,
                   this->members({{"witness_quorum", 2}, {"attach_window_secs", 600}}), 2);
  (void)this->root("fam-free", 33, this->members({{"witness_quorum", 2}}), 2);
  // Copies the row out of the bundle unchanged; the gate matches id and envelope against the seed,
  // so a row built anew could miss. at() throws on an index past the three.
  const auto baked = [&](std::size_t i) {
    return records::SignedAttestation{docs.bundle.attestations.at(i).attestation};
  };
  const std::string stale = "trust_root_head_stale: trust root head stale: attaching ";

  struct Case {
    const char* name;
    records::SignedAttestation edge;
    std::string outcome;
  };
  // None of these edges names a head. The window decides whether that matters, and the mode
  // decides the reason given: an out-of-band anchor when it is off, the witnessed head when it is
  // on. Without a window the edge is stored, though an edge with the acceptance dimension and no
  // head is refused even then.
  const std::vector<Case> cases = {
      {"witnessed mode off, with a window", baked(0),
       stale + "fam-off refused \u2014 the lineage of fam-off is in witnessed mode off: "
               "attaching requires an out-of-band anchor naming the head "
               "(`attached_head_digest`), never a cosignature (VR 3.2 T6)"},
      {"witnessed mode, with a window", baked(1),
       stale + "fam-win refused \u2014 the root's charter declares an attach window of 600s: "
               "attaching requires the witnessed lineage head (`attached_head_digest`) inside it "
               "\u2014 never attach on a stale or absent one"},
      {"no window", baked(2), "stored"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(this->write(c.edge, write_origin::Authored{}), c.outcome) << c.name;
    // The two refused ids stay free in the store, which lets the writes after the loop use them
    // again.
    EXPECT_EQ(this->dir().get_attestation(c.edge.attestation.attestation_id).has_value(),
              c.outcome == "stored")
        << c.name;
  }
  // Not authored here, the naming rule alone holds, and this edge names no dimension.
  EXPECT_EQ(this->write(baked(1), write_origin::Synced{"peer-key"}), "stored");
  // The baked id with another envelope (signed afresh) is no genesis edge: no head rule applies.
  const records::SignedAttestation other{genesis_edge(docs, "fam-off", R"({"note":"x"})")};
  // Has the id that baked(0) was refused under, so "stored" shows that the match needs the
  // envelope as well as the id.
  EXPECT_EQ(this->write(other, write_origin::Authored{}), "stored");
}

TYPED_TEST(LineageOnBackends, TheLocalWriteHoldsTheNodesOwnEdgesToTheServedHead) {
  const std::string off = this->root("fam-off", 22, this->members({{"witness_quorum", 0}}), 0);
  // The local insert takes an unsigned input whose envelope has typed fields, unlike the JSON
  // members edge() pushes. The attesting key is the node registered in SetUp, and the root has
  // witnessed mode off, so its held head is the one to name.
  auto local = [&](std::string id, std::optional<std::string> digest) {
    records::LocalAttestationInput in;
    in.attestation_id = std::move(id);
    in.attesting_key_id = "node-key";
    in.attested_key_id = "fam-off";
    in.attestation_type = "delegates_to";
    in.cohort_scope = "self";
    in.attestation_envelope.dimension = "trust:accepts:v1";
    in.attestation_envelope.attached_head_digest = std::move(digest);
    return in;
  };
  EXPECT_EQ(refusal_of([&] { this->dir().attestation_insert_local(local("l-1", std::nullopt)); })
                .kind_token(),
            "trust_root_head_unnamed");
  // "0a" is far shorter than a digest and is still refused as a head that differs from the held
  // one, not as malformed text.
  EXPECT_THAT(
      refusal_of([&] { this->dir().attestation_insert_local(local("l-2", "0a")); }).what(),
      HasSubstr("the presented head 0a is not the head this node holds for fam-off"));
  EXPECT_FALSE(this->dir().get_attestation("l-1"));
  EXPECT_FALSE(this->dir().get_attestation("l-2"));
  // The accepted insert returns without an exception; the row is then read back under the id the
  // input gave.
  this->dir().attestation_insert_local(local("l-3", off));
  EXPECT_TRUE(this->dir().get_attestation("l-3"));
}

// Roles are matched by exact text: "founder" makes a founder, while "Founder" and an absent role
// both land among the plain members.
TYPED_TEST(LineageOnBackends, AnOrdinaryCommunityResolvesFromItsStoredRow) {
  records::Community club;
  club.community_key_id = "club";
  club.community_name = "The club";
  club.consensus_protocol = "majority";
  club.founded_at = at("2026-01-01T00:00:00Z");
  for (const auto& [key, role] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"a", "founder"}, {"b", "Founder"}, {"c", std::nullopt}}) {
    club.members.push_back({key, at("2026-01-01T00:00:00Z"), role});
  }
  // Goes through the fixture's helper on the store itself, not through the directory the case
  // reads from.
  seed(this->store_, club);
  const auto resolved = federation::lineage::resolve_community(this->dir(), "club");
  ASSERT_TRUE(resolved);
  // Comparing the compact JSON covers all the resolved fields at once, their order included. With
  // no co-signatures stored the community is unwitnessed, with a tail of 0.
  EXPECT_EQ(base::json::write_compact(federation::lineage::resolved_community_value(*resolved)),
            R"({"community_key_id":"club","founders":["a"],"members":["b","c"],)"
            R"("cohort_subkind":null,"consensus_protocol":"majority",)"
            R"("consensus_protocol_entrenched":false,"live":true,"witnessed":false,)"
            R"("unwitnessed_tail":0})");
  EXPECT_EQ(federation::lineage::resolve_community(this->dir(), "nobody"), std::nullopt);
  // The community resolves, yet it is not a trust root: being stored does not make it one.
  EXPECT_EQ(federation::lineage::trust_root_community_root(this->dir(), "club"), std::nullopt);
}

}  // namespace
}  // namespace fenra::store::test
