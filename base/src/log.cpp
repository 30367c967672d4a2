/*
 * Filters log events by level and target and passes them to a gate, an observer, and then either a
 * capture or the spdlog sinks. emit takes one snapshot of the registry under its mutex and does
 * the rest without that lock. Setters replace shared pointers and leave the objects behind them
 * alone, so an emit in progress keeps the ones it started with. The minimum level is atomic, so an
 * event below it is turned away without locking.
 */
#include "fenra/base/log.hpp"

#include "fenra/base/log_observer.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <optional>
#include <utility>

#include "fenra/base/text.hpp"

namespace fenra::base::log {

// Shared by the Capture, the registry and the snapshots of emitting threads. A thread that still
// holds a snapshot can therefore add an event after the Capture itself is gone.
struct Capture::Store {
  mutable std::mutex mutex;
  std::vector<Event> events;  // guarded by mutex
};

namespace {

// Head line of every sink: UTC time, a space, the rendered event.
constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%fZ %v";

// The sinks in force. Immutable once published; adding a sink publishes a new list, so
// emitting threads write to their snapshot without holding the registry lock.
using SinkList = std::vector<std::shared_ptr<spdlog::sinks::sink>>;

// Copies of the registry's pointers, taken together under one lock. They keep the objects alive
// for the length of an emit, even if a setter replaces them meanwhile.
struct Routes {
  std::shared_ptr<const SinkList> sinks;
  std::shared_ptr<Capture::Store> capture;  // when set, takes events in place of the sinks
  std::shared_ptr<const Gate> gate;         // when set, decides whether the event is written
  std::shared_ptr<const Observer> observer;  // when set, sees every written event
};

class Registry {
 public:
  Routes snapshot() const {
    std::lock_guard lock(mutex_);
    ensure_default_locked();
    return Routes{sinks_, capture_, gate_, observer_};
  }

  void set_observer(Observer observer) {
    // An empty function is stored as a null pointer, which emit takes to mean that there is no
    // observer. The allocation is done before the mutex is taken.
    auto next = observer ? std::make_shared<const Observer>(std::move(observer)) : nullptr;
    std::lock_guard lock(mutex_);
    observer_ = std::move(next);
  }

  void set_gate(Gate gate) {
    auto next = gate ? std::make_shared<const Gate>(std::move(gate)) : nullptr;
    std::lock_guard lock(mutex_);
    gate_ = std::move(next);
  }

  // The console sink is the first of the list.
  void set_console_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
    install_formatter(*sink);
    std::lock_guard lock(mutex_);
    // Slot 0 is overwritten below, so the list has to exist and hold the default sink first.
    ensure_default_locked();
    auto next = std::make_shared<SinkList>(*sinks_);
    (*next)[0] = std::move(sink);
    sinks_ = std::move(next);
  }

  void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
    install_formatter(*sink);
    std::lock_guard lock(mutex_);
    ensure_default_locked();
    // Works on a copy, because emitting threads may be iterating over the published list.
    auto next = std::make_shared<SinkList>(*sinks_);
    next->push_back(std::move(sink));
    sinks_ = std::move(next);
  }

  // Makes `capture` the active one and returns the one it replaces. Does not allocate, so
  // that a Capture's destructor cannot fail.
  std::shared_ptr<Capture::Store> swap_capture(std::shared_ptr<Capture::Store> capture) noexcept {
    std::lock_guard lock(mutex_);
    // After the swap the parameter holds the previous store, which is handed back to the caller.
    std::swap(capture_, capture);
    return capture;
  }

  // The finest level any target admits; with no directives, the level of every target.
  std::atomic<Level> minimum{Level::kInfo};
  // While this is false, enabled decides from minimum alone and leaves the mutex untouched.
  std::atomic<bool> has_directives{false};

