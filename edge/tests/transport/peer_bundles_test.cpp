// The peer bundle store (shape refusals at registration, the 256-peer cap, the cache keyed by
// digest and context), the pipeline's standing over the trust-root and accord planes, bundle
// verification against a directory of real hybrid keys, and the bundle gate of rooted durable
// saves with its cache re-checks.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "edge/tests/bundle_test_support.hpp"
#include "federation/tests/trust_root/trust_root_test_support.hpp"
#include "fenra/federation/accord/bootstrap_anchor.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/edge/transport/bundle_verification.hpp"
#include "fenra/edge/transport/peer_bindings.hpp"
#include "fenra/edge/transport/peer_bundle_store.hpp"

namespace fenra::edge::transport {
namespace {

using federation::trust_root::testing::TrustDirectory;
using testing::bytes_of;
using testing::signed_bundle;
using testing::Signer;
namespace trt = federation::trust_root::testing;

// Builds the smallest object registration accepts as a signed one: the fields schema, kind,
// key_id, created_at and body, with no signature at all. Registration judges shape, so this is
// enough for the store and for the scripted gate tests. With the kind build_attestation_bundle the
// text is 88 bytes, so pad_to 100 adds 12 blanks and 200 adds 112.
std::vector<std::uint8_t> header_only_bundle(std::string_view kind, std::size_t pad_to = 0) {
  std::string text = R"({"schema":"s","kind":")" + std::string(kind) +
                     R"(","key_id":"k","created_at":"t","body":{}})";
  // The guard matters because the subtraction is unsigned: with the default pad_to of 0 it would
  // wrap to a huge count. Text already longer than pad_to is left as it is, never cut. Blanks
  // after the closing brace change the bytes and the digest but not the JSON value.
  if (text.size() < pad_to) text.append(pad_to - text.size(), ' ');
  return bytes_of(text);
}

// Fills in the standing alone and leaves the other fields at their defaults. That suffices for the
// store tests, because cached_verification hands back a standing and not the whole verification.
BundleVerification verification_with(PipelineStanding standing) {
  BundleVerification v;
  v.standing = std::move(standing);
  return v;
}

// Both constants name the same pipeline, so they differ in the detail alone: a detail means the
// standing came by a grant, no detail means the accord role. The third member of the detail is
// via_family_quorum.
const PipelineStanding kDelegated{"pipe", StandingDetail{"root", "grant", false}};
const PipelineStanding kAccordRole{"pipe", std::nullopt};

// A bundle can break several rules at once, so the kind and text reported show which check ran
// first: size, then JSON and its required fields, then the bundle kind.
TEST(PeerBundleStore, RegistrationRefusesByShapeInOrder) {
  // One byte over the limit and also invalid JSON. Getting TooLarge instead of NotJson proves the
  // size is judged before anything is parsed.
  std::vector<std::uint8_t> oversized(MAX_BUNDLE_BYTES + 1, '{');
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bundle;
    std::optional<BundleRegistrationError::Kind> kind;
    std::string text;
  };
  // The columns count from 1. In {"schema" 1} the quoted name fills columns 2 to 9 and the blank
  // is 10, so the parser meets the 1 where it wants a colon at 11. The missing schema is noticed
  // at the closing brace, column 35. In the last NotJson case the object ends at column 64, and
  // the stray x after the blank is at 66. An empty kind marks a bundle that must be accepted.
  const std::vector<Case> cases = {
      {"65537 bytes, not even JSON", oversized, BundleRegistrationError::Kind::TooLarge,
       "bundle too large: 65537 > 65536 bytes"},
      {"exactly 65536 bytes", header_only_bundle("build_attestation_bundle", MAX_BUNDLE_BYTES),
       std::nullopt, ""},
      {"not JSON", bytes_of("{\"schema\" 1}"), BundleRegistrationError::Kind::NotJson,
       "bundle is not a JSON SignedMrgObject: expected `:` at line 1 column 11"},
      {"JSON but not a signed object", bytes_of(R"({"kind":"build_attestation_bundle"})"),
       BundleRegistrationError::Kind::NotJson,
       "bundle is not a JSON SignedMrgObject: missing field `schema` at line 1 column 35"},
      {"trailing characters",
       bytes_of(std::string(R"({"schema":"s","kind":"k","key_id":"k",)"
                            R"("created_at":"t","body":1} x)")),
       BundleRegistrationError::Kind::NotJson,
       "bundle is not a JSON SignedMrgObject: trailing characters at line 1 column 66"},
      {"kind in another case", header_only_bundle("Build_attestation_bundle"),
       BundleRegistrationError::Kind::WrongKind,
       "not a build_attestation_bundle (kind = Build_attestation_bundle)"},
      {"kind with a trailing blank", header_only_bundle("build_attestation_bundle "),
       BundleRegistrationError::Kind::WrongKind,
       "not a build_attestation_bundle (kind = build_attestation_bundle )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case, so that a refused bundle can be shown to have left nothing behind
    // and no earlier case can supply an entry.
    PeerBundleStore store;
    const auto refusal = store.register_bundle("peer", c.bundle);
    // An empty optional means the bundle was accepted. This has to be an ASSERT: the branch below
    // dereferences c.kind, which is valid only if both sides agree on whether there was a refusal.
    ASSERT_EQ(refusal.has_value(), c.kind.has_value()) << (refusal ? refusal->what() : "");
    if (refusal) {
      EXPECT_EQ(refusal->kind(), *c.kind);
      EXPECT_EQ(std::string(refusal->what()), c.text);
      EXPECT_FALSE(store.registered_bundle("peer")) << "a refusal changes nothing";
    } else {
      // The stored bytes must equal the input exactly, padding included, since the digest that
      // keys the cache is taken over these bytes.
      EXPECT_EQ(store.registered_bundle("peer"), c.bundle);
    }
  }
  // This error comes from a factory and is checked directly, as none of the cases above involves
  // an Edge without a transport.
  EXPECT_EQ(std::string(BundleRegistrationError::no_transport().what()),
            "no reticulum transport on this Edge \u2014 nowhere to store the bundle");
}

