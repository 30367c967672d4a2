// The membership-change envelope's builder and its pure checks.

#include "fenra/federation/membership/membership_change.hpp"

#include <charconv>
#include <cstdint>
#include <utility>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/text.hpp"
#include "fenra/federation/membership/quorum_signatures.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::membership {

namespace json = base::json;

namespace {

// The string member `name` of an object; none for any other shape.
std::optional<std::string_view> text_member(const json::Value& value, std::string_view name) {
  // The returned view points into `value`, so it must not outlive the JSON it was read from.
  const json::Value* member = value.is_object() ? value.find(name) : nullptr;
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return std::string_view(member->as_string());
}

// True only when the member is the JSON value true.
bool flag_member(const json::Value& value, std::string_view name) {
  const json::Value* member = value.is_object() ? value.find(name) : nullptr;
  return member != nullptr && member->is_bool() && member->as_bool();
}

const json::Value* member_of(const json::Value& value, std::string_view name) {
  return value.is_object() ? value.find(name) : nullptr;
}

// Both absent, or both present and equal as JSON values (a string never equals a number).
bool same_member(const json::Value& a, const json::Value& b, std::string_view name) {
  const json::Value* x = member_of(a, name);
  const json::Value* y = member_of(b, name);
  // With at least one pointer null, comparing the pointers is true only when both are.
  if (x == nullptr || y == nullptr) return x == y;
  return *x == *y;
}

// A decimal count of "quorum:M/N"; none when the text is not all digits or overflows.
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  // from_chars skips no whitespace and takes no plus sign, and the end check rejects trailing text
  // such as "3a". Leading zeros are accepted, so "03" reads as 3.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string bool_word(bool value) { return value ? "true" : "false"; }

// An optional instant as its debug form: None, or Some with the instant.
std::string optional_instant(const std::optional<base::Instant>& at) {
  return at ? "Some(" + base::format_rfc3339(*at) + ")" : "None";
}

}  // namespace

// Keeps roster order and skips an element without a string key_id; a missing or non-array
// `members` gives an empty list, not an error.
std::vector<std::string> member_key_ids_of(const json::Value& group) {
  std::vector<std::string> out;
  const json::Value* members = member_of(group, "members");
  if (members == nullptr || !members->is_array()) return out;
  for (const json::Value& element : members->as_array()) {
    if (auto key_id = text_member(element, "key_id")) out.emplace_back(*key_id);
  }
  return out;
}

// Tells a missing list from an empty one: none when `supersedes` or its list is absent or of the
// wrong shape, an empty vector when the list is there but holds no strings. verify_self_leave
// depends on that difference for its refusal.
std::optional<std::vector<std::string>> prior_member_key_ids_of(const json::Value& envelope) {
  const json::Value* supersedes = member_of(envelope, "supersedes");
  if (supersedes == nullptr || !supersedes->is_object()) return std::nullopt;
  const json::Value* prior = supersedes->find("prior_member_key_ids");
  if (prior == nullptr || !prior->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const json::Value& element : prior->as_array()) {
    if (element.is_string()) out.push_back(element.as_string());
  }
  return out;
}

// Builds the envelope without judging it: duplicate ids, a protocol that does not fit the roster
// or a lifted entrenchment all go through, and are left to the checks below. `community` changes
// only the role given to each member.
json::Value build_membership_change(const json::Value& prior,
                                    const std::vector<std::string>& new_member_key_ids,
                                    bool community, bool entrenched,
                                    std::optional<std::string_view> consensus_protocol) {
  json::Array members;
  members.reserve(new_member_key_ids.size());
  for (const std::string& key_id : new_member_key_ids) {
    members.push_back(json::Object{{"key_id", key_id}, {"role", community ? "member" : "founder"}});
  }
  const std::size_t n = new_member_key_ids.size();
  // The default is the smallest strict majority: three members give quorum:2/3 and four give
  // quorum:3/4, since 4 / 2 + 1 = 3. Its N equals the roster size, as
  // check_entrenched_membership_change requires.
  const std::string protocol =
      consensus_protocol ? std::string(*consensus_protocol)
                         : "quorum:" + std::to_string(n / 2 + 1) + "/" + std::to_string(n);

  // The prior roster binds only when every element reads; otherwise it binds nobody.
  json::Array prior_ids;
  const json::Value* prior_members = member_of(prior, "members");
  if (prior_members != nullptr && prior_members->is_array()) {
    for (const json::Value& element : prior_members->as_array()) {
      auto key_id = text_member(element, "key_id");
      if (!key_id) {
        // Drops the ids already gathered as well. A prior roster with one readable and one
        // unreadable element therefore yields an empty list, while member_key_ids_of would yield
        // the readable id, so the entrenched check refuses such an envelope against that prior.
        prior_ids.clear();
        break;
      }
      prior_ids.emplace_back(*key_id);
    }
  }
  json::Object supersedes{
      {"prior_consensus_protocol",
       std::string(text_member(prior, "consensus_protocol").value_or("quorum:2/3"))},
      {"prior_member_key_ids", std::move(prior_ids)}};
  return json::Object{
      {"consensus_protocol", protocol},
      {"consensus_protocol_entrenched", entrenched},
      {"family_key_id", std::string(text_member(prior, "family_key_id").value_or("duduzavo-dizivo"))},
      {"family_name", std::string(text_member(prior, "family_name").value_or(""))},
      {"members", std::move(members)},
      {"supersedes", std::move(supersedes)}};
}

