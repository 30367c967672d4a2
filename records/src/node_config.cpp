/*
 * Renders the resolved node configuration, free-form configuration values, the storage mode and
 * several enums as debug text. Structures and variants go through a DebugWriter built from the
 * alternate flag, and enums are looked up in small name tables by their numeric value. A
 * ConfigValue can contain further ones, so its rendering recurses with the same writer and builds
 * the text from the innermost values outwards.
 */
#include "fenra/records/node_config.hpp"

#include <array>
#include <type_traits>
#include <utility>

#include "fenra/base/overloaded.hpp"
#include "fenra/records/debug_writer.hpp"

namespace fenra::records {
namespace {

using debug_detail::DebugWriter;

using base::Overloaded;

// Takes the enumerator's numeric value as the position in the table and deduces N from it. A value
// past the end gives "?", for example 2 with a table of two names. A negative value becomes a huge
// size_t and also ends up as "?".
template <typename E, std::size_t N>
std::string_view name_of(const std::array<std::string_view, N>& names, E value) noexcept {
  const auto index = static_cast<std::size_t>(value);
  return index < N ? names[index] : std::string_view("?");
}

// Lists and dictionaries call back into this function for their items, so the call depth follows
// the nesting depth of the value. Scalars are wrapped in the name of their kind, which keeps the
// integer 1, the real 1.0 and the string "1" apart in the output.
std::string config_value_debug(const DebugWriter& d, const ConfigValue& value) {
  return std::visit(Overloaded{
                        [](const ConfigValue::Null&) { return std::string("Null"); },
                        [&](bool v) { return d.tuple("Bool", {d.flag(v)}); },
                        [&](std::int64_t v) { return d.tuple("I64", {d.number(v)}); },
                        [&](double v) { return d.tuple("F64", {d.real(v)}); },
                        [&](const std::string& v) { return d.tuple("Str", {d.text(v)}); },
                        [&](const ConfigValue::List& v) {
                          std::vector<std::string> items;
                          items.reserve(v.size());
                          // Items are rendered to strings first and laid out afterwards by
                          // d.sequence, in list order.
                          for (const auto& item : v) items.push_back(config_value_debug(d, item));
                          return d.tuple("List", {d.sequence(items)});
                        },
                        [&](const ConfigValue::Dict& v) {
                          std::vector<std::pair<std::string, std::string>> entries;
                          entries.reserve(v.size());
                          // Entries keep the iteration order of the dictionary. Keys are rendered
                          // as plain text without the "Str" wrapper that string values get.
                          for (const auto& [key, item] : v) {
                            entries.emplace_back(d.text(key), config_value_debug(d, item));
                          }
                          return d.tuple("Dict", {d.map(entries)});
                        },
                    },
                    value.value);
}

}  // namespace

std::string debug_text(const ResolvedConfig& c, bool alternate) {
  const DebugWriter d(alternate);
  // Widens an integer field of whatever width to the 64-bit type of the same signedness before
  // calling number. A signed -4 therefore stays -4, and a large unsigned value does not turn
  // negative. It is for integers only: a double counts as signed and would lose its fraction in
  // the cast, which is why scorer_target_n_eff goes to d.real directly.
  auto n = [&](auto v) {
    if constexpr (std::is_signed_v<decltype(v)>) {
      return d.number(static_cast<std::int64_t>(v));
    } else {
      return d.number(static_cast<std::uint64_t>(v));
    }
  };
  // The fields are listed by hand and print in this order. A member added to ResolvedConfig does
  // not show up until it is added here too.
  return d.structure("ResolvedConfig",
                     {{"transport_node", d.flag(c.transport_node)},
                      {"store_and_forward", d.flag(c.store_and_forward)},
                      {"scorer_cadence_secs", n(c.scorer_cadence_secs)},
                      {"scorer_window", n(c.scorer_window)},
                      {"scorer_sample_gate", n(c.scorer_sample_gate)},
                      {"scorer_target_n_eff", d.real(c.scorer_target_n_eff)},
                      {"replication_reconcile_secs", n(c.replication_reconcile_secs)},
                      {"retention_cadence_secs", n(c.retention_cadence_secs)},
                      {"retention_max_age_days", n(c.retention_max_age_days)},
                      {"retention_max_disk_gb", n(c.retention_max_disk_gb)},
                      {"retention_audit_log_max_age_days", n(c.retention_audit_log_max_age_days)},
                      {"mode", d.text(c.mode)},
                      {"listen_addr", d.text(c.listen_addr)},
                      {"bootstrap_peers", d.texts(c.bootstrap_peers)},
                      {"announce_ownership", d.flag(c.announce_ownership)},
                      {"node_alias", d.text(c.node_alias)},
                      {"admin_key_ids", d.texts(c.admin_key_ids)},
                      {"oauth_callback_base_url", d.text(c.oauth_callback_base_url)},
                      {"radio_enabled", d.flag(c.radio_enabled)},
                      {"radio_serial_port", d.text(c.radio_serial_port)},
                      {"radio_frequency_hz", n(c.radio_frequency_hz)},
                      {"radio_bandwidth_hz", n(c.radio_bandwidth_hz)},
                      {"radio_spreading_factor", n(c.radio_spreading_factor)},
                      {"radio_coding_rate", n(c.radio_coding_rate)},
                      {"radio_tx_power_dbm", n(c.radio_tx_power_dbm)}});
}

std::string debug_text(const ConfigValue& value, bool alternate) {
  return config_value_debug(DebugWriter(alternate), value);
}

// Both modes print their data as named fields, so a path and a reason cannot be confused.
std::string debug_text(const MlsStorageMode& value, bool alternate) {
  const DebugWriter d(alternate);
  return std::visit(Overloaded{
                        [&](const mls_storage_mode::Durable& v) {
                          return d.structure("Durable", {{"path", d.text(v.path)},
                                                         {"custody", d.text(v.custody)}});
                        },
                        [&](const mls_storage_mode::Ephemeral& v) {
                          return d.structure("Ephemeral", {{"reason", d.text(v.reason)}});
                        },
                    },
                    value);
}

// The names must follow the enumerators' numeric values, starting from 0. The same holds for the
// tables in the functions below, and name_of turns a value outside the table into "?".
std::string_view debug_text(MeshConfigDepth value) noexcept {
  static constexpr std::array<std::string_view, 2> kNames = {"Full", "SummaryOnly"};
  return name_of(kNames, value);
}

std::string_view debug_text(MeshConfigGate value) noexcept {
  static constexpr std::array<std::string_view, 2> kNames = {"Open", "Paused"};
  return name_of(kNames, value);
}

// The stated size of 4 rejects a surplus name at compile time, but a missing one would leave an
// empty view at the end of the table.
std::string_view debug_text(ScorerRunDecision value) noexcept {
  static constexpr std::array<std::string_view, 4> kNames = {"RunNoBaseline", "RunCorpusChanged",
                                                             "RunIdleRefresh", "Skip"};
  return name_of(kNames, value);
}

// "Authority" has index 1 here and index 2 in the UserRole table, so the two tables are not
// interchangeable although they share words.
std::string_view debug_text(WaRole value) noexcept {
  static constexpr std::array<std::string_view, 3> kNames = {"Root", "Authority", "Observer"};
  return name_of(kNames, value);
}

std::string_view debug_text(UserRole value) noexcept {
  static constexpr std::array<std::string_view, 5> kNames = {"Observer", "Admin", "Authority",
                                                             "SystemAdmin", "ServiceAccount"};
  return name_of(kNames, value);
}

// A new source needs both a name in this table and a larger array size; until then it prints as
// "?".
std::string_view debug_text(SettingSource value) noexcept {
  static constexpr std::array<std::string_view, 4> kNames = {"Config", "Env", "EnvInvalid",
                                                             "Default"};
  return name_of(kNames, value);
}

std::string_view debug_text(RootBootstrapOutcome value) noexcept {
  static constexpr std::array<std::string_view, 3> kNames = {"AlreadyBootstrapped", "SeededRoot",
                                                             "NoSeedAvailable"};
  return name_of(kNames, value);
}

// "Unevaluable" is kept apart from "NotAuthorized", so the text shows whether authorization was
// refused or could not be decided.
std::string_view debug_text(EmitterAuthorization value) noexcept {
  static constexpr std::array<std::string_view, 3> kNames = {"Admitted", "NotAuthorized",
                                                             "Unevaluable"};
  return name_of(kNames, value);
}

}  // namespace fenra::records
