// The re-key doors (see rekey_methods.hpp). Each opens the engine's store for the call, runs the
// engine's operation to completion on the calling thread (the frame released the interpreter
// lock) and writes the report; nothing is kept between calls.

#include "persist/rekey_methods.hpp"

#include <memory>

#include "fenra/base/encoding.hpp"
#include "fenra/base/error.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/engine/device_rekey.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/key_grant_emission.hpp"
#include "fenra/engine/retroactive_regrant.hpp"
#include "fenra/federation/at_rest/member_rewrap.hpp"
#include "fenra/federation/at_rest/rekey_outcome.hpp"
#include "persist/encode_failure.hpp"
#include "persist/engine_store.hpp"

namespace fenra::py::persist_engine {

namespace {

namespace json = base::json;
namespace at_rest = federation::at_rest;

// The reports are written with their members in name order, whatever order they were added in;
// a text the writer refuses (a stored key id that is not UTF-8) fails the call, never the JSON.
std::string write_report(const json::Value& report, const char* what) {
  // The try covers only the writing: by now the engine's operation has finished, so a failure here
  // loses the report text but does not undo what was granted.
  try {
    return json::write_compact_sorted(report);
  } catch (const base::Error& error) {
    // The label in what ("rekey" or "rewrap") tells the caller which report could not be encoded.
    throw encode_failure(what, error);
  }
}

// A two-element array in which position carries the meaning: pair("k1", 3) is written as ["k1",3].
// Callers rely on the key coming first.
json::Value pair(const std::string& first, json::Value second) {
  return json::Value(json::Array{json::Value(first), std::move(second)});
}

// One [minter_key_id, epoch] pair per entry, in the order given. Minter "m" with epochs 4 and 5
// gives [["m",4],["m",5]], and an empty vector gives [] rather than a missing member.
json::Value minter_epochs(const std::vector<federation::MinterEpoch>& epochs) {
  json::Array out;
  for (const federation::MinterEpoch& e : epochs) out.push_back(pair(e.minter_key_id, e.epoch));
  return json::Value(std::move(out));
}

// Shared by the self and family doors, so both answer the same five members. Each list is built
// first and then moved into the report; an outcome with nothing to tell still carries all five,
// the lists as [].
std::string newcomer_report(const at_rest::RekeyOutcome& outcome) {
  json::Array changed_blobs;
  // Digests are raw bytes, so they go out as hex text.
  for (const federation::BlobHash& sha : outcome.changed_blobs) {
    changed_blobs.push_back(json::Value(base::hex_encode(sha)));
  }
  // Only the stream and its epoch travel; the group the stream is sealed for is the caller's.
  json::Array changed_streams;
  for (const at_rest::ChangedStream& stream : outcome.changed_streams) {
    // A fresh object for each stream, because the previous one was moved into the array.
    json::Object entry;
    entry.push_back("epoch", json::Value(stream.epoch));
    entry.push_back("stream_id", json::Value(stream.stream_id));
    changed_streams.push_back(json::Value(std::move(entry)));
  }
  json::Array excluded;
  for (const std::string& key : outcome.excluded) excluded.push_back(json::Value(key));
  json::Array granted;
  // Each entry becomes [recipient, wraps], so the recipient's key id stays a plain value and is
  // not used as a member name.
  for (const auto& [recipient, wraps] : outcome.granted) {
    granted.push_back(pair(recipient, json::Value(wraps)));
  }
  json::Object report;
  report.push_back("blobs_scanned", json::Value(outcome.blobs_scanned));
  report.push_back("changed_blobs", json::Value(std::move(changed_blobs)));
  report.push_back("changed_streams", json::Value(std::move(changed_streams)));
  report.push_back("excluded", json::Value(std::move(excluded)));
  report.push_back("granted", json::Value(std::move(granted)));
  return write_report(json::Value(std::move(report)), "rekey");
}

}  // namespace

// Takes the whole list of new devices in one engine call, so one report covers them all.
std::string rekey_self_occurrence_add_json(engine::EngineHandle& h,
                                           const std::string& identity_key_id,
                                           const std::vector<std::string>& new_occurrence_key_ids) {
  // The store stays in a local because the emitter is built from its services and its dereferenced
  // storage; it must live until the operation returns.
  const EngineStore store = engine_store(h);
  // Construction resolved the minter sentinel before the engine served any call.
  const engine::KeyGrantEmitter emitter{
      store.services, *store.storage, {}, {}, h.parts().local_signer.get()};
  return newcomer_report(
      engine::rekey_self_occurrence_add(emitter, identity_key_id, new_occurrence_key_ids));
}

// The same path as the self door, for one new member of a family: open the store, build the
// emitter, run the re-key, write the shared report.
std::string rekey_family_member_add_json(engine::EngineHandle& h, const std::string& family_key_id,
                                         const std::string& new_member_identity_key_id) {
  const EngineStore store = engine_store(h);
  // The signer goes in as a raw pointer owned by the engine's parts, and is null when the engine
  // has no LocalSigner. This door makes no check of its own for that.
  const engine::KeyGrantEmitter emitter{
      store.services, *store.storage, {}, {}, h.parts().local_signer.get()};
  return newcomer_report(
      engine::rekey_family_member_add(emitter, family_key_id, new_member_identity_key_id));
}

std::string rewrap_own_epochs_to_member_devices_json(
    engine::EngineHandle& h, const std::optional<std::string>& member_key_id,
    const std::optional<std::string>& device_key_id) {
  // An empty text is a filter given: only None (or leaving it out) is absent.
  if (member_key_id.has_value() != device_key_id.has_value()) {
    // Member "m1" with device None compares true with false and is refused here. Member "m1" with
    // device "" compares true with true and goes on, the empty device id being passed as a filter.
    throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument,
                              "rewrap_own_epochs_to_member_devices_json: pass both member_key_id "
                              "and device_key_id, or neither");
  }
  // The shared pointer is held for the whole call, since the re-key engine below is given the
  // dereferenced storage.
  const std::shared_ptr<const federation::BlobStorage> storage = engine_blob_storage(h);
  const at_rest::MinterRewrapReport rewrap = engine::rewrap_own_epochs_to_member_devices(
      engine::device_rekey_engine(h.parts(), *storage), member_key_id, device_key_id);
  // Both lists are pairs that start with the community, but the second place differs: an epoch
  // number in changed, a device key id in keyless.
  json::Array changed;
  for (const auto& [community, epoch] : rewrap.changed) changed.push_back(pair(community, epoch));
  json::Array keyless;
  for (const auto& [community, device] : rewrap.keyless) {
    keyless.push_back(pair(community, json::Value(device)));
  }
  json::Object report;
  report.push_back("changed", json::Value(std::move(changed)));
  report.push_back("keyless", json::Value(std::move(keyless)));
  return write_report(json::Value(std::move(report)), "rewrap");
}