// Judges an envelope against the prior group in a fixed order: roster shape, quorum arithmetic,
// pinned keys, then continuity with the prior. The first failure is the one thrown, so reordering
// the blocks changes which error a caller sees. `directory` is the list of pinned keys, not the
// federation directory.
void check_entrenched_membership_change(const json::Value& prior_view,
                                        const json::Value& envelope,
                                        std::span<const records::ThresholdMember> directory) {
  const json::Value* members = member_of(envelope, "members");
  if (members == nullptr || !members->is_array()) {
    throw AccordGenesisError::malformed("missing or non-array `members`");
  }
  // These views borrow from `envelope`, which has to stay alive and unchanged until the roster is
  // resolved.
  std::vector<std::string_view> key_ids;
  for (const json::Value& element : members->as_array()) {
    auto key_id = text_member(element, "key_id");
    if (!key_id) throw AccordGenesisError::malformed("a member has no string `key_id`");
    key_ids.push_back(*key_id);
  }
  // Compares each id with the ones before it, so the id reported is the one that repeats an
  // earlier entry.
  for (std::size_t i = 0; i < key_ids.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (key_ids[j] == key_ids[i]) throw AccordGenesisError::duplicate_roster_key(key_ids[i]);
    }
  }

  const auto protocol = text_member(envelope, "consensus_protocol");
  if (!protocol) throw AccordGenesisError::malformed("missing `consensus_protocol`");
  constexpr std::string_view kQuorum = "quorum:";
  std::optional<std::uint64_t> m;
  std::optional<std::uint64_t> n;
  if (protocol->starts_with(kQuorum)) {
    const std::string_view rest = protocol->substr(kQuorum.size());
    // Splits at the first slash. In "quorum:2/3/4" the second part is "3/4", which decimal()
    // rejects, so the protocol is refused as malformed.
    const std::size_t slash = rest.find('/');
    if (slash != std::string_view::npos) {
      m = decimal(rest.substr(0, slash));
      n = decimal(rest.substr(slash + 1));
    }
  }
  // A wrong prefix, a missing slash and an unreadable number all end here, because each leaves at
  // least one of the two counts empty.
  if (!m || !n) {
    throw AccordGenesisError::malformed("consensus_protocol " + std::string(*protocol) +
                                        " is not quorum:M/N");
  }
  // Ties the protocol to the roster it governs: adding a fourth member while keeping quorum:2/3 is
  // refused.
  if (*n != key_ids.size()) {
    throw AccordGenesisError::malformed("consensus_protocol N=" + std::to_string(*n) +
                                        " != member count " + std::to_string(key_ids.size()));
  }
  // Exactly half is not enough: quorum:2/4 gives 4 <= 4 and is refused, quorum:3/4 gives 6 > 4 and
  // passes.
  if (*m < 1 || 2 * *m <= *n) throw AccordGenesisError::not_strict_majority(*m, *n);

  // Every seat pinned, one key per seat: the roster resolution's own rules, in its order.
  std::vector<records::ThresholdMember> resolved;
  for (std::string_view key_id : key_ids) {
    const records::ThresholdMember* entry = nullptr;
    for (const records::ThresholdMember& candidate : directory) {
      // The first entry with the id wins, so the order of `directory` matters if it lists an id
      // twice.
      if (candidate.member_id == key_id) {
        entry = &candidate;
        break;
      }
    }
    if (entry == nullptr) throw AccordGenesisError::no_pinned_entry(key_id);
    resolved.push_back(*entry);
  }
  for (std::size_t i = 0; i < resolved.size(); ++i) {
    // Distinct member ids are not enough: two seats with one key would let a single key holder
    // count twice toward M. Sharing either key is reuse. The presence test on the ML-DSA key keeps
    // two seats that both lack one from being taken as equal.
    for (std::size_t j = 0; j < i; ++j) {
      const bool ed = resolved[j].ed25519_public_key_base64 == resolved[i].ed25519_public_key_base64;
      const bool pq = resolved[i].mldsa65_public_key_base64 &&
                      resolved[j].mldsa65_public_key_base64 == resolved[i].mldsa65_public_key_base64;
      if (ed || pq) throw AccordGenesisError::founder_key_reuse(resolved[i].member_id);
    }
  }

  if (!same_member(prior_view, envelope, "family_key_id")) {
    throw AccordGenesisError::malformed("membership change must keep the same family_key_id");
  }
  // Entrenchment moves one way. An envelope may switch it on, but once the prior has it, leaving
  // the member out counts as lifting it, since flag_member reads absence as false.
  if (flag_member(prior_view, "consensus_protocol_entrenched") &&
      !flag_member(envelope, "consensus_protocol_entrenched")) {
    throw AccordGenesisError::malformed(
        "membership change must not lift consensus_protocol_entrenched");
  }
  const json::Value* supersedes = member_of(envelope, "supersedes");
  if (supersedes == nullptr) {
    throw AccordGenesisError::malformed("membership change missing `supersedes`");
  }
  // Here a missing or non-array list counts as empty rather than as missing.
  std::vector<std::string> listed;
  if (supersedes->is_object()) {
    const json::Value* prior = supersedes->find("prior_member_key_ids");
    if (prior != nullptr && prior->is_array()) {
      for (const json::Value& element : prior->as_array()) {
        if (element.is_string()) listed.push_back(element.as_string());
      }
    }
  }
  // Compared in order, so a list with the right ids in another order is refused.
  if (listed != member_key_ids_of(prior_view)) {
    throw AccordGenesisError::malformed(
        "supersedes.prior_member_key_ids does not match the prior group");
  }
}