TEST(PeerBundleStore, HoldsAtMost256PeersAndReplacesWithoutEvicting) {
  PeerBundleStore store;
  const auto first = header_only_bundle("build_attestation_bundle");
  // Fills the store with peer-0 to peer-255, which is exactly the cap, so peer-256 below is the
  // 257th distinct id and the first to be turned away.
  for (int i = 0; i < 256; ++i)
    ASSERT_FALSE(store.register_bundle("peer-" + std::to_string(i), first)) << i;
  const auto full = store.register_bundle("peer-256", first);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->kind(), BundleRegistrationError::Kind::StoreFull);
  EXPECT_EQ(std::string(full->what()),
            "bundle store full (256 peers) \u2014 new peer refused, not evicted");
  // Padded to 200 bytes so that it differs from the first bundle. With equal bytes the check below
  // could not tell a replacement from a registration that was silently ignored.
  const auto second = header_only_bundle("build_attestation_bundle", 200);
  EXPECT_FALSE(store.register_bundle("peer-7", second)) << "a known peer is replaced when full";
  EXPECT_EQ(store.registered_bundle("peer-7"), second);
  // The earliest entry is the likeliest victim of an eviction, so its survival is checked after
  // both the refused newcomer and the replacement.
  EXPECT_EQ(store.registered_bundle("peer-0"), first);
  EXPECT_TRUE(store.register_bundle("peer-256", first)) << "still full: nothing was evicted";
  // Key ids are compared byte for byte.
  EXPECT_TRUE(store.register_bundle("PEER-7", first));
}

