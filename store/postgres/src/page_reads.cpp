/*
 * Answers the reads of a whole page with set-based statements instead of one read per key. The
 * keys travel as one JSON array parameter that the SQL unfolds into rows, and the result is sorted
 * into maps by the key each row belongs to. Empty input returns early without a statement in the
 * reads built here. Each statement takes its own client from the pool, so a read made of two
 * statements does not see one snapshot and has to allow for rows that vanish in between.
 */
#include "fenra/store/postgres/page_reads.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "blob/blob_rows.hpp"
#include "directory/operation.hpp"
#include "directory/rows.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/federation/blob_storage_types.hpp"
#include "fenra/store/postgres/blob/postgres_stream_receipts.hpp"
#include "fenra/store/common/binding_content.hpp"
#include "fenra/store/common/blob/row_rules.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/pg.hpp"

namespace fenra::store::postgres {

namespace {

namespace json = base::json;
using federation::BlobHash;

// Hashes cross as hex because a JSON array cannot hold raw bytes; the statements turn them back
// with decode(h, 'hex').
std::string hex_array(const std::vector<BlobHash>& hashes) {
  std::vector<std::string> keys;
  keys.reserve(hashes.size());
  for (const BlobHash& hash : hashes) keys.push_back(base::hex_encode(hash));
  return key_array(keys);
}

// The rest is appended directly after the column list, so it may start with ", column" to select
// more than the attestation's own columns.
std::string attestation_select(std::string_view rest) {
  return "SELECT " + std::string(kAttestationColumns) + std::string(rest);
}

// The rows referencing each key, or citing it, with the key they were found under, in the
// one-key read's order.
const std::string kReferencingAmong = attestation_select(
    ", k.page_key FROM jsonb_array_elements_text($1::jsonb) AS k(page_key) JOIN "
    "fenralens.federation_attestations ON (attestation_envelope::jsonb ->> "
    "'references_attestation_id') = k.page_key WHERE tier = 'federation' AND attestation_type IN "
    "('withdraws', 'recants', 'supersedes') ORDER BY asserted_at DESC");
// Read by id alone, with no filter on tier or type and no order: the rows end up in a map, and a
// caller that needs an order has to keep it itself.
const std::string kAttestationsAmong = attestation_select(
    " FROM fenralens.federation_attestations WHERE attestation_id IN (SELECT "
    "jsonb_array_elements_text($1::jsonb))");
// The one-key read's candidates of each content hash: filed under the folded hash or under no
// key, citing the hash in their evidence or anywhere in their text; whole, or their ids only.
constexpr std::string_view kFiledUnder =
    "WITH filed AS (SELECT DISTINCT k.page_key, c.attestation_id FROM "
    "jsonb_array_elements_text($1::jsonb) AS k(page_key) JOIN "
    "fenralens.federation_attestation_content_keys c ON c.content_key IN (lower(k.page_key), "
    "'')) ";
// Shared by the whole-row and the ids-only statement, so both find the same candidates in the same
// order. DISTINCT in the first part keeps a row filed under both the hash and the empty key from
// appearing twice. The page_key stays as the caller spelled it: asked for "AB12", a row filed
// under "ab12" is found through lower() and still comes back under "AB12".
constexpr std::string_view kCiting =
    ", filed.page_key FROM filed JOIN fenralens.federation_attestations USING "
    "(attestation_id) WHERE attestation_type = 'scores' AND tier = 'federation' AND "
    "(attestation_envelope::jsonb -> 'evidence_refs' @> jsonb_build_array(filed.page_key) OR "
    "attestation_envelope::text ILIKE '%' || filed.page_key || '%') ORDER BY asserted_at DESC";
const std::string kCitingAmong = std::string(kFiledUnder) + attestation_select(kCiting);
// The cast to text gives the id a column type that PgResult::text accepts; USING leaves a single
// attestation_id, so the bare name is not ambiguous.
const std::string kCitingIdsAmong =
    std::string(kFiledUnder) + "SELECT attestation_id::text AS attestation_id" + std::string(kCiting);
constexpr std::string_view kBlobHeadsAmong =
    "SELECT sha256, storage_kind, crypto_tier, cohort_scope, size_bytes FROM "
    "fenralens.federation_blobs WHERE sha256 IN (SELECT decode(h, 'hex') FROM "
    "jsonb_array_elements_text($1::jsonb) AS h)";
constexpr std::string_view kGrantsAmong =
    "SELECT at_rest_sha256, wrap_algorithm, wrapped_dek FROM fenralens.federation_blob_key_grants "
    "WHERE recipient_key_id = $2 AND at_rest_sha256 IN (SELECT decode(h, 'hex') FROM "
    "jsonb_array_elements_text($1::jsonb) AS h)";

// The length is compared first because the array has a fixed size; bytes of another length are not
// copied and the key stays all zeros.
BlobHash blob_key(const std::vector<std::uint8_t>& bytes) {
  BlobHash key{};
  if (bytes.size() == key.size()) std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

class PostgresPageReads final : public OneByOnePageReads {
 public:
  // The base is built before the members, so it takes its three stores from the parameter before
  // that is moved into backend_.
  explicit PostgresPageReads(std::shared_ptr<PostgresBackend> backend)
      : OneByOnePageReads(backend->directory(), backend->blob_storage(),
                          backend->stream_receipts()),
        backend_(std::move(backend)),
        rows_(backend_, 0) {}

  Rows attestations_referencing(const std::vector<std::string>& ids) const override {
    return keyed_rows("attestations_referencing", kReferencingAmong, ids);
  }

  std::map<std::string, records::Attestation, std::less<>> attestations(
      const std::vector<std::string>& ids) const override {
    std::map<std::string, records::Attestation, std::less<>> out;
    if (ids.empty()) return out;
    const PgResult result = read("attestations", kAttestationsAmong, {key_array(unique_keys(ids))});
    for (int row = 0; row < result.rows(); ++row) {
      records::Attestation attestation = decode_attestation_row(result, row);
      // The id is copied out first, since the attestation that holds it is moved into the map by
      // the same call.
      std::string id = attestation.attestation_id;
      out.emplace(std::move(id), std::move(attestation));
    }
    return out;
  }

  Rows attestations_binding_content(const std::vector<std::string>& hashes) const override {
    Rows citing = keyed_rows("attestations_binding_content", kCitingAmong, hashes);
    Rows out;
    // Each list is moved out of `citing`, so a hash visited twice would pass on an emptied list
    // and overwrite its first result; hence the loop over unique keys rather than over the input.
    for (const std::string& hash : unique_keys(hashes)) {
      out[hash] = rows_binding_content(std::move(citing[hash]), hash);
    }
    return out;
  }

  // The candidates' ids first: the rows the caller holds are not sent again (a listing holds
  // its files, which are most of what cites their contents), the others are read by id.
  Rows attestations_binding_content_given(const std::vector<std::string>& hashes,
                                          const KnownRows& known) const override {
    Rows out;
    if (hashes.empty()) return out;
    const std::vector<std::string> asked = unique_keys(hashes);
    const PgResult result =
        read("attestations_binding_content", kCitingIdsAmong, {key_array(asked)});
    // Keeps the order of the first read, newest assertion first, which the second read by id does
    // not preserve. With found = (h1, a), (h1, b), (h2, a) and a already known, only b is fetched,
    // and the lists become h1 = [a, b] and h2 = [a].
    std::vector<std::pair<std::string, std::string>> found;  // (key, id), in the read's order
    std::vector<std::string> unknown;
    for (int row = 0; row < result.rows(); ++row) {
      std::string id = result.text(row, "attestation_id");
      // A row citing two of the hashes can be added twice; attestations() reduces the ids to
      // unique ones before it asks.
      if (!known.contains(id)) unknown.push_back(id);
      found.emplace_back(result.text(row, "page_key"), std::move(id));
    }
    // When the caller holds every candidate this list is empty and no second statement runs.
    const std::map<std::string, records::Attestation, std::less<>> read_now = attestations(unknown);
    Rows citing;
    for (const auto& [key, id] : found) {
      const auto held = known.find(id);
      const auto fresh = read_now.find(id);
      // A row deleted between the two reads is gone, as if the first had not seen it.
      if (held != known.end()) {
        // Copied, not moved: the same row can belong to several hashes, and the caller keeps its
        // own.
        citing[key].push_back(held->second);
      } else if (fresh != read_now.end()) {
        citing[key].push_back(fresh->second);
      }
    }
    // Every asked hash gets an entry, with an empty candidate list when nothing cites it.
    for (const std::string& hash : asked) {
      out[hash] = rows_binding_content(std::move(citing[hash]), hash);
    }
    return out;
  }

  std::map<BlobHash, federation::BlobHead> blob_heads(
      const std::vector<BlobHash>& hashes) const override {
    std::map<BlobHash, federation::BlobHead> out;
    if (hashes.empty()) return out;
    const PgResult result = read("blob_head", kBlobHeadsAmong, {hex_array(hashes)});
    for (int row = 0; row < result.rows(); ++row) {
      const std::string tier = result.text(row, "crypto_tier");
      const std::optional<federation::CryptoTier> parsed = federation::parse_crypto_tier(tier);
      // One row with a tier that does not parse fails the whole read instead of being left out of
      // the map. A hash with no row at all is simply absent.
      if (!parsed) throw store::blob::blob_head_unknown_tier(tier);
      // A negative size becomes 0 below, because a plain cast would turn -1 into
      // 18446744073709551615.
      const std::int64_t size = result.int64(row, "size_bytes");
      out.emplace(blob_key(result.bytes(row, "sha256")),
                  federation::BlobHead{result.text(row, "storage_kind"), *parsed,
                                       result.text(row, "cohort_scope"),
                                       size < 0 ? 0 : static_cast<std::uint64_t>(size)});
    }
    return out;
  }

  std::map<BlobHash, federation::WrappedDek> at_rest_grants(
      const std::vector<BlobHash>& hashes, std::string_view recipient) const override {
    std::map<BlobHash, federation::WrappedDek> out;
    if (hashes.empty()) return out;
    // The recipient is bound as $2 and applies to all hashes; a hash without a grant for that
    // recipient is missing from the map.
    const PgResult result =
        read("get_at_rest_grant", kGrantsAmong, {hex_array(hashes), std::string(recipient)});
    for (int row = 0; row < result.rows(); ++row) {
      out.emplace(blob_key(result.bytes(row, "at_rest_sha256")),
                  federation::WrappedDek{result.text(row, "wrap_algorithm"),
                                         result.text(row, "wrapped_dek")});
    }
    return out;
  }

  std::map<std::string, std::vector<federation::StoredDeliveryReceipt>, std::less<>>
  delivery_receipts(const std::vector<std::string>& stream_ids) const override {
    // The one-statement read exists only on the PostgreSQL receipt store; with any other
    // implementation the cast gives null and the base class reads stream by stream.
    const auto store = std::dynamic_pointer_cast<const PostgresStreamReceipts>(receipts_);
    if (!store) return OneByOnePageReads::delivery_receipts(stream_ids);
    return store->list_stored_delivery_receipts_among(stream_ids);
  }

  std::map<BlobHash, federation::BlobBody> blobs(const std::vector<BlobHash>& hashes) const override {
    if (hashes.empty()) return {};
    return rows_.get_blobs_unstamped(hex_array(hashes));
  }
  bool records_accesses() const override { return true; }
  void record_accesses(const std::vector<BlobHash>& hashes) const override {
    if (!hashes.empty()) rows_.record_accesses(hex_array(hashes));
  }

 private:
  // The client goes back to the pool on return. The result stays readable after that, since libpq
  // keeps a result's data apart from its connection.
  PgResult read(std::string_view label, std::string_view sql,
                std::initializer_list<PgParam> params) const {
    PgPool::Client client = take_client(*backend_);
    return run_labelled(label, [&] { return client->exec(sql, params); });
  }

  Rows keyed_rows(std::string_view label, const std::string& sql,
                  const std::vector<std::string>& keys) const {
    Rows out;
    if (keys.empty()) return out;
    // Makes an entry for each key before the read, so a key without rows maps to an empty list
    // rather than being absent.
    for (const std::string& key : keys) out[key];
    const std::vector<std::string> asked = unique_keys(keys);
    const PgResult result = read(label, sql, {key_array(asked)});
    for (int row = 0; row < result.rows(); ++row) {
      // Rows are appended as they arrive, so each key's list keeps the statement's ORDER BY.
      out[result.text(row, "page_key")].push_back(decode_attestation_row(result, row));
    }
    return out;
  }

  // Must stay declared before rows_, whose initializer reads it: members are initialized in
  // declaration order.
  std::shared_ptr<PostgresBackend> backend_;
  blob::BlobRows rows_;  // its reads only: the inline cap bounds writes
};

}  // namespace

std::unique_ptr<PageReads> make_page_reads(const std::shared_ptr<PostgresBackend>& backend) {
  return std::make_unique<PostgresPageReads>(backend);
}

}  // namespace fenra::store::postgres
