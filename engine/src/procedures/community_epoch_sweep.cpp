#include "fenra/engine/community_epoch_sweep.hpp"

#include <exception>
#include <set>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/federation/blob/withdraws.hpp"
#include "fenra/federation/blob/floor.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/community_dek/key_states.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/local_signer.hpp"

namespace fenra::engine {

namespace {

namespace json = base::json;
using federation::BlobError;
using federation::CommunityDekKeyState;

constexpr std::string_view kHoldsBytesPrefix = "holds_bytes:sha256:";

// The blob a holds_bytes announcement names: the first of its evidence refs, when it is text.
const std::string* announced_digest(const records::Attestation& row) {
  if (!row.attestation_type.starts_with(kHoldsBytesPrefix)) return nullptr;
  const json::Value* refs = row.attestation_envelope.find("evidence_refs");
  if (!refs || !refs->is_array() || refs->as_array().empty()) return nullptr;
  const json::Value& first = refs->as_array().front();
  return first.is_string() ? &first.as_string() : nullptr;
}

json::Value epoch_list(const std::vector<std::uint64_t>& epochs) {
  json::Array out;
  for (const std::uint64_t epoch : epochs) out.push_back(json::Value(epoch));
  return json::Value(std::move(out));
}

json::Value report_value(const EpochSweepReport& report) {
  json::Array blocked;
  for (const auto& [epoch, live] : report.blocked) {
    blocked.push_back(json::Value(json::Array{json::Value(epoch), json::Value(live)}));
  }
  json::Array failed;
  for (const auto& [epoch, text] : report.failed) {
    failed.push_back(json::Value(json::Array{json::Value(epoch), json::Value(text)}));
  }
  json::Object out;
  out.push_back("blocked", json::Value(std::move(blocked)));
  out.push_back("destroyed", epoch_list(report.destroyed));
  out.push_back("disabled", epoch_list(report.disabled));
  out.push_back("evicted_objects", json::Value(report.evicted_objects));
  out.push_back("failed", json::Value(std::move(failed)));
  return json::Value(std::move(out));
}

}  // namespace

std::string epoch_sweep_report_json(const EpochSweepReport& report) {
  return json::write_compact(report_value(report));
}

std::uint64_t community_dek_evict_epoch(const EngineServices& services,
                                        const federation::BlobStorage& storage,
                                        const records::LocalSigner& signer,
                                        std::string_view community_key_id,
                                        std::string_view minter_key_id, std::uint64_t epoch,
                                        base::Instant now) {
  const std::vector<federation::BlobHash> live =
      storage.community_dek_live_epoch_objects(community_key_id, minter_key_id, epoch);
  if (live.empty()) return 0;
  std::set<std::string> digests;
  for (const federation::BlobHash& digest : live) digests.insert(base::hex_encode(digest));

  // Every announcement of these bytes is retracted before any byte goes: a node must never
  // stand as the holder of bytes it deleted. A claim an earlier failed eviction already
  // retracted is retracted again; the withdraws rule keeps the first.
  const std::string node_key_id = derive_key_id(signer);
  std::vector<records::Attestation> announcements;
  try {
    announcements = services.directory->list_attestations_by(node_key_id);
  } catch (const std::exception& error) {
    throw BlobError::backend(std::string("evict epoch: list_attestations_by: ") + error.what());
  }
  for (const records::Attestation& row : announcements) {
    const std::string* digest = announced_digest(row);
    if (!digest || !digests.contains(*digest)) continue;
    try {
      federation::blob::emit_withdraws(*services.directory, row, signer, now);
    } catch (const std::exception& error) {
      throw BlobError::attestation_emission_failed(
          "evict epoch " + std::to_string(epoch) + " of " +
          federation::blob::quoted_debug(community_key_id) + ": withdraws for announcement " +
          row.attestation_id +
          " could not be admitted; bytes left in place for retry: " + error.what());
    }
  }
  return storage.community_dek_evict_epoch_objects(community_key_id, minter_key_id, epoch, now);
}

EpochSweepReport sweep_community_epochs(const EngineServices& services,
                                        const federation::BlobStorage& storage,
                                        const records::LocalSigner& signer,
                                        std::string_view community_key_id, base::Instant now) {
  const std::string minter = derive_key_id(signer);
  const std::uint64_t current = storage.community_dek_current_epoch(community_key_id, minter);
  const std::optional<std::uint64_t> retain =
      storage.community_dek_retain_past_epochs(community_key_id, minter);
  EpochSweepReport report;
  for (const auto& [epoch, state] : storage.community_dek_epochs(community_key_id, minter)) {
    if (state == CommunityDekKeyState::Destroyed || epoch >= current) continue;
    if (state == CommunityDekKeyState::Enabled) {
      // Below the current epoch and not destroyed: the move needs none of the transition checks.
      storage.community_dek_set_key_state(community_key_id, minter, epoch,
                                          CommunityDekKeyState::Disabled);
      report.disabled.push_back(epoch);
    }
    if (retain && current - epoch > *retain) {
      try {
        report.evicted_objects += community_dek_evict_epoch(services, storage, signer,
                                                            community_key_id, minter, epoch, now);
      } catch (const BlobError& error) {
        report.failed.emplace_back(epoch, error.what());
        continue;
      }
    }
    const std::uint64_t live =
        storage.community_dek_epoch_object_count(community_key_id, minter, epoch);
    if (live > 0) {
      report.blocked.emplace_back(epoch, live);
      continue;
    }
    federation::community_dek::transition_community_dek_key_state(
        storage, community_key_id, minter, epoch, CommunityDekKeyState::Destroyed);
    report.destroyed.push_back(epoch);
  }
  return report;
}

std::string sweep_all_communities_json(const EngineServices& services,
                                       const federation::BlobStorage& storage,
                                       const records::LocalSigner& signer, base::Instant now) {
  json::Array out;
  for (const std::string& community : storage.community_dek_communities()) {
    json::Object entry;
    entry.push_back("community", json::Value(community));
    try {
      entry.push_back(
          "ok", report_value(sweep_community_epochs(services, storage, signer, community, now)));
    } catch (const BlobError& error) {
      entry.push_back("error", json::Value(error.what()));
    }
    out.push_back(json::Value(std::move(entry)));
  }
  return json::write_compact(json::Value(std::move(out)));
}

}  // namespace fenra::engine
