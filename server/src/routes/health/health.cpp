/*
 * Builds the node's health and liveness answers from the control group's memory figures, the
 * kernel's pressure stall (PSI) files, a bounded read of the store and the alarms other parts have
 * raised. Readings are applied to the shared degradation table, setting or clearing its entries;
 * the health body then lists the standing entries and alarms and derives its status from their
 * severities. Memory and pressure are read and applied under evaluation_mutex, while the store is
 * probed before it is taken. BoundedStoreRead keeps at most one store read in flight; callers may
 * stop waiting while it goes on.
 */
#include "routes/health/health.hpp"

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "node/degradation/degradation.hpp"
#include "fenra/engine/contract_hashes.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/store/backend.hpp"
#include "node/node_identity/node_identity.hpp"
#include "node/health_alarms.hpp"

namespace fenra::server::routes::health {

namespace {

namespace fs = std::filesystem;
namespace json = base::json;

// An empty file gives empty text, not none; none means the file could not be opened. `error` then
// receives the system's message for errno, and is left alone on success.
std::optional<std::string> read_text(const fs::path& path, std::string* error = nullptr) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error != nullptr) *error = std::error_code(errno, std::generic_category()).message();
    return std::nullopt;
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::string trim(std::string text) {
  const auto first = text.find_first_not_of(" \t\n\r");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t\n\r");
  return text.substr(first, last - first + 1);
}

std::optional<std::uint64_t> parse_u64(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Refuses before the multiplication could wrap. With n at 1844674407370955161, a last digit of
    // 5 gives exactly UINT64_MAX and passes; for a 6 the quotient is 1844674407370955160, n is
    // larger and the number is refused.
    if (n > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

std::optional<std::uint64_t> read_cgroup_number(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return std::nullopt;
  return parse_u64(trim(*text));
}

// The rest of the /proc/self/cgroup line that begins with `prefix` ("0::" for version 2).
std::optional<std::string> cgroup_line(const HostPaths& paths, std::string_view controller_v1) {
  auto text = read_text(paths.proc_self_cgroup);
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    // An empty controller name asks for the version 2 line: `0::/a/b` gives `/a/b`. Otherwise the
    // middle field is searched, so asking for memory in `5:cpu,memory:/a` gives `/a`.
    if (controller_v1.empty()) {
      if (line.rfind("0::", 0) == 0) return line.substr(3);
      continue;
    }
    // "N:controllers:path"
    const auto first = line.find(':');
    // When no colon was found, first + 1 wraps to 0 and this search finds none either; the test
    // below then skips the line.
    const auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    std::istringstream controllers(line.substr(first + 1, second - first - 1));
    for (std::string c; std::getline(controllers, c, ',');) {
      if (c == controller_v1) return line.substr(second + 1);
    }
  }
  return std::nullopt;
}

// From the own control group up to the root, nearest first.
std::vector<fs::path> cgroup_levels(const fs::path& mount, const std::string& own) {
  // For `/a/b` this gives mount/a/b, mount/a and mount. The leading slash is dropped first,
  // because joining an absolute path with operator/ would discard the mount. An own path of `/`
  // gives the mount alone.
  std::vector<fs::path> levels;
  for (fs::path rel = fs::path(own).relative_path(); !rel.empty() && rel != ".";
       rel = rel.parent_path()) {
    levels.push_back(mount / rel);
  }
  levels.push_back(mount);
  return levels;
}

double one_decimal_pct(std::uint64_t usage, std::uint64_t limit) {
  if (limit == 0) return 100.0;
  // Rounding to tenths happens here, before thresholds are compared: 7996 of 10000 is 799.6 per
  // mille, rounds to 800 and becomes 80.0, which already reaches the warning level in
  // apply_memory_reading.
  const long double permille =
      static_cast<long double>(usage) * 1000.0L / static_cast<long double>(limit);
  return static_cast<double>(std::llround(permille)) / 10.0;
}

// Chooses the level under the greatest pressure, not the nearest. With the own group at 512 of
// 1024 (50.0) and its parent at 900 of 1000 (90.0), the parent is reported and own_level is false.
// The three vectors run in parallel, nearest level first.
MemoryReading select(const std::vector<fs::path>& levels,
                     const std::vector<std::optional<std::uint64_t>>& usages,
                     const std::vector<std::optional<std::uint64_t>>& limits,
                     const std::optional<std::string>& reason) {
  std::optional<std::size_t> best;
  double best_pct = -1;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (!limits[i] || !usages[i]) continue;
    const double pct = one_decimal_pct(*usages[i], *limits[i]);
    // Strictly greater, so on a tie the nearer level keeps its place.
    if (pct > best_pct) {
      best_pct = pct;
      best = i;
    }
  }
  if (best) {
    return MemoryLimited{*usages[*best], *limits[*best], best_pct, levels[*best].string(),
                         *best == 0};
  }
  // While some level could not be read the answer is unavailable, not unlimited, since a limit
  // might stand at that level.
  if (!reason && !usages.empty() && usages[0]) return MemoryUnlimited{*usages[0]};
  if (reason) return MemoryUnavailable{*reason};
  return MemoryUnavailable{"no memory usage could be read for this process's own control group"};
}

// None means that version 2 does not account for this process, and read_memory goes on to version
// 1. Once a level with memory.current exists, failures are kept as a reason instead, so they do
// not fall through to the other hierarchy.
std::optional<MemoryReading> read_memory_v2(const HostPaths& paths) {
  const auto own = cgroup_line(paths, "");
  if (!own) return std::nullopt;
  std::vector<fs::path> levels;
  for (const fs::path& level : cgroup_levels(paths.cgroup_root, *own)) {
    if (fs::exists(level / "memory.current")) levels.push_back(level);
  }
  if (levels.empty()) return std::nullopt;
  std::vector<std::optional<std::uint64_t>> usages, limits;
  std::optional<std::string> reason;
  for (const fs::path& level : levels) {
    auto usage = read_cgroup_number(level / "memory.current");
    if (!usage && !reason) {
      reason = level.string() +
               "/memory.current exists but could not be read or parsed \u2014 this level accounts "
               "for us and its pressure is unknown";
    }
    usages.push_back(usage);
    const fs::path max_file = level / "memory.max";
    std::optional<std::uint64_t> limit;
    // A missing memory.max is no fault and gives no reason, since the root control group has none;
    // like `max`, it leaves the limit empty.
    if (fs::exists(max_file)) {
      std::string error;
      auto text = read_text(max_file, &error);
      if (!text) {
        if (!reason) {
          reason = max_file.string() + " could not be read (" + error +
                   ") \u2014 a limit at this level is unknown, which is not the same as absent";
        }
      } else {
        const std::string content = trim(*text);
        if (content != "max") {
          limit = parse_u64(content);
          if (!limit && !reason) {
            reason = max_file.string() + " is readable but holds " + content +
                     ", which is neither `max` nor a byte count \u2014 the limit is unknown, which "
                     "is not the same as absent";
          }
        }
      }
    }
    limits.push_back(limit);
  }
  return select(levels, usages, limits, reason);
}

std::optional<MemoryReading> read_memory_v1(const HostPaths& paths) {
  const auto own = cgroup_line(paths, "memory");
  if (!own) return std::nullopt;
  const fs::path mount = paths.cgroup_root / "memory";
  std::vector<fs::path> levels;
  for (const fs::path& level : cgroup_levels(mount, *own)) {
    if (levels.empty()) {
      if (fs::exists(level / "memory.usage_in_bytes")) levels.push_back(level);
      continue;
    }
    // In version 1 a parent accounts for its children only when its use_hierarchy is 1. The climb
    // ends at the first ancestor without it, as the use and limit there would not include this
    // process.
    if (read_cgroup_number(level / "memory.use_hierarchy") != std::optional<std::uint64_t>(1))
      break;
    levels.push_back(level);
  }
  if (levels.empty()) return std::nullopt;
  std::vector<std::optional<std::uint64_t>> usages, limits;
  std::optional<std::string> reason;
  for (const fs::path& level : levels) {
    auto usage = read_cgroup_number(level / "memory.usage_in_bytes");
    if (!usage && !reason) {
      reason = level.string() +
               "/memory.usage_in_bytes exists but could not be read or parsed \u2014 this level "
               "accounts for us and its pressure is unknown";
    }
    usages.push_back(usage);
    auto limit = read_cgroup_number(level / "memory.limit_in_bytes");
    if (!limit && !reason) {
      reason = (level / "memory.limit_in_bytes").string() +
               " could not be read or parsed \u2014 a limit at this level is unknown, which is not "
               "the same as unlimited";
    }
    // Version 1 has no word for no limit and reports a number near 2^63 instead, so anything from
    // 2^62 up counts as unlimited. No reason is set for it, which leaves MemoryUnlimited possible.
    if (limit && *limit >= (std::uint64_t{1} << 62)) limit.reset();
    limits.push_back(limit);
  }
  return select(levels, usages, limits, reason);
}

std::string fixed1(double value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", value);
  return buf;
}

std::string hint(const std::string& resource) {
  if (resource == "cpu") {
    return "work is waiting for CPU. On a 2-vCPU node the runtime has a two-slot budget before "
           "HTTP becomes unschedulable (FenraServer#446) \u2014 reduce concurrent work or give the "
           "node more cores.";
  }
  return "work is waiting for DISK. This is what parks runtime threads in wait_on_page_bit_common: "
         "futures stop being polled, client timeouts expire against a healthy network, and the "
         "node stops answering while looking alive. Reduce what this node reads per round "
         "(replication planes/peers) or give it faster storage.";
}

// From `some avg10=1.25 avg60=0.80` with key `avg10=` the conversion starts after the equals sign
// and stops at the space, giving 1.25. A missing key or text that is no number gives none.
std::optional<double> psi_value(const std::string& line, std::string_view key) {
  const auto at = line.find(key);
  if (at == std::string::npos) return std::nullopt;
  try {
    std::size_t used = 0;
    const double v = std::stod(line.substr(at + key.size()), &used);
    if (used == 0) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Links that cannot be read count as different, so a failed read never passes for a match.
bool same_link(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  const auto ta = fs::read_symlink(a, ea);
  const auto tb = fs::read_symlink(b, eb);
  return !ea && !eb && ta == tb;
}

// Held by build_health_body from the memory reading to the finished body, so that an older reading
// cannot overwrite the entry set by a newer one.
std::mutex evaluation_mutex;

}  // namespace

MemoryReading read_memory(const HostPaths& paths) {
  if (auto v2 = read_memory_v2(paths)) return *v2;
  if (auto v1 = read_memory_v1(paths)) return *v1;
  return MemoryUnavailable{
      "no cgroup v2 (memory.current) or v1 (memory/memory.usage_in_bytes) memory accounting found "
      "for this process"};
}

// Tries the own group's file, then the mount root's, then the host's, and the first that opens
// decides. If that one has no usable `some` line the error text is returned at once, without
// trying the next. host_wide tells apply_pressure_reading whether the figure may be a neighbour's
// load.
std::variant<PressureReading, std::string> read_psi(const HostPaths& paths,
                                                    const std::string& resource) {
  const auto own = cgroup_line(paths, "");
  fs::path own_dir = paths.cgroup_root;
  if (own) own_dir = paths.cgroup_root / fs::path(*own).relative_path();
  // For an own path of `/` the join leaves a trailing slash, which would make own_dir compare
  // unequal to cgroup_root though both name one directory; it is cut off here.
  std::string own_text = own_dir.string();
  while (own_text.size() > 1 && own_text.back() == '/') own_text.pop_back();
  own_dir = own_text;
  const std::string file = resource + ".pressure";
  const fs::path own_file = own_dir / file;
  const fs::path root_file = paths.cgroup_root / file;
  const fs::path host_file = paths.proc_pressure / resource;

  // Decides whether the mount root stands for the whole host. Either the two namespace links match
  // and a systemd unit sits directly under the root, or the own group is a directory below the
  // root; otherwise the root may itself be a container's group.
  auto root_host_wide = [&] {
    std::error_code ec;
    const bool shares_ns = same_link(paths.own_ns, paths.init_ns);
    if (shares_ns) {
      for (const char* unit : {"init.scope", "system.slice", "user.slice"}) {
        if (fs::exists(paths.cgroup_root / unit, ec)) return true;
      }
    }
    return own_dir != paths.cgroup_root && fs::exists(own_dir, ec);
  };

  struct Candidate {
    fs::path path;
    bool host_wide;
  };
  std::vector<Candidate> candidates;
  const bool own_is_root = own_dir == paths.cgroup_root;
  candidates.push_back({own_file, own_is_root ? root_host_wide() : false});
  if (!own_is_root) candidates.push_back({root_file, root_host_wide()});
  candidates.push_back({host_file, true});

  for (const Candidate& c : candidates) {
    auto text = read_text(c.path);
    if (!text) continue;
    PressureReading reading;
    reading.host_wide = c.host_wide;
    bool some = false;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("some", 0) == 0) {
        if (auto v = psi_value(line, "avg10=")) {
          reading.some_avg10 = *v;
          some = true;
        }
      } else if (line.rfind("full", 0) == 0) {
        reading.full_avg10 = psi_value(line, "avg10=");
      }
    }
    if (!some) return c.path.string() + " had no parsable `some avg10=` line";
    return reading;
  }
  return "neither " + own_file.string() + " nor " + host_file.string() +
         ". is readable (PSI off or not a cgroup v2 host)";
}

