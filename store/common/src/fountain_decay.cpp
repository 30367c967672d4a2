/*
 * Works out how far a consent has decayed. The envelope's text members select a period in seconds,
 * and the share of that period already passed selects a tier from T2 to T5, or none while it is
 * below a quarter.
 */
#include "fenra/store/common/fountain_decay.hpp"

namespace fenra::store {

namespace {

constexpr std::int64_t kTemporarySecs = 14 * 24 * 3600;
constexpr std::int64_t kPatternSecs = 90 * 24 * 3600;

const base::json::Value* text_member(const base::json::Value& envelope, std::string_view key) {
  const base::json::Value* member = envelope.as_object().find(key);
  return member != nullptr && member->is_string() ? member : nullptr;
}

}  // namespace

std::optional<std::int64_t> consent_decay_period_secs(const base::json::Value& envelope) {
  if (!envelope.is_object()) return std::nullopt;
  // A text class decides alone: an unknown word gives none even if decay_protocol is present. A
  // class that isn't a string counts as absent.
  if (const base::json::Value* decay_class = text_member(envelope, "consent_decay_class")) {
    const std::string& word = decay_class->as_string();
    if (word == "temporary") return kTemporarySecs;
    if (word == "standard" || word == "pattern") return kPatternSecs;
    return std::nullopt;
  }
  if (text_member(envelope, "decay_protocol") != nullptr) return kPatternSecs;
  return std::nullopt;
}

std::optional<records::FountainTier> consent_decay_tier(std::int64_t age_secs,
                                                        std::int64_t period_secs) {
  if (age_secs < 1 || period_secs <= 0) return std::nullopt;
  const double fraction = static_cast<double>(age_secs) / static_cast<double>(period_secs);
  // Each bound belongs to the later tier: with a period of 1209600 seconds, age 302399 gives none,
  // 302400 gives T2 and 1209600 gives T5.
  if (fraction < 0.25) return std::nullopt;
  if (fraction < 0.5) return records::FountainTier::T2;
  if (fraction < 0.75) return records::FountainTier::T3;
  if (fraction < 1.0) return records::FountainTier::T4;
  return records::FountainTier::T5;
}

}  // namespace fenra::store
