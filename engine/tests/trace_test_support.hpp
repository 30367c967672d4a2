/*
 * Builds signed traces and the stores that ingest tests run them against. A test makes a trace,
 * edits it, lets an agent sign it and only then wraps it into a batch body, because the signature
 * covers the trace as it was when signed. The agent's public keys must be seeded for lookups by
 * key id to find them. The scripted store passes key reads and row writes on to another store but
 * sends attestations to a scripted directory, so memberships can be scripted while rows land in
 * SQLite. Signer and scripted store keep references, so what they are given must outlive them.
 */
#pragma once

// What the trace ingest tests share: agents that sign traces with both halves, a migrated
// in-memory SQLite store with its directory, key rows seeded straight into federation_keys,
// and a directory double that scripts the writer's memberships.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fenra/testing/null_accessors_directory.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/trace_batch.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/engine/trace/scrub_records.hpp"
#include "fenra/engine/trace/trace_signature.hpp"
#include "fenra/engine/trace/trace_store.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/trace_batch.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"

namespace fenra::engine::trace::test {

// A view without a copy: the text must outlive the span, so a temporary string may be passed only
// within one full expression.
inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// An agent's hybrid key: Ed25519 and ML-DSA-65 from one seed byte each.
struct Agent {
  std::string key_id;
  // Must stay declared after key_id: the constructor builds it from the key_id member, since the
  // id argument has already been moved from by then.
  std::string pqc_key_id;
  crypto::Ed25519KeyPair ed25519;
  crypto::MlDsa65KeyPair ml_dsa;

  // Keys depend only on the seed, so a test gets the same ones on each run. Seed 11 fills the
  // Ed25519 seed with 11 and the ML-DSA-65 seed with 12; an agent with seed 12 would share that
  // byte, and 255 wraps to 0 for the second key.
  Agent(std::string id, std::uint8_t seed)
      : key_id(std::move(id)),
        pqc_key_id(key_id + "-pqc"),
        ed25519(crypto::ed25519_keypair_from_seed(filled(seed))),
        ml_dsa(crypto::mldsa65_keypair_from_seed(filled(static_cast<std::uint8_t>(seed + 1)))) {}

  std::string ed25519_b64() const { return base::base64_encode(ed25519.public_key()); }
  std::string ml_dsa_b64() const { return base::base64_encode(ml_dsa.verifying_key()); }

  // Signs `trace` as a capturing agent does: Ed25519 over the canonical bytes of its schema
  // version, ML-DSA-65 over those bytes followed by the Ed25519 signature.
  void sign(records::CompleteTrace& trace, bool with_pqc = true) const {
    // The key ids go in before the message is built, so the signed bytes are taken from a trace
    // that already names its signer.
    trace.signature_key_id = key_id;
    trace.pqc_key_id = with_pqc ? std::optional<std::string>(pqc_key_id) : std::nullopt;
    const std::string message = trace_signed_bytes(trace);
    const auto classical = ed25519.sign(bytes_of(message));
    trace.signature = base::base64_encode(classical);
    // Signing again without the ML-DSA half must not leave the earlier signature behind.
    trace.signature_ml_dsa_65.reset();
    if (!with_pqc) return;
    // The raw 64 signature bytes are appended, not their base64 text. The order, message first and
    // signature second, is part of what is signed, so a verifier has to join them in the same way.
    std::vector<std::uint8_t> bound(message.begin(), message.end());
    bound.insert(bound.end(), classical.begin(), classical.end());
    trace.signature_ml_dsa_65 =
        base::base64_encode(crypto::mldsa65_sign_deterministic(ml_dsa.signing_key(), bound));
  }