  // A parsed filter. fallback applies to a target that no entry in targets matches.
  struct Directives {
    Level fallback = Level::kInfo;
    std::vector<std::pair<std::string, Level>> targets;
  };
  void set_directives(std::shared_ptr<const Directives> d) {
    std::lock_guard lock(mutex_);
    directives_ = std::move(d);
  }
  std::shared_ptr<const Directives> directives() const {
    std::lock_guard lock(mutex_);
    return directives_;
  }

 private:
  static void install_formatter(spdlog::sinks::sink& sink) {
    // The Z in kPattern is literal text, so the formatter has to be told to use UTC for the
    // printed time to match it.
    sink.set_formatter(
        std::make_unique<spdlog::pattern_formatter>(kPattern, spdlog::pattern_time_type::utc));
  }

  // The stderr sink is made on first use, not at static initialisation, so that logging from
  // other static initialisers finds it.
  void ensure_default_locked() const {
    // The caller must hold mutex_. The list is mutable because snapshot is const and may be the
    // first to get here.
    if (sinks_) return;
    auto stderr_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    install_formatter(*stderr_sink);
    sinks_ = std::make_shared<const SinkList>(SinkList{std::move(stderr_sink)});
  }

  mutable std::mutex mutex_;
  mutable std::shared_ptr<const SinkList> sinks_;  // guarded by mutex_
  std::shared_ptr<Capture::Store> capture_;        // guarded by mutex_
  std::shared_ptr<const Directives> directives_;   // guarded by mutex_
  std::shared_ptr<const Gate> gate_;               // guarded by mutex_
  std::shared_ptr<const Observer> observer_;       // guarded by mutex_
};

// Construction inside the function makes the registry available to static initialisers in any
// order, and concurrent first calls still build it only once.
Registry& registry() {
  // Never destroyed: events may be emitted from other statics' destructors.
  static Registry* instance = new Registry();
  return *instance;
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::kTrace:
      return spdlog::level::trace;
    case Level::kDebug:
      return spdlog::level::debug;
    case Level::kInfo:
      return spdlog::level::info;
    case Level::kWarn:
      return spdlog::level::warn;
    case Level::kError:
      return spdlog::level::err;
  }
  return spdlog::level::info;
}

bool needs_quotes(std::string_view value) {
  // An empty value prints as name="", which keeps it apart from a field without a value, printed
  // as the bare name.
  if (value.empty()) return true;
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    // A space, quote or equals sign left bare would blur where a field ends: a b is written as "a
    // b", while v1.2 stays unquoted. Bytes from 0x80 up do not call for quotes.
    if (c <= 0x20 || c == 0x7f || c == '"' || c == '\\' || c == '=') return true;
  }
  return false;
}

void append_value(std::string& out, std::string_view value) {
  if (needs_quotes(value)) {
    append_quoted_debug(out, value, DebugEscapes::kAsciiControls);
  } else {
    out += value;
  }
}

void append_head(std::string& out, Level level, std::string_view target, std::string_view message) {
  out += level_name(level);
  out += ' ';
  out += target;
  out += ": ";
  out += message;
}

