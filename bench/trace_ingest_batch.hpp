#pragma once

// What the trace ingest benchmarks share: a migrated SQLite file store with a directory, the
// signers' keys, the node's scrub signer and a batch of distinct signed traces with what the
// bare floors need of it. Only for the benchmark binary.

#include <time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/trace_batch.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/engine/trace/ingest_pipeline.hpp"
#include "fenra/engine/trace/scrub_records.hpp"
#include "fenra/engine/trace/scrubber.hpp"
#include "fenra/engine/trace/trace_rows.hpp"
#include "fenra/engine/trace/trace_signature.hpp"
#include "fenra/engine/trace/trace_store.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/trace_store.hpp"

namespace fenra_bench_trace {

namespace trace = fenra::engine::trace;
namespace sqlite = fenra::store::sqlite;
using fenra::records::CompleteTrace;

constexpr std::size_t kTraces = 512;
constexpr std::size_t kComponents = 2;

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::array<std::uint8_t, 32> filled(std::uint8_t byte) {
  std::array<std::uint8_t, 32> out{};
  out.fill(byte);
  return out;
}

// The CPU time the calling thread has run. Both halves of a ratio run on the calling thread
// (the store's checkpointer thread aside, which serves both alike), so their CPU times stay a
// fair ratio on a loaded machine, where wall time also counts the waits for a core.
inline std::chrono::nanoseconds thread_cpu_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

struct Keys {
  fenra::crypto::Ed25519KeyPair ed25519 = fenra::crypto::ed25519_keypair_from_seed(filled(3));
  fenra::crypto::MlDsa65KeyPair ml_dsa = fenra::crypto::mldsa65_keypair_from_seed(filled(4));
  std::string ed25519_b64 = fenra::base::base64_encode(ed25519.public_key());
  std::string ml_dsa_b64 = fenra::base::base64_encode(ml_dsa.verifying_key());
};

// A file store in the temporary folder, migrated as the node opens it; removed at the end.
class ScratchStore {
 public:
  explicit ScratchStore(const std::string& tag)
      : path_(std::filesystem::temp_directory_path() /
              ("fenra-bench-ingest-" + tag + "-" + std::to_string(::getpid()) + ".db")) {
    remove();
    fenra::base::log::Capture quiet;
    backend = sqlite::open("sqlite:///" + path_.string(), false);
    directory = sqlite::SqliteDirectory::create(backend);
  }
  ~ScratchStore() {
    directory.reset();
    backend.reset();
    remove();
  }
  void seed_key(const std::string& key_id, const std::string& ed25519,
                const std::optional<std::string>& ml_dsa) {
    backend->run_writer_task([&](sqlite::Connection& connection) {
      sqlite::Statement insert = connection.prepare(
          "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, "
          "algorithm, identity_type, identity_ref, valid_from, registration_envelope, "
          "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
          "persist_row_hash, admitted_at) VALUES (?1, ?2, ?3, 'hybrid', 'agent', ?1, "
          "'2026-01-01T00:00:00+00:00', '{}', x'00', 'sig', ?1, '2026-01-01T00:00:00+00:00', 'h', "
          "'2026-01-01T00:00:00+00:00')");
      insert.bind(1, key_id).bind(2, ed25519).bind(3, ml_dsa);
      insert.run();
    });
  }

  std::shared_ptr<sqlite::SqliteBackend> backend;
  std::shared_ptr<const sqlite::SqliteDirectory> directory;

 private:
  void remove() {
    std::error_code ignored;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::remove(path_.string() + suffix, ignored);
    }
  }
  std::filesystem::path path_;
};

class NodeSigner final : public trace::ScrubSigner {
 public:
  NodeSigner() : key_(fenra::crypto::ed25519_keypair_from_seed(filled(9))), id_("node-key") {}
  const std::string& key_id() const override { return id_; }
  std::variant<std::vector<std::uint8_t>, std::string> sign(
      std::span<const std::uint8_t> bytes) const override {
    const auto sig = key_.sign(bytes);
    return std::vector<std::uint8_t>(sig.begin(), sig.end());
  }

