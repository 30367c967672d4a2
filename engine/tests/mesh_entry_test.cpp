/*
 * Checks how an attestation row enters the mesh and how its audience is later widened, from the
 * choice of signer to the directory's write. The tests climb in layers: custody_for and
 * choose_widening_signer decide who may sign, sign_widening and widening_strip make the
 * superseding row, prepare_mesh_entry and prepare_widening join these steps without a directory,
 * and enter_mesh and widen_audience add the read and the write. The fixture shares one node
 * identity, one foreign actor and a fixed clock, so ages and timestamps are exact. A decision is a
 * variant: either custody or a signed row to write, or an outcome that ends the call early, such
 * as waiting for the actor.
 */
#include "fenra/engine/mesh_entry.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fenra/testing/directory_doubles.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/keyring/ed25519_software_signer.hpp"
#include "fenra/engine/attestation_assembly.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/contextual_integrity.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/local_signer.hpp"
#include "engine/tests/test_signers.hpp"

namespace fenra::engine {
namespace {

using records::FederationError;

base::Instant at(std::string_view text) { return base::parse_rfc3339_strict(text); }

// The microseconds matter: signing instants are expected cut to milliseconds, so .123456 must come
// out as .123. Against the rows' asserted_at of 09:59:58.623 the age is 1500.456 ms, which the
// waiting verdicts report as 1500.
const base::Instant kNow = at("2026-03-01T10:00:00.123456Z");

// One software identity: the LocalSigner (with or without its ML-DSA-65 half) and the classical
// signer the node's key id is derived from, both from the same seed.
using test::Identity;
using test::make_identity;

// Without the LocalSigner the classical signer stays, so the node keeps its key id and still
// recognises its own rows but cannot make a hybrid signature. The tests use that to tell paths
// that sign from paths that only read.
EngineServices services_of(const Identity& node, bool with_local_signer = true) {
  EngineServices services;
  services.local_signer = with_local_signer ? node.local : nullptr;
  services.classical_signer = node.classical;
  services.clock = [] { return kNow; };
  return services;
}

// The author is both attesting and attested key here; mesh_row later separates the two. With
// signed_at_write false the scrub fields stay at their defaults, which is how a row that was never
// signed looks to custody_for.
records::Attestation local_row(std::string author, bool signed_at_write) {
  records::Attestation row;
  row.attestation_id = "0b9f7c1e-0000-4000-8000-000000000001";
  row.attesting_key_id = author;
  row.attested_key_id = author;
  row.attestation_type = "scores";
  row.asserted_at = at("2026-03-01T09:59:58.623Z");
  // The members are not in sorted order, so a signature over this text as written would differ
  // from one over the canonical form that canonical_of yields.
  row.attestation_envelope = base::json::parse(
      R"({"dimension":"scores:v1","b":2,"a":"x","asserted_at":"2026-03-01T09:59:58.623Z"})");
  row.cohort_scope = "self";
  row.tier = "local";
  if (signed_at_write) {
    // These are fixed texts, not signatures over the envelope, and the timestamp is a month before
    // kNow. A result that equals them was therefore copied from the row and not signed again.
    row.original_content_hash = "stored-hash";
    row.scrub_signature_classical = "c3RvcmVk";
    row.scrub_signature_pqc = "cHFj";
    row.scrub_key_id = author;
    row.scrub_timestamp = at("2026-02-01T00:00:00Z");
  }
  return row;
}

// The span only borrows the text's storage, so the string must outlive its use. Callers pass a
// named string or one that lives until the end of the full call expression.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string canonical_of(const records::Attestation& row) {
  return base::json::jcs_canonical_bytes(row.attestation_envelope);
}

// Covers only the Ed25519 half of a hybrid signature. For the post-quantum half the tests check at
// most that it is present and not empty.
bool verifies(const records::LocalSigner& signer, const std::string& message,
              const std::string& signature_b64) {
  return crypto::ed25519_verify(signer.public_key(), bytes_of(message),
                                base::base64_decode(signature_b64));
}

// Joins the kind token and the message, so one comparison pins both. Only FederationError is
// caught; an exception of another type escapes and fails the test instead of passing as text.
std::string error_text(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const FederationError& error) {
    return std::string(error.kind_token()) + " | " + error.what();
  }
  return "no error";
}

