// The engine's custody doors over one blob, as a named viewer sees it: the blob custody view (who
// may read it, who announced holding it, the copies that can be named, what every entitled device
// last reported), the device-by-device custody view (with a stream's delivery receipts when one
// is named) and the durability deficit (the audience nodes without a live copy). Both are
// authorized like a read of the blob, read the clock once per call and write nothing but the
// access the holding check records. Each call opens the store over the engine's backend and
// keeps nothing.

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/federation/at_rest/crypto_tier.hpp"
#include "fenra/federation/blob/blob_custody.hpp"
#include "fenra/federation/blob/durability_deficit.hpp"
#include "fenra/store/backend.hpp"
#include "persist/engine_methods.hpp"
#include "persist/engine_store.hpp"

namespace fenra::py::persist_engine {

namespace {

namespace json = base::json;
namespace blob = federation::blob;

json::Value text_list(const std::vector<std::string>& items) {
  json::Array out;
  for (const std::string& item : items) out.emplace_back(item);
  return json::Value(std::move(out));
}

// A device's entry; the times and the size are left out when absent.
json::Value device_entry(const blob::DeviceCustody& device) {
  json::Object entry;
  entry.push_back("device_key_id", device.device_key_id);
  entry.push_back("state", std::string(blob::device_custody_word(device.state)));
  if (device.reported_at) entry.push_back("reported_at", base::format_rfc3339(*device.reported_at));
  if (device.received_at) entry.push_back("received_at", base::format_rfc3339(*device.received_at));
  if (device.size) entry.push_back("size", *device.size);
  entry.push_back("challengeable", device.challengeable);
  return json::Value(std::move(entry));
}

std::string custody_json(const blob::BlobCustodyView& view) {
  json::Array access;
  for (const blob::CustodyAccess& person : view.access) {
    json::Object entry;
    entry.push_back("person_key_id", person.person_key_id);
    entry.push_back("devices", text_list(person.devices));
    entry.push_back("via", person.via);
    access.emplace_back(std::move(entry));
  }
  json::Array holders;
  for (const blob::AnnouncedHolder& holder : view.announced_holders) {
    json::Object entry;
    entry.push_back("node_key_id", holder.node_key_id);
    entry.push_back("size_bytes", holder.size_bytes);
    holders.emplace_back(std::move(entry));
  }
  json::Array devices;
  for (const blob::DeviceCustody& device : view.device_custody) {
    devices.push_back(device_entry(device));
  }
  json::Object out;
  out.push_back("sha256_hex", view.sha256_hex);
  out.push_back("tier", std::string(federation::crypto_tier_label(view.tier)));
  out.push_back("cohort_scope", view.cohort_scope);
  out.push_back("size_bytes", view.size_bytes);
  out.push_back("held_here", view.held_here);
  out.push_back("access", std::move(access));
  out.push_back("announced_holders", std::move(holders));
  out.push_back("copies_known", static_cast<std::uint64_t>(view.copies_known));
  out.push_back("copies_observable", view.copies_observable);
  if (view.why) out.push_back("why", *view.why);
  out.push_back("device_custody", std::move(devices));
  return json::write_compact(json::Value(std::move(out)));
}

std::string view_json(const std::string& sha256_hex, const blob::CustodyView& view) {
  json::Array devices;
  for (const blob::DeviceCustody& device : view.devices) devices.push_back(device_entry(device));
  json::Object out;
  out.push_back("sha256_hex", sha256_hex);
  out.push_back("devices", std::move(devices));
  out.push_back("copies_here", view.copies_here);
  out.push_back("receipts_consulted", view.receipts_consulted);
  return json::write_compact(json::Value(std::move(out)));
}

json::Value audience_entry(const blob::DurabilityAudience& audience) {
  json::Object entry;
  if (const auto* nodes = std::get_if<blob::durability_audience_kind::Nodes>(&audience)) {
    entry.push_back("kind", "nodes");
    entry.push_back("nodes", text_list(nodes->keys));
  } else if (std::holds_alternative<blob::durability_audience_kind::Everyone>(audience)) {
    entry.push_back("kind", "everyone");
  } else {
    entry.push_back("kind", "unresolvable");
  }
  return json::Value(std::move(entry));
}

std::string deficit_json(const blob::DurabilityDeficit& deficit) {
  json::Object out;
  out.push_back("sha256_hex", deficit.sha256_hex);
  out.push_back("audience", audience_entry(deficit.audience));
  out.push_back("live_here", text_list(deficit.live_here));
  out.push_back("missing", text_list(deficit.missing));
  if (!deficit.mode) {
    out.push_back("mode", json::Value());
  } else {
    out.push_back("mode", deficit.mode == blob::DeficitMode::Tuple ? "tuple" : "full");
  }
  return json::write_compact(json::Value(std::move(out)));
}

}  // namespace

std::string blob_custody_json(engine::EngineHandle& h, const std::string& at_rest_sha256_hex,
                              const std::string& viewer_key_id) {
  const federation::BlobHash address = parse_sha256_hex(at_rest_sha256_hex);
  const base::Instant now = base::Instant::now();
  const ViewerStore store(h);
  return custody_json(blob::blob_custody_view(store.sealed(), address, viewer_key_id, now));
}

namespace {

// What both device-by-device doors read: the viewer's store sides, the stream receipts and the
// clock, read once when the door starts.
class DeviceCustodyInputs {
 public:
  explicit DeviceCustodyInputs(const engine::EngineHandle& h)
      : now(base::Instant::now()), store_(h), receipts_(h.parts().backend->stream_receipts()) {}

  federation::sealed_read::SealedStore sealed() const { return store_.sealed(); }
  const federation::StreamReceiptStore* receipts() const { return receipts_.get(); }

  const base::Instant now;

 private:
  ViewerStore store_;
  std::shared_ptr<const federation::StreamReceiptStore> receipts_;
};

}  // namespace

std::string custody_view_json(engine::EngineHandle& h, const std::string& at_rest_sha256_hex,
                              const std::string& viewer_key_id,
                              const std::optional<std::string>& stream_id) {
  const federation::BlobHash address = parse_sha256_hex(at_rest_sha256_hex);
  const DeviceCustodyInputs in(h);
  return view_json(base::hex_encode(address),
                   blob::custody_view(in.sealed(), in.receipts(), address, viewer_key_id,
                                      stream_id, in.now));
}

std::string durability_deficit_json(engine::EngineHandle& h, const std::string& at_rest_sha256_hex,
                                    const std::string& viewer_key_id,
                                    const std::optional<std::string>& stream_id) {
  const federation::BlobHash address = parse_sha256_hex(at_rest_sha256_hex);
  const DeviceCustodyInputs in(h);
  return deficit_json(blob::durability_deficit(in.sealed(), in.receipts(), address,
                                               viewer_key_id, stream_id, in.now));
}

}  // namespace fenra::py::persist_engine
