// This node's custody report (see put_custody_ack.hpp).

#include "fenra/engine/put_custody_ack.hpp"

#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "fenra/base/text.hpp"
#include "fenra/engine/attestation_assembly.hpp"
#include "fenra/engine/emit.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/envelope_reading.hpp"
#include "fenra/engine/sealed_dag.hpp"
#include "fenra/federation/blob/manifest.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::engine {

namespace {

namespace sr = federation::sealed_read;
using federation::BlobError;
using federation::BlobHash;
using federation::BlobHead;
using federation::CryptoTier;
using federation::blob::CustodyAckState;
using records::FederationError;

// Keeps the original error text behind a fixed prefix, so a store fault reaches the caller as a
// backend error and not as an invalid argument it might try to correct.
FederationError read_failure(const std::exception& error) {
  return FederationError::backend("custody report: " + std::string(error.what()));
}

// One store read: whatever it throws ends the report as a backend failure.
template <typename Read>
auto store_read(Read&& read) {
  // The deduced return type drops references, so the read's result comes back by value and doesn't
  // point into the store after the call.
  try {
    return read();
  } catch (const std::exception& error) {
    // Only exceptions derived from std::exception are converted; anything else passes through
    // unchanged.
    throw read_failure(error);
  }
}

// Builds the refusal for a partly held DAG. Missing numbers 2 and 5 give "[2, 5]"; callers pass
// the numbers in the order they should be read.
FederationError incomplete(const std::vector<std::uint64_t>& missing) {
  std::string list = "[";
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) list += ", ";
    list += std::to_string(missing[i]);
  }
  list += "]";
  return FederationError::invalid_argument(
      "custody_ack_here_dag_incomplete: this node holds the manifest but not chunks " + list +
      ", so it cannot report `here` (VR 3.1.3.3)");
}

// Differs from incomplete(): there the chunk list was read and has gaps, here no list could be
// read, so nothing can be said about the chunks.
FederationError unverifiable() {
  return FederationError::invalid_argument(
      "custody_ack_here_dag_unverifiable: this node cannot open the DAG's manifest, so it cannot "
      "say every chunk is held (VR 3.1.3.3)");
}

// Kept apart from unverifiable() because the caller can act on it, by passing the associated data
// the manifest was sealed under.
FederationError seal_did_not_open() {
  return FederationError::invalid_argument(
      "custody_ack_here_seal_did_not_open: the DAG's manifest did not open under the associated "
      "data given; pass the data it was sealed under (VR 3.1.3.3)");
}

// A plaintext chunk DAG: every chunk its flat manifest lists must have a row here. A missing
// chunk is named by its seq, or by its position when the manifest carries none.
void check_plaintext_dag(const federation::BlobStorage& blobs, const BlobHash& blob) {
  const std::optional<federation::BlobBody> body =
      store_read([&] { return blobs.get_blob(blob); });
  // The head and the body come from separate store calls, so a row whose head was found can still
  // yield no body.
  if (!body) throw unverifiable();
  std::vector<federation::ManifestChunk> chunks;
  if (const auto* dag = std::get_if<federation::blob_body::ChunkDag>(&*body)) {
    // A version 3 manifest is turned away here, as a parsed root is in the inline branch below,
    // because only a flat chunk list can be checked chunk by chunk.
    if (dag->manifest.v == 3) throw unverifiable();
    chunks = dag->manifest.chunks;
  } else if (const auto* inline_body = std::get_if<federation::blob_body::Inline>(&*body)) {
    federation::blob::ParsedManifest parsed;
    try {
      // The bytes were already read from the store, so a parse failure is about their content. It
      // becomes an unverifiable refusal, not the backend failure that store_read would raise.
      parsed = federation::blob::parse_chunk_dag_manifest(inline_body->bytes);
    } catch (const std::exception&) {
      throw unverifiable();
    }
    if (parsed.is_root()) throw unverifiable();
    chunks = std::move(parsed.chunks);
  } else {
    throw unverifiable();
  }
  std::vector<std::uint64_t> missing;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // Only the presence of a row counts here; nothing in the chunk's head is compared with the
    // manifest entry.
    const std::optional<BlobHead> head =
        store_read([&] { return blobs.blob_head(chunks[i].sha256); });
    // With no seq in the manifest, a gap at the third entry is reported as 2, since positions
    // start at 0. With a seq of 40 on that entry it is reported as 40.
    if (!head) missing.push_back(chunks[i].seq.value_or(i));
  }
  // Thrown after the loop, so a single refusal names every missing chunk and not just the first.
  // An empty chunk list passes.
  if (!missing.empty()) throw incomplete(missing);
}