class MeshEntryCustody : public ::testing::Test {
 protected:
  // Declaration order is initialization order: services_ takes its signers from node_, and
  // node_key_ is derived from services_, so neither may move above what it reads. The actor's key
  // is never part of services_; a test must hand its signer over explicitly.
  Identity node_ = make_identity("node", 7);
  Identity actor_ = make_identity("alice", 9);
  EngineServices services_ = services_of(node_);
  std::string node_key_ = federation_key_id_of(services_);
  std::string actor_key_ = derive_key_id(*actor_.local);
};

TEST_F(MeshEntryCustody, OwnRowSignedAtWriteKeepsItsStoredCustodyByteForByte) {
  const records::Attestation row = local_row(node_key_, true);
  const CustodyVerdict verdict = custody_for(services_, row, nullptr);
  // std::get throws if the variant holds another alternative, so these lines also assert which
  // kind of verdict came back.
  const auto& custody = std::get<ActorSigned>(std::get<TierPromotionCustody>(verdict));
  EXPECT_EQ(custody, (ActorSigned{"stored-hash", "c3RvcmVk", node_key_, "cHFj",
                                  row.attestation_envelope, at("2026-02-01T00:00:00Z")}));
  // Nothing needed signing, so an engine without a LocalSigner answers the same.
  EXPECT_EQ(custody_for(services_of(node_, false), row, nullptr), verdict);
}

TEST_F(MeshEntryCustody, OwnUnsignedRowIsSignedNowByTheNode) {
  const records::Attestation row = local_row(node_key_, false);
  const CustodyVerdict verdict = custody_for(services_, row, nullptr);
  const auto& custody = std::get<ActorSigned>(std::get<TierPromotionCustody>(verdict));
  // The hash and the signature are both recomputed from the canonical envelope bytes, so this
  // fails if custody_for signs the stored member order, or the hash text in place of the bytes.
  const std::string canonical = canonical_of(row);
  EXPECT_EQ(custody.original_content_hash, base::hex_encode(crypto::sha256(bytes_of(canonical))));
  EXPECT_TRUE(verifies(*node_.local, canonical, custody.scrub_signature_classical));
  ASSERT_TRUE(custody.scrub_signature_pqc);
  EXPECT_FALSE(custody.scrub_signature_pqc->empty());
  EXPECT_EQ(custody.scrub_key_id, node_key_);
  EXPECT_EQ(custody.scrub_timestamp, at("2026-03-01T10:00:00.123Z"));
  EXPECT_EQ(custody.attestation_envelope, row.attestation_envelope);
}

TEST_F(MeshEntryCustody, AnotherKeysSignedRowGetsANodeCoScrub) {
  // The author's stored signature already vouches for the row, so the node adds its own signature
  // beside it instead of taking the author's place. The result is a NodeCoScrub, which names the
  // node as cosigner, and the signature covers the same canonical envelope.
  const records::Attestation row = local_row(actor_key_, true);
  const CustodyVerdict verdict = custody_for(services_, row, nullptr);
  const auto& custody = std::get<NodeCoScrub>(std::get<TierPromotionCustody>(verdict));
  EXPECT_EQ(custody.cosigner_key_id, node_key_);
  EXPECT_TRUE(verifies(*node_.local, canonical_of(row), custody.scrub_signature_classical));
  EXPECT_FALSE(custody.scrub_signature_pqc.empty());
  // A co-scrub carries its instant as text, unlike the Instant in ActorSigned, but with the same
  // cut to milliseconds.
  EXPECT_EQ(custody.cosigned_at, "2026-03-01T10:00:00.123Z");
}