 private:
  static std::array<std::uint8_t, 32> filled(std::uint8_t byte) {
    std::array<std::uint8_t, 32> out{};
    out.fill(byte);
    return out;
  }
};

inline records::TraceComponent component(records::ReasoningEventType type, std::string data_json,
                                         std::string_view ts = "2026-03-01T10:00:00.123456Z") {
  records::TraceComponent c;
  c.component_type = records::ComponentType::Rationale;
  c.event_type = type;
  c.timestamp = records::TraceTimestamp::parse(ts);
  // A named value keeps the parsed tree alive for the loop; parsed inside the loop header, it
  // could be gone before the first pass. The text must be a JSON object.
  const base::json::Value data = base::json::parse(data_json);
  for (const auto& [key, value] : data.as_object()) c.data[key] = value;
  return c;
}

// A trace of `version` with `n` components (THOUGHT_START, then DMA_RESULTS...), unsigned.
inline records::CompleteTrace make_trace(std::string id, std::string version = "2.7.0",
                                         std::size_t n = 2) {
  records::CompleteTrace t;
  t.trace_id = id;
  // Traces with different ids get different thoughts but share the task and the agent hash below.
  t.thought_id = "thought-" + id;
  t.task_id = "task-1";
  t.agent_id_hash = "agent-hash-1";
  t.started_at = records::TraceTimestamp::parse("2026-03-01T10:00:00Z");
  t.completed_at = records::TraceTimestamp::parse("2026-03-01T10:00:01.5Z");
  t.trace_level = records::TraceLevel::Detailed;
  t.trace_schema_version = version;
  // Compared by exact text, so a trace of another version carries no profile unless the test sets
  // one.
  if (version == "2.7.9" || version == "3.0.0") {
    t.deployment_profile = records::DeploymentProfile{
        "assistant", "tpl", "health", "cloud", std::string("eu-west"), "strict"};
  }
  // With n = 3 this gives THOUGHT_START with attempt_index 0 and DMA_RESULTS with 1 and 2, each at
  // the same default timestamp. With n = 0 the trace has no components.
  for (std::size_t i = 0; i < n; ++i) {
    const auto type = i == 0 ? records::ReasoningEventType::ThoughtStart
                             : records::ReasoningEventType::DmaResults;
    t.components.push_back(component(type, R"({"attempt_index":)" + std::to_string(i) +
                                               R"(,"reasoning":"step )" + std::to_string(i) +
                                               R"(","score":0.5})"));
  }
  return t;
}

// The version and level here describe the envelope; each trace keeps the ones it was made with, so
// a test can make them disagree. An event gets the batch level, whatever the trace's own level is.
inline std::string batch_body(const std::vector<records::CompleteTrace>& traces,
                              std::string_view version = "2.7.0",
                              records::TraceLevel level = records::TraceLevel::Detailed) {
  records::BatchEnvelope envelope;
  envelope.batch_timestamp = base::parse_rfc3339("2026-03-01T10:00:02Z");
  envelope.consent_timestamp = base::parse_rfc3339("2026-03-01T09:00:00Z");
  envelope.trace_level = level;
  envelope.trace_schema_version = std::string(version);
  for (const records::CompleteTrace& t : traces) envelope.events.push_back({t, level});
  return codecs::write_batch_envelope(envelope);
}

// A migrated in-memory SQLite store and its directory.
struct SqliteFixture {
  std::shared_ptr<store::sqlite::SqliteBackend> backend;
  std::shared_ptr<const store::sqlite::SqliteDirectory> directory;

  // In memory, or on the file `path` (which the caller owns and removes).
  SqliteFixture() : SqliteFixture("sqlite::memory:", true) {}
  explicit SqliteFixture(const std::string& path) : SqliteFixture("sqlite:///" + path, false) {}

  // The k-th column of every row `sql` selects, as text ("NULL" for a null).
  std::vector<std::vector<std::string>> rows(std::string_view sql) {
    return backend->run_reader_task([&](store::sqlite::Connection& connection) {
      store::sqlite::Statement select = connection.prepare_uncached(sql);
      std::vector<std::vector<std::string>> out;
      while (select.step()) {
        std::vector<std::string> row;
        for (int i = 0; i < select.column_count(); ++i) {
          // Values are copied into strings here because the statement ends with the task. Anything
          // but null and integer is read as text, and a text column holding NULL looks the same as
          // a null.
          switch (select.column_type(i)) {
            case store::sqlite::ColumnType::kNull:
              row.push_back("NULL");
              break;
            case store::sqlite::ColumnType::kInteger:
              row.push_back(std::to_string(select.column_int64(i)));
              break;
            default:
              row.push_back(select.column_text(i));
          }
        }
        out.push_back(std::move(row));
      }
      return out;
    });
  }

