// Edge.routing_path_to, routing_path_table and routing_rate_table: the mesh node's routing state
// as dicts, keys in the records' field order.

#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include "binding/ref.hpp"
#include "edge/edge_methods.hpp"
#include "edge/edge_state.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/edge/transport/blackhole_store.hpp"
#include "fenra/edge/transport/mesh_transport.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/edge/transport/routing_export.hpp"

namespace fenra::py {
namespace edge_module {

namespace {

namespace et = fenra::edge::transport;

// An absent value becomes None and present text becomes a str. Py_NewRef takes a reference of its
// own, because the Ref gives one back when it goes.
Ref text_or_none(const std::optional<std::string>& text) {
  if (!text) return Ref::steal(Py_NewRef(Py_None));
  return Ref::steal(
      PyUnicode_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size())));
}

// Copies the bytes into a new Python object, so the record may go away afterwards. A failed
// allocation gives an empty Ref, which put() turns into its false result.
Ref bytes_of(const std::uint8_t* data, std::size_t size) {
  return Ref::steal(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data), static_cast<Py_ssize_t>(size)));
}

// Sets the items in the order given; false with a Python error set.
bool put(PyObject* dict, std::initializer_list<std::pair<const char*, Ref>> items) {
  // The caller has built every value before this loop starts, so a value that could not be made
  // arrives as an empty Ref and is caught here. The dict takes its own reference to each value,
  // and the list's Refs drop theirs.
  for (const auto& [key, value] : items)
    if (!value || PyDict_SetItemString(dict, key, value.get()) != 0) return false;
  return true;
}

// Gives an empty Ref with the Python error set when any item fails; the half-filled dict is freed
// with its own Ref and never reaches the caller.
Ref path_dict(const et::RoutingPathRecord& r) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return dict;
  if (!put(dict.get(), {{"destination_hash", bytes_of(r.destination_hash.data(), 16)},
                        {"peer_key_id", text_or_none(r.peer_key_id)},
                        {"hops", Ref::steal(PyLong_FromUnsignedLong(r.hops))},
                        {"local_transport_id", text_or_none(r.local_transport_id)},
                        {"transport", text_or_none(r.transport)},
                        {"next_hop", bytes_of(r.next_hop.data(), r.next_hop.size())},
                        {"observed_at", text_or_none(r.observed_at)},
                        {"expires_at", text_or_none(r.expires_at)}}))
    return Ref();
  return dict;
}

Ref rate_dict(const et::RoutingRateRecord& r) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return dict;
  if (!put(dict.get(), {{"destination_hash", bytes_of(r.destination_hash.data(), 16)},
                        {"reserved", Ref::steal(PyLong_FromUnsignedLongLong(r.reserved))},
                        {"rate_violations", Ref::steal(PyLong_FromUnsignedLong(r.rate_violations))},
                        {"blocked_until", text_or_none(r.blocked_until)}}))
    return Ref();
  return dict;
}

// The list takes its own reference on append, so `item` is dropped at the end of each round. On a
// failure the list's Ref frees everything gathered so far; release() hands over ownership only
// once all records are in.
template <class Record, class ToDict>
PyObject* list_of(const std::vector<Record>& records, ToDict to_dict) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const Record& r : records) {
    Ref item = to_dict(r);
    if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
  }
  return list.release();
}

}  // namespace

RoutingCalls::RoutingCalls(PyObject* self) : state_(state_of(self)) {}

PyObject* RoutingCalls::path_to(std::vector<std::uint8_t> destination) {
  const auto mesh = state_->mesh_transport();
  // Without a mesh transport the answer is the same None as for a destination that has no record.
  const auto record = mesh ? et::routing_path_to(*mesh, destination) : std::nullopt;
  if (!record) Py_RETURN_NONE;
  return path_dict(*record).release();
}

PyObject* RoutingCalls::path_table(std::optional<std::uint32_t> max_hops) {
  const auto mesh = state_->mesh_transport();
  // Without a mesh transport the caller gets an empty list, not None, so the result can be
  // iterated either way.
  return list_of(mesh ? et::routing_path_table(*mesh, max_hops)
                      : std::vector<et::RoutingPathRecord>{},
                 path_dict);
}

PyObject* RoutingCalls::rate_table() {
  const auto mesh = state_->mesh_transport();
  return list_of(mesh ? et::routing_rate_table(*mesh) : std::vector<et::RoutingRateRecord>{},
                 rate_dict);
}

void RoutingCalls::blackhole_add(std::vector<std::uint8_t> identity_hash,
                                 std::optional<std::string> until_iso,
                                 std::optional<std::string> reason) {
  std::optional<base::Instant> until;
  if (until_iso) until = base::parse_rfc3339_strict(*until_iso);
  std::optional<std::string_view> annotation;
  // The view points into `reason`, which lives until this method returns and so outlasts the
  // upsert.
  if (reason) annotation = *reason;
  state_->directory()->blackhole_upsert(identity_hash, until, annotation);
  // The cache is invalidated only after the directory has changed. In the other order, a lookup in
  // between could refill it from the old entries. Without a mesh transport the directory write
  // stands alone.
  if (const auto mesh = state_->mesh_transport()) et::invalidate_blackhole_cache(*mesh);
}

void RoutingCalls::blackhole_remove(std::vector<std::uint8_t> identity_hash) {
  // Same order as in blackhole_add: the directory first, then the cache.
  state_->directory()->blackhole_remove(identity_hash);
  if (const auto mesh = state_->mesh_transport()) et::invalidate_blackhole_cache(*mesh);
}

}  // namespace edge_module
}  // namespace fenra::py
