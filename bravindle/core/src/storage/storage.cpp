/*
 * Turns two tables, known destinations and packet hashes, into msgpack files and back. Saving
 * builds a tree of msgpack values, encodes it to bytes and puts those in place through a temporary
 * file and a rename. Loading runs the other way and treats a missing file as an empty table.
 * Damage to the file as a whole is returned as an error, while a single malformed entry is
 * skipped. No state is kept between calls; save_tables also reads the destinations file before it
 * replaces it.
 */
#include "bravindle/core/storage.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "bravindle/core/msgpack.hpp"
#include "fenra/base/log.hpp"

namespace bravindle {
namespace {

namespace log = fenra::base::log;
using V = MsgpackValue;

constexpr std::string_view kTarget = "bravindle_std::storage";
constexpr std::uint16_t kDecodeDepth = 1024;

// The whole file, none when it does not exist.
Result<std::optional<std::vector<std::uint8_t>>, StorageError> read_file(
    const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved before the exists() call below, which may itself change errno.
    const int e = errno;
    std::error_code ec;
    // Only a clean "does not exist" answer counts as no file. If the existence check itself fails,
    // ec is set and the open error is returned, so an unreadable directory is not taken for an
    // empty table.
    if (!std::filesystem::exists(path, ec) && !ec) {
      return std::optional<std::vector<std::uint8_t>>();
    }
    return Err{StorageError{std::strerror(e != 0 ? e : EIO)}};
  }
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration. An existing but empty file gives an empty vector, which still goes to the
  // decoder, unlike a missing file.
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  if (in.bad()) return Err{StorageError{std::strerror(EIO)}};
  return std::optional<std::vector<std::uint8_t>>(std::move(bytes));
}

Result<V, StorageError> decode_value(std::span<const std::uint8_t> bytes) {
  std::size_t at = 0;
  auto value = read_msgpack_value(bytes, at, kDecodeDepth);
  if (!value) return Err{StorageError{"msgpack decode error: " + value.error().display()}};
  return std::move(value.value());
}

// Accepts both msgpack byte strings and text strings. The pointer refers into v, so it must not
// outlive the value tree; null means some other kind.
const std::vector<std::uint8_t>* bytes_of(const V& v) {
  return v.kind == V::Kind::Binary || v.kind == V::Kind::String ? &v.bytes : nullptr;
}

// Integers become doubles, so values beyond 2^53 may be rounded: 9007199254740993 reads as
// 9007199254740992. Non-numeric kinds give none.
std::optional<double> number_of(const V& v) {
  switch (v.kind) {
    case V::Kind::F64:
      return v.f64;
    case V::Kind::F32:
      return static_cast<double>(v.f32);
    case V::Kind::Integer:
      return v.negative ? static_cast<double>(v.signed_value)
                        : static_cast<double>(v.unsigned_value);
    default:
      return std::nullopt;
  }
}

// Converts one map pair, or gives none if a required part is unusable: a 16-byte key, an array of
// at least four fields, a numeric timestamp and a 64-byte public key. The remaining fields have
// fallbacks, so they never reject the entry. Field order must match encode_known_destinations.
std::optional<std::pair<DestinationHash, KnownDestination>> entry_of(const V& key, const V& value) {
  const auto* k = bytes_of(key);
  if (k == nullptr || k->size() != 16) return std::nullopt;
  if (value.kind != V::Kind::Array || value.array.size() < 4) return std::nullopt;
  const auto& a = value.array;
  const auto timestamp = number_of(a[0]);
  if (!timestamp) return std::nullopt;
  const auto* key_bytes = bytes_of(a[2]);
  if (key_bytes == nullptr || key_bytes->size() != 64) return std::nullopt;

  std::pair<DestinationHash, KnownDestination> out;
  std::copy(k->begin(), k->end(), out.first.bytes.begin());
  KnownDestination& e = out.second;
  e.timestamp = *timestamp;
  // The packet hash is taken at whatever length it has; only a field that is not bytes is
  // replaced, by 32 zero bytes.
  if (const auto* h = bytes_of(a[1])) {
    e.packet_hash = *h;
  } else {
    e.packet_hash.assign(32, 0);
  }
  std::copy(key_bytes->begin(), key_bytes->end(), e.public_key.begin());
  // Nil, text and empty binary all leave app_data unset, so an entry saved with empty app_data
  // comes back with none.
  if (a[3].kind == V::Kind::Binary && !a[3].bytes.empty()) e.app_data = a[3].bytes;
  // The fifth field is optional, so four-field entries still load. Only its sign picks the state:
  // -3.5 becomes Negative and is later written as -1, 12.5 becomes Positive with its value kept,
  // and 0, NaN or a non-number leaves the default mark.
  if (a.size() >= 5) {
    const auto mark = number_of(a[4]);
    if (mark && *mark < 0) {
      e.mark.state = DestinationMark::State::Negative;
    } else if (mark && *mark > 0) {
      e.mark = {DestinationMark::State::Positive, *mark};
    }
  }
  return out;
}

void write_value(std::vector<std::uint8_t>& out, const V& v) { write_msgpack_value(out, v); }

}  // namespace