TEST(PeerBundleStore, ACachedVerificationMatchesOnlyItsDigestAndContext) {
  PeerBundleStore store;
  const auto bundle = header_only_bundle("build_attestation_bundle");
  const BundleDigest digest = crypto::sha256(bundle);
  ASSERT_FALSE(store.register_bundle("peer", bundle));
  EXPECT_FALSE(store.cached_verification("peer", digest, "node")) << "nothing cached yet";
  // A result is filed under the peer, the digest of the bytes that were verified and the context
  // key. The lookups that follow change one of these three at a time, and each change alone must
  // miss.
  store.record_verification("peer", digest, "node", verification_with(kDelegated));
  EXPECT_EQ(store.cached_verification("peer", digest, "node"), kDelegated);
  EXPECT_FALSE(store.cached_verification("peer", digest, "other-node"));
  BundleDigest other = digest;
  // Flips a single bit, so the digest differs from the stored one as little as possible and still
  // must not match.
  other[0] ^= 1;
  EXPECT_FALSE(store.cached_verification("peer", other, "node"));
  EXPECT_FALSE(store.cached_verification("stranger", digest, "node"));

  // Registering the same bytes again starts unverified.
  ASSERT_FALSE(store.register_bundle("peer", bundle));
  // Although the digest is the same as before, registration has dropped the earlier result. A
  // cached standing belongs to one registration, not to the bytes in general.
  EXPECT_FALSE(store.cached_verification("peer", digest, "node"));

  // A verification of the old bytes, finished after a replacement, is dropped.
  const auto replacement = header_only_bundle("build_attestation_bundle", 100);
  // The replacement is the same JSON with 12 trailing blanks, so its digest differs even though
  // its meaning does not.
  ASSERT_FALSE(store.register_bundle("peer", replacement));
  // Plays out a slow verification: it began on the old bytes and reports after the new ones were
  // registered. The store compares the reported digest with that of the bundle it now holds and
  // ignores the report.
  store.record_verification("peer", digest, "node", verification_with(kDelegated));
  // Both digests are looked up, because the late result must neither be credited to the new bytes
  // nor linger under the old ones.
  EXPECT_FALSE(store.cached_verification("peer", crypto::sha256(replacement), "node"));
  EXPECT_FALSE(store.cached_verification("peer", digest, "node"));

  // Forgetting keeps the bundle; unknown peers are ignored.
  store.record_verification("peer", crypto::sha256(replacement), "node",
                            verification_with(kAccordRole));
  EXPECT_EQ(store.cached_verification("peer", crypto::sha256(replacement), "node"), kAccordRole);
  store.forget_verification("peer");
  store.forget_verification("stranger");
  // Recording for a peer without a bundle must not create an entry; the last line of this test
  // confirms that stranger still has none.
  store.record_verification("stranger", digest, "node", verification_with(kAccordRole));
  EXPECT_FALSE(store.cached_verification("peer", crypto::sha256(replacement), "node"));
  EXPECT_EQ(store.registered_bundle("peer"), replacement);
  EXPECT_FALSE(store.registered_bundle("stranger"));
}

// The name follows from the detail: none gives accord_role, a detail with via_family_quorum false
// gives delegation, and with it true gives family_quorum. Equality covers the flag and the grant
// id too, so two delegations resting on different grants count as different standings.
TEST(PipelineStanding, NamesAndEqualityFollowTheDetail) {
  EXPECT_EQ(standing_name(kAccordRole), "accord_role");
  EXPECT_EQ(standing_name(kDelegated), "delegation");
  PipelineStanding quorum = kDelegated;
  quorum.detail->via_family_quorum = true;
  EXPECT_EQ(standing_name(quorum), "family_quorum");
  EXPECT_NE(quorum, kDelegated);
  EXPECT_NE(kAccordRole, kDelegated);
  PipelineStanding other_grant = kDelegated;
  other_grant.detail->grant_attestation_id = "grant-2";
  EXPECT_NE(other_grant, kDelegated);
}

// A node ("node-key") that validly trusts a key root ("root-key"), a presenter and a pipeline,
// all with real hybrid keys.
class BundleDirectory : public ::testing::Test {
 protected:
  // Sets up the trust but not the conferral. The edge row is the node accepting root-key and the
  // charter row is root-key's delegation to itself; together they make root-key a trust root of
  // node-key. The pipeline has no standing until a test calls confer_attest or stores a role on
  // its key.
  BundleDirectory()
      : node_("node-key", 11),
        root_("root-key", 12),
        presenter_("presenter-key", 13),
        pipeline_("pipeline-key", 14) {
    for (const Signer* s : {&node_, &root_, &presenter_, &pipeline_}) {
      records::KeyRecord record = s->record();
      record.attestation_evidence = trt::tpm_evidence();
      dir_.add_key(record);
    }
    dir_.add_row(trt::row(node_, "edge", "delegates_to", "root-key", trt::accepts()));
    dir_.add_row(trt::row(root_, "charter", "delegates_to", "root-key", trt::charter()));
  }
  // Adds the row by which root-key gives pipeline-key the infra:attest scope. The row id, grant,
  // is what later appears as grant_attestation_id, which is why the tests expect the detail
  // root-key, grant, false.
  void confer_attest() {
    dir_.add_row(trt::row(root_, "grant", "delegates_to", "pipeline-key",
                          R"({"dimension":"trust:confers:v1","scope":["infra:attest"]})"));
  }
  // The context is fixed to node-key, the node whose trust roots are consulted. The presenter is
  // the identity claimed by whoever hands the bundle over, and it may be set apart from the key
  // that signed the bundle.
  std::variant<BundleVerification, BundleVerificationError> verify(
      const std::vector<std::uint8_t>& bundle, std::string_view presenter = "presenter-key") {
    return verify_peer_bundle(dir_, bundle, presenter, "node-key");
  }