TEST_F(MeshEntryCustody, AnotherKeysUnsignedRowNeedsTheActorsOwnSigner) {
  const records::Attestation row = local_row(actor_key_, false);

  // With no stored signature and no actor signer, nobody present may sign, so the answer is a
  // verdict and not an error. Its age is kNow minus asserted_at: 10:00:00.123456 less 09:59:58.623
  // gives 1500 ms.
  EXPECT_EQ(custody_for(services_, row, nullptr),
            CustodyVerdict(AwaitingActorVerdict{row.attestation_id, 1500}));
  // An asserted_at ahead of the clock gives a negative age, not zero: 10:00:00.123456 less
  // 10:00:02.123456 is -2000 ms.
  records::Attestation future = row;
  future.asserted_at = at("2026-03-01T10:00:02.123456Z");
  EXPECT_EQ(std::get<AwaitingActorVerdict>(custody_for(services_, future, nullptr)).age_ms, -2000);

  // The same row with its author's signer becomes ActorSigned under the actor's key; the node's
  // key does not appear as the signer.
  const CustodyVerdict verdict = custody_for(services_, row, actor_.local.get());
  const auto& custody = std::get<ActorSigned>(std::get<TierPromotionCustody>(verdict));
  EXPECT_EQ(custody.scrub_key_id, actor_key_);
  EXPECT_TRUE(verifies(*actor_.local, canonical_of(row), custody.scrub_signature_classical));

  // A signer whose derived key id is not the row's attesting key is an error, not a reason to
  // wait: waiting would hide that the caller offered the wrong key. The message names both keys.
  const Identity mallory = make_identity("mallory", 11);
  EXPECT_EQ(error_text([&] { custody_for(services_, row, mallory.local.get()); }),
            "federation_custody_is_not_the_actor | attestation " + row.attestation_id +
                ": custody is not the actor — the row is attested by " + actor_key_ +
                " but the signature offered is by " + derive_key_id(*mallory.local) +
                "; the fabric never replaces the actor's key "
                "(RUZ/PROMOTION_PRESERVES_THE_ACTOR_SIGNATURE §5.1 W5)");
}

TEST_F(MeshEntryCustody, SigningFailuresNameTheirStep) {
  // Both rows lead to a node signature, one as a co-scrub and one as the node's own first signing.
  // The two prefixes differ so that a log shows which path failed, while the signer's own text is
  // kept at the end.
  const EngineServices no_signer = services_of(node_, false);
  const std::string no_signer_text = records::EngineSignError::local_signer_unavailable().what();
  EXPECT_EQ(error_text([&] { custody_for(no_signer, local_row(actor_key_, true), nullptr); }),
            "federation_backend | backend: custody_for co-scrub sign_hybrid: " + no_signer_text);
  EXPECT_EQ(error_text([&] { custody_for(no_signer, local_row(node_key_, false), nullptr); }),
            "federation_backend | backend: custody_for sign_hybrid: " + no_signer_text);
  // An actor signer without its post-quantum half cannot make a hybrid custody.
  const Identity classical_only = make_identity("alice", 9, false);
  // The name and seed are those of actor_, so the derived key id still matches the row and the
  // identity check passes. The failure then comes from the absent post-quantum half and not from a
  // wrong actor.
  EXPECT_EQ(error_text([&] {
              custody_for(services_, local_row(actor_key_, false), classical_only.local.get());
            }),
            "federation_backend | backend: custody_for: the actor's signer failed: " +
                std::string(records::LocalSignerError::pqc_not_configured().what()));
}

// A minimal body for the signing tests. It is not derived from a prior, so those tests depend on
// the signer alone and not on widening_strip.
EmitAttestationInput widening_request() {
  EmitAttestationInput request;
  request.attestation_type = "supersedes";
  request.cohort_scope = "federation";
  request.attestation_envelope.dimension = "scores:v1";
  request.attestation_envelope.widened_at = "2026-03-01T10:00:00.123Z";
  return request;
}