// The holder's side of the community re-key. The four ids are passed on unchanged and unchecked,
// all of them plain strings, so a swapped order would still compile.
std::string rekey_community_member_device_add_json(engine::EngineHandle& h,
                                                   const std::string& community_key_id,
                                                   const std::string& member_key_id,
                                                   const std::string& new_occurrence_key_id,
                                                   const std::string& authority_key_id) {
  const std::shared_ptr<const federation::BlobStorage> storage = engine_blob_storage(h);
  const at_rest::DeviceRewrapReport rekey = engine::rekey_community_member_device_add(
      engine::device_rekey_engine(h.parts(), *storage), community_key_id, member_key_id,
      new_occurrence_key_id, authority_key_id);
  // A miss has three parts, so it is written as an object with named members, unlike the epoch
  // lists below, which are plain pairs.
  json::Array content_miss;
  for (const at_rest::ContentMiss& miss : rekey.content_miss) {
    json::Object entry;
    entry.push_back("epoch", json::Value(miss.epoch));
    entry.push_back("minter_key_id", json::Value(miss.minter_key_id));
    entry.push_back("reason", json::Value(miss.reason));
    content_miss.push_back(json::Value(std::move(entry)));
  }
  // The three epoch lists share one shape, [minter_key_id, epoch], and differ only in the member
  // they are stored under.
  json::Object report;
  report.push_back("already_held", minter_epochs(rekey.already_held));
  report.push_back("content_miss", json::Value(std::move(content_miss)));
  report.push_back("epochs_scanned", json::Value(rekey.epochs_scanned));
  report.push_back("granted", minter_epochs(rekey.granted));
  report.push_back("local_only", minter_epochs(rekey.local_only));
  // The label is the same one newcomer_report uses, so an encoding failure reads alike for all
  // three re-key doors.
  return write_report(json::Value(std::move(report)), "rekey");
}

}  // namespace fenra::py::persist_engine
