// Readers of the key plane (see keys_methods.hpp). Each runs on the engine's runtime with the
// interpreter lock released and only reads, except that the identity aggregate creates the
// store's content identity on its first use.

#include "persist/keys_methods.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/key_record.hpp"
#include "fenra/codecs/trace_batch.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/engine/directory_entry_points.hpp"
#include "fenra/engine/local_identity_aggregate.hpp"
#include "fenra/engine/trace/python_canonical.hpp"
#include "fenra/engine/trace/trace_signature.hpp"
#include "fenra/federation/accord/canonical_role.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/founders/record_flattening.hpp"
#include "fenra/records/key_registration_history.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/store/backend.hpp"
#include "persist/engine_methods.hpp"
#include "persist/engine_store.hpp"

namespace fenra::py::persist_engine {

namespace {

namespace json = base::json;

// Turns key records, trace batches and the node's own keys into JSON text or canonical bytes. The
// envelope and batch functions work from their arguments alone and leave the handle unused; the
// others go through it to the directory, the backend, the blob storage or the local signer. Text
// that does not decode is raised through `invalid`, while a canonicalization or signer failure
// after that goes through `runtime_failure`, so a caller can tell a bad argument from a fault of
// the environment. Results are built completely before they are returned, so an exception midway
// yields no partial output.
engine::EngineError invalid(std::string text) {
  return engine::EngineError(engine::EngineError::Kind::kInvalidArgument, std::move(text));
}
// For failures that come after the arguments were accepted: canonicalizing a value that parsed, or
// reading the signer's post-quantum public key.
engine::EngineError runtime_failure(std::string text) {
  return engine::EngineError(engine::EngineError::Kind::kEnvironment, std::move(text));
}

// An absent text becomes a default-constructed value instead of a skipped member, so the member
// name is present in every row. A present but empty text stays a string.
json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

// One replaced registration, its members in their declared order.
json::Value history_row_value(const records::KeyRegistrationHistoryRow& row) {
  json::Object object;
  object.push_back("key_id", json::Value(row.key_id));
  object.push_back("registration_envelope", row.registration_envelope);
  object.push_back("original_content_hash", json::Value(row.original_content_hash));
  object.push_back("scrub_signature_classical", json::Value(row.scrub_signature_classical));
  object.push_back("scrub_signature_pqc", optional_text(row.scrub_signature_pqc));
  object.push_back("scrub_key_id", json::Value(row.scrub_key_id));
  object.push_back("scrub_timestamp", json::Value(base::format_rfc3339(row.scrub_timestamp)));
  object.push_back("replaced_at", json::Value(base::format_rfc3339(row.replaced_at)));
  object.push_back("replaced_by_hash", json::Value(row.replaced_by_hash));
  return json::Value(std::move(object));
}

// Shared by the canonicalizing and the validating function, so malformed envelope text gives the
// same error from both.
base::json::Value parse_envelope(const std::string& envelope_json) {
  try {
    return json::parse(envelope_json);
  } catch (const base::Error& error) {
    throw invalid(std::string("envelope JSON decode: ") + error.what());
  }
}

// One signing shape of a trace: its digest, its bytes and their length, under `prefix`.
void put_shape(json::Object& out, std::string_view prefix, const json::Value& shape) {
  std::string bytes;
  try {
    bytes = engine::trace::python_json_dumps_canonical(shape);
  } catch (const base::Error& error) {
    throw runtime_failure(std::string("canonicalize: ") + error.what());
  }
  // The digest and the base64 text are taken from the same buffer, so decoding `_b64` and hashing
  // the result reproduces `_sha256`. Rebuilding the bytes for either one would put that at risk.
  const auto digest = crypto::sha256(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  // Copied into a string because the suffixes are appended with `+`. The prefix "canonical_2field"
  // gives "canonical_2field_sha256", "canonical_2field_b64" and "canonical_2field_bytes_len".
  const std::string name(prefix);
  out.push_back(name + "_sha256", json::Value(base::hex_encode(digest)));
  out.push_back(name + "_b64", json::Value(base::base64_encode(std::span<const std::uint8_t>(
                                   reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                   bytes.size()))));
  // Counts the canonical bytes, not the base64 characters: 300 bytes are reported as 300, although
  // their base64 text is 400 characters long.
  out.push_back(name + "_bytes_len", json::Value(static_cast<std::int64_t>(bytes.size())));
}

}  // namespace

// Parses first and canonicalizes the parsed value, so whitespace and member order in the incoming
// text do not reach the result. Text that cannot be parsed is an invalid argument; a parsed value
// that the canonical form rejects is an environment error.
std::vector<std::uint8_t> canonicalize_envelope(engine::EngineHandle&,
                                                const std::string& envelope_json) {
  const json::Value envelope = parse_envelope(envelope_json);
  std::string bytes;
  try {
    bytes = json::jcs_canonical_bytes(envelope);
  } catch (const json::JcsError& error) {
    throw runtime_failure(std::string("canonicalize: ") + error.what());
  }
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// Returns nothing when the envelope passes; a violation is reported by exception. The envelope is
// parsed before `now_iso`, so if both are malformed the envelope error is the one raised.
void validate_envelope_canonical_form(engine::EngineHandle&, const std::string& envelope_json,
                                      const std::optional<std::string>& now_iso) {
  const json::Value envelope = parse_envelope(envelope_json);
  base::Instant now;
  // A given time replaces the clock, which makes the check repeatable for a fixed envelope. A
  // malformed time is refused and does not fall back to the current time.
  if (now_iso) {
    try {
      now = base::parse_rfc3339_strict(*now_iso);
    } catch (const base::InstantParseError& error) {
      throw invalid(std::string("validate_envelope_canonical_form now_iso parse: ") +
                    error.what());
    }
  } else {
    now = base::Instant::now();
  }
  try {
    json::validate_canonical_form(envelope, now);
  } catch (const json::CanonicalFormError& error) {
    // The kind token leads the message, followed by a colon and the detail, so the broken rule can
    // be recognised from the start of the text.
    throw invalid(std::string(error.kind_token()) + ": " + error.what());
  }
}

// The whole body is decoded before any trace is handled, so one decode error refuses the batch.
// The output keeps the order of the events, repeats included, and a batch without events gives
// "[]". Signatures are copied out as received and are not verified here.
std::string debug_canonicalize(engine::EngineHandle&, const std::vector<std::uint8_t>& body) {
  records::BatchEnvelope batch;
  try {
    batch = codecs::read_batch_envelope_text(
        std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  } catch (const base::Error& error) {
    throw invalid(error.what());
  }
  json::Array traces;
  traces.reserve(batch.events.size());
  for (const records::BatchEvent& event : batch.events) {
    const records::CompleteTrace& trace = event.trace;
    json::Object entry;
    entry.push_back("trace_id", json::Value(trace.trace_id));
    entry.push_back("signature_key_id", json::Value(trace.signature_key_id));
    entry.push_back("signature", json::Value(trace.signature));
    // Both shapes are written for every trace, whichever one was signed, so a host can compare its
    // own bytes with either. A shape that fails to canonicalize ends the whole call.
    put_shape(entry, "canonical_9field", engine::trace::trace_shape_nine_field(trace));
    put_shape(entry, "canonical_2field", engine::trace::trace_shape_two_field(trace));
    traces.push_back(json::Value(std::move(entry)));
  }
  return json::write_compact(json::Value(std::move(traces)));
}

// Rows keep the order in which the directory returns them, and no rows give "[]".
std::string list_key_registration_history(engine::EngineHandle& h, const std::string& key_id) {
  const EngineStore store = engine_store(h);
  const std::vector<records::KeyRegistrationHistoryRow> rows =
      store.services.directory->list_key_registration_history(key_id);
  json::Array array;
  array.reserve(rows.size());
  for (const records::KeyRegistrationHistoryRow& row : rows) array.push_back(history_row_value(row));
  return json::write_compact(json::Value(std::move(array)));
}

bool is_canonical(engine::EngineHandle& h, const std::string& key_id) {
  const EngineStore store = engine_store(h);
  return federation::accord::is_canonical(*store.services.directory, key_id);
}

// Joins the records by hand because `write_key_record` appends finished text to `out`. The comma
// goes before every record but the first: three records give "[a,b,c]" and none give "[]".
std::string list_canonical_servers(engine::EngineHandle& h) {
  const std::vector<records::KeyRecord> servers =
      engine::list_canonical_servers(*h.parts().backend);
  std::string out = "[";
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (i > 0) out.push_back(',');
    codecs::write_key_record(servers[i], out);
  }
  out.push_back(']');
  return out;
}

// Flattens the servers into one entry per transport hint. A server with two hints appears twice
// under the same `key_id`, and one without hints does not appear.
std::string canonical_bootstrap_hints(engine::EngineHandle& h) {
  const std::vector<records::KeyRecord> servers =
      engine::list_canonical_servers(*h.parts().backend);
  json::Array entries;
  for (const records::KeyRecord& server : servers) {
    // The hint is a non-const reference so that its strings can be moved out. `server.key_id` is
    // copied instead, because later hints of the same server need it again.
    for (federation::founders::TransportHint& hint :
         federation::founders::transport_hints_of(server)) {
      json::Object entry;
      entry.push_back("destination", json::Value(std::move(hint.destination)));
      entry.push_back("key_id", json::Value(server.key_id));
      entry.push_back("kind", json::Value(std::move(hint.kind)));
      entries.push_back(json::Value(std::move(entry)));
    }
  }
  return json::write_compact(json::Value(std::move(entries)));
}

std::string local_identity_aggregate(engine::EngineHandle& h,
                                     const std::optional<std::string>& transport_x25519_b64,
                                     const std::optional<std::string>& transport_ed25519_b64) {
  const std::shared_ptr<const records::LocalSigner>& signer = h.parts().local_signer;
  // Checked before anything else, so a node without a signer is refused before a content identity
  // could be created for it.
  if (!signer) {
    throw invalid(
        "local_identity_aggregate: no local signing key configured (the signing role is "
        "mandatory \u2014 pass local_key_id + local_key_path to the Engine constructor)");
  }
  engine::LocalIdentityAggregate aggregate;
  aggregate.key_id = signer->key_id();
  aggregate.pqc_key_id = signer->pqc_key_id();
  aggregate.ed25519_pubkey_b64 = base::base64_encode(std::span(signer->public_key()));
  // Reading the post-quantum key can fail, and doing it ahead of the content identity means such a
  // failure creates nothing.
  try {
    aggregate.ml_dsa_65_pubkey_b64 = signer->local_pqc_public_key_b64();
  } catch (const records::LocalSignerError& e) {
    throw runtime_failure(e.what());
  }
  // Loaded (and on the first call ever, created) before the transport keys are checked, so a
  // refused call may still leave the content identity behind.
  const federation::ContentKemPublicKeys kem =
      engine_blob_storage(h)->load_or_init_content_kem_identity();
  aggregate.content_x25519_pubkey_b64 = kem.content_x25519_pubkey_b64;
  aggregate.content_ml_kem_768_pubkey_b64 = kem.content_ml_kem_768_pubkey_b64;
  // The content X25519 key is an input to this check, so the identity has to be loaded by now. A
  // returned text is the reason for refusal and is raised as a blob backend error, not as an
  // invalid argument.
  if (std::optional<std::string> refusal = engine::transport_pubkeys_refusal(
          transport_x25519_b64, transport_ed25519_b64, aggregate.content_x25519_pubkey_b64)) {
    throw federation::BlobError::backend(std::move(*refusal));
  }
  // Copied only after the check has passed; a transport key that was not given stays absent in the
  // aggregate.
  aggregate.reticulum_x25519_pubkey_b64 = transport_x25519_b64;
  aggregate.reticulum_ed25519_pubkey_b64 = transport_ed25519_b64;
  // Wall-clock milliseconds since the Unix epoch, with fractions cut off: 1.5009 seconds after it
  // would give 1500.
  aggregate.evaluated_at_unix_ms =
      static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
  return engine::local_identity_aggregate_json(aggregate);
}

}  // namespace fenra::py::persist_engine
