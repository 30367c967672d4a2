/*
 * Takes the key ids that unique_key_ids draws from the engine's hints, passes over this node's
 * own, and runs each of the others through a chain of checks before the transport is touched. A
 * canonical needs a key record with a 32-byte Ed25519 key and an unretired reticulum row whose
 * destination is 32 hex digits. The first check that fails writes a log entry and ends the attempt
 * for that canonical alone. Storing the binding in the transport is the last step, so a refused
 * canonical leaves the transport as it was.
 */
#include "compose/canonical_boot_prime.hpp"

#include <algorithm>
#include <exception>
#include <optional>

#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/transport_destination.hpp"

namespace fenra::server::compose {

namespace {

constexpr std::string_view kTarget = "fenra_server::compose";

// Compares plain ranges, so a byte above 127, which may be a negative char, is simply no digit;
// std::isxdigit would be undefined for it.
bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The 16-byte destination of a hexadecimal text, none when it is anything else.
std::optional<std::array<std::uint8_t, 16>> destination_of(const std::string& text) {
  // Two digits make one byte, so 32 digits decode to exactly the 16 that `out` holds. The copy
  // below takes its length from the decoded bytes, so a longer text let through here would write
  // past the array.
  if (text.size() != 32 || !std::all_of(text.begin(), text.end(), is_hex_digit)) {
    return std::nullopt;
  }
  const std::vector<std::uint8_t> bytes = base::hex_decode(text);
  std::array<std::uint8_t, 16> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// Roots one canonical when every check passes; answers whether it did.
bool prime_one(const federation::FederationDirectory& directory,
               const loops::delivery::PrimeTransport& transport, const std::string& canonical) {
  std::optional<records::KeyRecord> record;
  try {
    // A lookup that throws and a lookup that finds nothing both end in false, but they are logged
    // apart: the first carries the error text, the second means the directory answered and has no
    // record.
    record = directory.lookup_public_key(canonical);
  } catch (const std::exception& e) {
    base::log::warn(kTarget, "canonical prime: lookup_public_key failed \u2014 skip",
                    {{"canonical", canonical}, {"error", e.what()}});
    return false;
  }
  if (!record) {
    base::log::warn(kTarget,
                    "canonical prime: no KeyRecord for canonical key_id \u2014 cannot derive "
                    "explicit-hash binding, will fall back to announce",
                    {{"canonical", canonical}});
    return false;
  }
  std::vector<std::uint8_t> public_key;
  try {
    public_key = base::base64_decode(record->pubkey_ed25519_base64);
  } catch (const std::exception& e) {
    base::log::warn(kTarget, "canonical prime: pubkey_ed25519_base64 not base64 \u2014 skip",
                    {{"canonical", canonical}, {"error", e.what()}});
    return false;
  }
  // Valid base64 can still hold a key of another length. The copy into transport_key further down
  // writes as many bytes as were decoded, so this check is what bounds it.
  if (public_key.size() != 32) {
    base::log::warn(kTarget, "canonical prime: pubkey_ed25519_base64 is not 32 bytes \u2014 skip",
                    {{"canonical", canonical},
                     {"len", static_cast<std::uint64_t>(public_key.size())}});
    return false;
  }
  // A lookup that fails counts as no published binding.
  std::vector<records::TransportDestination> rows;
  try {
    rows = directory.list_transport_destinations_for(canonical);
  } catch (const std::exception&) {
    rows.clear();
  }
  // The first live row in the directory's order is the one used. A row of another transport kind,
  // or one with retired_at set, is passed over as if it had not been published.
  const auto row = std::find_if(rows.begin(), rows.end(), [](const auto& r) {
    return r.transport_kind == "reticulum" && !r.retired_at;
  });
  if (row == rows.end()) {
    base::log::info(kTarget,
                    "canonical prime: no published reticulum transport binding yet \u2014 NOT "
                    "priming. The named destination is computed over the peer's TRANSPORT "
                    "keypair and cannot be derived from its KeyRecord, so this node waits for the "
                    "peer's announce rather than rooting a derived base hash it cannot reach. See "
                    "FenraServer#335.",
                    {{"canonical", canonical}});
    return false;
  }
  const auto destination = destination_of(row->destination);
  if (!destination) {
    base::log::warn(kTarget,
                    "canonical prime: published reticulum binding is not a 16-byte hex "
                    "destination \u2014 NOT priming (a wrong address blocks announce-rooting)",
                    {{"canonical", canonical}, {"destination", row->destination}});
    return false;
  }
  loops::delivery::MeshBinding binding;
  binding.destination_hash = *destination;
  std::copy(public_key.begin(), public_key.end(), binding.transport_key.begin());
  // The two knows_peer answers go to the log and decide nothing: true is returned whatever `after`
  // says, so the count kept by the caller means bindings handed to the transport.
  const bool before = transport.knows_peer(canonical);
  transport.remember_peer_destination(canonical, binding);
  const bool after = transport.knows_peer(canonical);
  base::log::info(kTarget,
                  "canonical boot prime: rooted " + canonical +
                      " from baked KeyRecord (explicit-hash, no announce)",
                  {{"canonical", canonical},
                   {"dest_hash", base::hex_encode(binding.destination_hash)},
                   {"knows_peer_before", before},
                   {"knows_peer_after", after}});
  return true;
}

}  // namespace

std::uint64_t canonical_boot_prime(const engine::EngineServices& services,
                                   const std::vector<std::string>& own_key_ids,
                                   const loops::delivery::PrimeTransport* transport) {
  // Tested before the hints are read, so a node without a mesh transport does no directory work
  // here. The loop below relies on it when it dereferences the pointer.
  if (transport == nullptr) {
    base::log::debug(kTarget,
                     "canonical prime: no Reticulum transport on this build \u2014 skipping");
    return 0;
  }
  std::vector<loops::delivery::CanonicalHint> hints;
  try {
    // A failure here ends the whole prime with 0, since there is no list to go through; inside the
    // loop a failure costs one canonical.
    hints = loops::delivery::canonical_server_hints(services);
  } catch (const std::exception& e) {
    base::log::warn(kTarget, "canonical prime: canonical_bootstrap_hints failed \u2014 skipping",
                    {{"error", e.what()}});
    return 0;
  }
  const std::vector<std::string> canonicals = loops::delivery::unique_key_ids(hints);
  std::uint64_t primed = 0;
  for (const std::string& canonical : canonicals) {
    // The own ids are compared as exact text. A match is skipped without a lookup, but it stays in
    // `canonicals` and so still counts in the closing log: with three canonicals, one of them this
    // node and one refused, canonical_peers is 3 and primed is 1.
    if (std::find(own_key_ids.begin(), own_key_ids.end(), canonical) != own_key_ids.end()) {
      base::log::info(kTarget,
                      "canonical prime: this node IS that canonical \u2014 not priming itself as "
                      "a peer (FenraServer#607)",
                      {{"canonical", canonical}});
      continue;
    }
    if (prime_one(*services.directory, *transport, canonical)) ++primed;
  }
  base::log::info(kTarget,
                  "canonical boot prime complete \u2014 canonical(s) reachable-by-key_id at boot "
                  "with no announce dependency",
                  {{"canonical_peers", static_cast<std::uint64_t>(canonicals.size())},
                   {"primed", primed}});
  return primed;
}

}  // namespace fenra::server::compose