  // A federation_keys row with only what the trace reads set for real.
  void seed_key(std::string_view key_id, std::string_view ed25519_b64,
                std::optional<std::string> ml_dsa_b64 = std::nullopt,
                std::optional<std::string> valid_until = std::nullopt) {
    backend->run_writer_task([&](store::sqlite::Connection& connection) {
      store::sqlite::Statement insert = connection.prepare(
          "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, "
          "algorithm, identity_type, identity_ref, valid_from, valid_until, "
          "registration_envelope, original_content_hash, scrub_signature_classical, "
          "scrub_key_id, scrub_timestamp, persist_row_hash, admitted_at) VALUES (?1, ?2, ?3, "
          "'hybrid', 'agent', ?1, '2026-01-01T00:00:00+00:00', ?4, '{}', x'00', 'sig', ?1, "
          "'2026-01-01T00:00:00+00:00', 'h', '2026-01-01T00:00:00+00:00')");
      // ?1 is used three times, so the row names itself as its identity and as its scrub key. The
      // insert skips registration: envelope, hash and signature are constants, and valid_from lies
      // before the dates of the traces made above.
      insert.bind(1, key_id).bind(2, ed25519_b64).bind(3, ml_dsa_b64).bind(4, valid_until);
      insert.run();
    });
  }
  void seed_agent(const Agent& agent) {
    // The classical id carries only the Ed25519 key; the row under the pqc id carries both halves.
    seed_key(agent.key_id, agent.ed25519_b64());
    seed_key(agent.pqc_key_id, agent.ed25519_b64(), agent.ml_dsa_b64());
  }

  std::int64_t count(std::string_view table) {
    return backend->run_reader_task([&](store::sqlite::Connection& connection) {
      // A table name cannot be a bound parameter, so it is joined into the text; pass literals
      // only.
      store::sqlite::Statement select =
          connection.prepare_uncached("SELECT COUNT(*) FROM " + std::string(table));
      // COUNT(*) yields one row even for an empty table, so the result of the step needs no check.
      select.step();
      return select.column_int64(0);
    });
  }

 private:
  SqliteFixture(const std::string& dsn, bool in_memory) {
    base::log::Capture quiet;
    backend = store::sqlite::open(dsn, in_memory);
    directory = store::sqlite::SqliteDirectory::create(backend);
  }
};

// The node's Ed25519 key as the scrub signer.
class NodeKeySigner final : public ScrubSigner {
 public:
  // Borrows the agent; a temporary Agent would leave node_ dangling.
  explicit NodeKeySigner(const Agent& node) : node_(node) {}
  const std::string& key_id() const override { return node_.key_id; }
  std::variant<std::vector<std::uint8_t>, std::string> sign(
      std::span<const std::uint8_t> bytes) const override {
    // Only the bytes alternative of the result is returned here, so tests with this signer do not
    // reach a caller's handling of the string one.
    const auto sig = node_.ed25519.sign(bytes);
    return std::vector<std::uint8_t>(sig.begin(), sig.end());
  }

 private:
  const Agent& node_;
};

// Scripted answers for what writer admission reads; every other operation is not carried.
class ScriptedDirectory final : public fenra::testing::NullAccessorsDirectory {
 public:
  // The transparent comparator lets the string_view lookups below search without building a
  // string.
  std::map<std::string, std::string, std::less<>> principals;
  std::map<std::string, std::vector<std::string>, std::less<>> families_of;
  std::map<std::string, std::vector<std::string>, std::less<>> communities_of;
  // Membership and possession are scripted apart: families_of may name a family that is missing
  // here, and its lookup then finds nothing.
  std::set<std::string, std::less<>> held_families;
  std::set<std::string, std::less<>> held_communities;
  std::map<std::string, std::string, std::less<>> identities;  // occurrence key -> identity
  std::map<std::string, records::KeyRecord, std::less<>> keys;
  // Affects only the family and community lookups; principals, memberships, identities and keys
  // still answer.
  bool fail_lookups = false;
  mutable int principal_reads = 0;
  // Counts family and community reads together, so reading both for one member adds 2.
  mutable int membership_reads = 0;