// Sets or clears one code, so it must run on each evaluation: an entry stays until a later reading
// falls under 80 percent. Unlimited and unavailable readings clear it too. With 1900 MiB of 2048
// MiB the reading is 92.8 and the entry critical; with 1700 MiB it is 83.0 and a warning.
void apply_memory_reading(const MemoryReading& reading) {
  const std::string code = "resource.memory_pressure";
  const auto* limited = std::get_if<MemoryLimited>(&reading);
  if (limited == nullptr || limited->used_pct < 80.0) {
    node::degradation::clear_degradation(code);
    return;
  }
  const std::string scope =
      limited->own_level ? "this container's"
                         : "an ANCESTOR cgroup's (" + limited->limit_source +
                               " \u2014 which also accounts for this process's siblings, so this "
                               "node may not be the one to shrink)";
  const std::string head = "memory at " + fixed1(limited->used_pct) + "% of " + scope + " limit (" +
                           std::to_string(limited->usage_bytes >> 20) + " MiB of " +
                           std::to_string(limited->limit_bytes >> 20) + " MiB) \u2014 ";
  if (limited->used_pct >= 90.0) {
    node::degradation::set_degradation(
        {code,
         head + "the cgroup will SIGKILL a process in it, not slow anything down. Reduce what this "
                "node holds (replication planes/peers) or raise the limit; a restart only resets "
                "the clock.",
         "critical", std::nullopt});
  } else {
    node::degradation::set_degradation(
        {code, head + "headroom is thinning; there is no back-pressure between here and a SIGKILL.",
         "warning", std::nullopt});
  }
}

