// SqliteDirectory: the attestation listings of federation_attestations (and the revocations of
// a subject digest), and the local-tier attestation writes.

#include "fenra/store/common/binding_content.hpp"
#include "fenra/store/sqlite/sql/attestations.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "blob/held_blob_scope.hpp"
#include "fenra/federation/rules/local_attestation_gate.hpp"
#include "fenra/federation/rules/rendition_placement.hpp"
#include "fenra/federation/rules/local_attestation_row.hpp"
#include "fenra/federation/rules/refusals.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/envelope_core.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/local_attestation.hpp"
#include "fenra/records/revocation.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/sql/common.hpp"
#include "fenra/store/sqlite/sql/key_reads.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"
#include "sql/renditions.hpp"
#include "sql/serve_position.hpp"

namespace fenra::store::sqlite {

namespace {

namespace json = base::json;
using records::FederationError;

// Runs `read(Connection&)` on a reader of `backend` and words its SQLite and row-decoding
// failures "<operation>: <what()>" as a backend error; anything else passes unchanged.
template <typename Read>
auto read_listing(SqliteBackend& backend, std::string_view operation, Read&& read) {
  return backend.read_operation(std::string(operation) + ": ", std::forward<Read>(read));
}

// ---- The local-tier write ----

constexpr std::string_view kLocalTier = "local";

// The attester's identity type, or none when the attester has no key record.
std::optional<std::string> read_attester_identity_type(SqliteBackend& backend,
                                                       const std::string& attesting_key_id) {
  try {
    return backend.run_reader_task([&](Connection& connection) {
      return select_key_identity_type(connection, attesting_key_id);
    });
  } catch (const SqliteError& error) {
    throw FederationError::backend(std::string("lookup attesting identity_type: ") + error.what());
  } catch (const RowError& error) {
    throw FederationError::backend(std::string("lookup attesting identity_type: ") + error.what());
  }
}

// Identity types already read during one batch, by attesting key (a batch of traces is most
// often one signer's). An entry without a type is an attester that has no key record.
using IdentityTypes = std::map<std::string, std::optional<std::string>, std::less<>>;

// What one batch's checks have read so far and reuse for its later rows: most batches of traces
// are one signer's.
struct BatchReads {
  IdentityTypes identity_types;
  federation::rules::PlacedSubjects placed;
};

// A local row that passed every check before the database, ready for its writes.
struct CheckedLocalRow {
  records::Attestation row;
  std::string dimension;
  std::string envelope_text;
  std::optional<std::int64_t> withdraws_depth;
};

// Every refusal that needs no writer: the input gate, the attester's key record and the row
// rules. `reads` keeps the placed subjects and the attester reads across the inputs of one batch.
CheckedLocalRow check_local_write(const federation::FederationDirectory& directory,
                                  SqliteBackend& backend,
                                  const records::LocalAttestationInput& input,
                                  std::uint32_t withdraws_depth, BatchReads& reads) {
  json::Value envelope = codecs::envelope_core_value(input.attestation_envelope);
  std::string dimension =
      federation::rules::check_local_attestation_input(directory, input, envelope, &reads.placed);
  federation::rules::check_rendition_scope(
      envelope, input.cohort_scope,
      [&backend](const federation::BlobHash& sha256) {
        return held_blob_cohort_scope(backend, sha256);
      });
  IdentityTypes& identity_types = reads.identity_types;
  auto known = identity_types.find(input.attesting_key_id);
  if (known == identity_types.end()) {
    known = identity_types
                .emplace(input.attesting_key_id,
                         read_attester_identity_type(backend, input.attesting_key_id))
                .first;
  }
  if (!known->second) {
    throw federation::rules::attester_does_not_exist(input.attesting_key_id);
  }

  // The stored text is the one the row's storage-stable envelope was proved to write as.
  CheckedLocalRow checked{{}, std::move(dimension), {}, std::nullopt};
  checked.row = federation::rules::build_local_row(input, std::move(envelope), base::Instant::now(),
                                                   &checked.envelope_text);
  federation::rules::check_local_row(checked.row, *known->second);
  if (checked.row.attestation_type == "withdraws") checked.withdraws_depth = withdraws_depth;
  return checked;
}

// The serve positions one writer transaction hands its local rows. The greatest stored position
// is read once, at the first row: while the transaction is open the writer's own inserts are the
// only rows that move it, and each is noted here as the text MAX compares, so every row gets the
// position a fresh query would have given it.
class LocalServePositions {
 public:
  explicit LocalServePositions(Connection& writer) : writer_(writer) {}