// The leading space separates the field from what precedes it. Name port with value 80 adds "
// port=80", and name retry without a value adds " retry".
void append_field(std::string& out, std::string_view name, const std::optional<std::string>& v) {
  out += ' ';
  out += name;
  if (v) {
    out += '=';
    append_value(out, *v);
  }
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kTrace:
      return "TRACE";
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

// Returns nullopt for a field that has only a name. Text is copied in both text cases, so the
// result does not depend on the Field staying alive.
std::optional<std::string> Field::value_text() const {
  char buf[24];
  switch (kind_) {
    case ValueKind::kNone:
      return std::nullopt;
    case ValueKind::kText:
      return std::string(text_);
    case ValueKind::kOwnedText:
      return owned_;
    case ValueKind::kBool:
      return std::string(b_ ? "true" : "false");
    case ValueKind::kSigned:
      return std::string(buf, std::to_chars(buf, buf + sizeof buf, i_).ptr);
    case ValueKind::kUnsigned:
      return std::string(buf, std::to_chars(buf, buf + sizeof buf, u_).ptr);
  }
  return std::nullopt;
}

// Gives the same text as the line emit builds for the sinks, since both go through append_head and
// append_field; the time is added by the sinks' formatter.
std::string render(const Event& event) {
  std::string out;
  append_head(out, event.level, event.target, event.message);
  for (const EventField& f : event.fields) append_field(out, f.name, f.value);
  return out;
}

// Drops the directives of an earlier set_filter, so one level holds for every target again.
void set_level(Level minimum) {
  Registry& r = registry();
  r.has_directives.store(false, std::memory_order_relaxed);
  r.set_directives(nullptr);
  r.minimum.store(minimum, std::memory_order_relaxed);
}

Level level() { return registry().minimum.load(std::memory_order_relaxed); }

// Finer levels have smaller numbers. The function needs its namespace here because the parameter
// hides the name level.
bool enabled(Level level) { return static_cast<int>(level) >= static_cast<int>(log::level()); }

namespace {

std::optional<Level> parse_level(std::string_view word) {
  std::string w(word);
  // Folds ASCII letters only, independent of the locale. The whole word must then match, so WARN
  // is accepted and warning is not.
  for (char& c : w) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (w == "trace") return Level::kTrace;
  if (w == "debug") return Level::kDebug;
  if (w == "info") return Level::kInfo;
  if (w == "warn") return Level::kWarn;
  if (w == "error") return Level::kError;
  return std::nullopt;
}

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

// Reads a comma-separated list in which a bare level sets the fallback and target=level sets one
// target. A malformed item returns false before the registry is touched, so the previous filter
// stays in force. For "warn,net=debug" the fallback is kWarn, net gets kDebug and the minimum
// becomes kDebug.
bool set_filter(std::string_view text) {
  auto d = std::make_shared<Registry::Directives>();
  Level finest = Level::kInfo;
  bool fallback_set = false;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = trim_spaces(text.substr(0, comma));
    // The text is advanced before the item is examined, so each continue below still makes
    // progress.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    // Stray commas are accepted, and an empty filter text results in the kInfo fallback.
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      const auto l = parse_level(item);
      if (!l) return false;
      d->fallback = *l;
      fallback_set = true;
      continue;
    }
    const std::string_view target = trim_spaces(item.substr(0, eq));
    const auto l = parse_level(trim_spaces(item.substr(eq + 1)));
    if (target.empty() || !l) return false;
    d->targets.emplace_back(std::string(target), *l);
  }
  if (!fallback_set) d->fallback = Level::kInfo;
  finest = d->fallback;
  // The minimum is checked before any directive, so it has to be the finest level of all. With the
  // fallback kWarn as minimum, a debug event for net would be refused before its own entry was
  // consulted.
  for (const auto& [t, l] : d->targets) finest = std::min(finest, l);
  Registry& r = registry();
  r.set_directives(d);
  // Without targets the minimum equals the fallback, so the check against the minimum is already
  // exact.
  r.has_directives.store(!d->targets.empty(), std::memory_order_relaxed);
  r.minimum.store(finest, std::memory_order_relaxed);
  return true;
}

