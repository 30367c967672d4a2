// The probe-pattern observer: arrival windows of external senders, their three measurements and
// the detection events of the windows that look like probing.

#include "fenra/edge/probe_pattern.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/uuid.hpp"
#include "fenra/edge/directory_verifier.hpp"
#include "fenra/store/lens.hpp"

namespace fenra::edge {

namespace log = base::log;

namespace {

constexpr std::string_view kVerdictTarget = "edge::detector::verdict";
constexpr std::string_view kDetectorKind = "unconsented_external_probe";

// The shortest text that reads back as `value`.
std::string float_text(double value) {
  // The longest shortest-form double, such as -2.2250738585072014e-308, has 24 characters, so 32
  // bytes suffice and result.ec needs no check.
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

base::Instant minus_secs(base::Instant at, std::uint64_t secs) {
  at.seconds -= static_cast<std::int64_t>(secs);
  return at;
}

// The return value is a slot of the 12-part histogram, which evaluate copies to features 4 to 15:
// type 20 goes to bucket 4 and so to features_16[8]. Changing a bucket changes the meaning of that
// feature in stored events. Types not listed share bucket 11.
std::size_t bucket_of(std::uint8_t type) {
  switch (type) {
    case 0:
      return 0;  // OpaqueRequest
    case 1:
      return 1;  // OpaqueResponse
    case 7:
      return 2;  // AttestationGossip
    case 8:
      return 3;  // PublicKeyRegistration
    case 20:
      return 4;  // ContentFetch
    case 21:
      return 5;  // ContentBody
    case 22:
      return 6;  // ContentMiss
    case 2:
      return 7;  // OpaqueEvent
    case 17:
      return 8;  // FederationAnnouncement
    case 18:
      return 9;  // DeliveryAttestation
    case 19:
      return 10;  // DeliveryRefusalAttestation
    default:
      return 11;
  }
}

}  // namespace

// Drops entries from the front until one is not older than the cutoff: with a cutoff at 100 s, 98
// and 99 go and 100 stays. An emptied window is erased from the map, so references to it must not
// be kept across this call. The observer calls it with mutex_ held.
void prune_probe_window(ProbeWindows& windows, std::string_view subject, base::Instant cutoff) {
  const auto found = windows.find(subject);
  if (found == windows.end()) return;
  ProbeWindow& window = found->second;
  while (!window.empty() && window.front().arrived_at < cutoff) window.pop_front();
  if (window.empty()) windows.erase(found);
}

// Shannon entropy of the message types, in natural logarithms. A window of one repeated type gives
// 0, two types in equal shares give ln 2, about 0.693. Low values therefore mean monotonous
// traffic.
double window_shape_entropy(const ProbeWindow& window) {
  if (window.empty()) return 0.0;
  std::array<std::size_t, 256> counts{};
  for (const ProbeWindowEntry& entry : window) ++counts[entry.message_type];
  const double n = static_cast<double>(window.size());
  double entropy = 0.0;
  for (const std::size_t c : counts) {
    // Skipped because log(0) is minus infinity, and 0 times that would make the whole sum not a
    // number.
    if (c == 0) continue;
    const double p = static_cast<double>(c) / n;
    entropy -= p * std::log(p);
  }
  return entropy;
}

double window_ks_pvalue(const ProbeWindow& window) {
  if (window.size() < 2) return 1.0;
  std::vector<double> gaps;
  gaps.reserve(window.size() - 1);
  double sum = 0.0;
  for (std::size_t i = 1; i < window.size(); ++i) {
    const __int128 nanos =
        window[i].arrived_at.unix_nanos() - window[i - 1].arrived_at.unix_nanos();
    // Gaps are cut to whole milliseconds and then expressed in seconds: 1,234,567,890 ns gives
    // 1.234. A negative gap, possible when the clock steps back, counts as 0.
    const double gap = std::max(static_cast<double>(nanos / 1'000'000) / 1000.0, 0.0);
    gaps.push_back(gap);
    sum += gap;
  }
  const double n = static_cast<double>(gaps.size());
  const double mean = sum / n;
  // All gaps are 0, a burst within milliseconds. The lowest p-value is returned, and the division
  // by the mean below is avoided.
  if (!(mean > 0.0)) return 0.0;
  // The loop reads position j as the share of gaps up to gaps[j], which holds only in sorted
  // order.
  std::sort(gaps.begin(), gaps.end());
  double d = 0.0;
  for (std::size_t j = 0; j < gaps.size(); ++j) {
    const double expected = 1.0 - std::exp(-gaps[j] / mean);
    d = std::max(d, std::abs(static_cast<double>(j + 1) / n - expected));
  }
  // The formula alone can exceed 1 (it gives 2 when d is 0), hence the cap. For 31 evenly spaced
  // messages n is 30 and d about 0.599, so the result is about 9e-10; with only 5 messages it is
  // about 0.62.
  return std::min(2.0 * std::exp(-2.0 * n * d * d), 1.0);
}

// Scores the count against the mean and variance from before this call, then blends the count in
// with weight 0.2. A new subject starts at mean 0 and variance 1, so a first count of 10 scores 10
// and leaves mean 2 and variance 13.6; a following 11 scores 9 / 3.69, about 2.44.
double update_rate_zscore(ProbeRateStats& stats, std::string_view subject, double count) {
  auto found = stats.find(subject);
  if (found == stats.end()) found = stats.emplace(std::string(subject), std::pair{0.0, 1.0}).first;
  // Copies, not references: the return line needs the old values after the entry is overwritten.
  const auto [mean, variance] = found->second;
  const double next_mean = 0.2 * count + 0.8 * mean;
  const double deviation = count - next_mean;
  // The floor of 1e-9 keeps a steady count from shrinking the variance to 0, where the score could
  // no longer be computed.
  found->second = {next_mean, std::max(0.8 * variance + 0.2 * deviation * deviation, 1e-9)};
  return variance > 0.0 ? (count - mean) / std::sqrt(variance) : 0.0;
}

// Adds to what the slots already hold, so the caller must pass them zeroed.
void message_type_histogram(const ProbeWindow& window, std::array<double, 12>& slots) {
  for (const ProbeWindowEntry& entry : window) slots[bucket_of(entry.message_type)] += 1.0;
}

store::EdgeDetectionEvent probe_detection_event(const ProbeVerdict& verdict) {
  base::json::Array features;
  features.reserve(verdict.features_16.size());
  for (const double feature : verdict.features_16) features.emplace_back(feature);
  base::json::Object evidence;
  evidence.push_back("window_start", base::format_rfc3339(verdict.window_start));
  evidence.push_back("window_end", base::format_rfc3339(verdict.window_end));
  evidence.push_back("message_count", static_cast<std::uint64_t>(verdict.message_count));
  evidence.push_back("shape_entropy", verdict.shape_entropy);
  evidence.push_back("rate_zscore", verdict.rate_zscore);
  evidence.push_back("ks_pvalue", verdict.ks_pvalue);
  evidence.push_back("features_16", std::move(features));

  store::EdgeDetectionEvent event;
  event.detection_id = crypto::random_uuid_v4();
  event.tenant_id = std::string(ProbePatternObserver::kTenant);
  event.detector_kind = std::string(kDetectorKind);
  event.subject_key_id = verdict.subject_key_id;
  event.observed_at = verdict.window_end;
  // Cuts the time to whole microseconds, 123456789 ns to 123456000; window_end in the evidence is
  // formatted from the uncut time.
  event.observed_at.nanos -= event.observed_at.nanos % 1000;
  event.evidence = std::move(evidence);
  event.severity = "warn";
  event.signing_key_id = std::string(ProbePatternObserver::kSigningKeyId);
  event.signature_verified = false;
  return event;
}

// Without keys each subject counts as external, and an empty clock means the system time. No store
// is set yet, so verdicts are only logged until wire_derived_schema is called.
ProbePatternObserver::ProbePatternObserver(ProbePatternSettings settings,
                                           std::shared_ptr<const DirectoryVerifier> keys,
                                           Clock clock)
    : settings_(settings), keys_(std::move(keys)), clock_(std::move(clock)) {}

void ProbePatternObserver::wire_derived_schema(std::shared_ptr<const store::LensStore> lens) {
  std::lock_guard lock(mutex_);
  lens_ = std::move(lens);
}

base::Instant ProbePatternObserver::now() const { return clock_ ? clock_() : base::Instant::now(); }

ProbePatternObserver::SubjectClass ProbePatternObserver::subject_class_of(
    std::string_view subject) {
  {
    std::lock_guard lock(mutex_);
    if (const auto found = classes_.find(subject); found != classes_.end()) return found->second;
  }
  // The lookup runs without the lock; a failed one makes the subject external for good.
  SubjectClass found_class = SubjectClass::External;
  if (keys_) {
    try {
      if (keys_->lookup_public_key(subject)) found_class = SubjectClass::Registered;
    } catch (const std::exception&) {
    }
  }
  std::lock_guard lock(mutex_);
  // Another thread may have stored a class during the unlocked lookup. emplace then keeps that
  // entry and returns it, so concurrent callers agree on one class.
  return classes_.emplace(std::string(subject), found_class).first->second;
}

// Registered senders leave no trace in the windows. For others the arrival is stored first and
// then judged, so the message just received counts towards its own verdict.
void ProbePatternObserver::observe(std::string_view subject, std::string_view transport_id,
                                   records::MessageType message_type) {
  if (subject_class_of(subject) == SubjectClass::Registered) return;
  const base::Instant arrived = now();
  {
    std::lock_guard lock(mutex_);
    prune_probe_window(windows_, subject, minus_secs(arrived, settings_.window_secs));
    // Fetched after pruning, which may have erased the old window; the index operator then creates
    // a fresh one. The block ends before evaluate because evaluate locks mutex_ itself.
    ProbeWindow& window = windows_[std::string(subject)];
    window.push_back({std::string(transport_id), arrived, static_cast<std::uint8_t>(message_type)});
  }
  if (const auto verdict = evaluate(subject)) emit(*verdict);
}

// Not a pure query: it prunes the window and, once there are enough messages, feeds the count into
// the subject's rate statistics, so an extra call shifts later z-scores.
std::optional<ProbeVerdict> ProbePatternObserver::evaluate(std::string_view subject) {
  if (subject_class_of(subject) == SubjectClass::Registered) return std::nullopt;
  const base::Instant cutoff = minus_secs(now(), settings_.window_secs);
  std::lock_guard lock(mutex_);
  prune_probe_window(windows_, subject, cutoff);
  const auto found = windows_.find(subject);
  // Pruning erases empty windows, so one that is found has at least one entry and front and back
  // are valid even if min_messages is 0.
  if (found == windows_.end() || found->second.size() < settings_.min_messages) return std::nullopt;
  const ProbeWindow& window = found->second;

  ProbeVerdict verdict;
  verdict.subject_key_id = std::string(subject);
  verdict.message_count = static_cast<std::uint32_t>(
      std::min<std::size_t>(window.size(), std::numeric_limits<std::uint32_t>::max()));
  verdict.window_start = window.front().arrived_at;
  verdict.window_end = window.back().arrived_at;
  verdict.shape_entropy = window_shape_entropy(window);
  verdict.ks_pvalue = window_ks_pvalue(window);
  std::array<double, 12> histogram{};
  message_type_histogram(window, histogram);
  verdict.rate_zscore =
      update_rate_zscore(rates_, subject, static_cast<double>(verdict.message_count));
  // The rate is taken over the configured window, not the time actually spanned: 30 messages with
  // 60 s give 0.5. The lower bound of 1 avoids dividing by a window of 0.
  verdict.features_16[0] = static_cast<double>(verdict.message_count) /
                           static_cast<double>(std::max<std::uint64_t>(settings_.window_secs, 1));
  verdict.features_16[1] = verdict.shape_entropy;
  verdict.features_16[2] = verdict.rate_zscore;
  verdict.features_16[3] = verdict.ks_pvalue;
  std::copy(histogram.begin(), histogram.end(), verdict.features_16.begin() + 4);

  // A measurement that is not a number fails its comparison and fires nothing.
  const bool fires = verdict.shape_entropy < settings_.entropy_floor ||
                     verdict.rate_zscore > settings_.zscore_ceiling ||
                     verdict.ks_pvalue < settings_.ks_pvalue_floor;
  // One measurement out of bounds is enough. The rate statistics have been updated by now even if
  // nothing fires.
  if (!fires) return std::nullopt;
  return verdict;
}

void ProbePatternObserver::emit(const ProbeVerdict& verdict) {
  std::shared_ptr<const store::LensStore> lens;
  {
    // The lock covers only the copy of the pointer. The write then runs without holding up other
    // observers, and the store stays alive if another is wired meanwhile.
    std::lock_guard lock(mutex_);
    lens = lens_;
  }
  if (!lens) {
    log::warn(kVerdictTarget,
              "ProbePatternObserver detection verdict (FenraEdge#39); no derived-schema handle "
              "wired — verdict logged only",
              {{"detector_kind", kDetectorKind},
               {"subject_key_id", verdict.subject_key_id},
               {"observed_at", base::format_rfc3339(verdict.window_end)},
               {"message_count", static_cast<std::uint64_t>(verdict.message_count)},
               {"shape_entropy", float_text(verdict.shape_entropy)},
               {"rate_zscore", float_text(verdict.rate_zscore)},
               {"ks_pvalue", float_text(verdict.ks_pvalue)}});
    return;
  }
  try {
    // A failure to build or store the event is logged and goes no further, so it cannot stop the
    // dispatch that called observe; there is no retry.
    lens->put_edge_detection_event(probe_detection_event(verdict));
  } catch (const std::exception& e) {
    log::warn(kVerdictTarget, "put_edge_detection_event failed; verdict dropped",
              {{"error", e.what()}, {"subject_key_id", verdict.subject_key_id}});
  }
}

}  // namespace fenra::edge