  base::Instant next() {
    if (!read_) {
      greatest_ =
          select_max_position_text(writer_, "federation_attestations", kAttestationServePosition);
      read_ = true;
    }
    return position_after_text(greatest_);
  }

  // A row inserted at `admitted_at` and kept (its savepoint, if any, released).
  void taken(base::Instant admitted_at) {
    std::string text = stored_instant_text(admitted_at);
    if (!greatest_ || *greatest_ < text) greatest_ = std::move(text);
  }

 private:
  Connection& writer_;
  bool read_ = false;
  std::optional<std::string> greatest_;
};

// The writes of one checked row, inside the caller's transaction; the position the row was
// inserted at, none when its id was already stored. Replace mode first deletes the attester's
// earlier local rows of the dimension (and their renditions).
std::optional<base::Instant> write_checked_row(Connection& writer, const CheckedLocalRow& checked,
                                               bool replace, LocalServePositions& positions) {
  const records::Attestation& row = checked.row;
  if (replace) {
    delete_local_attestations_of_dimension(writer, row.attesting_key_id, checked.dimension);
  }
  const base::Instant admitted_at = positions.next();
  // An id already stored (of either tier) keeps its row and its projections untouched: writing
  // them for the ignored row would relabel a federation row's subjects as local.
  if (!insert_local_attestation_row(writer, row, checked.envelope_text,
                                    base::hex_decode(row.original_content_hash), admitted_at)) {
    return std::nullopt;
  }
  write_attestation_subject_rows(writer, row, checked.dimension, kLocalTier);
  record_blob_rendition(writer, row);
  if (checked.withdraws_depth) {
    upsert_withdraws_admission_depth(writer, row.attestation_id, *checked.withdraws_depth);
  }
  return admitted_at;
}

// The error a failed statement of the local write is reported as.
FederationError local_write_error(const SqliteError& error) {
  const std::string text = error.what();
  if (text.find("FOREIGN KEY") != std::string::npos) {
    return FederationError::invalid_argument(
        "FK constraint violated on local attestation insert (attesting/attested/scrub key "
        "must exist in federation_keys): " +
        text);
  }
  return FederationError::backend("insert local attestation: " + text);
}

// Replace mode deletes the attester's earlier local rows of the dimension (and their
// renditions) in the same transaction as the insert, so a failure restores them.
std::string write_local_attestation(const federation::FederationDirectory& directory,
                                    SqliteBackend& backend,
                                    const records::LocalAttestationInput& input, bool replace,
                                    std::uint32_t withdraws_depth) {
  BatchReads reads;
  const CheckedLocalRow checked =
      check_local_write(directory, backend, input, withdraws_depth, reads);
  try {
    backend.run_writer_task([&](Connection& writer) {
      Transaction transaction(writer, Transaction::Begin::kImmediate);
      LocalServePositions positions(writer);
      write_checked_row(writer, checked, replace, positions);
      transaction.commit();
    });
  } catch (const SqliteError& error) {
    throw local_write_error(error);
  }
  return checked.row.attestation_id;
}

}  // namespace

std::string SqliteDirectory::attestation_upsert_local(
    const records::LocalAttestationInput& input) const {
  return write_local_attestation(*this, *backend_, input, true, withdraws_walk_depth());
}

std::string SqliteDirectory::attestation_insert_local(
    const records::LocalAttestationInput& input) const {
  return write_local_attestation(*this, *backend_, input, false, withdraws_walk_depth());
}

std::vector<store::LocalWriteOutcome> SqliteDirectory::attestation_insert_local_batch(
    std::span<const records::LocalAttestationInput> inputs) const {
  std::vector<store::LocalWriteOutcome> outcomes;
  outcomes.reserve(inputs.size());
  // The checks first, input by input; the passing rows keep their input's position.
  std::vector<CheckedLocalRow> checked;
  std::vector<std::size_t> positions;
  BatchReads reads;
  const std::uint32_t depth = withdraws_walk_depth();
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    outcomes.push_back(store::local_write_outcome([&] {
      checked.push_back(check_local_write(*this, *backend_, inputs[i], depth, reads));
      positions.push_back(i);
      return checked.back().row.attestation_id;
    }));
  }
  if (checked.empty()) return outcomes;

