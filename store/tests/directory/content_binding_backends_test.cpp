// The rows that bind a blob's content, on every backend, and the tombstone gate over them: the
// federation-tier scores that cite the hash (by an evidence reference or a content pointer),
// latest first, the depth each admitted withdrawal was recorded at, and a blob whose every
// binding its producer withdrew refused as withdrawn, naming the last binding in the
// directory's order.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "fenra/federation/sealed_read/tombstone_fold.hpp"
#include "fenra/records/outcomes.hpp"
#include "store/tests/directory_backends_fixture.hpp"
#include "store/tests/signed_attestation_rows.hpp"

namespace fenra::store::test {
namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;
using records::Attestation;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const federation::BlobHash kBlob = [] {
  federation::BlobHash hash{};
  for (std::size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<std::uint8_t>(3 * i + 1);
  return hash;
}();

template <typename Store>
class ContentBindings : public DirectoryOnBackends<Store> {
 protected:
  ContentBindings() : alice_("alice-key", 1), bob_("bob-key", 2) {}

  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    for (const Signer* signer : {&alice_, &bob_}) put(this->dir(), registered_key(*signer));
    now_ = microsecond_now();
  }

  base::Instant later(std::int64_t seconds) const {
    base::Instant at = now_;
    at.seconds -= 60 - seconds;  // before now, so no row is ahead of the clock
    return at;
  }
  // A score of alice's about bob that cites the blob through `extra`.
  Attestation citing(std::string id, Object extra, std::int64_t at) const {
    extra.push_back("dimension", Value("trust:x:v1"));
    return signed_federation_row(alice_, std::move(id), "scores", bob_.key_id(), later(at),
                                 extra);
  }
  Attestation withdrawal(std::string id, std::string target, std::int64_t at) const {
    Object refs;
    refs.push_back("references_attestation_id", Value(std::move(target)));
    return signed_federation_row(alice_, std::move(id), "withdraws", bob_.key_id(), later(at),
                                 refs);
  }
  void apply(const Attestation& row) const {
    ASSERT_TRUE(std::holds_alternative<records::Inserted>(
        this->dir().apply_replicated_attestation_synced(records::SignedAttestation{row},
                                                        "peer-key")))
        << row.attestation_id;
  }

  Signer alice_, bob_;
  base::Instant now_;
};

TYPED_TEST_SUITE(ContentBindings, AllBackends);

TYPED_TEST(ContentBindings, CitingScoresAreListedLatestFirstAndFoldAsOne) {
  const std::string hex = base::hex_encode(kBlob);
  Object by_reference;
  by_reference.push_back("evidence_refs", Value(Array{Value(hex)}));
  Object pointer;
  pointer.push_back("content_sha256", Value(hex));
  pointer.push_back("community_key_id", Value("community-1"));
  Object by_pointer;
  by_pointer.push_back("pointer", Value(std::move(pointer)));
  Object unrelated;
  unrelated.push_back("evidence_refs", Value(Array{Value(std::string(64, 'e'))}));

  this->apply(this->citing("bind-ref", by_reference, 1));
  this->apply(this->citing("bind-ptr", by_pointer, 2));
  this->apply(this->citing("other", unrelated, 3));
  const auto& dir = this->dir();
  EXPECT_THAT(ids_of(dir.attestations_binding_content(hex)), ElementsAre("bind-ptr", "bind-ref"));
  EXPECT_THAT(ids_of(dir.attestations_binding_content(std::string(64, '0'))), IsEmpty());

  EXPECT_NO_THROW(federation::sealed_read::fold_blob_tombstones(dir, kBlob));
  this->apply(this->withdrawal("w-ptr", "bind-ptr", 10));
  // The admission recorded the depth its walk ran at; a statement never admitted has none.
  EXPECT_TRUE(dir.withdraws_admission_depth("w-ptr").has_value());
  EXPECT_EQ(dir.withdraws_admission_depth("bind-ptr"), std::nullopt);
  EXPECT_NO_THROW(federation::sealed_read::fold_blob_tombstones(dir, kBlob))
      << "one standing binding keeps the bytes readable";
  this->apply(this->withdrawal("w-ref", "bind-ref", 11));
  try {
    federation::sealed_read::fold_blob_tombstones(dir, kBlob);
    ADD_FAILURE() << "a blob whose every binding is withdrawn passed the gate";
  } catch (const federation::BlobError& error) {
    EXPECT_EQ(error.kind(), federation::BlobError::Kind::Withdrawn);
    EXPECT_EQ(std::string(error.what()), "blob " + hex +
                                             " is withdrawn: its binding row bind-ref was "
                                             "retired by w-ref (VR 2.3 at the bytes plane)");
  }
}

// A content pointer's hash is matched in any ASCII letter case on every backend: the candidate
// filter must not be stricter than the binding rule it feeds.
TYPED_TEST(ContentBindings, AnUpperCasePointerBindsOnEveryBackend) {
  std::string upper = base::hex_encode(kBlob);
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
  Object pointer;
  pointer.push_back("content_sha256", Value(upper));
  pointer.push_back("community_key_id", Value("community-1"));
  Object by_pointer;
  by_pointer.push_back("pointer", Value(std::move(pointer)));
  this->apply(this->citing("bind-upper", by_pointer, 1));
  EXPECT_THAT(ids_of(this->dir().attestations_binding_content(base::hex_encode(kBlob))),
              ElementsAre("bind-upper"));
}

// The content lookup follows the rows: a purged score no longer binds, and binds again once
// applied again.
TYPED_TEST(ContentBindings, APurgedScoreLeavesTheContentLookup) {
  const std::string hex = base::hex_encode(kBlob);
  Object by_reference;
  by_reference.push_back("evidence_refs", Value(Array{Value(hex)}));
  const Attestation bind = this->citing("bind-ref", by_reference, 1);
  this->apply(bind);
  const auto& dir = this->dir();
  EXPECT_THAT(ids_of(dir.attestations_binding_content(hex)), ElementsAre("bind-ref"));

  ASSERT_TRUE(dir.purge_attestation_v31("bind-ref"));
  EXPECT_THAT(dir.attestations_binding_content(hex), IsEmpty());

  this->apply(bind);
  EXPECT_THAT(ids_of(dir.attestations_binding_content(hex)), ElementsAre("bind-ref"));
}

// A content pointer that cannot be read (here an unknown tier word) binds any hash its envelope
// names, whatever hash it points at, on every backend.
TYPED_TEST(ContentBindings, AnUnreadablePointerBindsWhatTheEnvelopeNames) {
  const std::string hex = base::hex_encode(kBlob);
  Object pointer;
  pointer.push_back("content_sha256", Value(std::string(64, 'e')));
  pointer.push_back("community_key_id", Value("community-1"));
  pointer.push_back("tier", Value("vault"));
  Object unreadable;
  unreadable.push_back("note", Value(hex));
  unreadable.push_back("pointer", Value(std::move(pointer)));
  this->apply(this->citing("bind-unreadable", unreadable, 1));
  EXPECT_THAT(ids_of(this->dir().attestations_binding_content(hex)),
              ElementsAre("bind-unreadable"));
  EXPECT_THAT(this->dir().attestations_binding_content(std::string(64, '0')), IsEmpty());
}

}  // namespace
}  // namespace fenra::store::test