TEST_F(MeshEntryCustody, OnlyThePriorsAuthorSignsItsWidening) {
  records::Attestation own = local_row(node_key_, true);
  own.tier = "federation";
  // A null actor in the returned WideningSigner means that the node itself signs. It is chosen
  // here because the prior's attesting key is the node's own.
  const auto node_choice = choose_widening_signer(services_, own, nullptr, kNow);
  ASSERT_EQ(std::get<WideningSigner>(node_choice).actor, nullptr);
  const records::Attestation by_node = sign_widening(
      services_, own, std::get<WideningSigner>(node_choice), widening_request(), kNow);
  EXPECT_EQ(by_node.attesting_key_id, node_key_);
  EXPECT_EQ(by_node.scrub_key_id, node_key_);
  // A widening is a new row that supersedes the prior, so it needs its own id; reusing the prior's
  // id would make the two rows indistinguishable.
  EXPECT_NE(by_node.attestation_id, own.attestation_id);
  EXPECT_EQ(by_node.scrub_timestamp, at("2026-03-01T10:00:00.123Z"));
  EXPECT_TRUE(verifies(*node_.local, canonical_of(by_node), by_node.scrub_signature_classical));

  // This row is signed at write, yet the verdict is still to wait. In custody_for the same stored
  // signature would allow a co-scrub, but a widening has a new envelope which that signature does
  // not cover, so the author has to sign again.
  records::Attestation theirs = local_row(actor_key_, true);
  theirs.tier = "federation";
  EXPECT_EQ(choose_widening_signer(services_, theirs, nullptr, kNow),
            WideningSignerVerdict(AwaitingActorVerdict{theirs.attestation_id, 1500}));
  const auto actor_choice = choose_widening_signer(services_, theirs, actor_.local.get(), kNow);
  ASSERT_EQ(std::get<WideningSigner>(actor_choice).actor, actor_.local.get());
  const records::Attestation by_actor = sign_widening(
      services_, theirs, std::get<WideningSigner>(actor_choice), widening_request(), kNow);
  EXPECT_EQ(by_actor.attesting_key_id, actor_key_);
  EXPECT_EQ(by_actor.scrub_key_id, actor_key_);
  EXPECT_TRUE(verifies(*actor_.local, canonical_of(by_actor), by_actor.scrub_signature_classical));

  const Identity mallory = make_identity("mallory", 11);
  EXPECT_EQ(
      error_text([&] { choose_widening_signer(services_, theirs, mallory.local.get(), kNow); }),
      "federation_custody_is_not_the_actor | attestation " + theirs.attestation_id +
          ": custody is not the actor — the row is attested by " + actor_key_ +
          " but the signature offered is by " + derive_key_id(*mallory.local) +
          "; the fabric never replaces the actor's key "
          "(RUZ/PROMOTION_PRESERVES_THE_ACTOR_SIGNATURE §5.1 W5)");
}

TEST_F(MeshEntryCustody, WideningSigningFailuresNameTheirSigner) {
  // The default WideningSigner has a null actor and so selects the node, whose LocalSigner is
  // absent here. The second half passes an actor that lacks its post-quantum signer, and the
  // message blames the actor's signer instead of the node's.
  records::Attestation own = local_row(node_key_, true);
  EXPECT_EQ(error_text([&] {
              sign_widening(services_of(node_, false), own, WideningSigner{}, widening_request(),
                            kNow);
            }),
            "federation_backend | backend: widen_audience sign_hybrid: " +
                std::string(records::EngineSignError::local_signer_unavailable().what()));
  const Identity classical_only = make_identity("alice", 9, false);
  EXPECT_EQ(error_text([&] {
              sign_widening(services_, local_row(actor_key_, true),
                            WideningSigner{classical_only.local.get()}, widening_request(), kNow);
            }),
            "federation_backend | backend: widen_audience: the actor's signer failed: " +
                std::string(records::LocalSignerError::pqc_not_configured().what()));
}

// A scope without a rank yields nullopt, not a lowest or highest rank. The check therefore cannot
// treat an unknown name as wider or narrower than a known one and refuses it on either side.
TEST(MeshEntry, CohortRanksAndTheWideningOrder) {
  EXPECT_EQ(cohort_rank("self"), 0);
  EXPECT_EQ(cohort_rank("affiliations"), 3);
  EXPECT_EQ(cohort_rank("federation"), 6);
  EXPECT_EQ(cohort_rank("public"), std::nullopt);

  struct Case {
    const char* prior;
    const char* requested;
    bool wider;
  };
  // Wider is strict: family to family is refused although nothing narrows, and species to
  // community is refused for going down. The last two cases put an unknown scope first on the
  // prior's side and then on the request's side; all refusals share one message.
  for (const Case& c : {Case{"community", "affiliations", true}, Case{"self", "federation", true},
                        Case{"family", "family", false}, Case{"species", "community", false},
                        Case{"public", "federation", false}, Case{"self", "everyone", false}}) {
    records::Attestation prior;
    prior.attestation_id = "prior-1";
    prior.cohort_scope = c.prior;
    const std::string text = error_text([&] { check_audience_wider(prior, c.requested); });
    if (c.wider) {
      EXPECT_EQ(text, "no error") << c.prior << " -> " << c.requested;
    } else {
      EXPECT_EQ(text, std::string("federation_audience_not_wider | widening of prior-1: "
                                  "requested audience \"") +
                          c.requested + "\" is not strictly wider than the prior's \"" + c.prior +
                          "\" (VR 4.4.3.3.1 — a supersedes widens; to narrow, withdraw)")
          << c.prior << " -> " << c.requested;
    }
  }
}