  Signer node_, root_, presenter_, pipeline_;
  TrustDirectory dir_;
};

// Asks the same question while the directory changes underneath: no grant gives no standing, a
// grant gives a delegation, and a failing read gives an error and not an empty answer.
TEST_F(BundleDirectory, PipelineStandingReadsTheConferralThenTheAccordPlane) {
  EXPECT_EQ(pipeline_standing(dir_, "node-key", "pipeline-key"), std::nullopt) << "neither plane";
  confer_attest();
  const auto standing = pipeline_standing(dir_, "node-key", "pipeline-key");
  ASSERT_TRUE(standing);
  // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // commas inside the initialiser would otherwise split the macro's arguments.
  EXPECT_EQ(*standing,
            (PipelineStanding{"pipeline-key", StandingDetail{"root-key", "grant", false}}));
  // Judged from the context's trust roots: the pipeline's root is not the presenter's.
  EXPECT_EQ(pipeline_standing(dir_, "presenter-key", "pipeline-key"), std::nullopt);

  // A resolver failure is the answer; the accord plane is not asked.
  dir_.failing_read = "list_attestations_for";
  EXPECT_THROW((void)pipeline_standing(dir_, "node-key", "pipeline-key"), records::FederationError);
  // The deleter does nothing because dir_ is a member of the fixture, not a heap object. The
  // shared_ptr therefore keeps nothing alive, and the directory built over it must not be used
  // after the fixture is gone.
  const auto over = rooting_directory_over(std::shared_ptr<const federation::FederationDirectory>(
      &dir_, [](const federation::FederationDirectory*) {}));
  // The same failure reaches callers in two forms: the free function throws FederationError, while
  // the rooting directory catches it and returns a DirectoryUnavailable error that carries the
  // exception's text.
  const auto answer = over->pipeline_standing("node-key", "pipeline-key");
  ASSERT_TRUE(std::holds_alternative<BundleVerificationError>(answer));
  EXPECT_EQ(std::get<BundleVerificationError>(answer).kind(),
            BundleVerificationError::Kind::DirectoryUnavailable);
  EXPECT_EQ(std::string(std::get<BundleVerificationError>(answer).what()),
            "directory unavailable: " + std::string(dir_.failure.what()));
}

TEST_F(BundleDirectory, WithoutAConferralTheAccordConferredRoleStands) {
  // Three accord seats co-scrub the pipeline's claim of infra:attest in its identity type: the
  // accord step of the trust-root plane reads that claim, but the pipeline key is no trust root
  // of this node, so no grant comes of it.
  const trt::AccordSeats seats(dir_, 3, 70);
  // Held in a named local so that the seats stay in force until the test ends; as a temporary the
  // seed would be gone before the first lookup.
  const federation::accord::ScopedAccordSeed seed(seats.ids);
  records::KeyRecord record = pipeline_.record();
  record.identity_type = "node, infra:attest";
  // The identity type is set before this call, so that what the seats co-scrub already contains
  // the claim.
  seats.co_scrub(record, 2);
  // The fixture has already added a record for pipeline-key. The test depends on the newly added
  // record being the one that is read, here and again once the role is set.
  dir_.add_key(record);
  EXPECT_EQ(pipeline_standing(dir_, "node-key", "pipeline-key"), std::nullopt)
      << "a claim in the identity type alone stands on neither plane";

  // The stored plane: the role admission records on the key once the accord conferred it.
  record.roles = {"infra:attest"};
  // Nothing but the roles list has changed since the lookup that found no standing, so the
  // standing found now can come from the stored role alone.
  dir_.add_key(record);
  EXPECT_EQ(pipeline_standing(dir_, "node-key", "pipeline-key"),
            (PipelineStanding{"pipeline-key", std::nullopt}));
  // Repeats the result through full verification: no grant exists in this test, so the bundle can
  // pass on the accord role only.
  const auto result = verify(signed_bundle(presenter_, pipeline_));
  ASSERT_TRUE(std::holds_alternative<BundleVerification>(result))
      << std::get<BundleVerificationError>(result).what();
  EXPECT_EQ(standing_name(std::get<BundleVerification>(result).standing), "accord_role");
}