  // Rows in attestation id order, the one order every batch takes its rows in.
  std::vector<std::size_t> order(checked.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return checked[a].row.attestation_id < checked[b].row.attestation_id;
  });
  try {
    backend_->run_writer_task([&](Connection& writer) {
      {
        // Every row at once first, with no savepoint: a batch whose rows all go in (the common
        // case) pays no statement per row beyond its writes. A failing row undoes the attempt,
        // which is then made again below.
        Transaction transaction(writer, Transaction::Begin::kImmediate);
        LocalServePositions serve(writer);
        bool written = true;
        try {
          for (const std::size_t k : order) {
            if (const auto admitted_at = write_checked_row(writer, checked[k], false, serve))
              serve.taken(*admitted_at);
          }
        } catch (const SqliteError&) {
          written = false;
        }
        if (written) {
          transaction.commit();
          return;
        }
      }
      // Row by row under a savepoint each, so that a failing row is undone alone.
      Transaction transaction(writer, Transaction::Begin::kImmediate);
      LocalServePositions serve(writer);
      for (const std::size_t k : order) {
        writer.execute_batch("SAVEPOINT local_row");
        try {
          const auto admitted_at = write_checked_row(writer, checked[k], false, serve);
          writer.execute_batch("RELEASE local_row");
          if (admitted_at) serve.taken(*admitted_at);
        } catch (const SqliteError& error) {
          // This row alone is undone; a failure of the rollback itself (the transaction is
          // gone) leaves through the guard below for the whole batch.
          writer.execute_batch("ROLLBACK TO local_row; RELEASE local_row");
          outcomes[positions[k]] = local_write_error(error);
        }
      }
      transaction.commit();
    });
  } catch (const SqliteError&) {
    // Nothing of the transaction is stored: each input that reached it is written again on its
    // own, as the single write does, and answers for itself.
    for (const std::size_t position : positions) {
      outcomes[position] = store::local_write_outcome([&] {
        return write_local_attestation(*this, *backend_, inputs[position], false, depth);
      });
    }
  }
  return outcomes;
}

std::vector<std::string> SqliteDirectory::trust_direction_held_among(
    const std::vector<std::string>& attestation_ids) const {
  if (attestation_ids.empty()) return {};
  return backend_->read_operation("trust_direction_held_among: ", [&](Connection& connection) {
    return select_trust_direction_held_among(connection, attestation_ids);
  });
}

std::vector<records::Attestation> SqliteDirectory::list_attestations_referencing(
    std::string_view attestation_id) const {
  const std::string id(attestation_id);
  return read_listing(*backend_, "list_attestations_referencing", [&](Connection& connection) {
    return select_attestations_referencing(connection, id);
  });
}