TEST(MeshEntry, CrossingCanonicalizeHashesTheRfc8785Bytes) {
  const auto envelope = base::json::parse(R"({"z":1,"a":{"y":true,"b":null}})");
  // Members are sorted at each depth, so z and a swap and so do y and b inside a. The hash is
  // taken over exactly the returned text, which lets a caller store or sign both together.
  const CrossingBytes bytes = crossing_canonicalize(envelope);
  EXPECT_EQ(bytes.canonical, R"({"a":{"b":null,"y":true},"z":1})");
  EXPECT_EQ(bytes.sha256_hex, base::hex_encode(crypto::sha256(bytes_of(bytes.canonical))));

  // 1e400 is beyond the range of a double, about 1.8e308, and RFC 8785 writes numbers as doubles,
  // so no canonical text exists. Only the start of the message is compared, leaving the
  // canonicalizer's own detail free to change.
  const base::json::Value unrepresentable(base::json::Object{{"n", base::json::Number{"1e400"}}});
  const std::string text = error_text([&] { crossing_canonicalize(unrepresentable); });
  EXPECT_EQ(text.rfind("federation_backend | backend: crossing canonicalize: jcs (rfc 8785): ", 0),
            0u)
      << text;
}

// ---- entering the mesh and widening, up to the directory's write ----

records::ContextualIntegrity description(records::Audience recipient_see) {
  records::ContextualIntegrity ci;
  ci.sender = "sender";
  ci.data_subject = records::data_subject::Nobody{};
  // The audience is the one part that varies between tests; the rest is filled with fixed values
  // to make a complete description.
  ci.recipient_see = std::move(recipient_see);
  ci.recipient_revoke = records::revocation_authority::ProducerOnly{};
  ci.transmission_principle = records::crossing_basis::ProducerAuthority{};
  ci.content = records::content_ref::Sha256Hex{"00"};
  return ci;
}

records::Attestation mesh_row(std::string author) {
  records::Attestation row = local_row(std::move(author), true);
  row.tier = "federation";
  // The envelope is loaded with members a widening must not carry over as they are: old cohort
  // names, an embedded row, an expiry, and the change list, instant and reference of an earlier
  // widening. The nested detail and list members give the strip paths something to act on.
  row.attestation_envelope = base::json::parse(
      R"({"dimension":"scores:v1","asserted_at":"2026-03-01T09:59:58.623Z","score":0.5,)"
      R"("detail":{"keep":1,"drop":2},"list":[{"x":1,"y":2},{"x":3}],"community_id":"old",)"
      R"("family_key_id":"old-family","row":{"attestation_id":"x"},"expires_at":"2027-01-01T00:00:00.000Z",)"
      R"("differs_in":["old"],"widened_at":"2026-01-01T00:00:00.000Z",)"
      R"("references_attestation_id":"older"})");
  row.cohort_scope = "self";
  // The subject differs from the author, so a body that copied the attesting key into the attested
  // one would be noticed.
  row.attested_key_id = "subject-key";
  row.subject_key_ids = {"subject-key"};
  row.weight = 0.75;
  return row;
}

using records::mesh_crossing_outcome::AlreadyInMesh;
using records::mesh_crossing_outcome::AwaitingActor;

TEST_F(MeshEntryCustody, PrepareMeshEntryAnswersWithoutTheDirectoryWhereItCan) {
  // The id travels beside the optional row because an absent row cannot name itself in the error.
  EXPECT_EQ(error_text([&] { prepare_mesh_entry(services_, "missing-id", std::nullopt, nullptr); }),
            "federation_invalid_argument | invalid argument: enter_mesh: row missing-id does not "
            "exist");

  // A row in the mesh answers at once, unsigned or not, even on an engine that cannot sign.
  records::Attestation in_mesh = local_row(actor_key_, false);
  in_mesh.tier = "federation";
  // The tier is looked at before custody: the same row in the local tier would give AwaitingActor,
  // as the next case shows.
  EXPECT_EQ(prepare_mesh_entry(services_of(node_, false), in_mesh.attestation_id, in_mesh, nullptr),
            MeshEntryStep(records::MeshCrossingOutcome(AlreadyInMesh{in_mesh.attestation_id})));

  const records::Attestation waiting = local_row(actor_key_, false);
  EXPECT_EQ(
      prepare_mesh_entry(services_, waiting.attestation_id, waiting, nullptr),
      MeshEntryStep(records::MeshCrossingOutcome(AwaitingActor{waiting.attestation_id, 1500})));

  const records::Attestation own = local_row(node_key_, true);
  // For a row that can enter, the step holds the custody still to be written. The node's stored
  // signature passes through unchanged.
  const MeshEntryStep step = prepare_mesh_entry(services_, own.attestation_id, own, nullptr);
  EXPECT_EQ(std::get<ActorSigned>(std::get<TierPromotionCustody>(step)).scrub_signature_classical,
            own.scrub_signature_classical);
}