 private:
  fenra::crypto::Ed25519KeyPair key_;
  std::string id_;
};

// One batch of kTraces distinct signed traces: the body, and for the floor each trace's signed
// bytes and signatures and the rows it stores.
struct Batch {
  std::string body;
  std::vector<CompleteTrace> traces;
  std::vector<std::string> messages;
  std::vector<fenra::records::TraceEventRow> rows;
};

inline Batch make_batch(const Keys& keys, std::uint64_t n) {
  Batch batch;
  fenra::records::BatchEnvelope envelope;
  envelope.batch_timestamp = fenra::base::parse_rfc3339("2026-03-01T10:00:02Z");
  envelope.consent_timestamp = envelope.batch_timestamp;
  envelope.trace_level = fenra::records::TraceLevel::Generic;
  envelope.trace_schema_version = "2.7.0";
  for (std::size_t i = 0; i < kTraces; ++i) {
    CompleteTrace t;
    t.trace_id = "trace-" + std::to_string(n) + "-" + std::to_string(i);
    t.thought_id = "thought-" + std::to_string(n) + "-" + std::to_string(i);
    t.task_id = "task-1";
    t.agent_id_hash = "4f2a9c0d8e7b6a5f4e3d2c1b0a998877";
    t.started_at = fenra::records::TraceTimestamp::parse("2026-03-01T10:00:00.125Z");
    t.completed_at = fenra::records::TraceTimestamp::parse("2026-03-01T10:00:01.5Z");
    t.trace_level = fenra::records::TraceLevel::Generic;
    t.trace_schema_version = "2.7.0";
    for (std::size_t c = 0; c < kComponents; ++c) {
      fenra::records::TraceComponent component;
      component.component_type = fenra::records::ComponentType::Rationale;
      component.event_type = c == 0 ? fenra::records::ReasoningEventType::ThoughtStart
                                    : fenra::records::ReasoningEventType::DmaResults;
      component.timestamp = fenra::records::TraceTimestamp::parse("2026-03-01T10:00:00.5Z");
      const fenra::base::json::Value data = fenra::base::json::parse(
          R"({"attempt_index":)" + std::to_string(c) +
          R"(,"reasoning":"weighed the request against policy","alternatives":["defer","answer"],"score":0.8125})");
      for (const auto& [key, value] : data.as_object()) component.data[key] = value;
      t.components.push_back(std::move(component));
    }
    t.signature_key_id = "agent";
    t.pqc_key_id = "agent-pqc";
    std::string message = trace::trace_signed_bytes(t);
    const auto classical = keys.ed25519.sign(bytes_of(message));
    t.signature = fenra::base::base64_encode(classical);
    std::vector<std::uint8_t> bound(message.begin(), message.end());
    bound.insert(bound.end(), classical.begin(), classical.end());
    t.signature_ml_dsa_65 = fenra::base::base64_encode(
        fenra::crypto::mldsa65_sign_deterministic(keys.ml_dsa.signing_key(), bound));
    for (auto& row : trace::decompose_trace(t).events) batch.rows.push_back(std::move(row));
    envelope.events.push_back({t, fenra::records::TraceLevel::Generic});
    batch.messages.push_back(std::move(message));
    batch.traces.push_back(std::move(t));
  }
  batch.body = fenra::codecs::write_batch_envelope(envelope);
  return batch;
}

// A pipeline over a fresh file store that holds the batch signer's keys: the null scrubber and
// the node's signer, as an ingest of a node without a scrubber runs.
struct IngestRig {
  explicit IngestRig(const std::string& tag) : store(tag) {
    store.seed_key("agent", keys.ed25519_b64, std::nullopt);
    store.seed_key("agent-pqc", keys.ed25519_b64, keys.ml_dsa_b64);
    trace_store = fenra::store::sqlite::make_trace_store(store.backend, store.directory);
  }

  const Keys keys;
  ScratchStore store;
  std::unique_ptr<trace::TraceStore> trace_store;
  const trace::NullScrubber scrubber;
  const NodeSigner signer;
  trace::IngestContext context() const { return {*trace_store, scrubber, signer}; }
};

}  // namespace fenra_bench_trace
