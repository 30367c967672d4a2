/*
 * Decides what happens to an offered transport route. A signed offer goes through
 * admit_offered_route, which settles duplicates, runs admission and encodes the envelope and
 * signature, and decide_signed_route then weighs it against the stored row. Unsigned routes are
 * weighed by unsigned_route_effect instead, which lets them refresh a signed row but not replace
 * it. Both decisions share one order of age, strictly_newer.
 */
#include "fenra/store/common/route_write.hpp"

#include <cstdint>
#include <exception>
#include <limits>

#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/transport_destination.hpp"
#include "fenra/federation/admission/transport_destination_admission.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/replication_policy/settle.hpp"
#include "fenra/records/envelope_signed.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/common/stored_instant.hpp"
#include "fenra/store/common/wire_index.hpp"

namespace fenra::store {

namespace {

using records::FederationError;
using records::TransportDestination;

// Supersession order: the epoch first, then the assertion instant.
bool strictly_newer(const TransportDestination& a, const TransportDestination& b) {
  // Epoch 3 beats epoch 2 even with an earlier asserted_at. Equal epoch and instant is not newer,
  // so a tie leaves the stored side in place.
  if (a.epoch != b.epoch) return a.epoch > b.epoch;
  return a.asserted_at > b.asserted_at;
}

// A null key counts as an empty one, as the SQL stores' COALESCE(..., '') does.
bool same_key(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a.value_or(std::string()) == b.value_or(std::string());
}

// Compares only where the route leads and with which keys; epoch and instant are left out, so a
// later assertion of the same route still counts as the same binding.
bool same_binding(const TransportDestination& a, const TransportDestination& b) {
  return a.destination == b.destination &&
         same_key(a.transport_ed25519_pubkey_base64, b.transport_ed25519_pubkey_base64) &&
         same_key(a.transport_x25519_pubkey_base64, b.transport_x25519_pubkey_base64);
}

}  // namespace

void check_route_epoch_in_i64(const TransportDestination& route) {
  // The epoch is unsigned 64-bit: 9223372036854775807 still passes, and one more throws instead of
  // turning negative in a signed column.
  if (route.epoch > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw FederationError::invalid_argument("transport_destination epoch exceeds i64");
  }
}

// Returns nothing when the offer is already held, so the caller has no row to write. Encoding
// failures are rethrown as backend errors, with a prefix telling which part failed. The epoch
// range is checked only if epoch_in_i64 asks for it.
std::optional<SignedRouteWrite> admit_offered_route(
    const federation::FederationDirectory& directory,
    const records::SignedTransportDestination& offered, bool epoch_in_i64) {
  namespace policy = federation::replication_policy;
  if (policy::settle_if_held(directory, policy::EnvelopeKind::TransportDestination, offered) ==
      policy::Settlement::held) {
    return std::nullopt;
  }
  federation::admission::admit_signed_transport_destination(directory, offered);
  SignedRouteWrite write;
  try {
    write.signed_envelope_json = base::json::write_compact(offered.signed_envelope);
  } catch (const std::exception& e) {
    throw FederationError::backend(std::string("signed_envelope: ") + e.what());
  }
  try {
    write.signature_json = codecs::write_transport_binding_signature(offered.signature);
  } catch (const std::exception& e) {
    throw FederationError::backend(std::string("signature encode: ") + e.what());
  }
  if (epoch_in_i64) check_route_epoch_in_i64(offered.transport_destination);
  return write;
}

// An unsigned stored row gives way to a signed offer whatever its age. Against a signed row, an
// identical offer is Unchanged, and otherwise the offer must be strictly newer: with epoch 5
// stored, epoch 6 supersedes, while the same epoch and instant with another destination is
// Refused.
RouteDecision decide_signed_route(const std::optional<TransportDestination>& stored,
                                  bool stored_signed, const TransportDestination& offered) {
  if (!stored) return {true, records::Inserted{}};
  if (stored_signed) {
    if (*stored == offered) return {false, records::Unchanged{}};
    if (!strictly_newer(offered, *stored)) {
      return {false, records::Refused<std::string>{
                         "incoming (epoch " + std::to_string(offered.epoch) + ", asserted_at " +
                         stored_instant_text(offered.asserted_at) +
                         ") does not supersede stored SIGNED (epoch " +
                         std::to_string(stored->epoch) + ", asserted_at " +
                         stored_instant_text(stored->asserted_at) + ")"}};
    }
  }
  return {true, records::Superseded{}};
}

UnsignedRouteEffect unsigned_route_effect(const TransportDestination* stored, bool stored_signed,
                                          const TransportDestination& given) {
  if (stored == nullptr) {
    // A signature without its row cannot arise through these writes; keep it rather than pair
    // it with an unsigned body.
    return stored_signed ? UnsignedRouteEffect::nothing : UnsignedRouteEffect::write;
  }
  if (!strictly_newer(given, *stored)) return UnsignedRouteEffect::nothing;
  if (!stored_signed) return UnsignedRouteEffect::write;
  // Against a signed row, a newer unsigned assertion of the same binding yields seen_only; one
  // naming another destination or key has no effect.
  return same_binding(given, *stored) ? UnsignedRouteEffect::seen_only
                                      : UnsignedRouteEffect::nothing;
}

// Epoch and destination are not in the key, so a superseding route keeps the key of the one it
// replaces.
std::string route_record_key(const TransportDestination& route) {
  return wire_record_key(
      {{"occurrence_key_id", route.occurrence_key_id}, {"transport_kind", route.transport_kind}});
}

}  // namespace fenra::store