// The build fields come from the default parts of signed_bundle and must arrive unchanged in the
// result.
TEST_F(BundleDirectory, AVerifiedBundleReportsItsBuildAndStanding) {
  confer_attest();
  const auto result = verify(signed_bundle(presenter_, pipeline_));
  ASSERT_TRUE(std::holds_alternative<BundleVerification>(result))
      << std::get<BundleVerificationError>(result).what();
  const auto& v = std::get<BundleVerification>(result);
  EXPECT_EQ(v.presenter_key_id, "presenter-key");
  EXPECT_EQ(v.standing,
            (PipelineStanding{"pipeline-key", StandingDetail{"root-key", "grant", false}}));
  EXPECT_EQ(v.target, "x86_64-linux");
  EXPECT_EQ(v.build_id, "b-42");
  EXPECT_EQ(v.binary_version, "40.0.1");
  EXPECT_EQ(v.attestation_id, "build-row-1");
  // A verified bundle still reports its transparency as not_checked, so success here says nothing
  // about a transparency log.
  EXPECT_EQ(v.transparency, "not_checked");
  // Through the rooting directory the node assembles over its store, the same.
  const auto over = rooting_directory_over(std::shared_ptr<const federation::FederationDirectory>(
      &dir_, [](const federation::FederationDirectory*) {}));
  EXPECT_TRUE(std::holds_alternative<BundleVerification>(
      over->verify_peer_bundle(signed_bundle(presenter_, pipeline_), "presenter-key", "node-key")));
}

// Each case is made to pass the earlier checks and fail at one later step, and the text shows
// which. The sequence is size, JSON form, pipeline row, presenter known, pipeline known, standing,
// and then the bundle's own contents.
TEST_F(BundleDirectory, RefusalsComeInOrderWithTheirTexts) {
  confer_attest();
  const Signer stranger("stranger-key", 21);
  std::vector<std::uint8_t> oversized(MAX_BUNDLE_BYTES + 1, ' ');
  std::vector<std::uint8_t> padded = signed_bundle(presenter_, pipeline_);
  padded.resize(MAX_BUNDLE_BYTES, ' ');  // trailing white space: still one object
  const auto numeric_row = bytes_of(
      R"({"schema":"s","kind":"build_attestation_bundle","key_id":"k","created_at":"t","body":)"
      R"({"manifest_contribution":{"body":{"signed_envelope":{"row":{"attesting_key_id":7}}}}}})");
  const auto no_row = bytes_of(
      R"({"schema":"s","kind":"build_attestation_bundle","key_id":"k","created_at":"t","body":)"
      R"({"manifest_contribution":{"body":{"signed_envelope":{"row":{}}}}}})");
  testing::BundleParts tampered;
  // Runs after the pipeline has signed and turns build_id b-42 into b-43, so the refusal has to
  // name the pipeline's signature.
  tampered.after_pipeline_signed = [](base::json::Value& envelope) {
    envelope.as_object().find("build")->as_object().set("build_id", base::json::Value("b-43"));
  };
  // Unlike the tampered parts, these odd values are built in before signing. The refusal is then
  // about the value itself and not about a broken signature.
  testing::BundleParts wrong_scope;
  wrong_scope.delegation_scope = "infra:serve";
  testing::BundleParts other_kind;
  other_kind.contribution_kind = "custody";
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bundle;
    std::string presenter;
    std::string text;  // empty: verified
  };
  // Some rows are subtler than they look. root_ is a trust root yet holds no infra:attest grant,
  // so as a pipeline it lacks standing. node-key is a registered key, so presenting under it
  // passes the directory lookup and fails only when compared with the bundle's key_id.
  const std::vector<Case> cases = {
      {"65537 bytes of anything", oversized, "presenter-key",
       "bundle too large: 65537 > 65536 bytes"},
      {"65536 bytes is parsed", padded, "presenter-key", ""},
      {"not JSON", bytes_of("nope"), "presenter-key",
       "malformed bundle: not a JSON SignedMrgObject"},
      {"JSON but not a signed object", bytes_of("[1,2]"), "presenter-key",
       "malformed bundle: not a JSON SignedMrgObject"},
      {"row without attesting_key_id", no_row, "presenter-key",
       "malformed bundle: carried manifest names no pipeline row."},
      {"attesting_key_id a number", numeric_row, "presenter-key",
       "malformed bundle: carried manifest names no pipeline row."},
      {"both keys unknown: the presenter is named",
       signed_bundle(stranger, Signer("ghost-pipeline", 22)), "stranger-key",
       "presenter stranger-key not in federation directory"},
      {"unknown pipeline", signed_bundle(presenter_, Signer("ghost-pipeline", 22)), "presenter-key",
       "pipeline key ghost-pipeline not in federation directory"},
      {"registered pipeline without standing", signed_bundle(presenter_, root_), "presenter-key",
       "pipeline key root-key holds infra:attest on neither standing plane"},
      {"presented by someone else", signed_bundle(presenter_, pipeline_), "node-key",
       "bundle rejected: bundle key_id presenter-key is not the presenter node-key"},
      {"signed envelope changed after signing", signed_bundle(presenter_, pipeline_, tampered),
       "presenter-key",
       "bundle rejected: pipeline signature does not verify against the pinned key"},
      {"another delegation scope", signed_bundle(presenter_, pipeline_, wrong_scope),
       "presenter-key", "bundle rejected: delegation_scope is infra:serve, expected infra:attest"},
      {"another contribution kind", signed_bundle(presenter_, pipeline_, other_kind),
       "presenter-key", "bundle rejected: not a build-manifest contribution: kind custody"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = verify(c.bundle, c.presenter);
    if (c.text.empty()) {
      EXPECT_TRUE(std::holds_alternative<BundleVerification>(result))
          << std::get<BundleVerificationError>(result).what();
    } else {
      ASSERT_TRUE(std::holds_alternative<BundleVerificationError>(result));
      EXPECT_EQ(std::string(std::get<BundleVerificationError>(result).what()), c.text);
    }
  }
  // A body changed after the presenter signed it is rejected.
  const auto bundle = signed_bundle(presenter_, pipeline_);
  auto changed = base::json::parse(std::string(bundle.begin(), bundle.end()));
  // Adds a member to the body and writes the object out again, leaving the presenter's signature
  // as it was. The signature no longer covers the content, although the JSON is still well formed.
  changed.as_object().find("body")->as_object().set("extra", base::json::Value("x"));
  const auto rejected = verify(bytes_of(base::json::write_compact(changed)));
  ASSERT_TRUE(std::holds_alternative<BundleVerificationError>(rejected));
  EXPECT_EQ(std::get<BundleVerificationError>(rejected).kind(),
            BundleVerificationError::Kind::Rejected);
  // Calling rfind with position 0 tests for a prefix: it yields 0 on a match and npos otherwise.
  // The rest of the text, after the colon, is left unpinned.
  EXPECT_EQ(std::string(std::get<BundleVerificationError>(rejected).what())
                .rfind("bundle rejected: presenter signature does not verify: ", 0),
            0u);
}