// Pressure in the node's own group and pressure on the host go under different codes and weigh
// differently. A `full` of 16 is an error for the own group, which marks the node degraded in
// build_health_body, but only a warning host-wide. Some 30 with full 5 is a warning in both.
void apply_pressure_reading(const std::string& r, const PressureReading& reading) {
  const double some = reading.some_avg10;
  const double full = reading.full_avg10.value_or(0.0);
  if (!reading.host_wide) {
    const std::string code = "resource." + r + "_stall";
    if (full >= 15) {
      node::degradation::set_degradation({code,
                                    r + " stalled: EVERY task in this container was blocked on " +
                                        r + " " + fixed1(full) + "% of the last 10s (some " +
                                        fixed1(some) + "%) \u2014 " + hint(r),
                                    "error", std::nullopt});
    } else if (some >= 25) {
      node::degradation::set_degradation({code,
                                    r + " contention: work was blocked on " + r + " " +
                                        fixed1(some) + "% of the last 10s (full " + fixed1(full) +
                                        "%) \u2014 " + hint(r),
                                    "warning", std::nullopt});
    } else {
      node::degradation::clear_degradation(code);
    }
    return;
  }
  const std::string code = "host." + r + "_contention";
  if (some >= 25 || full >= 15) {
    node::degradation::set_degradation(
        {code,
         r + " contention ON THIS HOST: work somewhere on the box was blocked on " + r + " " +
             fixed1(some) + "% of the last 10s (full " + fixed1(full) +
             "%). This is the HOST-WIDE reading \u2014 no per-cgroup " + r +
             ".pressure was available \u2014 so it may be a neighbour rather than this node, and "
             "it is reported without degrading this node. " +
             hint(r),
         "warning", std::nullopt});
  } else {
    node::degradation::clear_degradation(code);
  }
}

