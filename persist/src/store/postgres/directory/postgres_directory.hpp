#pragma once

// PostgresDirectory: the PostgreSQL store seen as a FederationDirectory. It holds the opened
// (migrated) backend and answers each operation it carries by taking one pooled client with
// pool_get_with_retry, running that operation's statements on it with bound parameters and
// decoding the rows by column name; the client goes back to the pool when the operation
// returns or throws. Operations it does not carry yet answer through NotCarriedDirectory.
//
// Errors: every operation throws records::FederationError. A pool that gives no client after
// four attempts is the backend case carrying the StoreError's whole display text; a failed
// statement is the backend case "<operation or step>: <client error>"; a row that does not
// decode is the decoder's own backend text ("decode column {}: {}", "{} decode: {}"), with no
// operation prefix in front.
//
// Threads: every operation is const and may be called from any thread at once; the pool, the
// backend's key-id cells and the members below (each guarded where it is declared) are the
// only shared state. Mutual exclusion between writers comes from the statements themselves.

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "federation/generated/not_carried_directory.hpp"
#include "store/postgres/backend.hpp"

namespace fenra::persist::store::postgres {

class PostgresDirectory final : public federation::NotCarriedDirectory {
 public:
  // What a directory is built with besides its backend.
  struct Options {
    // The policy custody evidence is judged against; shared with whoever else reads it. None
    // leaves attestation_roots() answering an empty handle.
    std::shared_ptr<const records::AttestationRoots> custody_verifier;
    // The delegation-walk depth under which `withdraws` rows are admitted: 1 to 16.
    std::uint32_t withdraws_walk_depth = 5;
  };

  // Throws FederationError (invalid argument) for a withdraws walk depth outside 1..16.
  PostgresDirectory(std::shared_ptr<PostgresBackend> backend, Options options);
  ~PostgresDirectory() override;

  // The directory over an opened, migrated backend, shared by everything that uses it.
  static std::shared_ptr<PostgresDirectory> create(std::shared_ptr<PostgresBackend> backend);
  static std::shared_ptr<PostgresDirectory> create(std::shared_ptr<PostgresBackend> backend,
                                                   Options options);

  const std::shared_ptr<PostgresBackend>& backend() const noexcept { return backend_; }

  // ---- The accessors (directory_frame.cpp): none touches the database. ----
  const FederationDirectory& as_directory() const override;
  std::shared_ptr<const records::AttestationRoots> attestation_roots() const override;
  std::optional<std::string> node_key_id() const override;
  std::uint32_t withdraws_walk_depth() const override;
  records::StandingCache* standing_cache() const override;
  std::optional<records::PeerQuotaObservation> peer_quota_observation() const override;

  // ---- Key records (directory_keys.cpp). ----
  // put_public_key: the admission insert with every check before anything is written; an
  // identical re-put succeeds and writes nothing, a different record under a taken key_id is a
  // conflict.
  void put_public_key(const records::SignedKeyRecord& record) const override;
  std::optional<records::KeyRecord> lookup_public_key(std::string_view key_id) const override;
  std::vector<records::KeyRecord> lookup_keys_for_identity(
      std::string_view identity_ref) const override;
  std::vector<records::KeyRecord> list_keys_by_identity_type(
      std::string_view identity_type) const override;

  // ---- Attestations (directory_attestations.cpp). ----
  // The local-tier writes: replace the attester's local rows of the same dimension, or append;
  // both in one transaction, returning the stored row's id.
  std::string attestation_upsert_local(const records::LocalAttestationInput& input) const override;
  std::string attestation_insert_local(const records::LocalAttestationInput& input) const override;
  // One statement each, nothing cached.
  std::optional<records::Attestation> get_attestation(
      std::string_view attestation_id) const override;
  std::vector<records::Attestation> list_attestations_referencing(
      std::string_view attestation_id) const override;
  std::vector<records::Attestation> list_attestations_for(std::string_view key_id) const override;
  std::vector<records::Attestation> list_attestations_by(std::string_view key_id) const override;
  std::vector<records::Attestation> list_local_tier_attestations(
      std::optional<std::string_view> after, std::uint32_t limit) const override;
  std::vector<records::Attestation> list_attestations_for_migration(
      std::optional<std::string_view> after, std::uint32_t limit) const override;
  std::vector<records::Attestation> attestations_binding_content(
      std::string_view content_hash) const override;
  std::vector<records::Revocation> revocations_for_subject(
      std::string_view revoked_key_sha256_ed25519_raw) const override;

  // ---- Signed record feeds since a cursor (directory_feeds.cpp). ----
  // At most `limit` rows after `since` (position, then tie-break key, strictly), in that order;
  // no cursor starts at the table's beginning. A key row's position is the later of its
  // admission and its last rewrite, so a rewritten row is served again.
  std::vector<records::ServedKeyRecord> list_signed_key_records_since(
      const std::optional<records::FeedPosition>& since, std::uint32_t limit) const override;
  std::vector<records::ServedRevocation> list_signed_revocations_since(
      const std::optional<records::FeedPosition>& since, std::uint32_t limit) const override;

 private:
  void insert_key_record(records::KeyRecord record) const;
  std::string write_local_attestation(const records::LocalAttestationInput& input,
                                      bool replace) const;

  std::shared_ptr<PostgresBackend> backend_;
  mutable std::shared_mutex custody_verifier_lock_;  // guards custody_verifier_
  std::shared_ptr<const records::AttestationRoots> custody_verifier_;
  const std::uint32_t withdraws_walk_depth_;
  // Internally locked; lives and dies with this directory, never persisted.
  const std::unique_ptr<records::StandingCache> standing_cache_;
};

}  // namespace fenra::persist::store::postgres