// A failed key lookup must not be reported as a key that is not in the directory: the first says
// nothing about the key, the second is a verdict on it. The grant is in place, so the broken read
// is the sole cause of the refusal.
TEST_F(BundleDirectory, DirectoryFailuresAreUnavailableNeverUnknown) {
  confer_attest();
  dir_.failing_read = "lookup_public_key";
  const auto result = verify(signed_bundle(presenter_, pipeline_));
  ASSERT_TRUE(std::holds_alternative<BundleVerificationError>(result));
  EXPECT_EQ(std::get<BundleVerificationError>(result).kind(),
            BundleVerificationError::Kind::DirectoryUnavailable);
  EXPECT_EQ(std::string(std::get<BundleVerificationError>(result).what()),
            "directory unavailable: " + std::string(dir_.failure.what()));
}

// A rooting directory whose bundle answers are scripted and counted.
class ScriptedGateDirectory final : public RootingDirectory {
 public:
  // This and the overrides down to stored_signed_route exist to satisfy the interface. They give
  // fixed empty or negative answers and count nothing; the scripted behaviour is in the last two.
  RootingAnswer root_binding(std::string_view, std::string_view) const override {
    return RootingRejectionKind::UnknownKeyId;
  }
  std::optional<std::string> stored_federation_key(std::string_view) const override {
    return std::nullopt;
  }
  void persist_transport_binding(std::string_view, const MeshDestination&,
                                 const std::array<std::uint8_t, 64>&, bool,
                                 std::uint64_t) const override {}
  void record_announced_peer(std::string_view, std::string_view, std::optional<std::string_view>,
                             std::optional<std::string_view>, const base::Instant&) const override {
  }
  bool has_verified_transport_binding(std::string_view, const MeshDestination&) const override {
    return false;
  }
  std::optional<StoredTransportBinding> stored_transport_binding(std::string_view) const override {
    return std::nullopt;
  }
  StoredSignedRoute stored_signed_route(std::string_view) const override { return {}; }
  // Counts the call before deciding, so refused verifications are included in the total. A set
  // verify_refusal wins; otherwise the answer carries verified_standing. The bundle bytes are not
  // looked at, which is why unsigned bundles will do here.
  std::variant<BundleVerification, BundleVerificationError> verify_peer_bundle(
      std::span<const std::uint8_t>, std::string_view presenter,
      std::string_view context) const override {
    ++verifications;
    EXPECT_EQ(context, "node-key");
    if (verify_refusal) return *verify_refusal;
    BundleVerification v = verification_with(verified_standing);
    v.presenter_key_id = std::string(presenter);
    return v;
  }
  // Has three outcomes that the gate must tell apart: an error when the directory cannot be read,
  // an empty optional when the pipeline holds no standing, and otherwise the present standing.
  std::variant<std::optional<PipelineStanding>, BundleVerificationError> pipeline_standing(
      std::string_view, std::string_view) const override {
    ++rechecks;
    if (recheck_failure) return *recheck_failure;
    return current_standing;
  }