std::optional<std::uint32_t> SqliteDirectory::withdraws_admission_depth(
    std::string_view attestation_id) const {
  const std::optional<std::int64_t> depth =
      read_listing(*backend_, "withdraws_admission_depth", [&](Connection& connection) {
        return select_withdraws_admission_depth(connection, attestation_id);
      });
  if (!depth) return std::nullopt;
  // Depths are written from a u32; anything else read back is not a depth this node recorded.
  if (*depth < 0 || *depth > static_cast<std::int64_t>(UINT32_MAX)) {
    throw FederationError::backend("withdraws_admission_depth: stored depth " +
                                   std::to_string(*depth) + " is out of range");
  }
  return static_cast<std::uint32_t>(*depth);
}

std::vector<records::Attestation> SqliteDirectory::list_attestations_for(
    std::string_view key_id) const {
  const std::string id(key_id);
  return read_listing(*backend_, "list_attestations_for", [&](Connection& connection) {
    return select_attestations_for(connection, id);
  });
}

std::vector<records::Attestation> SqliteDirectory::list_attestations_for_of_types(
    std::string_view key_id, const std::vector<std::string>& attestation_types) const {
  const std::string id(key_id);
  return read_listing(*backend_, "list_attestations_for_of_types", [&](Connection& connection) {
    return select_attestations_for_of_types(connection, id, attestation_types);
  });
}

std::vector<records::Attestation> SqliteDirectory::list_attestations_by_subject(
    std::string_view subject_key_id) const {
  const std::string id(subject_key_id);
  return read_listing(*backend_, "list_attestations_by_subject", [&](Connection& connection) {
    return select_attestations_by_subject(connection, id);
  });
}

std::vector<records::Attestation> SqliteDirectory::list_attestations_by(
    std::string_view key_id) const {
  const std::string id(key_id);
  return read_listing(*backend_, "list_attestations_by", [&](Connection& connection) {
    return select_attestations_by(connection, id);
  });
}

std::vector<records::Attestation> SqliteDirectory::list_local_tier_attestations(
    std::optional<std::string_view> after, std::uint32_t limit) const {
  return read_listing(*backend_, "list_local_tier_attestations", [&](Connection& connection) {
    return select_local_tier_attestations(connection, after, limit);
  });
}

std::vector<records::Attestation> SqliteDirectory::list_widening_candidates(
    std::optional<std::string_view> after, std::uint32_t limit) const {
  return read_listing(*backend_, "list_widening_candidates", [&](Connection& connection) {
    return select_widening_candidates(connection, after, limit);
  });
}

std::vector<records::Attestation> SqliteDirectory::list_attestations_for_migration(
    std::optional<std::string_view> after, std::uint32_t limit) const {
  return read_listing(*backend_, "list_attestations_for_migration", [&](Connection& connection) {
    return select_attestations_for_migration(connection, after, limit);
  });
}

std::vector<std::string> SqliteDirectory::list_expired_attestation_ids(const base::Instant& now,
                                                                       std::uint32_t limit,
                                                                       std::uint32_t offset) const {
  return read_listing(*backend_, "list_expired_attestation_ids", [&](Connection& connection) {
    return select_expired_attestation_ids(connection, now, limit, offset);
  });
}

std::vector<records::Attestation> SqliteDirectory::attestations_binding_content(
    std::string_view content_hash) const {
  const std::string hash(content_hash);
  std::vector<records::Attestation> citing = read_listing(
      *backend_, "attestations_binding_content",
      [&](Connection& connection) { return select_scores_citing_content(connection, hash); });
  return rows_binding_content(std::move(citing), hash);
}

std::vector<records::Revocation> SqliteDirectory::revocations_for_subject(
    std::string_view revoked_key_sha256_ed25519_raw) const {
  const std::string digest(revoked_key_sha256_ed25519_raw);
  return read_listing(*backend_, "revocations_for_subject", [&](Connection& connection) {
    return select_revocations_for_subject(connection, digest);
  });
}

}  // namespace fenra::store::sqlite
