/*
 * Records in the data directory that a serve is running, so the next boot can tell a drained stop
 * from a kill, a crash or an exec. read_serve_marker judges whether the marker's writer still
 * runs, write_serve_marker puts this process's own marker in place, and clear_serve_marker takes
 * it away after the drain. The read has to come before the write, since a marker bearing this
 * process's own pid counts as a dead serve's. Pid and random instance id together tie a marker to
 * one process; start times from /proc guard against reused pids.
 */
#include "node/serve_marker/serve_marker.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>

#include "node/compose_status.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/uuid.hpp"
#include "node/serve_marker/process_instance.hpp"

namespace fenra::server::node::serve_marker {

namespace fs = std::filesystem;
namespace json = base::json;

// The function-local static runs the lambda once, even when several threads ask first at the same
// moment, so later calls return the same id and time.
const ProcessInstance& process_instance() {
  static const ProcessInstance instance = [] {
    ProcessInstance made;
    try {
      made.instance_id = crypto::random_uuid_v4();
    } catch (const std::exception& e) {
      // An empty id could not tell this process's marker from another's, so the process ends here
      // instead of running on without one.
      std::fprintf(stderr, "could not retrieve random bytes for uuid: %s\n", e.what());
      std::abort();
    }
    made.started_at = base::Instant::now();
    return made;
  }();
  return instance;
}

// The whole second is formatted apart, so the fraction has three digits even when it is zero. It
// is cut, not rounded: 999'999'999 nanos gives .999 and never carries into the next second.
std::string rfc3339_millis(base::Instant instant) {
  std::string text = base::format_rfc3339(base::Instant{instant.seconds, 0});
  // format_rfc3339 of a whole second ends "...SSZ".
  text.pop_back();
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03u", instant.nanos / 1'000'000);
  return text + frac + "Z";
}

namespace {

// The result carries its own quotes, which is why serialize_marker adds none around it.
std::string json_string(std::string_view text) {
  std::string out;
  json::write_string(text, out);
  return out;
}

// What the kernel says of a process: whether it has exited (a zombie its parent has not reaped
// still answers the null signal) and when it started, in seconds since the epoch. Empty where
// /proc does not say (another platform, or a /proc that hides other users' processes).
struct ProcessFacts {
  bool exited = false;
  double started_at = 0;
};

std::optional<ProcessFacts> process_facts(std::uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return std::nullopt;
  // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so the fields are counted
  // from the last ')'. The start time is field 22, in clock ticks since boot.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // For "42 (a) b) S 1" the cut leaves " S 1", so the first field read is the state.
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  ProcessFacts facts;
  // Counting starts at 3 because pid and comm, fields 1 and 2, lie before the cut. A line that
  // ends before field 22 leaves the loop and yields nothing, even if its state was read.
  for (int index = 3; fields >> field; ++index) {
    if (index == 3) facts.exited = field == "Z" || field == "X";
    if (index == 22) {
      std::ifstream proc_stat("/proc/stat");
      std::string key;
      long long boot = -1;
      while (proc_stat >> key) {
        if (key == "btime") {
          proc_stat >> boot;
          break;
        }
      }
      const long ticks = ::sysconf(_SC_CLK_TCK);
      if (boot < 0 || ticks <= 0) return std::nullopt;
      // With a btime of 1700000000, 100 ticks a second and a field of 5000, the process started at
      // 1700000050.
      facts.started_at = static_cast<double>(boot) + std::stod(field) / static_cast<double>(ticks);
      return facts;
    }
  }
  return std::nullopt;
}

// The marker is believed only of the process that wrote it: a pid answers the null signal also
// when it is a zombie, or when the pid was handed to a process that started after the marker's
// serve did (a killed serve's pid is reused, most readily inside a container).
bool pid_alive(const Marker& marker) {
  const std::uint32_t pid = marker.pid;
  // An exec keeps the pid and a container can hand out the same one again, so a marker with our
  // own pid was left by an earlier serve.
  if (pid == static_cast<std::uint32_t>(::getpid())) return false;
  // Signal 0 delivers nothing and only tests for existence. EPERM still means that the process
  // exists, merely under another user.
  const bool answers = ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
  if (!answers) return false;
  const std::optional<ProcessFacts> facts = process_facts(pid);
  // Without facts from /proc the answer to the signal is all there is, and it stands.
  if (!facts) return true;
  if (facts->exited) return false;
  try {
    const base::Instant started = base::parse_rfc3339(marker.started_at);
    // The serve takes its start time after its process starts; the boot time /proc counts from
    // is whole seconds, so a process that started up to two seconds after it is still the same.
    const double serve_started = static_cast<double>(started.seconds) + started.nanos / 1e9;
    // For a serve that noted 100.4, a process started at 102.0 is still taken for it, while one
    // started at 103.0 has merely inherited the pid.
    return facts->started_at <= serve_started + 2.0;
  } catch (const std::exception&) {
    // A start time that does not parse cannot show that the pid was reused, so the process stays
    // counted as alive.
    return true;
  }
}

void mark_unclean() { node::mark_compose_phase("previous_serve_unclean"); }

}  // namespace

// Built by hand to fix the member order and layout. An empty proc_start is written as null, which
// parse_marker reads back as empty.
std::string serialize_marker(const Marker& m) {
  std::string out = "{\n";
  out += "  \"pid\": " + std::to_string(m.pid) + ",\n";
  out += "  \"instance_id\": " + json_string(m.instance_id) + ",\n";
  out += "  \"started_at\": " + json_string(m.started_at) + ",\n";
  out += "  \"listen_addr\": " + json_string(m.listen_addr) + ",\n";
  out += "  \"key_id\": " + json_string(m.key_id) + ",\n";
  out += "  \"proc_start\": " + (m.proc_start ? std::to_string(*m.proc_start) : "null") + "\n";
  out += "}";
  return out;
}

// Reads the text twice, once into a value for the members and once as a stream for duplicates.
// Members it does not know are accepted and ignored; the five without an optional type must be
// present.
Marker parse_marker(std::string_view text) {
  const json::Value value = json::parse(text);
  if (!value.is_object()) throw std::runtime_error("serve marker is not a JSON object");
  {
    // The value keeps one member per key: a repeated member is seen only by a second pass.
    json::Reader reader(text);
    reader.begin_object();
    std::set<std::string> seen;
    while (auto key = reader.next_key()) {
      std::string name(*key);
      if (!seen.insert(name).second) throw std::runtime_error("duplicate field `" + name + "`");
      reader.skip_value();
    }
  }
  auto text_of = [&](const char* key) -> std::string {
    const json::Value* v = value.find(key);
    if (v == nullptr) throw std::runtime_error(std::string("missing field `") + key + "`");
    if (!v->is_string()) throw std::runtime_error(std::string("invalid type for `") + key + "`");
    return v->as_string();
  };
  // Works on the number's own text, so a sign, a fraction or an exponent is refused, not
  // converted.
  auto number_of = [&](const json::Value& v, const char* key, std::uint64_t max) {
    if (!v.is_number()) throw std::runtime_error(std::string("invalid type for `") + key + "`");
    const std::string& t = v.as_number().text;
    std::uint64_t n = 0;
    for (const char c : t) {
      // The bound is checked before multiplying, so n cannot overflow. With max 4294967295 and n
      // at 429496729, a next digit 5 passes, since (max - 5) / 10 is 429496729, but a 6 lowers the
      // bound to 429496728 and throws.
      if (c < '0' || c > '9' || n > (max - (c - '0')) / 10) {
        throw std::runtime_error(std::string("invalid value for `") + key + "`");
      }
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (t.empty()) throw std::runtime_error(std::string("invalid value for `") + key + "`");
    return n;
  };
  Marker m;
  const json::Value* pid = value.find("pid");
  if (pid == nullptr) throw std::runtime_error("missing field `pid`");
  m.pid = static_cast<std::uint32_t>(number_of(*pid, "pid", UINT32_MAX));
  m.instance_id = text_of("instance_id");
  m.started_at = text_of("started_at");
  m.listen_addr = text_of("listen_addr");
  m.key_id = text_of("key_id");
  // A missing proc_start and a null one mean the same, unlike the members above, whose absence
  // throws.
  if (const json::Value* ps = value.find("proc_start"); ps != nullptr && !ps->is_null()) {
    m.proc_start = number_of(*ps, "proc_start", UINT64_MAX);
  }
  return m;
}

// Turns what lies under the marker name into one of three readings. A dead or unreadable marker is
// consumed, so it is reported by one boot; a living serve's marker is left alone.
PreviousServe read_serve_marker(const fs::path& data_dir) {
  const fs::path path = data_dir / kMarkerName;
  PreviousServe reading;
  std::error_code status_ec;
  // The entry itself is looked at, not its target, so a dangling symlink reads as Unreadable and
  // not as Absent.
  const bool exists = fs::exists(fs::symlink_status(path, status_ec));
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (!exists) {
      base::log::debug(
          kLogTarget,
          "no serve marker \u2014 the previous serve on this home stopped through the door",
          {{"path", path.string()}});
      return Absent{};
    }
    reading = Unreadable{status_ec ? status_ec.message()
                                   : std::error_code(errno, std::generic_category()).message()};
  } else {
    std::ostringstream buffer;
    buffer << in.rdbuf();
    try {
      Marker marker = parse_marker(buffer.str());
      // Judged before the marker is moved into the reading, as pid_alive needs its pid and start
      // time.
      const bool alive = pid_alive(marker);
      reading = Present{std::move(marker), alive};
    } catch (const std::exception& e) {
      reading = Unreadable{e.what()};
    }
  }
  // Only Absent has returned by now, so the phase is marked for a damaged marker and for a serve
  // that still runs too.
  mark_unclean();
  if (auto* present = std::get_if<Present>(&reading)) {
    const Marker& m = present->marker;
    if (present->pid_alive) {
      base::log::error(
          kLogTarget,
          "the previous serve on this home is STILL RUNNING (its serve marker is present and its "
          "pid is alive) \u2014 this boot will fail to bind the read API with AddrInUse. Stop it "
          "through shutdown_node() / SIGTERM first (FenraServer#568)",
          {{"previous_pid", m.pid},
           {"previous_instance_id", m.instance_id},
           {"previous_started_at", m.started_at},
           {"previous_listen_addr", m.listen_addr},
           {"previous_key_id", m.key_id}});
      // Returns before the removal below: the file belongs to the running serve, which clears it
      // itself when it drains.
      return reading;
    }
    base::log::warn(
        kLogTarget,
        "the previous serve on this home did NOT stop through the shutdown door: the process was "
        "replaced (exec), killed, or crashed before shutdown_node() / SIGTERM drained its read "
        "API. Any HTTP response in flight at that instant was lost to its caller, and a client "
        "that kept a pooled connection to it will see a reset on its next request. This is the "
        "HOST's hand-off, not a node restart (FenraServer#568)",
        {{"previous_pid", m.pid},
         {"previous_instance_id", m.instance_id},
         {"previous_started_at", m.started_at},
         {"previous_listen_addr", m.listen_addr},
         {"previous_key_id", m.key_id},
         {"pid_alive", false}});
  } else {
    base::log::warn(kLogTarget,
                    "a serve marker is present but unreadable \u2014 the previous serve did not "
                    "stop through the door, and what it wrote is damaged (FenraServer#568)",
                    {{"path", path.string()}, {"error", std::get<Unreadable>(reading).error}});
  }
  // A failed removal does not spoil the reading; a later write_serve_marker renames over what is
  // left.
  std::error_code ignored;
  fs::remove(path, ignored);
  return reading;
}

// Writes the whole text beside the marker and then renames it into place, so a process killed
// halfway leaves the marker name untouched. An empty error code means success.
std::error_code write_serve_marker(const fs::path& data_dir, const std::string& listen_addr,
                                   const std::string& key_id) {
  const ProcessInstance& instance = process_instance();
  Marker m{static_cast<std::uint32_t>(::getpid()),
           instance.instance_id,
           rfc3339_millis(instance.started_at),
           listen_addr,
           key_id,
           std::nullopt};
  const std::string text = serialize_marker(m);
  const fs::path path = data_dir / kMarkerName;
  const fs::path tmp = data_dir / "serving.json.tmp";
  {
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (f == nullptr) return {errno, std::generic_category()};
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // Saved at once, because fclose may overwrite the errno of a short write.
    const int saved = errno;
    // fclose flushes the buffered bytes, so a full disk may show only here. It runs even after a
    // short write, so the handle is released either way.
    if (std::fclose(f) != 0 || !ok) return {ok ? errno : saved, std::generic_category()};
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) return ec;
  base::log::info(kLogTarget,
                  "serve marker written \u2014 cleared only by a stop through the door; a boot "
                  "that finds it here will say this serve was replaced or killed (FenraServer#568)",
                  {{"path", path.string()}, {"pid", m.pid}, {"instance_id", m.instance_id}});
  return {};
}

// Call it once the read API has drained and the listener is closed, as the success event states
// just that. Failures are logged and not returned.
void clear_serve_marker(const fs::path& data_dir) {
  const fs::path path = data_dir / kMarkerName;
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::ostringstream buffer;
      buffer << in.rdbuf();
      try {
        const Marker m = parse_marker(buffer.str());
        // Both must match: after an exec the pid is the same but the instance id is new, and a
        // serve started later has put its own marker here.
        if (m.pid != static_cast<std::uint32_t>(::getpid()) ||
            m.instance_id != process_instance().instance_id) {
          base::log::info(kLogTarget,
                          "serve marker left in place \u2014 it belongs to another serve on this "
                          "home, not to this one",
                          {{"path", path.string()},
                           {"owner_pid", m.pid},
                           {"owner_instance_id", m.instance_id}});
          return;
        }
      } catch (const std::exception&) {
        // Not a marker that parses: removed below.
      }
    }
  }
  std::error_code ec;
  // A marker that is already gone gives false without an error, and nothing is logged.
  const bool removed = fs::remove(path, ec);
  if (ec) {
    base::log::warn(kLogTarget, "could not clear the serve marker",
                    {{"path", path.string()}, {"error", ec.message()}});
  } else if (removed) {
    base::log::info(kLogTarget,
                    "serve marker cleared \u2014 the read API drained and the listener closed "
                    "through the shutdown door; nothing was in flight",
                    {{"path", path.string()}});
  }
}

}  // namespace fenra::server::node::serve_marker