  // What a full verification finds and what a re-check finds are scripted separately. They start
  // equal, so a cached result stays valid until a test changes one of them.
  PipelineStanding verified_standing = kDelegated;
  std::optional<PipelineStanding> current_standing = kDelegated;
  std::optional<BundleVerificationError> verify_refusal;
  std::optional<BundleVerificationError> recheck_failure;
  // Mutable because the overridden methods are const yet have to count their calls.
  mutable int verifications = 0;
  mutable int rechecks = 0;
};

// Keeps the lines logged under the gate's target, so that messages from other code do not disturb
// the expected counts. The events are copied, so a result stays usable after the capture is
// cleared.
std::vector<base::log::Event> gate_events(const base::log::Capture& capture) {
  std::vector<base::log::Event> out;
  for (auto& e : capture.events())
    if (e.target == "fenra_edge::bundle_gate") out.push_back(e);
  return out;
}

// Returns the first field of that name, or nothing if there is none, so comparing a missing field
// with an expected text fails instead of passing as empty.
std::optional<std::string> field(const base::log::Event& e, std::string_view name) {
  for (const auto& f : e.fields)
    if (f.name == name) return f.value;
  return std::nullopt;
}

constexpr auto kArmed = BundleSaveGate::RequireBundleForRootedSave;

// The last argument says whether a rooted save was asked for. With the gate off a true stays true,
// and with it armed a false stays false: the gate can lower a rooted save but never raise an
// advisory one.
TEST(BundleGate, OffOrAdvisoryIsAnsweredAsAskedWithoutReading) {
  base::log::Capture capture;
  PeerBundleStore store;
  ScriptedGateDirectory directory;
  EXPECT_TRUE(gate_rooted_save(&store, directory, "node-key", "peer", BundleSaveGate::Off, true));
  EXPECT_FALSE(gate_rooted_save(&store, directory, "node-key", "peer", kArmed, false));
  EXPECT_EQ(directory.verifications + directory.rechecks, 0);
  EXPECT_TRUE(gate_events(capture).empty());
  EXPECT_EQ(bundle_save_gate_of("require_bundle_for_rooted_save"), kArmed);
  EXPECT_EQ(bundle_save_gate_of("off"), BundleSaveGate::Off);
  // Gate names are matched exactly; a different capital gives no gate at all, not a default.
  EXPECT_EQ(bundle_save_gate_of("Off"), std::nullopt);
}