base::json::Value contract_declaration() {
  json::Object hashes;
  std::string vocabulary;
  for (const engine::ContractHash& c : engine::contract_hashes()) {
    hashes.push_back(std::string(c.contract), std::string(c.pinned));
    if (c.contract == "envelope_vocabulary_sha256") vocabulary = std::string(c.pinned);
  }
  json::Object out;
  out.push_back("build_profiles", json::Array{"VRP", "VRC", "VRS"});
  out.push_back("mrg_wire_version", "1.0.0-rc2");
  out.push_back("wire_vocabulary_sha256", vocabulary);
  out.push_back("contract_hashes", std::move(hashes));
  out.push_back("declared_at", "/v1/federation/conformance");
  return json::Value(std::move(out));
}

// Waits for a read still in progress, however long it takes; destroying a joinable std::thread
// would end the process.
BoundedStoreRead::~BoundedStoreRead() {
  if (worker_.joinable()) worker_.join();
}

// Runs on the worker thread. Everything thrown is caught, because an exception leaving a thread's
// function ends the process; an empty outcome means the store answered.
void BoundedStoreRead::run(const std::function<void()>& read) {
  std::optional<std::string> error;
  try {
    read();
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "the store's read failed with an unknown exception";
  }
  {
    std::lock_guard lock(mutex_);
    out_ = false;
    outcome_ = std::move(error);
    // The read answers each look that had begun by now: if look 1 started it and look 2 joined,
    // looks_ is 2 and both are satisfied.
    ended_at_look_ = looks_;
  }
  ended_.notify_all();
}

