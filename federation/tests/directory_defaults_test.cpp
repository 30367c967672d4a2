// FederationDirectory's own bodies, run on a live implementor: the stubs answer at once, the
// thin provided operations forward to the operations they are written against.
//
// A live implementor must define every operation without an interface body, so these tests
// compile once every result type the interface names is complete (the generated doubles say
// when). Until then the table and default-answer tests cover the stub texts.

#include <gtest/gtest.h>

#include "fenra/testing/directory_doubles.hpp"

#if FENRA_UNSCRIPTED_DIRECTORY_AVAILABLE

#include <string>
#include <variant>
#include <vector>

#include "fenra/records/attestation.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "fenra/records/local_attestation.hpp"
#include "fenra/records/shared_instance_lease.hpp"
#include "fenra/records/withdrawal.hpp"

namespace fenra::federation {
namespace {

using records::FederationError;

// Records the origins and local inputs it is given; an input whose attesting key is "bad" is
// refused with a conflict.
class RecordingDirectory : public fenra::testing::UnscriptedDirectory {
 public:
  // The fixed AlreadyHeld lets a test see that the forwarding operation hands this result back
  // unchanged.
  records::AttestationOutcome put_attestation_with_origin(
      const records::SignedAttestation&, const AttestationWriteOrigin& origin) const override {
    origins.push_back(origin);
    return records::AttestationOutcome::AlreadyHeld;
  }
  std::string attestation_upsert_local(const records::LocalAttestationInput& input) const override {
    return write("upsert", input);
  }
  std::string attestation_insert_local(const records::LocalAttestationInput& input) const override {
    return write("insert", input);
  }

  // Mutable because the overridden operations are const and still have to record their calls.
  mutable std::vector<AttestationWriteOrigin> origins;
  mutable std::vector<std::string> written;