namespace {

// A value inside a refusal: double-quoted, quotes, backslashes and controls escaped.
std::string quoted(std::string_view text) {
  return base::quoted_debug(text, base::DebugEscapes::kUnicodeControls);
}

}  // namespace

// Ties the row about to be stored to the envelope the signatures cover: family, protocol and
// roster must agree. An absent or non-string text member reads as an empty string and so
// mismatches a row with a non-empty value.
void check_supersede_change_envelope(std::string_view family_key_id,
                                     const std::set<std::string>& member_key_ids,
                                     std::string_view consensus_protocol,
                                     const json::Value& envelope) {
  const std::string_view envelope_key = text_member(envelope, "family_key_id").value_or("");
  if (envelope_key != family_key_id) {
    throw records::FederationError::invalid_argument(
        "supersede: change_envelope family_key_id " + quoted(envelope_key) + " != group " +
        quoted(family_key_id));
  }
  const std::string_view envelope_protocol =
      text_member(envelope, "consensus_protocol").value_or("");
  if (envelope_protocol != consensus_protocol) {
    throw records::FederationError::invalid_argument(
        "supersede: change_envelope consensus_protocol " + quoted(envelope_protocol) +
        " != superseding row " + quoted(consensus_protocol));
  }
  const std::vector<std::string> listed = member_key_ids_of(envelope);
  // Compared as sets, so order and repeats do not count: [b, a, a] matches {a, b}. Roles are not
  // compared here either.
  if (std::set<std::string>(listed.begin(), listed.end()) != member_key_ids) {
    throw records::FederationError::invalid_argument(
        "supersede: change_envelope roster does not match the superseding roster");
  }
}

void check_entrenchment_change_envelope(bool held_entrenched, bool new_entrenched,
                                        const json::Value& envelope) {
  // Comes first so that lifting entrenchment is refused even when the envelope names the same
  // change and would agree with the row.
  if (held_entrenched && !new_entrenched) {
    throw records::FederationError::invalid_argument(
        "supersede: an entrenched family refuses an amendment that lifts "
        "consensus_protocol_entrenched");
  }
  // Only the JSON value true counts. The string "true" or a missing member reads as false and is
  // refused when the row is entrenched.
  const bool envelope_entrenched = flag_member(envelope, "consensus_protocol_entrenched");
  if (envelope_entrenched != new_entrenched) {
    throw records::FederationError::invalid_argument(
        "supersede: change_envelope consensus_protocol_entrenched " +
        bool_word(envelope_entrenched) + " != superseding row " + bool_word(new_entrenched));
  }
}

void check_dissolution_change_envelope(const records::Family& superseding,
                                       const json::Value& envelope) {
  // Stays empty when dissolved_at is absent or null, which both mean that the envelope names no
  // dissolution.
  std::optional<base::Instant> named;
  const json::Value* dissolved_at = member_of(envelope, "dissolved_at");
  if (dissolved_at != nullptr && !dissolved_at->is_null()) {
    // A value that is not a string and a string that fails to parse share one refusal, thrown
    // after the try block; without the flag, either would look like an envelope that names no
    // dissolution.
    bool parsed = false;
    if (dissolved_at->is_string()) {
      try {
        named = base::parse_rfc3339_strict(dissolved_at->as_string());
        parsed = true;
      } catch (const base::InstantParseError&) {
      }
    }
    if (!parsed) {
      throw records::FederationError::invalid_argument(
          "supersede: change_envelope dissolved_at " + json::write_compact(*dissolved_at) +
          " is not an RFC 3339 instant");
    }
  }
  // Two empty values are equal and an empty one never equals an instant, so a dissolution present
  // on only one side is refused. Parsed instants are compared, not their text.
  if (named != superseding.dissolved_at) {
    throw records::FederationError::invalid_argument(
        "supersede: change_envelope dissolved_at " + optional_instant(named) +
        " != superseding row " + optional_instant(superseding.dissolved_at) +
        " \u2014 the dissolution the quorum signed is the one stored (FenraPersist#956)");
  }
}

}  // namespace fenra::federation::membership