// Starts a read only when none is out; otherwise it waits on the running one and its own `read` is
// not used. A store that hangs thus ties up one worker, not one per request. Returns none on
// success, else the error or the timeout text.
std::optional<std::string> BoundedStoreRead::look(const std::function<void()>& read,
                                                  std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  const std::uint64_t look = ++looks_;
  if (!out_) {
    // The last read, if any, has ended (its worker only returns now): what it found is older than
    // this look, so a fresh read answers it.
    if (worker_.joinable()) worker_.join();
    // The worker records its end under mutex_, which this look holds until it waits.
    worker_ = std::thread([this, read] { run(read); });
    // Set after the thread exists: if its creation throws, out_ stays false and the next look
    // tries again.
    out_ = true;
  }
  // Giving up leaves the worker running and out_ true, so the next look joins the same read. The
  // wait releases mutex_, which lets the worker record its end.
  if (!ended_.wait_for(lock, bound, [&] { return !out_ && ended_at_look_ >= look; })) {
    return "the store did not answer within " + std::to_string(bound.count()) + " ms";
  }
  return outcome_;
}

// Returns true at once when no read is out, and then no worker thread is left. On false the read
// is still running and the call may be repeated.
bool BoundedStoreRead::settle(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  if (!ended_.wait_for(lock, bound, [&] { return !out_; })) return false;
  if (worker_.joinable()) worker_.join();
  return true;
}

