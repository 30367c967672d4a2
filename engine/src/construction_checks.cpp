/*
 * Reads human-written byte sizes and vets an engine configuration while refusing it still costs
 * nothing. The size parser splits text into a decimal number and a unit, then scales one by the
 * other. The configuration check runs path rules, identity pairing, cache settings and the host's
 * own disk-pressure verdict in turn. Neither keeps state, and the first failure ends the call with
 * an exception.
 */
#include "construction_checks.hpp"

#include <cmath>
#include <cstdlib>
#include <string>

#include "ascii_text.hpp"
#include "fenra/base/path_rules.hpp"
#include "fenra/base/text.hpp"
#include "fenra/engine/byte_size.hpp"
#include "fenra/engine/cache_settings.hpp"
#include "signer_setup.hpp"

namespace fenra::engine {

namespace {

std::string quoted(std::string_view text) {
  return base::quoted_debug(text, base::DebugEscapes::kUnicodeControls);
}

}  // namespace

// Decimal and binary units differ: "1.5 GiB" splits into "1.5" and "gib" and gives 1610612736,
// while "1.5gb" gives 1500000000. A sign is not part of the numeric run, so "-5" has no numeric
// component and is refused.
std::uint64_t parse_byte_size(std::string_view text) {
  const auto refuse = [&](std::string reason) {
    return EngineError(EngineError::Kind::kInvalidArgument,
                       "invalid byte size " + quoted(text) + ": " + reason);
  };
  const std::string_view body = trim_ascii(text);
  if (body.empty()) throw refuse("empty");
  std::size_t split = 0;
  // Stops at the first character that is neither digit nor dot. "1e3" thus becomes number "1" with
  // unit "e3", which the table below refuses.
  while (split < body.size() &&
         ((body[split] >= '0' && body[split] <= '9') || body[split] == '.')) {
    ++split;
  }
  const std::string number(trim_ascii(body.substr(0, split)));
  const std::string unit = ascii_lower(trim_ascii(body.substr(split)));
  if (number.empty()) throw refuse("no numeric component");
  // strtod reads more forms than digits and dots ("1e3", hex); the run above holds only those,
  // so what it must reject is a second dot or a dot alone.
  if (number.find('.') != number.rfind('.') || number == ".") {
    throw refuse("numeric component not a number");
  }
  const double value = std::strtod(number.c_str(), nullptr);
  // A run of several hundred digits overflows strtod to infinity, which is refused here instead of
  // saturating.
  if (!std::isfinite(value)) throw refuse("must be a finite non-negative number");
  static constexpr struct {
    std::string_view unit;
    double multiplier;
  } kUnits[] = {
      {"", 1.0},    {"b", 1.0},
      {"kb", 1e3},  {"kib", 1024.0},
      {"mb", 1e6},  {"mib", 1048576.0},
      {"gb", 1e9},  {"gib", 1073741824.0},
      {"tb", 1e12}, {"tib", 1099511627776.0},
      {"pb", 1e15}, {"pib", 1125899906842624.0},
  };
  for (const auto& u : kUnits) {
    if (u.unit != unit) continue;
    // Fractions of a byte are dropped, so "0.5b" is 0.
    const double bytes = std::trunc(value * u.multiplier);
    // The bound is 2^64. Converting a double that large to uint64_t is undefined, so the result
    // saturates: "20000pb" gives UINT64_MAX.
    if (bytes >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(bytes);
  }
  throw refuse("unknown unit " + quoted(unit));
}

void check_construction_inputs(const EngineConfig& config) {
  base::check_path("dsn", config.dsn);
  base::check_path_component("signing_key_id", config.signing_key_id);
  if (config.keystore_alias) base::check_path_component("keystore_alias", *config.keystore_alias);
  if (config.local_key_id) base::check_path_component("local_key_id", *config.local_key_id);
  if (config.identity_dir) base::check_path("identity_dir", *config.identity_dir);
  if (config.local_key_path) base::check_path("local_key_path", *config.local_key_path);
  if (config.local_pqc_key_path) {
    base::check_path("local_pqc_key_path", *config.local_pqc_key_path);
  }
  check_identity_arguments(config);
  // The cache arguments, checked here so that a bad one refuses before anything is created.
  (void)resolve_replication_config(config);
  // The host's refusal arrives as text inside the configuration and is raised last, so a fault
  // found by an earlier check is reported in its place.
  if (config.disk_pressure_refusal) {
    throw EngineError(EngineError::Kind::kInvalidArgument, *config.disk_pressure_refusal);
  }
}

}  // namespace fenra::engine