TEST(BundleGate, RootedIsKeptForAVerifiedBundleAndDowngradedOtherwise) {
  // Lowers the threshold before capturing, so that gate lines logged below info level are kept as
  // well and the event counts hold.
  base::log::set_level(base::log::Level::kDebug);
  base::log::Capture capture;
  PeerBundleStore store;
  ScriptedGateDirectory directory;
  // No bundle.
  EXPECT_FALSE(gate_rooted_save(&store, directory, "node-key", "peer", kArmed, true));
  // A missing store is treated like a store without a bundle for the peer: the save is downgraded
  // and logged, and no verification is attempted.
  EXPECT_FALSE(gate_rooted_save(nullptr, directory, "node-key", "peer", kArmed, true));
  auto events = gate_events(capture);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(field(events[0], "refusal"), "no_bundle_registered");
  EXPECT_EQ(field(events[0], "gate"), "require_bundle_for_rooted_save");
  EXPECT_EQ(directory.verifications, 0);

  // A refused verification downgrades and is not cached.
  ASSERT_FALSE(store.register_bundle("peer", header_only_bundle("build_attestation_bundle")));
  directory.verify_refusal = BundleVerificationError::no_standing("pipe");
  capture.clear();
  EXPECT_FALSE(gate_rooted_save(&store, directory, "node-key", "peer", kArmed, true));
  EXPECT_FALSE(gate_rooted_save(&store, directory, "node-key", "peer", kArmed, true));
  EXPECT_EQ(directory.verifications, 2) << "refusals are never cached";
  events = gate_events(capture);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message,
            "FenraEdge#437 bundle_gate: Rooted DURABLE save DOWNGRADED to Advisory \u2014 the "
            "registered bundle did not verify (in-memory routing untouched; refusals are not "
            "cached, the next Rooted save re-checks)");
  EXPECT_EQ(field(events[0], "refusal"),
            "pipeline key pipe holds infra:attest on neither standing plane");

  // A verification is cached; the next save re-checks the standing only.
  directory.verify_refusal.reset();
  capture.clear();
  EXPECT_TRUE(gate_rooted_save(&store, directory, "node-key", "peer", kArmed, true));
  EXPECT_TRUE(gate_rooted_save(&store, directory, "node-key", "peer", kArmed, true));
  // Two refused calls and one success make 3 verifications. The second successful save added none;
  // it asked for the standing once instead.
  EXPECT_EQ(directory.verifications, 3);
  EXPECT_EQ(directory.rechecks, 1);
  events = gate_events(capture);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, base::log::Level::kInfo);
  EXPECT_EQ(field(events[0], "standing"), "delegation");
  EXPECT_EQ(events[1].message,
            "FenraEdge#437 bundle_gate: cached verified bundle, standing re-checked "
            "(FenraEdge#793) \u2014 Rooted durable save proceeds");
}

TEST(BundleGate, ACachedVerificationIsRecheckedBeforeEveryReuse) {
  base::log::Capture capture;
  PeerBundleStore store;
  ScriptedGateDirectory directory;
  ASSERT_FALSE(store.register_bundle("peer", header_only_bundle("build_attestation_bundle")));
  // Fills the cache with one full verification, the starting point for the three changes of
  // standing that follow.
  ASSERT_TRUE(gate_rooted_save(&store, directory, "node-key", "peer", kArmed, true));
  ASSERT_EQ(directory.verifications, 1);

  // The directory cannot be read: downgraded, the cache kept.
  directory.recheck_failure = BundleVerificationError::directory_unavailable("disk gone");
  capture.clear();
  EXPECT_FALSE(gate_rooted_save(&store, directory, "node-key", "peer", kArmed, true));
  auto events = gate_events(capture);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(field(events[0], "refusal"), "directory unavailable: disk gone");
  directory.recheck_failure.reset();
  // The count stays at 1, so this save was served from the cache. An unreadable directory refuses
  // the save at hand but does not discard what was verified before.
  EXPECT_TRUE(gate_rooted_save(&store, directory, "node-key", "peer", kArmed, true));
  EXPECT_EQ(directory.verifications, 1) << "the cache outlived the failed re-check";

  // The pipeline lost infra:attest: downgraded and forgotten; with the standing back, the
  // bundle is verified from scratch.
  directory.current_standing.reset();
  // From here the re-check itself succeeds and answers that the pipeline has no standing. That is
  // a finding and not a failure, so the cached result is dropped as well.
  capture.clear();
  EXPECT_FALSE(gate_rooted_save(&store, directory, "node-key", "peer", kArmed, true));
  events = gate_events(capture);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(field(events[0], "refusal"), "pipeline_without_standing");
  EXPECT_EQ(field(events[0], "pipeline"), "pipe");
  directory.current_standing = kDelegated;
  EXPECT_TRUE(gate_rooted_save(&store, directory, "node-key", "peer", kArmed, true));
  // The rise from 1 to 2 shows the entry was forgotten: the standing is again the one first
  // cached, so a surviving entry would have matched and left the count at 1.
  EXPECT_EQ(directory.verifications, 2);

  // The standing moved from delegation to the accord role: verified again, and the new
  // standing cached.
  directory.current_standing = kAccordRole;
  // Both values have to change. The re-check now differs from the cached delegation, which forces
  // a full verification, and that verification must itself find the accord role or the old
  // standing would be cached again.
  directory.verified_standing = kAccordRole;
  EXPECT_TRUE(gate_rooted_save(&store, directory, "node-key", "peer", kArmed, true));
  EXPECT_EQ(directory.verifications, 3);
  // The digest is computed from the bytes the store holds, since that is the key under which the
  // gate's result is filed, together with the context node-key.
  EXPECT_EQ(store.cached_verification("peer", crypto::sha256(*store.registered_bundle("peer")),
                                      "node-key"),
            kAccordRole);
}

}  // namespace
}  // namespace fenra::edge::transport