// A sealed row opened as `viewer` under `aad`: a chunk DAG is held when its readiness finds
// every chunk here. A failed seal is refused and a store failure ends the report. Any other
// refusal leaves a chunk_dag row unverifiable, while an inline row (a DAG adopted as an
// envelope only when it opens to a manifest) is then one whole blob with nothing to check.
void check_sealed(const AdoptEngine& engine, const BlobHash& blob, std::string_view viewer,
                  const std::optional<federation::BlobBytes>& aad, bool adopted_inline) {
  sr::SealedDagReadiness readiness;
  try {
    readiness = sealed_dag_readiness(engine, blob, viewer, aad);
  } catch (const BlobError& error) {
    // These two kinds are tested before the inline exemption, so wrong associated data or a store
    // fault on an inline row still ends the report and isn't taken for a plain whole blob.
    if (error.kind() == BlobError::Kind::SealDidNotOpen) throw seal_did_not_open();
    if (error.kind() == BlobError::Kind::Backend) throw read_failure(error);
    if (adopted_inline) return;
    // Reached only for chunk_dag rows. These two kinds mean the manifest can't be read by this
    // viewer; whatever kind is left counts as a read failure.
    if (error.kind() == BlobError::Kind::NotGranted ||
        error.kind() == BlobError::Kind::InvalidArgument)
      throw unverifiable();
    throw read_failure(error);
  } catch (const std::exception& error) {
    // BlobError is itself a std::exception, so this handler must stay after the one above or the
    // sorting by kind would never run.
    throw read_failure(error);
  }
  if (!readiness.held) throw incomplete(readiness.not_held);
}

// Throws unless this node's store bears out a `here` report for the held row `head`.
void check_holding(const AdoptEngine& engine, const BlobHash& blob, const BlobHead& head,
                   const std::optional<federation::BlobBytes>& aad) {
  // Any tier other than Plaintext counts as sealed, so a tier added later takes the sealed path by
  // default.
  const bool sealed = head.crypto_tier != CryptoTier::Plaintext;
  if (head.storage_kind == "chunk_dag" && !sealed) {
    check_plaintext_dag(engine.blobs(), blob);
    return;
  }
  // Plaintext inline rows and rows of other storage kinds pass on the strength of the row itself,
  // as there is no chunk list to compare.
  if (!sealed || (head.storage_kind != "chunk_dag" && head.storage_kind != "inline")) return;
  // The node opens the manifest as itself, because the report speaks for what this node holds.
  const std::string viewer =
      store_read([&] { return engine.directory().node_key_id(); }).value_or(std::string());
  check_sealed(engine, blob, viewer, aad, head.storage_kind == "inline");
}

std::string quoted(std::string_view text) {
  return base::quoted_debug(text, base::DebugEscapes::kUnicodeControls);
}

}  // namespace

// Settles the cohort and, for `here`, the size from this node's own row, then builds the envelope
// and emits it as a "scores" attestation by the node. Every refusal comes before the emission, so
// a refused report emits nothing. The returned string is whatever the emission returns.
std::string put_custody_ack(const AdoptEngine& engine, const EngineServices& services,
                            const BlobHash& blob, CustodyAckState state,
                            const std::optional<std::string>& cohort_scope,
                            const std::optional<std::string>& cohort_target,
                            const std::optional<federation::BlobBytes>& aad) {
  const std::optional<BlobHead> head = store_read([&] { return engine.blobs().blob_head(blob); });

  std::string cohort;
  std::optional<std::uint64_t> size;
  if (!head) {
    if (state == CustodyAckState::Here) {
      throw FederationError::invalid_argument(
          "custody_ack_here_not_held: this node holds no row for the blob, so it cannot report "
          "`here` (VR 3.1.3.3)");
    }
    // A held row would supply the cohort. Without one the caller is the only source, so leaving it
    // out is refused and no cohort is guessed.
    if (!cohort_scope) {
      throw federation::blob::custody_ack_malformed(
          "with no row held, a `none` report names the blob's cohort");
    }
    cohort = *cohort_scope;
  } else {
    // For a held blob the caller's cohort is only a cross-check: it may be left out, but a value
    // that differs from the stored one is refused.
    if (cohort_scope && *cohort_scope != head->cohort_scope) {
      throw federation::blob::custody_ack_malformed("the blob is held at cohort " +
                                                    quoted(head->cohort_scope) + ", not " +
                                                    quoted(*cohort_scope));
    }
    cohort = head->cohort_scope;
    if (state == CustodyAckState::Here) {
      // Must run before the size is filled in: it throws when the store doesn't bear out the
      // claim. For a state other than `here` both steps are skipped and the envelope gets no size.
      check_holding(engine, blob, *head, aad);
      size = head->size_bytes;
    }
  }

  std::optional<std::string> target = cohort_target;
  // A target given by the caller wins. The lookup runs only for the "community" cohort, and with
  // no epoch binding the target stays empty.
  if (!target && cohort == "community") {
    const std::optional<federation::BlobEpochBinding> binding =
        store_read([&] { return engine.blobs().community_dek_blob_epoch(blob); });
    if (binding) target = binding->community_key_id;
  }

  const base::json::Value envelope = federation::blob::build_custody_envelope(
      blob, state, size, cohort,
      target ? std::optional<std::string_view>(*target) : std::nullopt);
  records::EnvelopeCore core;
  try {
    // The envelope was built just above from checked values, so a parse failure is reported as a
    // backend error and not blamed on the caller's arguments.
    core = parse_envelope_core(envelope);
  } catch (const std::exception& error) {
    throw FederationError::backend("custody report envelope: " + std::string(error.what()));
  }
  return emit_attestation_as_node(services, emit_input("scores", std::move(core), cohort), {});
}

}  // namespace fenra::engine
