// The tables the node reads at construction and writes on its flush.

#include "bravindle/core/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <set>

#include "bravindle/core/announce.hpp"
#include "bravindle/core/msgpack.hpp"
#include "bravindle/driver/identity_file.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "node_shared.hpp"

namespace bravindle::driver {
namespace {
namespace log = fenra::base::log;
// Moves the node's tables between disk and a StdNodeCore. At start, load_tables fills the core and
// a mirror of the known destinations file, then load_dozizozs adds the per-destination files.
// Later, start_storage_flush copies the changed tables under the core mutex and writes the copies
// on another thread, and complete_storage_flush takes that thread's result and marks failed tables
// as changed again. The two writer callbacks store single records outside this cycle, through
// write_hash_named_file. Both they and the loaders use file names that are the hexadecimal form of
// the destination hash.
constexpr std::string_view kStorage = "bravindle_std::storage";
// Unix seconds with their fraction; 0 before 1970.
double wall_secs() {
  using namespace std::chrono;
  // system_clock, not a steady clock, because the value is stored in a file and must still mean
  // something after a restart.
  const auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  return ns < 0 ? 0.0 : static_cast<double>(ns) / 1e9;
}

// A destination hash written as its 32 lower-case or upper-case hexadecimal digits.
std::optional<DestinationHash> hash_from_name(const std::string& name) {
  // The length is checked before decoding, so the copy below cannot run past the array: 32 digits
  // give exactly 16 bytes. A name of the right length with a non-hexadecimal character makes
  // hex_decode throw, which becomes an empty result too.
  DestinationHash out;
  if (name.size() != 2 * out.bytes.size()) return std::nullopt;
  try {
    const std::vector<std::uint8_t> bytes = fenra::base::hex_decode(name);
    std::copy(bytes.begin(), bytes.end(), out.bytes.begin());
  } catch (const fenra::base::EncodingError&) {
    return std::nullopt;
  }
  return out;
}

// Reads a file into memory. An empty file gives an empty vector, not nullopt, and callers rely on
// the difference: load_dozizozs deletes an empty keys file, while one that could not be read is
// left alone.
std::optional<std::vector<std::uint8_t>> read_whole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  if (in.bad()) return std::nullopt;
  return bytes;
}

// Names the first 32 distinct unreadable entries in the life of the process, then goes quiet.
void report_unreadable(const std::filesystem::path& p) {
  // One lock covers the size test, the insert and the messages, so two threads cannot both report
  // the same path or pass the limit together.
  static std::mutex mutex;  // guards named
  static std::set<std::string> named;
  constexpr std::size_t kNamed = 32;
  std::lock_guard lock(mutex);
  // The size test comes first, so nothing is inserted once 32 paths are held and the set stops
  // growing. A repeated path fails the insert and is not logged again.
  if (named.size() >= kNamed || !named.insert(p.string()).second) return;
  log::warn(kStorage, "Skipping unreadable storage entry: " + p.string());
  if (named.size() == kNamed) {
    log::warn(kStorage, std::to_string(kNamed) +
                            " unreadable storage entries named; further ones are skipped silently");
  }
}

// Unix time in milliseconds, 0 for a clock set before 1970. The clamp matters because a negative
// count cast to unsigned would become a huge time.
std::uint64_t wall_ms() {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// A stored dozizoz record: {"dozizoz": bin(32), "received": seconds}; none when malformed.
std::optional<std::pair<std::array<std::uint8_t, 32>, double>> decode_dozizoz_record(
    const std::vector<std::uint8_t>& bytes) {
  // Keys may come in any order, unknown ones are ignored, and a repeated key overwrites the
  // earlier value. A "dozizoz" value that is not 32 bytes long is passed over, so a record with no
  // other one is rejected at the end.
  std::size_t cursor = 0;
  auto value = read_msgpack_value(bytes, cursor, 1024);
  if (!value || value.value().kind != MsgpackValue::Kind::Map) return std::nullopt;
  std::optional<std::array<std::uint8_t, 32>> key;
  std::optional<double> received;
  for (const auto& [k, v] : value.value().map) {
    if (k.kind != MsgpackValue::Kind::String) continue;
    const std::string name(k.bytes.begin(), k.bytes.end());
    if (name == "dozizoz" &&
        (v.kind == MsgpackValue::Kind::Binary || v.kind == MsgpackValue::Kind::String) &&
        v.bytes.size() == 32) {
      key.emplace();
      std::copy(v.bytes.begin(), v.bytes.end(), key->begin());
    } else if (name == "received") {
      // The time is accepted as a float of either width or as an integer, so 1700000000 and
      // 1700000000.0 decode to the same double. An integer is read from the signed or the unsigned
      // field according to its sign flag.
      if (v.kind == MsgpackValue::Kind::F64)
        received = v.f64;
      else if (v.kind == MsgpackValue::Kind::F32)
        received = v.f32;
      else if (v.kind == MsgpackValue::Kind::Integer)
        received = v.negative ? static_cast<double>(v.signed_value)
                              : static_cast<double>(v.unsigned_value);
    }
  }
  if (!key || !received) return std::nullopt;
  return std::make_pair(*key, *received);
}

// Visits the entries of a storage subdirectory whose names are destination hashes; names
// ending in one of `skip_suffixes` are passed over. A directory that cannot be listed yields
// nothing.
template <class Visit>
void each_hash_file(const std::filesystem::path& dir,
                    std::initializer_list<const char*> skip_suffixes, Visit visit) {
  // The error_code overloads keep a missing or unreadable directory from throwing. An error while
  // stepping ends the walk, and the entries visited before it stay loaded.
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    bool skipped = false;
    // Suffixes are tested before the name is parsed. A ".tmp" file left by an interrupted
    // write_replacing would otherwise fail hash_from_name and use up one of the 32 warnings.
    for (const char* suffix : skip_suffixes) skipped |= name.ends_with(suffix);
    if (skipped) continue;
    const auto hash = hash_from_name(name);
    if (!hash) {
      report_unreadable(it->path());
      continue;
    }
    // A file that cannot be read now may be readable at the next start: it stays, unnamed.
    auto bytes = read_whole(it->path());
    if (!bytes) continue;
    visit(*hash, it->path(), std::move(*bytes));
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Storage

namespace detail {

// Fills the two per-destination tables of the core's transport from their subdirectories. Files
// whose content is of no use are deleted on the way, and a failed deletion is ignored, so the same
// file is simply met again at the next start.
void load_dozizozs(StdNodeCore& core, const std::filesystem::path& dir) {
  const std::uint64_t now_wall_ms = wall_ms();
  each_hash_file(dir / kDozizozDir, {".tmp", ".out"},
                 [&](const DestinationHash& hash, const std::filesystem::path& path,
                     std::vector<std::uint8_t> bytes) {
                   // A file that was read but does not decode is removed, in contrast to one that
                   // could not be read, which each_hash_file leaves in place.
                   const auto record = decode_dozizoz_record(bytes);
                   if (!record) {
                     std::error_code ec;
                     std::filesystem::remove(path, ec);
                     return;
                   }
                   // The core clock starts at construction: a dozizoz received before it is
                   // at time 0.
                   const double ms = record->second * 1000.0;
                   // A negative or NaN time fails the comparison and becomes 0, which keeps such
                   // values away from the unsigned cast.
                   const std::uint64_t received_ms = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
                   // Only a time ahead of the present wall clock stays above 0: a record stamped 5
                   // s in the future is inserted at 5000, one stamped an hour ago at 0.
                   const std::uint64_t at =
                       received_ms > now_wall_ms ? received_ms - now_wall_ms : 0;
                   core.transport.known_dozizozs.insert(hash, KnownDozizoz{record->first, at});
                 });
  each_hash_file(dir / kDozizozKeyDir, {".tmp"},
                 [&](const DestinationHash& hash, const std::filesystem::path& path,
                     std::vector<std::uint8_t> bytes) {
                   // An empty file holds no keys: it goes, so it is not read again.
                   if (bytes.empty()) {
                     std::error_code ignored;
                     std::filesystem::remove(path, ignored);
                     return;
                   }
                   core.transport.dest_dozizoz_keys.insert(hash, std::move(bytes));
                 });
}

// Builds the callback that stores one record in the form decode_dozizoz_record reads. The callback
// captures the directory and the clock origin by value and no reference to core, so it does not
// depend on the core's lifetime. A failed write is logged and not retried here.
std::function<void(const DestinationHash&, const KnownDozizoz&)> dozizoz_writer(
    const StdNodeCore& core, std::filesystem::path dir) {
  // The Unix time in milliseconds at which the core clock read 0.
  const std::uint64_t now = wall_ms();
  const std::uint64_t elapsed = core.now_ms();
  const std::uint64_t origin = now > elapsed ? now - elapsed : 0;
  return [dir = std::move(dir), origin](const DestinationHash& hash, const KnownDozizoz& known) {
    // The sum is tested before it is made, so a very large received_at saturates at UINT64_MAX
    // instead of wrapping to a small time.
    const std::uint64_t at_ms =
        known.received_at > UINT64_MAX - origin ? UINT64_MAX : known.received_at + origin;
    std::vector<std::pair<MsgpackValue, MsgpackValue>> record;
    record.emplace_back(MsgpackValue::of_string("dozizoz"),
                        MsgpackValue::of_binary({known.public_key.begin(), known.public_key.end()}));
    record.emplace_back(MsgpackValue::of_string("received"),
                        MsgpackValue::of_f64(static_cast<double>(at_ms) / 1000.0));
    std::vector<std::uint8_t> bytes;
    write_msgpack_value(bytes, MsgpackValue::of_map(std::move(record)));
    if (auto error = write_hash_named_file(dir, hash.bytes, bytes)) {
      log::warn(kStorage, "Failed to persist known dozizoz: " + error->display());
    }
  };
}

// Stores the key bytes as they are, with no wrapper, which is why load_dozizozs hands the whole
// file content to the table. The file is written with owner-only mode.
std::function<void(const DestinationHash&, std::span<const std::uint8_t>)> dozizoz_keys_writer(
    std::filesystem::path dir) {
  return [dir = std::move(dir)](const DestinationHash& hash, std::span<const std::uint8_t> keys) {
    if (auto error = write_hash_named_file(dir, hash.bytes, keys, /*owner_only=*/true)) {
      log::warn(kStorage, "Failed to persist dozizoz keys: " + error->display());
    }
  };
}

// Turns the configured value into a path. With HOME set, "~/keys/net" becomes keys/net below that
// directory. Only a first component that is exactly "~" is expanded, so "~bob/net" counts as
// relative, as does "~/net" when HOME is unset. An absolute path is returned as it is and a
// relative one is placed under storage_dir.
std::filesystem::path network_identity_path(const std::string& value,
                                            const std::filesystem::path& storage_dir) {
  std::filesystem::path p(value);
  const char* home = std::getenv("HOME");
  auto it = p.begin();
  if (it != p.end() && it->string() == "~" && home != nullptr) {
    std::filesystem::path expanded(home);
    for (++it; it != p.end(); ++it) expanded /= *it;
    p = expanded;
  }
  if (p.string().starts_with("/")) return p;
  return storage_dir / p;
}

// Loads the identity, or generates and saves one when the file does not exist. Each failure goes
// through the fail lambda, which logs the reason and returns nullopt; the caller then has no
// network identity to use.
std::optional<NodeIdentity> load_network_identity(const std::filesystem::path& path) {
  constexpr std::string_view kBuilder = "bravindle_std::driver::builder";
  auto fail = [&](const std::string& why) {
    log::error(kBuilder, "Failed to load discovery network identity from " + path.string() + ": " +
                             why + "; falling back to plaintext discovery");
    return std::nullopt;
  };
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    // Only a file known to be absent leads to a new identity. Another lookup error ends in
    // failure, so a key file that could not be checked is not replaced by a fresh key.
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(ec.message());
    NodeIdentity fresh = NodeIdentity::generate();
    // A bare file name has no parent, and create_directories reports an error for an empty path.
    if (path.has_parent_path()) {
      std::filesystem::create_directories(path.parent_path(), ec);
      if (ec) return fail(ec.message());
    }
    // A private key: owner-only, and never seen half-written.
    if (auto error = save_identity_file(path, fresh)) return fail(error->message);
    log::info(kBuilder, "Network identity generated and persisted to " + path.string());
    return fresh;
  }
  const auto bytes = read_whole(path);
  if (!bytes) return fail(std::strerror(errno != 0 ? errno : EIO));
  // The size must be checked before the fixed-extent span below is formed, because that span takes
  // the pointer and the length 64 on trust.
  if (bytes->size() != 64) {
    return fail("network identity file has wrong size: " + std::to_string(bytes->size()) +
                " (expected 64)");
  }
  std::string why;
  auto identity =
      NodeIdentity::from_private_bytes(std::span<const std::uint8_t, 64>(bytes->data(), 64), &why);
  if (!identity) return fail(why);
  // Logs the first 8 bytes of the identity's hash, 16 digits, and nothing of the private key.
  log::info(kBuilder,
            "Discovery network identity loaded: " + to_hex(std::span(identity->hash()).first(8)) +
                " (" + path.string() + ")");
  return identity;
}

// Restores each table on its own: a failure in one is logged and the next is still tried. If the
// known destinations cannot be loaded, the mirror keeps the content it had on entry.
void load_tables(StdNodeCore& core, const std::filesystem::path& dir, KnownDestinations& mirror) {
  auto known = load_known_destinations(dir / kKnownDestinationsFile);
  if (!known) {
    log::warn(kStorage, "Failed to load known_destinations: " + known.error().message);
  } else {
    if (!known.value().empty()) {
      log::info(kStorage, "Loaded " + std::to_string(known.value().size()) +
                              " known destinations from storage");
    }
    // The core receives only the identities; the complete entries go to the mirror. This loop has
    // to run before the move below, which empties the loaded table.
    for (const auto& [hash, entry] : known.value()) {
      auto identity = Identity::from_public_key(ByteView(entry.public_key));
      if (identity) core.known_identities.insert_or_assign(hash, std::move(identity).value());
    }
    // Entries whose key forms no identity stay here, and what the file held beside the key
    // (its packet hash, app data and mark) is written back as it was read.
    mirror = std::move(known).value();
  }
  auto hashes = load_packet_hashlist(dir / kPacketHashlistFile);
  if (!hashes) {
    log::warn(kStorage, "Failed to load packet_hashlist: " + hashes.error().message);
  } else {
    std::size_t loaded = 0;  // duplicates collapse
    // insert(...).second is true only for a hash not yet present, so the sum counts distinct
    // hashes and not the entries of the file.
    for (const auto& h : hashes.value()) loaded += core.transport.packet_cache.insert(h).second;
    if (loaded > 0) {
      log::info(kStorage, "Loaded " + std::to_string(loaded) + " packet hashes from storage");
    }
  }
  load_dozizozs(core, dir);
}

// Starts a write of the changed tables and returns its future, or nullopt when neither is marked.
// The result belongs in complete_storage_flush, the step that restores the flags of a failed
// write. The mirror is updated in place and so must outlive single flushes.
std::optional<std::future<FlushResult>> start_storage_flush(NodeDriver& driver,
                                                            const std::filesystem::path& storage_dir,
                                                            KnownDestinations& mirror) {
  // An empty optional means the table is unchanged and is not to be written. A table that changed
  // and is now empty is a different case: it holds a value and is written.
  std::optional<KnownDestinations> known;
  std::optional<std::vector<Hash32>> hashes;
  // Each flag is cleared with its snapshot; a table that then fails to be written is marked
  // again when the flush completes, and a change made while the writer runs sets it anew.
  std::size_t cap = SIZE_MAX;
  {
    // The lock covers the copying and not the disk work. The limit is read here as well, so the
    // writing thread needs no access to the core.
    auto lock = lock_recovering(driver.core_mutex);
    StdNodeCore& core = driver.core;
    cap = core.transport.known_identities.max_entries();
    if (core.known_identities_changed) {
      const double now = wall_secs();
      for (const auto& [hash, identity] : core.known_identities) {
        std::optional<std::vector<std::uint8_t>> app_data;
        // The app data comes from the cached announce when there is one. An empty result is
        // treated like none, so it does not erase app data the mirror already holds from the file
        // or an earlier flush.
        if (const auto* raw = core.transport.announce_cache.get(hash)) {
          app_data = stored_announce_app_data(ByteView(*raw));
          if (app_data && app_data->empty()) app_data.reset();
        }
        // try_emplace leaves an existing entry alone, so the packet hash read from the file
        // survives. A new entry gets 32 zero bytes as its packet hash. Time and public key are
        // then refreshed for both kinds, while mirror entries without an identity in the core keep
        // their old time.
        auto [it, fresh] = mirror.try_emplace(hash);
        KnownDestination& entry = it->second;
        if (fresh) entry.packet_hash.assign(32, 0);
        entry.timestamp = now;
        entry.public_key = identity.public_key();
        if (app_data) entry.app_data = std::move(app_data);
      }
      // A copy and not a move: the mirror is needed again at the next flush, and the copy can be
      // read by the writer without the lock.
      known = mirror;
      core.known_identities_changed = false;
    }
    if (core.transport.packet_cache_dirty) {
      // The current and the previous packet cache are joined into one list. load_tables puts the
      // whole list into the current cache, so the split between the two does not survive a
      // restart.
      hashes.emplace(core.transport.packet_cache.begin(), core.transport.packet_cache.end());
      hashes->insert(hashes->end(), core.transport.packet_cache_prev.begin(),
                     core.transport.packet_cache_prev.end());
      core.transport.packet_cache_dirty = false;
    }
  }
  if (!known && !hashes) {
    log::debug(kStorage, "Flush skipped — nothing dirty");
    return std::nullopt;
  }
  // launch::async forces a separate thread; the default policy could delay the work until get().
  // The lambda owns its data. The future's destructor waits for the thread, so dropping the future
  // blocks until the write has ended.
  return std::async(std::launch::async, [dir = storage_dir, known = std::move(known),
                                         hashes = std::move(hashes), cap]() mutable {
    // Remembers which tables were part of this flush. A table that was not is never reported as
    // failed: with only the hashes changed, known_destinations_failed stays false whatever
    // save_tables says about that table.
    const bool had_known = known.has_value();
    const bool had_hashes = hashes.has_value();
    const StorageWriteResult saved = save_tables(dir, std::move(known), hashes, cap);
    return FlushResult{had_known && !saved.known_destinations_saved,
                       had_hashes && !saved.packet_hashes_saved};
  });
}

void complete_storage_flush(NodeDriver& driver, std::future<FlushResult>& flush) {
  try {
    // Waits for the writer and rethrows what it threw. get() leaves the future invalid, so each
    // future can be completed once. The core mutex is taken only afterwards, so the core is not
    // blocked while the disk is busy.
    const FlushResult result = flush.get();
    if (!result.known_destinations_failed && !result.packet_hashes_failed) return;
    auto lock = lock_recovering(driver.core_mutex);
    if (result.known_destinations_failed) driver.core.known_identities_changed = true;
    if (result.packet_hashes_failed) driver.core.transport.packet_cache_dirty = true;
  } catch (const std::exception& e) {
    log::error("bravindle_std::driver", std::string("Storage flush write task failed: ") + e.what());
    // After an exception it is not known which table reached the disk, so both are marked; the
    // cost is at most one unneeded write.
    auto lock = lock_recovering(driver.core_mutex);
    driver.core.known_identities_changed = true;  // written again by the next flush
    driver.core.transport.packet_cache_dirty = true;
  }
}

}  // namespace detail

// Writes the bytes to a sibling ".tmp" file and renames it over the target, so a reader sees the
// old content or the new, never a part. On failure the target is unchanged. The flag in
// WriteFailure tells a failed rename from an earlier failure.
std::optional<detail::WriteFailure> detail::write_replacing(const std::filesystem::path& target,
                                                           std::span<const std::uint8_t> bytes,
                                                           bool owner_only) {
  const std::filesystem::path tmp = target.string() + ".tmp";
  const int fd =
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, owner_only ? 0600 : 0666);
  const auto write_failed = [](int err) {
    return WriteFailure{false, std::strerror(err)};
  };
  if (fd < 0) return write_failed(errno);
  // A file left from an earlier write keeps its mode through O_TRUNC: set it again.
  if (owner_only && ::fchmod(fd, 0600) != 0) {
    // errno is saved first because close may overwrite it.
    const int err = errno;
    ::close(fd);
    return write_failed(err);
  }
  if (const int err = detail::write_all(fd, bytes); err != 0) {
    ::close(fd);
    return write_failed(err);
  }
  // close can report a write error that was delayed until then, so the rename waits for it to
  // succeed.
  if (::close(fd) != 0) return write_failed(errno);
  std::error_code ec;
  std::filesystem::rename(tmp, target, ec);
  if (ec) return WriteFailure{true, ec.message()};
  return std::nullopt;
}

// Names the file by the hash in hexadecimal, the form hash_from_name turns back at load time. The
// error code of the directory creation is not examined: if the directory is absent, opening the
// temp file fails and that error is returned.
std::optional<NodeError> write_hash_named_file(const std::filesystem::path& dir, const Hash16& hash,
                                               std::span<const std::uint8_t> bytes,
                                               bool owner_only) {
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) std::filesystem::create_directories(dir, ec);
  const auto failed = detail::write_replacing(dir / to_hex(hash), bytes, owner_only);
  if (!failed) return std::nullopt;
  return NodeError::storage((failed->renaming ? "Failed to rename temp file: "
                                              : "Failed to write temp file: ") +
                            failed->reason);
}

}  // namespace bravindle::driver
