#pragma once

// Structured log events: a level, a target (the emitting module, e.g. "fenra_server"), a fixed
// message and named fields in call order. An event is rendered as one text,
//   LEVEL target: message name=value name2="value with spaces" flag
// and handed to the sinks, which put the UTC time in front of it. All functions here are
// thread-safe; sinks are written from the emitting thread.

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace spdlog::sinks {
class sink;
}

namespace fenra::base::log {

enum class Level : std::uint8_t { kTrace, kDebug, kInfo, kWarn, kError };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

// One named field as a call site writes it: `{"alias", alias}`, `{"key_len", n}`,
// `{"hw_backed", true}`, or `Field("flag")` for a field without a value.
// A text handed over as a std::string rvalue (`{"dest", to_hex(id)}`) is moved into the field,
// so a field kept in a vector until a later emit still shows it. Any other text (a literal, a
// named string, a string_view) is viewed: what it views must outlive the emit, as a literal or a
// named value in scope does. The name is always viewed: write it as a literal.
class Field {
 public:
  explicit Field(std::string_view name) : name_(name) {}
  Field(std::string_view name, std::string_view value)
      : name_(name), kind_(ValueKind::kText), text_(value) {}
  Field(std::string_view name, const char* value) : Field(name, std::string_view(value)) {}
  Field(std::string_view name, const std::string& value) : Field(name, std::string_view(value)) {}
  Field(std::string_view name, std::string&& value)
      : name_(name), kind_(ValueKind::kOwnedText), owned_(std::move(value)) {}
  Field(std::string_view name, bool value) : name_(name), kind_(ValueKind::kBool), b_(value) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, char>) Field(std::string_view name, T value)
      : name_(name), kind_(ValueKind::kSigned), i_(value) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Field(std::string_view name, T value)
      : name_(name), kind_(ValueKind::kUnsigned), u_(value) {}

  std::string_view name() const { return name_; }
  bool has_value() const { return kind_ != ValueKind::kNone; }
  // The value as text (decimal for numbers, true/false), or none for a value-less field.
  std::optional<std::string> value_text() const;

 private:
  // kOwnedText reads owned_, never a view of it, so copies and moves of a field stay sound.
  enum class ValueKind : std::uint8_t { kNone, kText, kOwnedText, kBool, kSigned, kUnsigned };

  std::string_view name_;
  ValueKind kind_ = ValueKind::kNone;
  std::string_view text_;
  std::string owned_;
  bool b_ = false;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
};

// An event with its own copies of every text, as a Capture keeps it.
struct EventField {
  std::string name;
  std::optional<std::string> value;
  bool operator==(const EventField&) const = default;
};

struct Event {
  Level level = Level::kInfo;
  std::string target;
  std::string message;
  std::vector<EventField> fields;
};

// The event's text without the time: level name, target, ": ", message, then each field as
// ` name` or ` name=value`. A value that is empty or holds whitespace, control characters,
// '"', '\' or '=' is written in double quotes with '"' and '\' escaped and control characters
// as \n, \r, \t or \u{hex}.
std::string render(const Event& event);

// Events below the minimum level are dropped before anything is rendered. Default: kInfo.
// Setting the level also clears the per-target directives of set_filter.
void set_level(Level minimum);
// The finest level that any target admits: the one-comparison gate in front of every event.
Level level();
bool enabled(Level level);

// Per-target levels, as comma-separated directives: a bare level word sets the level of every
// target without a directive of its own; `target=level` sets it for that target and its
// children (targets that begin with it followed by "::"), the longest matching target winning.
// "warn,bravindle_core::pkt=debug" admits the packet trace at DEBUG and everything else from
// WARN. Level words: trace, debug, info, warn, error, any case. Refused (false, nothing
// changed) when a directive is malformed.
bool set_filter(std::string_view directives);
// Whether an event of this level and target passes the filter in force.
bool enabled(Level level, std::string_view target);

void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields);
inline void emit(Level level, std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  emit(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

inline void trace(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  emit(Level::kTrace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  emit(Level::kDebug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  emit(Level::kInfo, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  emit(Level::kWarn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  emit(Level::kError, target, message, fields);
}

// Adds a sink beside the default stderr one (a daily file, for instance). Its formatter is
// replaced by the common head-line form: RFC 3339 UTC time with microseconds, a space, then the
// rendered event. The sink's own level, if set, filters further.
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);

// Replaces the console sink (stderr by default) with `sink`, formatter included as add_sink
// installs it. A null sink keeps the current one.
void set_console_sink(std::shared_ptr<spdlog::sinks::sink> sink);

// A gate every event that passed the level filter goes through before any sink or Capture:
// it answers whether the event is written. A host installs one to filter by target or to hold
// back repeats. It runs on the emitting thread with no lock of this file held, so it may emit
// events itself (they pass the gate again). Empty: every event passes.
using Gate = std::function<bool(Level level, std::string_view target, std::string_view message)>;
void set_gate(Gate gate);

// While a Capture lives, events that pass the level filter are kept by it instead of going
// to the sinks. Captures nest; each must be destroyed before the one made before it.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Event> events() const;
  // render() of each event kept, in order.
  std::vector<std::string> lines() const;
  void clear();

  struct Store;

 private:
  std::shared_ptr<Store> store_;
  std::shared_ptr<Store> previous_;
};

}  // namespace fenra::base::log