// The longest matching entry decides. With a=warn and a::b=debug, target a::b::c is admitted from
// kDebug and a::x from kWarn.
bool enabled(Level level, std::string_view target) {
  if (!enabled(level)) return false;
  Registry& r = registry();
  if (!r.has_directives.load(std::memory_order_relaxed)) return true;
  const auto d = r.directives();
  // set_level may have cleared the directives after the flag was read; the check against the
  // minimum then stands alone.
  if (!d) return true;
  std::size_t best = 0;
  Level admit = d->fallback;
  bool matched = false;
  for (const auto& [t, l] : d->targets) {
    // An entry matches its own name or a prefix that ends at "::", so net covers net::dial but not
    // network. The length test makes sure two characters follow the prefix.
    const bool hit = target == t || (target.size() > t.size() + 1 && target.starts_with(t) &&
                                     target.substr(t.size(), 2) == "::");
    // The comparison is strict, so of two entries for the same target the earlier one counts.
    if (hit && (!matched || t.size() > best)) {
      best = t.size();
      admit = l;
      matched = true;
    }
  }
  return static_cast<int>(level) >= static_cast<int>(admit);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields) {
  if (!enabled(level, target)) return;
  // The gate and the observer run without the registry lock, so they can call a setter without
  // deadlock; the change applies from the next event.
  const Routes routes = registry().snapshot();
  // The gate comes first, so an event it refuses reaches neither observer, capture nor sinks.
  if (routes.gate && !(*routes.gate)(level, target, message)) return;
  // Placed ahead of the split between capture and sinks, so captured events are observed too.
  if (routes.observer) {
    try {
      (*routes.observer)(level, target, message, fields);
    } catch (...) {
      // An observer that fails loses this event for itself alone.
    }
  }

  if (routes.capture) {
    // The event owns copies because it outlives the arguments. It is built before the store's
    // mutex is taken, which leaves only the push under the lock.
    Event event{level, std::string(target), std::string(message), {}};
    event.fields.reserve(fields.size());
    for (const Field& f : fields) event.fields.push_back({std::string(f.name()), f.value_text()});
    std::lock_guard lock(routes.capture->mutex);
    routes.capture->events.push_back(std::move(event));
    // Captured events do not go on to the sinks.
    return;
  }

  std::string line;
  line.reserve(64 + target.size() + message.size() + 16 * fields.size());
  append_head(line, level, target, message);
  for (const Field& f : fields) append_field(line, f.name(), f.value_text());

  const spdlog::level::level_enum spd_level = to_spdlog(level);
  // The message holds views of target and line, and both outlive the loop below. The target
  // travels as the logger name, which kPattern does not print; it shows up through the line's
  // head.
  const spdlog::details::log_msg msg(spdlog::source_loc{},
                                     spdlog::string_view_t(target.data(), target.size()), spd_level,
                                     spdlog::string_view_t(line.data(), line.size()));
  for (const auto& sink : *routes.sinks) {
    // A failing sink must not take the emitting thread down; the event is lost for it alone.
    try {
      // A sink may have its own threshold, which applies on top of the filter above.
      if (!sink->should_log(spd_level)) continue;
      sink->log(msg);
      // Errors are flushed at once, so they do not sit in a buffer if the process ends soon after.
      if (level == Level::kError) sink->flush();
    } catch (const std::exception&) {
    }
  }
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  // A null sink is ignored here, because the registry dereferences it to install the formatter.
  if (sink) registry().add_sink(std::move(sink));
}

void set_console_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  if (sink) registry().set_console_sink(std::move(sink));
}

void set_gate(Gate gate) { registry().set_gate(std::move(gate)); }

void set_observer(Observer observer) { registry().set_observer(std::move(observer)); }

Capture::Capture() : store_(std::make_shared<Store>()) {
  // Captures nest: the store that was active is kept and put back by the destructor. They must
  // therefore end in the reverse order of their creation, or a finished capture's store would be
  // reinstated.
  previous_ = registry().swap_capture(store_);
}

Capture::~Capture() { registry().swap_capture(std::move(previous_)); }

std::vector<Event> Capture::events() const {
  std::lock_guard lock(store_->mutex);
  return store_->events;
}

// Renders while holding the store's mutex, so a thread emitting into this capture waits until the
// lines are done.
std::vector<std::string> Capture::lines() const {
  std::lock_guard lock(store_->mutex);
  std::vector<std::string> out;
  out.reserve(store_->events.size());
  for (const Event& e : store_->events) out.push_back(render(e));
  return out;
}

void Capture::clear() {
  std::lock_guard lock(store_->mutex);
  store_->events.clear();
}

}  // namespace fenra::base::log