std::vector<std::uint8_t> encode_known_destinations(const KnownDestinations& table) {
  std::vector<std::pair<V, V>> entries;
  entries.reserve(table.size());
  for (const auto& [hash, e] : table) {  // the map is ordered by the hash bytes
    std::vector<V> fields;
    fields.reserve(5);
    fields.push_back(V::of_f64(e.timestamp));
    fields.push_back(V::of_binary(e.packet_hash));
    fields.push_back(V::of_binary(e.public_key));
    fields.push_back(e.app_data ? V::of_binary(*e.app_data) : V::nil());
    // Each state must add exactly one field here. A state without a case would yield a four-field
    // array, which decodes without error but loses the mark.
    switch (e.mark.state) {
      case DestinationMark::State::Zero:
        fields.push_back(V::of_uint(0));
        break;
      case DestinationMark::State::Negative:
        fields.push_back(V::of_int(-1));
        break;
      case DestinationMark::State::Positive:
        fields.push_back(V::of_f64(e.mark.value));
        break;
    }
    entries.emplace_back(V::of_binary(hash.bytes), V::of_array(std::move(fields)));
  }
  std::vector<std::uint8_t> out;
  write_value(out, V::of_map(std::move(entries)));
  return out;
}

std::vector<std::uint8_t> encode_packet_hashlist(const std::vector<Hash32>& hashes) {
  std::vector<V> items;
  items.reserve(hashes.size());
  for (const Hash32& h : hashes) items.push_back(V::of_binary(h));
  std::vector<std::uint8_t> out;
  // Upper bound for the encoding: at most 5 bytes of array header, then 2 bytes of binary header
  // and 32 of data per hash. Three hashes reserve 107 bytes and use 103, as a short array needs
  // only a 1-byte header.
  out.reserve(5 + 34 * hashes.size());
  write_value(out, V::of_array(std::move(items)));
  return out;
}

Result<KnownDestinations, StorageError> decode_known_destinations(
    std::span<const std::uint8_t> bytes) {
  auto value = decode_value(bytes);
  if (!value) return Err{value.error()};
  const V& v = value.value();
  if (v.kind != V::Kind::Map) return Err{StorageError{"known_destinations: expected map"}};
  KnownDestinations table;
  for (const auto& [key, entry] : v.map) {
    // Unusable entries are skipped without a message. When a key occurs twice, the later entry
    // wins.
    if (auto e = entry_of(key, entry)) table.insert_or_assign(e->first, std::move(e->second));
  }
  return table;
}