TEST(MeshEntryWideningStrip, BuildsTheSupersedesBodyFromThePrior) {
  const records::Attestation prior = mesh_row("author-key");
  const EmitAttestationInput body =
      widening_strip(prior, records::audience::Community{"community:c"},
                     {"detail/drop", "list/*/y", "score", "absent/path"}, kNow);
  EXPECT_EQ(body.attestation_type, "supersedes");
  EXPECT_EQ(body.cohort_scope, "community");
  EXPECT_EQ(body.attested_key_id, std::optional<std::string>("subject-key"));
  EXPECT_EQ(body.subject_key_ids, prior.subject_key_ids);
  EXPECT_EQ(body.weight, prior.weight);
  EXPECT_EQ(body.expires_at, prior.expires_at);

  const records::EnvelopeCore& envelope = body.attestation_envelope;
  EXPECT_EQ(envelope.dimension, std::optional<std::string>("scores:v1"));
  // The claim keeps its original instant, while widened_at records the new one and the reference
  // points at the prior itself, replacing the older reference in its envelope.
  EXPECT_EQ(envelope.asserted_at, std::optional<std::string>("2026-03-01T09:59:58.623Z"));
  EXPECT_EQ(envelope.widened_at, std::optional<std::string>("2026-03-01T10:00:00.123Z"));
  EXPECT_EQ(envelope.references_attestation_id, std::optional<std::string>(prior.attestation_id));
  EXPECT_FALSE(envelope.row);
  EXPECT_FALSE(envelope.expires_at);
  // The other members: stripped paths gone, the managed members and cohort aliases replaced by
  // the new target and the change list.
  std::map<std::string, base::json::Value> expected;
  expected.emplace("detail", base::json::parse(R"({"keep":1})"));
  expected.emplace("list", base::json::parse(R"([{"x":1},{"x":3}])"));
  expected.emplace("community_key_id", base::json::Value("community:c"));
  // The list starts with cohort_scope and then repeats the requested paths in their order,
  // including absent/path, which removed nothing. The prior's own entry "old" is gone.
  expected.emplace(
      "differs_in",
      base::json::parse(R"(["cohort_scope","detail/drop","list/*/y","score","absent/path"])"));
  // The whole map is compared, so a leftover alias such as community_id or family_key_id fails
  // here even though no line names it.
  EXPECT_EQ(envelope.extra, expected);
}

TEST(MeshEntryWideningStrip, TargetsProtectedMembersAndIndexes) {
  records::Attestation prior = mesh_row("author-key");
  struct Case {
    records::Audience audience;
    std::vector<std::string> strip;
    const char* member;  // the target member the body names, or "" for none
  };
  const std::vector<Case> cases = {
      {records::audience::Family{"family:f"}, {}, "family_key_id"},
      {records::audience::Affiliations{"community:a"}, {}, "community_key_id"},
      {records::audience::Federation{}, {}, ""},
      {records::audience::Species{}, {"list/+0"}, ""},
  };
  for (const Case& c : cases) {
    const EmitAttestationInput body = widening_strip(prior, c.audience, c.strip, kNow);
    const auto& extra = body.attestation_envelope.extra;
    // At most one target member may exist. Federation and species name no single target, so the
    // old family_key_id has to vanish for them too and not survive as a false target.
    EXPECT_EQ(extra.count("family_key_id") + extra.count("community_key_id"),
              std::string(c.member).empty() ? 0u : 1u)
        << body.cohort_scope;
    EXPECT_FALSE(extra.count("community_id"));
    if (!std::string(c.member).empty()) {
      EXPECT_TRUE(extra.count(c.member)) << body.cohort_scope;
    }
  }
  // A numeric segment picks an array element, and +0 is read as index 0: the first of the two
  // elements goes and [{"x":3}] remains.
  EXPECT_EQ(widening_strip(prior, records::audience::Species{}, {"list/+0"}, kNow)
                .attestation_envelope.extra.at("list"),
            base::json::parse(R"([{"x":3}])"));

  // A protected root member stays, with a warning; stripping asserted_at never loses the claim's
  // instant, which is read from the stored envelope.
  base::log::Capture capture;
  // The slashes around asserted_at do not get past the protection: the path still resolves to the
  // root member, and the warning shows both the path as given and the member found. A star also
  // matches the members of an object, so detail ends as an empty object instead of disappearing.
  const EmitAttestationInput body = widening_strip(
      prior, records::audience::Federation{}, {"dimension", "/asserted_at/", "detail/*"}, kNow);
  EXPECT_EQ(body.attestation_envelope.dimension, std::optional<std::string>("scores:v1"));
  EXPECT_EQ(body.attestation_envelope.asserted_at,
            std::optional<std::string>("2026-03-01T09:59:58.623Z"));
  EXPECT_EQ(body.attestation_envelope.extra.at("detail"), base::json::parse("{}"));
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "WARN fenra_persist::federation::transform: transform::strip_field: refusing to strip "
            "a protected root member path=dimension member=dimension");
  EXPECT_EQ(lines[1],
            "WARN fenra_persist::federation::transform: transform::strip_field: refusing to strip "
            "a protected root member path=/asserted_at/ member=asserted_at");

  // A dimension that is not text is dropped, not kept as another member.
  prior.attestation_envelope.as_object().set("dimension", base::json::Value(7));
  const EmitAttestationInput no_dimension =
      widening_strip(prior, records::audience::Federation{}, {}, kNow);
  EXPECT_FALSE(no_dimension.attestation_envelope.dimension);
  EXPECT_FALSE(no_dimension.attestation_envelope.extra.count("dimension"));
}

TEST_F(MeshEntryCustody, PrepareWideningSignsTheSupersedesAsThePriorsAuthor) {
  const records::ContextualIntegrity to_federation = description(records::audience::Federation{});
  EXPECT_EQ(error_text([&] {
              prepare_widening(services_, "gone", std::nullopt, to_federation, {}, nullptr);
            }),
            "federation_invalid_argument | invalid argument: widen_audience: prior row gone does "
            "not exist");

  // The order check comes before the signer choice: a row by another key is refused, not
  // left waiting.
  const records::Attestation theirs = mesh_row(actor_key_);
  // SelfOnly is no wider than the row's self scope, and no actor signer is given, so both checks
  // would stop this call. The audience refusal must win, since waiting for a signature could never
  // make the request valid.
  EXPECT_EQ(error_text([&] {
              prepare_widening(services_, theirs.attestation_id, theirs,
                               description(records::audience::SelfOnly{}), {}, nullptr);
            }).rfind("federation_audience_not_wider | ", 0),
            0u);
  EXPECT_EQ(prepare_widening(services_, theirs.attestation_id, theirs, to_federation, {}, nullptr),
            WideningStep(records::MeshCrossingOutcome(AwaitingActor{theirs.attestation_id, 1500})));

  const records::Attestation own = mesh_row(node_key_);
  const records::Attestation before = own;
  const WideningStep step =
      prepare_widening(services_, own.attestation_id, own,
                       description(records::audience::Family{"family:f"}), {"score"}, nullptr);
  EXPECT_EQ(own, before);
  const records::Attestation& row = std::get<records::SignedAttestation>(step).attestation;
  EXPECT_NE(row.attestation_id, own.attestation_id);
  EXPECT_EQ(row.attesting_key_id, node_key_);
  EXPECT_EQ(row.scrub_key_id, node_key_);
  EXPECT_EQ(row.attestation_type, "supersedes");
  EXPECT_EQ(row.cohort_scope, "family");
  // Widening does not restate the claim: asserted_at stays the prior's, and only the scrub
  // timestamp shows when the new row was signed.
  EXPECT_EQ(row.asserted_at, own.asserted_at);
  EXPECT_EQ(row.scrub_timestamp, at("2026-03-01T10:00:00.123Z"));
  // The signature is checked against the finished envelope, so members added or stripped after
  // signing would break it.
  EXPECT_TRUE(verifies(*node_.local, canonical_of(row), row.scrub_signature_classical));
  const auto& envelope = row.attestation_envelope.as_object();
  EXPECT_EQ(*envelope.find("references_attestation_id"), base::json::Value(own.attestation_id));
  EXPECT_EQ(*envelope.find("family_key_id"), base::json::Value("family:f"));
  EXPECT_EQ(*envelope.find("differs_in"), base::json::parse(R"(["cohort_scope","score"])"));
  EXPECT_FALSE(envelope.contains("score"));

  // With the author's own signer in hand, another key's row is widened under that key.
  const WideningStep by_actor = prepare_widening(services_, theirs.attestation_id, theirs,
                                                 to_federation, {}, actor_.local.get());
  const records::Attestation& actor_row =
      std::get<records::SignedAttestation>(by_actor).attestation;
  EXPECT_EQ(actor_row.attesting_key_id, actor_key_);
  EXPECT_TRUE(
      verifies(*actor_.local, canonical_of(actor_row), actor_row.scrub_signature_classical));
}

#if FENRA_UNSCRIPTED_DIRECTORY_AVAILABLE

// Holds one row for get_attestation and records what reaches the two writes.
class CrossingDirectory final : public fenra::testing::UnscriptedDirectory {
 public:
  std::optional<records::Attestation> row;
  // The overrides are const, as the interface requires, so the recorders must be mutable to note a
  // call.
  mutable std::vector<records::TierPromotionCustody> entered;
  mutable std::vector<records::SignedAttestation> widened;
  // The engine's own early answers are AlreadyInMesh and AwaitingActor, so this alternative with
  // its marked id shows that a result was passed through from the directory's write.
  records::MeshCrossingOutcome answer =
      records::mesh_crossing_outcome::AlreadyWidened{"answered-by-directory"};

  // Matches on the id as well, so asking for the wrong row looks like a missing one instead of
  // returning whatever is planted.
  std::optional<records::Attestation> get_attestation(std::string_view id) const override {
    return row && row->attestation_id == id ? row : std::nullopt;
  }
  records::MeshCrossingOutcome enter_mesh(
      std::string_view, const records::ContextualIntegrity&,
      const records::TierPromotionCustody& custody) const override {
    entered.push_back(custody);
    return answer;
  }
  records::MeshCrossingOutcome widen_audience(
      std::string_view, const records::ContextualIntegrity&,
      const records::SignedAttestation& widening) const override {
    widened.push_back(widening);
    return answer;
  }
};

TEST_F(MeshEntryCustody, TheDirectoryWritesOnlyWhatWasDecided) {
  auto directory = std::make_shared<CrossingDirectory>();
  EngineServices services = services_;
  services.directory = directory;
  const records::ContextualIntegrity ci = description(records::audience::Federation{});

  // An unsigned foreign row ends at the waiting verdict. The empty recorder proves that no write
  // was attempted, which the returned outcome alone would not show.
  directory->row = local_row(actor_key_, false);
  EXPECT_EQ(enter_mesh(services, directory->row->attestation_id, ci, nullptr),
            records::MeshCrossingOutcome(AwaitingActor{directory->row->attestation_id, 1500}));
  EXPECT_TRUE(directory->entered.empty());

  // The recorder is not cleared between calls, so a size of 1 counts this write and confirms again
  // that the waiting row left none.
  directory->row = local_row(node_key_, true);
  EXPECT_EQ(enter_mesh(services, directory->row->attestation_id, ci, nullptr), directory->answer);
  ASSERT_EQ(directory->entered.size(), 1u);

  // A widening hands the directory the newly signed row, not the prior, and its author is still
  // the node that wrote the prior.
  directory->row = mesh_row(node_key_);
  EXPECT_EQ(widen_audience(services, directory->row->attestation_id, ci, {}, nullptr),
            directory->answer);
  ASSERT_EQ(directory->widened.size(), 1u);
  EXPECT_EQ(directory->widened[0].attestation.attesting_key_id, node_key_);
}

#endif  // FENRA_UNSCRIPTED_DIRECTORY_AVAILABLE

}  // namespace
}  // namespace fenra::engine
