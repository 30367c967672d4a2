/*
 * Decides whether a peer's announced wire version and vocabulary hash fit this node. The version
 * text is split into SemVer parts by parse_semver, then check_peer_wire compares major, minor and
 * pre-release, and finally the hash, stopping at the first mismatch. What the peer leaves out is
 * not held against it. Nothing is stored between calls, and a refusal carries both sides' values
 * so the caller can report them.
 */
#include "routes/federation/peering/wire_check.hpp"

#include <cctype>
#include <charconv>

namespace fenra::server::routes::federation::peering {

namespace {

// Accepts digits only, with no sign and no leading zero, so "0" passes and "01" does not. A number
// too large for 64 bits makes from_chars report an error and is refused instead of wrapping.
bool numeric_identifier(std::string_view part, std::uint64_t& out) {
  if (part.empty() || (part.size() > 1 && part.front() == '0')) return false;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
  }
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
  return ec == std::errc() && end == part.data() + part.size();
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric ones without leading zeros when `strict`.
bool identifiers(std::string_view text, bool numeric_rule) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // Catches a leading, doubled or trailing dot. For "a." the second round starts at the end of
    // the text and finds an empty part.
    if (part.empty()) return false;
    bool all_digits = true;
    for (char c : part) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
      if (c < '0' || c > '9') all_digits = false;
    }
    // Applies to all-digit parts only: with the rule on, "rc.01" is refused, while "rc.0" and
    // "rc.0a" pass. Build metadata is checked with the rule off, so "01" is fine there.
    if (numeric_rule && all_digits && part.size() > 1 && part.front() == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool is_lower_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string WireVersion::text() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (pre_release) out += "-" + *pre_release;
  return out;
}

// Works from the outside in: build metadata, then pre-release, then the three numbers.
// "1.0.0-rc2+b.5" loses "b.5", keeps "rc2" as pre-release and leaves "1.0.0". The build part must
// be well formed but is not kept, so it has no influence on compatibility.
std::optional<WireVersion> parse_semver(std::string_view text) {
  std::string_view core = text;
  std::optional<std::string_view> build;
  // The plus has to be split off before the dash is looked for, since build metadata may itself
  // contain dashes: in "1.0.0+a-b" there is no pre-release.
  if (const std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    if (!identifiers(*build, false)) return std::nullopt;
  }
  WireVersion version;
  // The first dash ends the core; later ones belong to the pre-release, so "1.0.0-a-b" has the
  // pre-release "a-b".
  if (const std::size_t dash = core.find('-'); dash != std::string_view::npos) {
    const std::string_view pre = core.substr(dash + 1);
    if (!identifiers(pre, true)) return std::nullopt;
    version.pre_release = std::string(pre);
    core = core.substr(0, dash);
  }
  const std::size_t first = core.find('.');
  const std::size_t second = first == std::string_view::npos ? first : core.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  if (!numeric_identifier(core.substr(0, first), version.major) ||
      !numeric_identifier(core.substr(first + 1, second - first - 1), version.minor) ||
      !numeric_identifier(core.substr(second + 1), version.patch)) {
    return std::nullopt;
  }
  return version;
}

std::variant<WireVersion, WireRefusal> check_peer_wire(
    const std::optional<std::string>& peer_version,
    const std::optional<std::string>& peer_vocabulary, const std::string& local_vocabulary) {
  // Dereferenced without a test, so kLocalWireVersion must remain valid SemVer when it is changed.
  const WireVersion local = *parse_semver(kLocalWireVersion);
  WireRefusal refusal{"", local.text(), local.text(), local_vocabulary, peer_vocabulary, ""};
  // An unannounced version counts as equal to the local one, so the version rules below pass and
  // only the vocabulary can still refuse.
  WireVersion peer = local;
  if (peer_version) {
    const auto parsed = parse_semver(*peer_version);
    if (!parsed) {
      refusal.code = "wire_version_malformed";
      refusal.peer_version = *peer_version;
      refusal.message = "peer announced a MRG wire version that is not SemVer 2.0.0 (" +
                        *peer_version +
                        ") \u2014 VR 2.6.4 requires the version to be machine-legible; refusing "
                        "rather than guessing";
      return refusal;
    }
    peer = *parsed;
  }
  refusal.peer_version = peer.text();
  // Fills the shared refusal and returns a copy; the peer version must already be set on it, as is
  // done just above.
  const auto incompatible = [&](std::string_view reason) {
    refusal.code = "wire_version_incompatible";
    refusal.message = "peer speaks MRG " + peer.text() + ", this node speaks MRG " + local.text() +
                      " \u2014 " + std::string(reason) +
                      ". Refused: VR 2.6.4 forbids proceeding on a wire we cannot prove we share.";
    return refusal;
  };
  if (peer.major != local.major) {
    return incompatible(
        "a differing MAJOR is the VR 2.6.4 announcement of a WIRE-INCOMPATIBLE change (field "
        "removal / semantic change / domain-separation or prefix break)");
  }
  // Strict matching applies while either side is below 1.0 or has a pre-release. With a local
  // 1.0.0-rc2, a peer at 1.0.7-rc2 is accepted because the patch is not compared, but 1.0.0 and
  // 1.1.0-rc2 are refused. Between two released versions of the same major, any minor is accepted.
  const bool released = local.major >= 1 && !local.pre_release && !peer.pre_release;
  if (!released && (peer.minor != local.minor || peer.pre_release != local.pre_release)) {
    return incompatible(
        "the MRG spec is pre-1.0-publication (0.x / release-candidate): VR 2.6.4 makes every "
        "0.MINOR (and every distinct pre-release) potentially wire-breaking, so only an EXACT "
        "minor + pre-release match interoperates");
  }
  if (peer_vocabulary) {
    std::string hash;
    // Surrounding white space and letter case are evened out first, so the same hash in capitals
    // with a trailing newline still matches. The refusal keeps the text as sent.
    std::string_view raw = *peer_vocabulary;
    while (!raw.empty() && std::isspace(static_cast<unsigned char>(raw.front())))
      raw.remove_prefix(1);
    while (!raw.empty() && std::isspace(static_cast<unsigned char>(raw.back())))
      raw.remove_suffix(1);
    for (char c : raw)
      hash.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (!is_lower_hex64(hash)) {
      refusal.code = "wire_vocabulary_mismatch";
      refusal.message =
          "peer announced a malformed wire-vocabulary hash (VR 2.6.3 requires a lowercase, "
          "unpadded, 64-char SHA-256 hex) \u2014 refused";
      return refusal;
    }
    if (hash != local_vocabulary) {
      refusal.code = "wire_vocabulary_mismatch";
      refusal.message = "peer pinned WIRE_VOCABULARY.md sha256=" + hash + ", this node pinned " +
                        local_vocabulary +
                        " \u2014 the peers recognize DIFFERENT message-type sets. VR 2.6.4: 'a "
                        "hash mismatch at cohabitation is a substrate-tier build failure, not a "
                        "warning'. Refused.";
      return refusal;
    }
  }
  return peer;
}

}  // namespace fenra::server::routes::federation::peering
