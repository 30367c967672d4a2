/*
 * Selects the canonical servers this node delivers to and gives the mesh transport their
 * destinations. The hints from the directory are reduced to distinct key ids, then to those that
 * are not this node and whose key record can be looked up. Each of these has its transport rows
 * decoded into a binding that is handed to the transport through the two callbacks. The allegiance
 * carry runs last, over the same admitted list that is returned. Failing to prime a target does
 * not remove it from that list.
 */
#include "loops/delivery/canonical_prime.hpp"

#include <algorithm>

#include "node/identity_pins.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/error.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/transport/mesh_transport.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/transport_destination.hpp"

namespace fenra::server::loops::delivery {

namespace {

constexpr std::string_view kTarget = "fenra_server::federation_delivery";

// Renders the ids as one compact JSON array for a log field, such as ["a","b"], or [] for an empty
// list.
std::string list_text(const std::vector<std::string>& items) {
  base::json::Array out;
  for (const std::string& item : items) out.emplace_back(item);
  return base::json::write_compact(base::json::Value(std::move(out)));
}

// Plain range comparisons work for every char value, including negative ones, which std::isxdigit
// must not be given.
bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// Both callbacks capture the mesh by reference, so the returned object must not be used after the
// mesh is gone.
PrimeTransport prime_transport_of(edge::transport::MeshTransport& mesh) {
  PrimeTransport transport;
  transport.knows_peer = [&mesh](const std::string& key_id) {
    return mesh.peer_binding(key_id).has_value();
  };
  // The mesh keeps a peer's destination, not its transport key: the transport identity of the
  // far end is proven by the link itself.
  transport.remember_peer_destination = [&mesh](const std::string& key_id,
                                                const MeshBinding& binding) {
    mesh.bind_peer(key_id, {binding.destination_hash, edge::transport::BindingTier::Rooted});
  };
  return transport;
}

// A canonical may appear in several hints, one for each destination. Hints for A, B, A give [A,
// B]; the linear search keeps the order, which a sorted set would lose.
std::vector<std::string> unique_key_ids(const std::vector<CanonicalHint>& hints) {
  std::vector<std::string> ids;
  for (const CanonicalHint& hint : hints) {
    if (std::find(ids.begin(), ids.end(), hint.key_id) == ids.end()) ids.push_back(hint.key_id);
  }
  return ids;
}

// Only the first matching row is decoded. If it is malformed the call throws, even when a later
// row would decode, while rows of another kind or without a transport key are passed over. No
// match gives none, so the caller can tell "nothing published" from "published but unreadable".
std::optional<MeshBinding> check_reticulum_destination(
    const std::vector<records::TransportDestination>& rows) {
  const auto row = std::find_if(rows.begin(), rows.end(), [](const auto& r) {
    return r.transport_kind == "reticulum" && r.transport_ed25519_pubkey_base64.has_value();
  });
  if (row == rows.end()) return std::nullopt;
  const std::string& text = row->destination;
  // Checked ahead of the decoder so that the error can quote the offending text. Length is left to
  // the byte check below: 31 digits fail here as odd, 30 digits pass and fail there as 15 bytes,
  // and 32 digits give the required 16.
  if (text.size() % 2 != 0 || !std::all_of(text.begin(), text.end(), is_hex_digit)) {
    throw base::Error("reticulum destination must be lowercase hex; got " + text);
  }
  const std::vector<std::uint8_t> hash = base::hex_decode(text);
  if (hash.size() != 16) {
    throw base::Error("reticulum dest-hash must decode to 16 bytes; got " +
                      std::to_string(hash.size()));
  }
  std::vector<std::uint8_t> key;
  try {
    key = base::base64_decode(*row->transport_ed25519_pubkey_base64);
  } catch (const std::exception& error) {
    // Whatever the decoder throws is rethrown as base::Error with the same text, so a bad key
    // surfaces as the same type as the other failures here.
    throw base::Error(error.what());
  }
  if (key.size() != 32) {
    throw base::Error("transport ed25519 pubkey must decode to 32 bytes; got " +
                      std::to_string(key.size()));
  }
  // The two size checks above are what make these copies fit: the arrays hold exactly 16 and 32
  // bytes, and std::copy does not check its destination.
  MeshBinding binding;
  std::copy(hash.begin(), hash.end(), binding.destination_hash.begin());
  std::copy(key.begin(), key.end(), binding.transport_key.begin());
  return binding;
}

// The services and their directory are dereferenced at once and must be set. The hints are read
// outside any try block, so a failure there reaches the caller, while the directory reads for a
// single target are caught and cost only that target's step.
std::vector<std::string> seed_canonical_targets(const SeedInputs& inputs) {
  const federation::FederationDirectory& directory = *inputs.services->directory;
  const std::vector<CanonicalHint> hints = canonical_server_hints(*inputs.services);
  const std::vector<std::string> canonical_key_ids = unique_key_ids(hints);
  // The dial set of the edge is fixed when it is built; these addresses only inform the log.
  std::vector<std::string> dial_addrs;
  for (const CanonicalHint& hint : hints) {
    if (hint.kind != "ip") continue;
    const auto colon = hint.destination.rfind(':');
    // Keeps only text with something on both sides of its last colon: "host:4242" stays, while
    // "host", ":4242" and "host:" are left out of the log. Searching from the right keeps the
    // colons inside an IPv6 address out of the split.
    if (colon == std::string::npos || colon == 0 || colon + 1 == hint.destination.size()) continue;
    dial_addrs.push_back(hint.destination);
  }
  base::log::info(kTarget,
                  "federation delivery: seeding from the baked canonical record(s) (transport "
                  "dial set is fixed at init \u2014 see #204; delivery reaches Node A once the "
                  "address is in the edge's init bootstrap_peers or reachable via an announce)",
                  {{"node_key_id", inputs.node_key_id},
                   {"canonical_targets", list_text(canonical_key_ids)},
                   {"dial_addrs", list_text(dial_addrs)}});

  const std::optional<std::string> actor = node::pinned_actor_identity();
  std::vector<std::string> admitted;
  for (const std::string& key : canonical_key_ids) {
    // The node can be known by its own key id and by a pinned actor identity, and a match with
    // either means the canonical is this node. Without this test it would list itself as a
    // delivery target.
    if (key == inputs.node_key_id || (actor && key == *actor)) {
      base::log::info(kTarget,
                      "federation delivery: this node IS that canonical \u2014 not priming "
                      "itself (FenraServer#607)",
                      {{"canonical", key}});
      continue;
    }
    try {
      // A null result and an exception both exclude the key, but they are logged apart: the first
      // means the directory answered and holds no such key, the second that it could not answer.
      if (!directory.lookup_public_key(key)) {
        base::log::warn(kTarget,
                        "federation delivery: baked canonical key is NOT an admitted "
                        "federation_keys row \u2014 skipping (nothing to root)",
                        {{"canonical", key}});
        continue;
      }
    } catch (const std::exception& error) {
      base::log::warn(kTarget,
                      "federation delivery: directory lookup for canonical failed \u2014 skipping",
                      {{"canonical", key}, {"error", error.what()}});
      continue;
    }
    admitted.push_back(key);
  }

  // A missing transport skips only the priming. The admitted list is still returned and the carry
  // still runs, since neither depends on the mesh.
  if (!inputs.transport) {
    base::log::warn(kTarget,
                    "federation delivery: embedded edge has no Reticulum transport \u2014 cannot "
                    "prime the explicit-hash canonicals (they stay unrooted until "
                    "announce-reachable)");
  } else {
    const PrimeTransport& transport = *inputs.transport;
    for (const std::string& target : admitted) {
      std::vector<records::TransportDestination> rows;
      try {
        rows = directory.list_transport_destinations_for(target);
      } catch (const std::exception& error) {
        base::log::warn(kTarget,
                        "federation delivery: directory transport-destination lookup for " +
                            target + " failed \u2014 cannot prime, skipping this target",
                        {{"canonical", target}, {"error", error.what()}});
        continue;
      }
      std::optional<MeshBinding> binding;
      try {
        binding = check_reticulum_destination(rows);
      } catch (const std::exception& error) {
        base::log::warn(kTarget,
                        "federation delivery: " + target +
                            ": reticulum transport binding failed to decode \u2014 cannot prime, "
                            "skipping this target",
                        {{"canonical", target}, {"error", error.what()}});
        continue;
      }
      // The directory answered and nothing failed to decode, but no row qualifies, so there is no
      // destination to hand over. The target stays admitted and is looked up again the next time
      // the seeding runs.
      if (!binding) {
        base::log::warn(kTarget,
                        "federation delivery: " + target +
                            ": no reticulum transport-tier binding in directory \u2014 cannot "
                            "prime (explicit-hash canonical stays unrooted; publish it via the "
                            "canonical address-update)",
                        {{"canonical", target}});
        continue;
      }
      // The peer is asked about before and after, so the log shows what the call changed: false
      // then true for a first prime, true twice for a repeat. The binding is handed over even when
      // the peer is already known, so that a changed destination is passed on too.
      const bool before = transport.knows_peer(target);
      transport.remember_peer_destination(target, *binding);
      const bool after = transport.knows_peer(target);
      base::log::info(kTarget, "federation delivery: primed " + target,
                      {{"canonical", target},
                       {"dest_hash", base::hex_encode(binding->destination_hash)},
                       {"knows_peer_before", before},
                       {"knows_peer_after", after}});
    }
  }

  // The list is also empty when the only canonical is this node itself; the earlier "this node IS
  // that canonical" line tells that case apart.
  if (admitted.empty()) {
    base::log::warn(
        kTarget,
        "federation delivery: NO canonical was admitted, so this node has no replication target "
        "at all. If canonical_key_ids is empty the baked canonical record was not read \u2014 the "
        "seed bundle is missing or this node booted without it. If it is NON-empty, the "
        "canonicals are known but none admitted: each is admitted by reading its key record back "
        "out of the directory, so the failure is admission (an unregistered or unverifiable "
        "canonical key), not transport. Fix that before reading anything downstream: rooting, "
        "consent and delivery will all report quiet, healthy-looking zeroes",
        {{"node_key_id", inputs.node_key_id},
         {"canonical_key_ids", list_text(canonical_key_ids)},
         {"dial_addrs", list_text(dial_addrs)}});
  }
  // Runs before the function returns, so the caller waits for it. It receives targets that could
  // not be primed as well, because the list was settled before priming began.
  if (inputs.carry_allegiance) inputs.carry_allegiance(admitted);
  return admitted;
}

}  // namespace fenra::server::loops::delivery