namespace {

// The live store's probe: never destroyed, so a read the teardown's bound left out does not hold
// up the exit; the teardown settles it.
BoundedStoreRead& live_store_read() {
  static BoundedStoreRead* const bounded = new BoundedStoreRead;
  return *bounded;
}

}  // namespace

std::optional<std::string> probe_live_store() {
  std::shared_ptr<const federation::FederationDirectory> directory;
  {
    // The engine handle is dropped at the end of this block, before the wait; the shared directory
    // pointer copied into the read keeps the directory alive even when the read outlasts its
    // bound.
    const std::optional<engine::EngineHandle> engine = engine::EngineHandle::current();
    if (!engine) return std::nullopt;
    directory = engine->parts().services.directory;
    if (!directory && engine->parts().backend) directory = engine->parts().backend->directory();
  }
  // No engine or no directory gives none, the same result as a store that answered, so no warning
  // is raised.
  if (!directory) return std::nullopt;
  // A point read by primary key: whether the key exists does not matter, only that the store
  // answered.
  return live_store_read().look([directory] { directory->lookup_public_key("health-probe"); },
                                kStoreProbeTimeout);
}

bool settle_live_store_probe(std::chrono::milliseconds bound) {
  return live_store_read().settle(bound);
}

namespace {

// Keeps the store's entry current from one look: the entry while the store cannot be reached.
std::optional<node::HealthWarning> apply_store_probe(const StoreProbe& store) {
  const std::string code(kStoreUnreachableCode);
  const std::optional<std::string> error = store ? store() : std::nullopt;
  if (!error) {
    node::degradation::clear_degradation(code);
    return std::nullopt;
  }
  node::HealthWarning entry{code,
                            "the node's store cannot be reached (" + *error +
                                ") \u2014 the routes that need it answer 503 until it answers "
                                "again; the node reconnects by itself",
                            "error", std::nullopt};
  node::degradation::set_degradation(entry);
  return entry;
}

json::Value warning_json(const node::HealthWarning& w) {
  return json::Object{{"code", w.code},
                      {"message", w.message},
                      {"severity", w.severity},
                      {"action_url", w.action_url ? json::Value(*w.action_url) : json::Value()}};
}

json::Value memory_json(const MemoryReading& reading) {
  json::Object out;
  if (const auto* u = std::get_if<MemoryUnlimited>(&reading)) {
    out.push_back("state", "unlimited");
    out.push_back("usage_bytes", u->usage_bytes);
  } else if (const auto* l = std::get_if<MemoryLimited>(&reading)) {
    out.push_back("state", "limited");
    out.push_back("usage_bytes", l->usage_bytes);
    out.push_back("limit_bytes", l->limit_bytes);
    out.push_back("used_pct", json::Number{fixed1(l->used_pct)});
    out.push_back("limit_source", l->limit_source);
  } else {
    out.push_back("state", "unavailable");
    out.push_back("reason", std::get<MemoryUnavailable>(reading).reason);
  }
  return json::Value(std::move(out));
}

json::Value pressure_json(const std::variant<PressureReading, std::string>& reading) {
  json::Object out;
  if (const auto* p = std::get_if<PressureReading>(&reading)) {
    out.push_back("state", "measured");
    out.push_back("scope", p->host_wide ? "host" : "cgroup");
    out.push_back("some_avg10", p->some_avg10);
    out.push_back("full_avg10", p->full_avg10 ? json::Value(*p->full_avg10) : json::Value());
  } else {
    out.push_back("state", "unavailable");
    out.push_back("reason", std::get<std::string>(reading));
  }
  return json::Value(std::move(out));
}

}  // namespace