Result<std::vector<Hash32>, StorageError> decode_packet_hashlist(std::span<const std::uint8_t> bytes) {
  auto value = decode_value(bytes);
  if (!value) return Err{value.error()};
  const V& v = value.value();
  if (v.kind != V::Kind::Array) return Err{StorageError{"packet_hashlist: expected array"}};
  std::vector<Hash32> hashes;
  hashes.reserve(v.array.size());
  for (const V& item : v.array) {
    const auto* b = bytes_of(item);
    // Items of the wrong kind or length are passed over, so the result can be shorter than the
    // stored array; order and duplicates are kept.
    if (b == nullptr || b->size() != 32) continue;
    Hash32 h;
    std::copy(b->begin(), b->end(), h.begin());
    hashes.push_back(h);
  }
  return hashes;
}

Result<KnownDestinations, StorageError> load_known_destinations(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return Err{bytes.error()};
  if (!bytes.value()) return KnownDestinations{};
  return decode_known_destinations(*bytes.value());
}

Result<std::vector<Hash32>, StorageError> load_packet_hashlist(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return Err{bytes.error()};
  if (!bytes.value()) return std::vector<Hash32>{};
  return decode_packet_hashlist(*bytes.value());
}

// Readers of path see either the old content or the complete new content, because the bytes go to
// a sibling file first. None means success. The sibling's name replaces the extension, so paths
// differing only in extension share one temporary file and must not be written at the same time.
std::optional<StorageError> write_file_atomic(const std::filesystem::path& path,
                                              std::span<const std::uint8_t> bytes) {
  std::filesystem::path tmp = path;
  tmp.replace_extension("tmp");
  {
    // Cleared so that the message below cannot report an error left by an earlier call.
    errno = 0;
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (out) out.write(reinterpret_cast<const char*>(bytes.data()),
                       static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a full disk may only show up here. It must come before the
    // check and the rename.
    if (out) out.close();
    if (!out) {
      return StorageError{std::string("Failed to write temp file: ") +
                          std::strerror(errno != 0 ? errno : EIO)};
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) return StorageError{"Failed to rename temp file: " + ec.message()};
  return std::nullopt;
}

// An absent table is not touched on disk. The two tables are saved independently, so a failure in
// one is logged and does not stop the other. The destinations come by value because the merge
// below adds to them.
StorageWriteResult save_tables(const std::filesystem::path& storage_dir,
                               std::optional<KnownDestinations> known_destinations,
                               const std::optional<std::vector<Hash32>>& packet_hashes,
                               std::size_t max_known_destinations) {
  StorageWriteResult result;
  if (known_destinations) {
    const auto path = storage_dir / kKnownDestinationsFile;
    // Destinations only the file still holds survive while there is room; where both hold one,
    // the snapshot's wins. Without the bound the file would only ever grow.
    if (auto on_disk = load_known_destinations(path)) {
      for (auto& [hash, entry] : on_disk.value()) {
        // The bound limits only what the file adds. With a maximum of 100, a snapshot of 98 takes
        // up to two more entries, the lowest hashes first, while a snapshot of 120 is written
        // whole.
        if (known_destinations->size() >= max_known_destinations) break;
        known_destinations->try_emplace(hash, std::move(entry));
      }
    }
    if (auto error = write_file_atomic(path, encode_known_destinations(*known_destinations))) {
      log::error(kTarget, "Failed to save known_destinations: " + error->message);
    } else {
      result.known_destinations_saved = true;
      log::debug(kTarget,
                 "Saved " + std::to_string(known_destinations->size()) +
                     " known destinations to storage");
    }
  }
  if (packet_hashes) {
    const auto path = storage_dir / kPacketHashlistFile;
    if (auto error = write_file_atomic(path, encode_packet_hashlist(*packet_hashes))) {
      log::error(kTarget, "Failed to save packet_hashlist: " + error->message);
    } else {
      result.packet_hashes_saved = true;
      log::debug(kTarget,
                 "Saved " + std::to_string(packet_hashes->size()) + " packet hashes to storage");
    }
  }
  return result;
}

}  // namespace bravindle