 private:
  // The refusal comes before the push, so a refused input leaves no entry. An upsert for key "a"
  // records "upsert:a" and returns "id-a".
  std::string write(const std::string& how, const records::LocalAttestationInput& input) const {
    if (input.attesting_key_id == "bad") throw FederationError::conflict("local row of bad");
    written.push_back(how + ":" + input.attesting_key_id);
    return "id-" + input.attesting_key_id;
  }
};

records::LocalAttestationInput input_by(std::string key) {
  records::LocalAttestationInput input;
  input.attesting_key_id = std::move(key);
  return input;
}

// Neither form takes an origin from its caller; each supplies its own to
// put_attestation_with_origin. The calls are recorded in order, so index 0 belongs to
// put_attestation and index 1 to the authored form.
TEST(DirectoryDefaults, PutAttestationFormsForwardTheirOrigin) {
  RecordingDirectory directory;
  const records::SignedAttestation attestation;
  EXPECT_EQ(directory.put_attestation(attestation), records::AttestationOutcome::AlreadyHeld);
  EXPECT_EQ(directory.put_attestation_authored(attestation),
            records::AttestationOutcome::AlreadyHeld);
  // The elements are indexed next, so a wrong count has to end the test here.
  ASSERT_EQ(directory.origins.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<write_origin::Direct>(directory.origins[0]));
  EXPECT_TRUE(std::holds_alternative<write_origin::Authored>(directory.origins[1]));
}

// Both batch forms go through the same steps by member pointer. The prefix in `written` tells
// which single-row operation was reached, so an insert batch that went through upsert would fail.
TEST(DirectoryDefaults, LocalBatchesWriteInOrderAndStopAtTheFirstFailure) {
  using Batch = std::vector<std::string> (FederationDirectory::*)(
      const std::vector<records::LocalAttestationInput>&) const;
  const std::pair<Batch, std::string> batches[] = {
      {&FederationDirectory::attestation_insert_local_many, "insert"},
      {&FederationDirectory::attestation_upsert_local_many, "upsert"},
  };
  for (const auto& [batch, how] : batches) {
    // A fresh recorder for each form keeps the insert entries out of the upsert check.
    RecordingDirectory directory;
    EXPECT_TRUE((directory.*batch)({}).empty());
    EXPECT_EQ((directory.*batch)({input_by("a"), input_by("b")}),
              (std::vector<std::string>{"id-a", "id-b"}));

    // The successful batch above left two entries, which would hide what the failing batch writes.
    directory.written.clear();
    try {
      (directory.*batch)({input_by("a"), input_by("bad"), input_by("c")});
      // Reached only if the batch returned normally, which would mean the refusal of "bad" was
      // swallowed.
      ADD_FAILURE() << how << ": the second input's refusal must end the batch";
    } catch (const FederationError& e) {
      EXPECT_EQ(e.kind(), FederationError::Kind::Conflict);
      EXPECT_STREQ(e.what(), "conflicts with existing row: local row of bad");
    }
    // "a" stays written although the batch failed, so there is no rollback, and "c" was never
    // tried. A caller that catches the error has to expect the rows before the failing one to be
    // stored.
    EXPECT_EQ(directory.written, std::vector<std::string>{how + ":a"}) << how;
  }
}

// The directory is used without overrides, so the answers come from the bodies it inherits. Stubs
// that refuse must throw on the call itself, and the ones with an empty answer must return without
// an error.
TEST(DirectoryDefaults, StubsAnswerAtOnce) {
  const fenra::testing::UnscriptedDirectory directory;
  try {
    directory.list_consent_peers_for("k");
    ADD_FAILURE() << "list_consent_peers_for has no body here";
  } catch (const FederationError& e) {
    EXPECT_EQ(e.kind_token(), "federation_ops_proxy_unsupported");
    // Only the part holding the operation's name is matched here; the table tests compare the full
    // wording for other operations.
    EXPECT_NE(std::string(e.what()).find("method list_consent_peers_for has"), std::string::npos);
  }
  try {
    directory.put_identity_occurrence_local(records::IdentityOccurrence{});
    ADD_FAILURE() << "put_identity_occurrence_local has no body here";
  } catch (const FederationError& e) {
    EXPECT_EQ(e.kind_token(), "federation_backend");
    EXPECT_STREQ(e.what(),
                 "backend: put_identity_occurrence_local not implemented for this backend");
  }
  // A backend that keeps no shared-instance leases refuses every release, whatever it names.
  for (const std::int32_t pid : {0, 4242}) {
    // Both passes, one with zero values and one with a filled-in lease, expect the same error, so
    // the refusal must not depend on what the lease contains.
    records::SharedInstanceLease lease;
    lease.instance_name = pid == 0 ? "" : "fenra-server";
    lease.owner_pid = pid;
    lease.lease_version = pid;
    try {
      directory.release_shared_instance_lease(lease);
      ADD_FAILURE() << "release_shared_instance_lease has no body here";
    } catch (const FederationError& e) {
      EXPECT_EQ(e.kind_token(), "federation_backend");
      EXPECT_STREQ(e.what(),
                   "backend: release_shared_instance_lease not implemented for this backend");
    }
  }
  // These stubs answer with nothing instead of throwing: no withdrawal, an empty list, or a plain
  // return. A caller gets no error to tell it that the backend did nothing.
  EXPECT_FALSE(directory.lookup_role_withdrawal("steward", "k").has_value());
  EXPECT_TRUE(directory.list_canonical_withdrawals().empty());
  EXPECT_NO_THROW(directory.purge_attestation_projections("a"));
  EXPECT_NO_THROW(directory.cascade_admitted_attestation(records::Attestation{}));
}

// Delivers a fixed listing for every key.
class ListingDirectory : public testing::UnscriptedDirectory {
 public:
  // Returned whatever key is asked for, so the delegation tests exercise only the filtering and
  // de-duplication done on top of the listing.
  std::vector<records::Attestation> listing;
  std::vector<records::Attestation> list_attestations_for(std::string_view) const override {
    return listing;
  }
};

records::Attestation edge(std::string id, std::string type) {
  records::Attestation row;
  row.attestation_id = std::move(id);
  row.attestation_type = std::move(type);
  return row;
}

// The result keeps the order of the listing and is not sorted. An empty listing, or one without a
// matching type, gives an empty result and no error.
TEST(DelegationsTo, TheDelegatesToEdgesAsDeliveredEachOnce) {
  ListingDirectory directory;
  EXPECT_TRUE(directory.delegations_to("k").empty());
  // The type must match exactly: "Delegates_to" with a capital is not a delegation edge.
  directory.listing = {edge("s", "scores"), edge("p", "supersedes"), edge("d", "Delegates_to")};
  EXPECT_TRUE(directory.delegations_to("k").empty());

  // The first "b" is kept, "s" has another type, "a" is kept, the second "b" is a repeat, and "c"
  // drops out for the trailing space in its type. That leaves b, a in delivery order.
  directory.listing = {edge("b", "delegates_to"), edge("s", "scores"), edge("a", "delegates_to"),
                       edge("b", "delegates_to"), edge("c", "delegates_to ")};
  std::vector<std::string> ids;
  for (const records::Attestation& row : directory.delegations_to("k")) {
    ids.push_back(row.attestation_id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "a"}));
}

}  // namespace
}  // namespace fenra::federation

#endif  // FENRA_UNSCRIPTED_DIRECTORY_AVAILABLE