  std::string principal_of(std::string_view key_id) const override {
    ++principal_reads;
    const auto it = principals.find(key_id);
    // A key without an entry is its own principal, so tests list only the keys that differ.
    return it == principals.end() ? std::string(key_id) : it->second;
  }
  std::vector<std::string> active_family_key_ids_for(std::string_view member) const override {
    ++membership_reads;
    const auto it = families_of.find(member);
    return it == families_of.end() ? std::vector<std::string>{} : it->second;
  }
  std::vector<std::string> active_community_key_ids_for(std::string_view member) const override {
    ++membership_reads;
    const auto it = communities_of.find(member);
    return it == communities_of.end() ? std::vector<std::string>{} : it->second;
  }
  std::optional<records::Family> lookup_family(std::string_view id) const override {
    // Checked before the held set, so even a held family fails.
    if (fail_lookups) throw records::FederationError::backend("lookup_family: disk gone");
    if (!held_families.contains(id)) return std::nullopt;
    records::Family family;
    family.family_key_id = std::string(id);
    return family;
  }
  std::optional<records::Community> lookup_community(std::string_view id) const override {
    if (fail_lookups) throw records::FederationError::backend("lookup_community: disk gone");
    if (!held_communities.contains(id)) return std::nullopt;
    records::Community community;
    community.community_key_id = std::string(id);
    return community;
  }
  std::optional<records::IdentityOccurrence> lookup_identity_for_occurrence(
      std::string_view key_id) const override {
    const auto it = identities.find(key_id);
    if (it == identities.end()) return std::nullopt;
    records::IdentityOccurrence occurrence;
    occurrence.identity_key_id = it->second;
    occurrence.occurrence_key_id = std::string(key_id);
    return occurrence;
  }
  std::optional<records::KeyRecord> lookup_public_key(std::string_view key_id) const override {
    const auto it = keys.find(key_id);
    if (it == keys.end()) return std::nullopt;
    return it->second;
  }
};

// The SQLite store's key reads and row writes under a scripted directory.
class ScriptedTraceStore : public TraceStore {
 public:
  ScriptedTraceStore(const TraceStore& rows, const federation::FederationDirectory& directory)
      : rows_(rows), directory_(directory) {}
  // The scripted directory, not the one that belongs to the store behind rows_.
  const federation::FederationDirectory& directory() const override { return directory_; }
  std::optional<std::string> lookup_public_key(std::string_view key_id) const override {
    return rows_.lookup_public_key(key_id);
  }
  LiveKeySample sample_public_keys(std::size_t limit) const override {
    return rows_.sample_public_keys(limit);
  }
  // One write per attestation through the scripted directory, each outcome its own.
  std::vector<store::LocalWriteOutcome> insert_local_attestations(
      std::span<const records::LocalAttestationInput> inputs) const override {
    std::vector<store::LocalWriteOutcome> outcomes;
    for (const records::LocalAttestationInput& input : inputs) {
      // The result at index i belongs to inputs[i], so no input may be skipped here.
      outcomes.push_back(
          store::local_write_outcome([&] { return directory_.attestation_insert_local(input); }));
    }
    return outcomes;
  }
  TraceEventCounts insert_trace_events(
      std::span<const records::TraceEventRow> rows) const override {
    return rows_.insert_trace_events(rows);
  }
  std::uint64_t insert_trace_llm_calls(std::span<const records::LlmCallRow> rows) const override {
    return rows_.insert_trace_llm_calls(rows);
  }
  void update_features_batch(std::span<const FeatureEntry> entries) const override {
    rows_.update_features_batch(entries);
  }
  std::vector<std::pair<std::int64_t, records::TraceEventRow>> fetch_trace_events_page(
      std::int64_t after_event_id, std::int64_t limit,
      const std::optional<std::string>& agent_id_hash) const override {
    return rows_.fetch_trace_events_page(after_event_id, limit, agent_id_hash);
  }

 private:
  const TraceStore& rows_;
  const federation::FederationDirectory& directory_;
};

}  // namespace fenra::engine::trace::test