base::json::Value build_health_body(const HostPaths& paths,
                                    const std::optional<NodeStateReading>& node_state,
                                    const StoreProbe& store) {
  // Looked at before the evaluation's lock: the look may wait for its bound, and answers that
  // come meanwhile wait on the same read rather than on each other.
  apply_store_probe(store);
  std::lock_guard lock(evaluation_mutex);
  const MemoryReading memory = read_memory(paths);
  apply_memory_reading(memory);
  const auto cpu = read_psi(paths, "cpu");
  if (const auto* p = std::get_if<PressureReading>(&cpu)) apply_pressure_reading("cpu", *p);
  const auto io = read_psi(paths, "io");
  if (const auto* p = std::get_if<PressureReading>(&io)) apply_pressure_reading("io", *p);

  // The degradation entries, then the standing alarms of the background detectors: both are
  // copies taken under their own locks, so no detector waits on this evaluation.
  bool degraded = false;
  json::Array warnings;
  for (const std::vector<node::HealthWarning>& list :
       {node::degradation::degradation_entries(), node::health_alarms()}) {
    for (const node::HealthWarning& w : list) {
      // Severity alone decides: error and critical degrade the node, warning does not.
      degraded = degraded || w.severity == "error" || w.severity == "critical";
      warnings.push_back(warning_json(w));
    }
  }
  // Added to the list without touching `degraded`, so a red node state alone leaves the status ok.
  if (node_state && node_state->band == "red") {
    std::string signals;
    for (const std::string& name : node_state->red_signals) {
      signals += signals.empty() ? name : ", " + name;
    }
    warnings.push_back(json::Object{
        {"code", std::string(kNodeStateRedCode)},
        {"message", "node state reads red" + (signals.empty() ? "" : " (" + signals + ")") +
                        " \u2014 GET /v1/node/state says why"},
        {"severity", "warning"},
        {"action_url", json::Value("/v1/node/state")}});
  }
  json::Object data;
  data.push_back("status", degraded ? "degraded" : "ok");
  data.push_back("warnings", std::move(warnings));
  data.push_back("degraded_mode", degraded);
  data.push_back("resources", json::Object{{"memory", memory_json(memory)},
                                           {"cpu", pressure_json(cpu)},
                                           {"io", pressure_json(io)}});
  data.push_back("role", "fabric-node");
  data.push_back("version", std::string(kNodeVersion));
  data.push_back("services", json::Object{});
  data.push_back("conformance", contract_declaration());
  data.push_back("node",
                 node::node_identity::node_identity_json(node::node_identity::recorded_node_identity()));
  return json::Value(json::Object{{"data", json::Value(std::move(data))}});
}

// Of the checks, runs the store probe alone, and takes neither evaluation_mutex nor the control
// group and pressure files, so slow reads there do not hold it up. `warnings` appears only when
// the store is unreachable.
base::json::Value liveness_body(const StoreProbe& store) {
  const std::optional<node::HealthWarning> unreachable = apply_store_probe(store);
  json::Object out;
  out.push_back("status", unreachable ? "degraded" : "ok");
  out.push_back("version", std::string(kNodeVersion));
  out.push_back("conformance", contract_declaration());
  out.push_back("node", node::node_identity::node_identity_json(node::node_identity::recorded_node_identity()));
  if (unreachable) out.push_back("warnings", json::Array{warning_json(*unreachable)});
  return json::Value(std::move(out));
}

}  // namespace fenra::server::routes::health
