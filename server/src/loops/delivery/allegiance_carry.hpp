#pragma once

// Carrying a canonical's allegiance into this node's directory: the key records of its
// owner-binding and the rows by which its keys accept their trust roots, fetched over HTTP from
// each canonical's read URL and written through the directory's ordinary admission, never over a
// held row. Nothing replicates these facts to a node that has no consent relation with the
// canonical yet, so every prime carries them again; a repeated carry writes only what is new.
//
// Blocking (HTTP and directory writes); canonicals one after the other; no lock of its own; any
// thread. The client is shared by the fetches of one carry and dropped at its end.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "node/delivery/canonical_readers.hpp"

namespace fenra::federation {
class FederationDirectory;
}
namespace fenra::server::node::config_plane {
struct ConfigPlane;
}

namespace fenra::server::loops::delivery {

class ReceiptHttpClient;

inline constexpr std::size_t kAllegianceBodyLimit = 1048576;
inline constexpr std::size_t kAllegianceKeyRecords = 8;
inline constexpr std::size_t kAllegianceRows = 32;
inline constexpr std::chrono::seconds kAllegianceTimeout{10};

struct AllegianceOutcome {
  // (key id or attestation id, reason) of what the directory refused.
  std::vector<std::pair<std::string, std::string>> refused;
  std::uint64_t keys_registered = 0;
  std::uint64_t keys_already_held = 0;  // found by key id, or refused as a conflict
  std::uint64_t rows_inserted = 0;
  std::uint64_t rows_already_held = 0;  // held already, or refused as a conflict
};

// The client of one carry: the allegiance's time-out and body bound. Null when libcurl cannot be
// set up.
std::shared_ptr<ReceiptHttpClient> allegiance_client();

// One canonical: GET "{base_url}/v1/federation/allegiance" (trailing '/' of the base dropped) and
// the adoption of its first 8 key records, then its first 32 rows. The outcome, or the failure
// text, which starts with the request URL. Once the body parsed nothing fails as a whole.
std::variant<AllegianceOutcome, std::string> fetch_allegiance(
    const ReceiptHttpClient& client, std::string_view base_url,
    const federation::FederationDirectory& directory);

struct AllegianceCarry {
  RosterReading roster;
  // Builds the carry's client; null: none could be built.
  std::function<std::shared_ptr<ReceiptHttpClient>()> client = allegiance_client;
  const federation::FederationDirectory* directory = nullptr;
  // The canonicals to carry; empty: every canonical of the roster.
  std::vector<std::string> canonical_key_ids;
};

// Logs its outcome per canonical under fenra_server::mesh_genesis; never throws.
void carry_allegiance(const AllegianceCarry& carry);

// Over the roster of `plane` (its `federation.canonical_read_urls` setting, else the canonical
// records' hints) and its directory.
void carry_allegiance(const node::config_plane::ConfigPlane& plane,
                      const std::vector<std::string>& canonical_key_ids = {});

}  // namespace fenra::server::loops::delivery
