#pragma once

// The probe-pattern observer of the intake: for each sender whose key the directory does not
// resolve it keeps a sliding window of recent arrivals, measures the window's shape (message
// type entropy), rate (an exponentially weighted z-score of the window count) and timing (a
// Kolmogorov-Smirnov test of the gaps against an exponential law), and reports traffic that
// looks like probing as an "unconsented_external_probe" detection event. It never refuses an
// envelope.
//
// Threads: safe from any thread; the record and the evaluation of one arrival each take the
// state's mutex once, the key lookup and the detection-event store run without it.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fenra/base/instant.hpp"
#include "fenra/records/edge_envelope.hpp"

namespace fenra::store {
class LensStore;
struct EdgeDetectionEvent;
}  // namespace fenra::store

namespace fenra::edge {

class DirectoryVerifier;

struct ProbePatternSettings {
  std::uint64_t window_secs = 60;
  double entropy_floor = 0.3;
  double zscore_ceiling = 3.0;
  double ks_pvalue_floor = 0.01;
  std::uint32_t min_messages = 10;
};

// The largest window whose milliseconds fit a signed 64-bit count.
inline constexpr std::uint64_t kProbeWindowSecsMax = 9'223'372'036'854'775;

// One arrival of an external sender.
struct ProbeWindowEntry {
  std::string transport_id;
  base::Instant arrived_at;
  std::uint8_t message_type = 0;  // the position of the envelope's MessageType
};

using ProbeWindow = std::deque<ProbeWindowEntry>;
using ProbeWindows = std::map<std::string, ProbeWindow, std::less<>>;
// subject -> (mean, variance) of its window counts
using ProbeRateStats = std::map<std::string, std::pair<double, double>, std::less<>>;

struct ProbeVerdict {
  std::string subject_key_id;
  double shape_entropy = 0.0;
  double rate_zscore = 0.0;
  double ks_pvalue = 1.0;
  std::array<double, 16> features_16{};
  base::Instant window_start;
  base::Instant window_end;
  std::uint32_t message_count = 0;
};

// Drops from the front of the subject's window every entry older than `cutoff` (one exactly at
// it stays); a window left empty, or empty already, is removed.
void prune_probe_window(ProbeWindows& windows, std::string_view subject, base::Instant cutoff);
// -sum p ln p over the message types of the window; 0.0 for an empty window.
double window_shape_entropy(const ProbeWindow& window);
// The p-value of the window's gaps (whole milliseconds) against an exponential law of their
// mean: 1.0 below two entries, 0.0 when the mean gap is not above zero.
double window_ks_pvalue(const ProbeWindow& window);
// The z-score of `count` against the subject's previous statistics (mean 0, variance 1 for a new
// subject), which it then moves towards `count` with weight 0.2.
double update_rate_zscore(ProbeRateStats& stats, std::string_view subject, double count);
// Adds 1.0 per entry into the slot of its message-type bucket.
void message_type_histogram(const ProbeWindow& window, std::array<double, 12>& slots);

// The detection event of a verdict, as the observer stores it: a fresh id, tenant "default",
// severity "warn", unsigned. The stores keep no finer time than a microsecond, so observed_at is
// the newest arrival truncated to its microsecond; the evidence keeps both ends exactly.
store::EdgeDetectionEvent probe_detection_event(const ProbeVerdict& verdict);

class ProbePatternObserver {
 public:
  using Clock = std::function<base::Instant()>;

  // `keys` classifies subjects (null: every subject is external); `clock` reads the current
  // UTC time (base::Instant::now when empty).
  ProbePatternObserver(ProbePatternSettings settings, std::shared_ptr<const DirectoryVerifier> keys,
                       Clock clock = {});

  // Records one arrival of `subject`, evaluates its window and reports a verdict: stored through
  // the derived-schema handle when one is wired, else logged. Never throws for a store failure.
  void observe(std::string_view subject, std::string_view transport_id,
               records::MessageType message_type);

  // The store the verdicts go to; null: logged only.
  void wire_derived_schema(std::shared_ptr<const store::LensStore> lens);

  const ProbePatternSettings& settings() const noexcept { return settings_; }

  static constexpr std::string_view kTenant = "default";
  static constexpr std::string_view kSigningKeyId = "fenra-edge::probe-pattern-observer";

 private:
  enum class SubjectClass : std::uint8_t { Registered, External };
  SubjectClass subject_class_of(std::string_view subject);
  std::optional<ProbeVerdict> evaluate(std::string_view subject);
  void emit(const ProbeVerdict& verdict);
  base::Instant now() const;

  const ProbePatternSettings settings_;
  const std::shared_ptr<const DirectoryVerifier> keys_;
  const Clock clock_;

  std::mutex mutex_;
  std::shared_ptr<const store::LensStore> lens_;              // guarded by mutex_
  ProbeWindows windows_;                                      // guarded by mutex_
  ProbeRateStats rates_;                                      // guarded by mutex_
  std::map<std::string, SubjectClass, std::less<>> classes_;  // guarded by mutex_
};

}  // namespace fenra::edge
