#pragma once

// The node tables kept in the storage directory across restarts.
//
//   known_destinations  map: bin(16-byte destination hash) -> [timestamp f64, packet hash bin,
//                       public key bin(64), app data bin | nil, 0 | -1 | f64], ascending hash
//   packet_hashlist     array of bin8(32) in the table's order
//
// Each file is replaced atomically (written to "<name>.tmp", then renamed over it). A save runs
// on a blocking worker over snapshots the flush took under the core lock; it takes no lock of
// its own and reports only through log events.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bravindle/core/result.hpp"
#include "bravindle/core/types.hpp"

namespace bravindle {

// The fifth element of a known destination: zero, negative, or a positive float.
struct DestinationMark {
  enum class State : std::uint8_t { Zero, Negative, Positive };
  State state = State::Zero;
  double value = 0;  // Positive only

  bool operator==(const DestinationMark&) const = default;
};

struct KnownDestination {
  double timestamp = 0;  // seconds
  std::vector<std::uint8_t> packet_hash;
  std::array<std::uint8_t, 64> public_key{};
  std::optional<std::vector<std::uint8_t>> app_data;
  DestinationMark mark;

  bool operator==(const KnownDestination&) const = default;
};
using KnownDestinations = std::map<DestinationHash, KnownDestination>;

struct StorageError {
  std::string message;
  const std::string& display() const { return message; }
};

inline constexpr const char* kKnownDestinationsFile = "known_destinations";
inline constexpr const char* kPacketHashlistFile = "packet_hashlist";

std::vector<std::uint8_t> encode_known_destinations(const KnownDestinations& table);
std::vector<std::uint8_t> encode_packet_hashlist(const std::vector<Hash32>& hashes);

// The file contents as tables: malformed entries are skipped; undecodable bytes or a top level
// of the wrong type are an error.
Result<KnownDestinations, StorageError> decode_known_destinations(std::span<const std::uint8_t> bytes);
Result<std::vector<Hash32>, StorageError> decode_packet_hashlist(std::span<const std::uint8_t> bytes);

// As the decoders over the file; a missing file is an empty table.
Result<KnownDestinations, StorageError> load_known_destinations(const std::filesystem::path& path);
Result<std::vector<Hash32>, StorageError> load_packet_hashlist(const std::filesystem::path& path);

// Writes "<path with extension tmp>" then renames it over `path`.
std::optional<StorageError> write_file_atomic(const std::filesystem::path& path,
                                              std::span<const std::uint8_t> bytes);

// What a save task wrote; a table it was not handed is not saved.
struct StorageWriteResult {
  bool known_destinations_saved = false;
  bool packet_hashes_saved = false;
};

// The save task: merges the known destinations with the file's (the snapshot wins, and the
// file's other entries are kept only while the table holds fewer than `max_known_destinations`),
// writes the packet hashes as given; each only when its snapshot is handed over.
StorageWriteResult save_tables(const std::filesystem::path& storage_dir,
                               std::optional<KnownDestinations> known_destinations,
                               const std::optional<std::vector<Hash32>>& packet_hashes,
                               std::size_t max_known_destinations = SIZE_MAX);

}  // namespace bravindle
