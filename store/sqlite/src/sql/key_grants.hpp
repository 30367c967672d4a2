#pragma once

// The SQLite reads of the at-rest key grants of sealed blobs (federation_blob_key_grants), the
// pending key-grant ledger (federation_key_grant_pending), this node's sealed content-KEM
// private halves (federation_content_kem_identity) and the key-grant attestations that name a
// blob's minter.
//
// A grant row is one wrap of a blob's data-encryption key for one recipient, kept exactly as it
// was written (base64 text of the wrap): these reads never open, check or re-encode a wrap. The
// recipient kSelfRetentionRecipient is this node's own wrap under the content master; the reads
// of "the other recipients" leave out exactly that recipient, bound as a parameter.
//
// Every function is one read on the connection it is given (a borrowed reader, or the writer
// when the store has none); none opens a transaction, and every value is bound as a parameter.
// Errors: SqliteError for prepare, bind and step failures, RowError for a column of the wrong
// storage class. A list that fails part-way hands back nothing. The operation wraps either as
// "<operation>: <what()>" (e.g. "get_at_rest_grant: ...").

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/federation/at_rest/key_wrap.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/sql/blobs.hpp"

namespace fenra::store::sqlite {

using federation::at_rest::kSelfRetentionRecipient;

// A wrapped data-encryption key as stored.
struct WrappedKey {
  std::string wrap_algorithm;
  std::string wrapped_dek;
  bool operator==(const WrappedKey&) const = default;
};

std::optional<WrappedKey> get_at_rest_grant(Connection& connection, const BlobHash& at_rest_sha256,
                                            std::string_view recipient_key_id);

struct RecipientGrant {
  std::string recipient_key_id;
  WrappedKey wrap;
  bool operator==(const RecipientGrant&) const = default;
};
// The grants of the blob to recipients other than this node, ascending by recipient.
std::vector<RecipientGrant> list_at_rest_grants(Connection& connection,
                                                const BlobHash& at_rest_sha256);

// The recipients other than this node, ascending.
std::vector<std::string> list_at_rest_grant_recipients(Connection& connection,
                                                       const BlobHash& at_rest_sha256);

// The newest created_at (as stored) of the grants to recipients other than this node; none when
// there is no such grant.
std::optional<std::string> blob_key_grant_watermark(Connection& connection,
                                                    const BlobHash& at_rest_sha256);

// The author's invisible-encrypted blobs whose key-grant set must be emitted again: they have a
// grant to another recipient and were never emitted, or such a grant is newer (as text) than
// key_grant_emitted_at. Ascending; an address that is not 32 bytes is left out.
std::vector<BlobHash> blob_list_key_grant_dirty(Connection& connection,
                                                std::string_view author_key_id);

// The blobs of the cohort scope granted to any of the recipients for which this node also keeps
// its own wrap (so that it can wrap them again), each once, ascending; the hashes as stored.
std::vector<BlobBytes> list_at_rest_blobs_for_recipients(
    Connection& connection, std::string_view cohort_scope,
    const std::vector<std::string>& recipient_key_ids);

struct PendingKeyGrantRow {
  std::string attestation_id;
  std::string signer_key_id;
  bool operator==(const PendingKeyGrantRow&) const = default;
};
// The ledger of the blob and scope, oldest first, ties by attestation id.
std::vector<PendingKeyGrantRow> key_grant_pending_list(Connection& connection,
                                                    const BlobHash& at_rest_sha256,
                                                    std::string_view cohort_scope);

// The attester of the earliest asserted "key_grant:content:v1" attestation whose envelope names
// the blob (lower-case hex) in "at_rest_sha256".
std::optional<std::string> minter_of_blob(Connection& connection, const BlobHash& at_rest_sha256);

// The node's content-KEM private halves, sealed under the content master, as stored.
struct SealedContentKemHalves {
  std::string x25519_private_sealed_b64;
  std::string ml_kem_768_private_sealed_b64;
  bool operator==(const SealedContentKemHalves&) const = default;
};
// A database without the identity row fails (SqliteError "Query returned no rows") rather than
// handing back empty halves.
SealedContentKemHalves load_content_kem_private_halves(Connection& connection);

}  // namespace fenra::store::sqlite
