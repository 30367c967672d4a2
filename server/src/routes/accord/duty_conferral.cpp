/*
 * Supplies the steps for conferring duties with holders' signatures. A request's holder reference
 * is read first, admit_duty_token_work then decides whether the caller may use the token and
 * through which module, and holder_scrub uses that module to sign the given bytes. The envelope
 * comes from build_duty_conferral_envelope, and conferred_text turns the envelope of a stored row
 * back into words. Signature progress is measured by comparing count_distinct_scrubs with
 * duty_quorum_needed. Failures in the token steps come back as ready HTTP answers that carry a
 * reason id.
 */
#include "routes/accord/duty_conferral.hpp"

#include <exception>
#include <set>
#include <span>

#include "routes/accord/accord_object.hpp"
#include "routes/accord/roster.hpp"
#include "node/sign_in/text.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/family.hpp"
#include "fenra/verify/self_at_login.hpp"

namespace fenra::server::routes::accord {

namespace {

namespace json = base::json;

// The value where `reader` stands as a tree; a repeated member sets `duplicate` instead of
// failing, so that the caller can discard the whole value.
json::Value read_tree_noting_duplicates(json::Reader& reader, bool& duplicate) {
  // Reading continues after a repeat, so the reader ends just past the value and the caller can go
  // on with the next member. The flag is shared through the recursion: a repeat at any depth marks
  // the whole value.
  switch (reader.peek_value()) {
    case json::Token::Object: {
      reader.begin_object();
      json::Object object;
      std::set<std::string, std::less<>> keys;
      while (const std::optional<std::string_view> key = reader.next_key()) {
        std::string name(*key);
        if (!keys.insert(name).second) duplicate = true;
        json::Value value = read_tree_noting_duplicates(reader, duplicate);
        object.set(std::move(name), std::move(value));
      }
      return json::Value(std::move(object));
    }
    case json::Token::Array: {
      reader.begin_array();
      json::Array array;
      while (reader.next_element()) array.push_back(read_tree_noting_duplicates(reader, duplicate));
      return json::Value(std::move(array));
    }
    default:
      return reader.read_value();
  }
}

// A string or null setting; false when the value is of another type.
bool setting_of(const json::Value* value, std::optional<std::string>& out) {
  // Absent and null both succeed and leave `out` as it was, so only a value of a wrong type makes
  // the settings unusable.
  if (value == nullptr || value->is_null()) return true;
  if (!value->is_string()) return false;
  out = value->as_string();
  return true;
}

// A JSON number written as plain digits that fits 64 bits.
std::optional<std::uint64_t> plain_unsigned(const json::Value& value) {
  // Works on the number's source text: "12" gives 12, while "-1", "1.0" and "1e3" give none
  // because of their extra characters.
  if (!value.is_number()) return std::nullopt;
  const std::string& text = value.as_number().text;
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so `n` cannot wrap. With n at 1844674407370955161, a next digit of
    // 5 gives exactly UINT64_MAX and passes; a 6 lowers the bound to 1844674407370955160 and is
    // refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace

// All or nothing: unusable settings yield an empty reference and no error. A good `user_pin`
// beside a numeric `piv_slot` is dropped as well, so half-read settings are never used.
HsmHolderRef lenient_pkcs11(const json::Value& value, bool had_duplicate) {
  if (had_duplicate) return {};
  HsmHolderRef ref;
  bool ok = false;
  if (value.is_object()) {
    ok = setting_of(value.find("user_pin"), ref.user_pin) &&
         setting_of(value.find("piv_slot"), ref.piv_slot) &&
         setting_of(value.find("module_path"), ref.module_path);
  } else if (value.is_array() && value.as_array().size() <= 3) {
    const json::Array& items = value.as_array();
    // The array form is positional: pin, slot, module path. A short array reads its missing places
    // as absent, and one with more than three elements yields the empty reference.
    auto at = [&](std::size_t i) { return i < items.size() ? &items[i] : nullptr; };
    ok = setting_of(at(0), ref.user_pin) && setting_of(at(1), ref.piv_slot) &&
         setting_of(at(2), ref.module_path);
  }
  return ok ? ref : HsmHolderRef{};
}

// Strict about its own members and lenient about what `pkcs11` holds. Repeating a known name
// fails, an unknown member is skipped even when repeated, and `key_id` alone is required.
HolderRef read_holder_ref(json::Reader& reader) {
  reader.begin_object("struct HolderRef");
  HolderRef holder;
  bool has_key_id = false;
  std::set<std::string, std::less<>> seen;
  while (const std::optional<std::string_view> key = reader.next_key()) {
    const std::string name(*key);
    const bool known = name == "key_id" || name == "mldsa_usb_path" || name == "pkcs11";
    if (known && !seen.insert(name).second) throw reader.error("duplicate field `" + name + "`");
    if (name == "key_id") {
      holder.key_id = reader.read_string();
      has_key_id = true;
    } else if (name == "mldsa_usb_path") {
      holder.mldsa_usb_path = reader.read_string();
    } else if (name == "pkcs11") {
      bool duplicate = false;
      // Read as a tree first so that a repeat inside `pkcs11` discards those settings without
      // failing the whole request.
      const json::Value value = read_tree_noting_duplicates(reader, duplicate);
      holder.pkcs11 = lenient_pkcs11(value, duplicate);
    } else {
      reader.skip_value();
    }
  }
  if (!has_key_id) throw reader.error("missing field `key_id`");
  return holder;
}

http::Response duty_refusal(int status, std::string_view reason_id, std::string_view message) {
  json::Object body;
  body.push_back("error", json::Value(message));
  body.push_back("reason_id", json::Value(reason_id));
  return http::Response::json(status, json::write_compact(json::Value(std::move(body))));
}

// A depth given without `sub_delegation` is dropped. A conferral that may not be passed on carries
// neither member, and conferred_text relies on that absence to call it a leaf.
json::Value build_duty_conferral_envelope(const std::string& subject_key_id,
                                          const std::vector<std::string>& duties,
                                          bool sub_delegation, std::optional<std::uint32_t> depth) {
  json::Array scope;
  for (const std::string& duty : duties) scope.push_back(json::Value(duty));
  json::Object envelope;
  envelope.push_back("dimension", json::Value(kConfersDimension));
  envelope.push_back("scope", json::Value(std::move(scope)));
  envelope.push_back("subject_key_id", json::Value(subject_key_id));
  if (sub_delegation) {
    envelope.push_back("sub_delegation", json::Value(true));
    if (depth) envelope.push_back("sub_delegation_depth", json::Value(std::uint64_t{*depth}));
  }
  return json::Value(std::move(envelope));
}

std::uint64_t count_distinct_scrubs(const records::Attestation& row) {
  // The row's own scrub key seeds the set, so the result is at least 1. A row scrubbed by A with
  // additional scrubs from B and A counts 2. This compares key ids and verifies no signature.
  std::set<std::string, std::less<>> keys{row.scrub_key_id};
  for (const records::ScrubSig& scrub : row.additional_scrubs) keys.insert(scrub.scrub_key_id);
  return keys.size();
}

std::uint64_t duty_quorum_needed(const fenra::federation::FederationDirectory& directory) {
  std::uint64_t m = 0;
  try {
    if (const std::optional<records::Family> family = directory.lookup_family(kAccordFamilyKeyId)) {
      // The accord's own reads insist on the "quorum:" prefix; a conferral counts a bare "M/N"
      // as the same fraction.
      std::string protocol = family->consensus_protocol;
      // "2/3" becomes "quorum:2/3" and yields 2, the same as when the prefix was already there.
      if (!protocol.starts_with("quorum:")) protocol.insert(0, "quorum:");
      if (const auto fraction = quorum_fraction(protocol)) m = fraction->first;
    }
  } catch (const std::exception&) {
    // An unreadable family asks for no more than one holder; it never refuses the request.
  }
  // One is the floor: a missing family, a protocol that gives no fraction, a failed lookup and an
  // M of 0 all end here as 1.
  return m < 1 ? 1 : m;
}

std::vector<records::ThresholdMember> duty_holder_seats(
    const fenra::federation::FederationDirectory& directory) {
  RosterOutcome outcome = accord_roster(directory);
  if (auto* seats = std::get_if<std::vector<ThresholdMember>>(&outcome.value)) {
    return std::move(*seats);
  }
  // Any other roster outcome becomes an empty list, so a caller cannot tell from the result why
  // there are no seats.
  return {};
}

std::variant<AdmittedModule, http::Response> admit_duty_token_work(const TokenAccess& access,
                                                                   const http::Request& request,
                                                                   const HolderRef& holder) {
  // Must come before holder_scrub, which needs the AdmittedModule produced here. The module path
  // the holder asked for is an input to the decision, and a refusal's reason gets the
  // "accord.duty." prefix.
  auto admitted =
      admit_token_work(access, request.header("authorization"), holder.pkcs11.module_path);
  if (const auto* refused = std::get_if<TokenRefusal>(&admitted)) {
    return duty_refusal(refused->status, "accord.duty." + std::string(refused->reason),
                        refused->message);
  }
  return std::get<AdmittedModule>(std::move(admitted));
}

std::variant<HolderScrub, http::Response> holder_scrub(
    const HolderRef& holder, const AdmittedModule& module, std::string_view bytes,
    const std::vector<records::ThresholdMember>& seats) {
  // Trimmed here because read_holder_ref keeps the strings as sent; the same trimming applies to
  // the USB path.
  const std::string key_id(routes::auth::text::trim(holder.key_id));
  const std::string usb_path(routes::auth::text::trim(holder.mldsa_usb_path));
  auto opened = open_holder_identity(key_id, usb_path, holder.pkcs11, module, seats);
  if (const auto* error = std::get_if<HolderError>(&opened)) {
    return duty_refusal(error->status, "accord.duty.holder_custody", error->message);
  }
  // This refers to the pointer inside `opened`, which keeps the signer alive until the function
  // returns.
  const auto& identity = std::get<std::shared_ptr<const verify::HardwareRootedSigner>>(opened);
  verify::HybridSignaturePair pair;
  try {
    // Signs the bytes exactly as passed, so the caller must hand over the same serialization that
    // will later be verified. A failure here is a 500 with its own reason id, apart from the
    // custody refusal above.
    pair = identity->sign_hybrid(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  } catch (const std::exception& error) {
    return duty_refusal(500, "accord.duty.sign_failed",
                        "holder scrub failed: " + std::string(error.what()));
  }
  // The key id is taken from the opened identity and not from the request, so the scrub names the
  // key that signed.
  return HolderScrub{std::string(identity->key_id()), std::move(pair.ed25519),
                     std::move(pair.ml_dsa_65)};
}

std::string conferral_scope_text(const records::Attestation& row) {
  const json::Value& envelope = row.attestation_envelope;
  const json::Value* scope = envelope.is_object() ? envelope.find("scope") : nullptr;
  // "?" remains when the scope is missing or is neither a string nor an array. An array drops its
  // non-string items, so ["a", 1, "b"] reads "a + b", and an empty array gives an empty text.
  std::string scope_text = "?";
  if (scope != nullptr && scope->is_string()) {
    scope_text = scope->as_string();
  } else if (scope != nullptr && scope->is_array()) {
    scope_text.clear();
    // Tracks the first string written, not the first item, so a skipped leading item leaves no
    // stray " + ".
    bool first = true;
    for (const json::Value& item : scope->as_array()) {
      if (!item.is_string()) continue;
      if (!first) scope_text += " + ";
      scope_text += item.as_string();
      first = false;
    }
  }
  return scope_text;
}

std::string conferred_text(const records::Attestation& row) {
  const json::Value& envelope = row.attestation_envelope;
  std::string reach = "leaf \u2014 may act, may not pass it on";
  const json::Value* delegation = envelope.is_object() ? envelope.find("sub_delegation") : nullptr;
  // Anything but a boolean true leaves the leaf wording in place, including a missing member or
  // the string "true".
  if (delegation != nullptr && delegation->is_bool() && delegation->as_bool()) {
    const json::Value* depth = envelope.find("sub_delegation_depth");
    const std::optional<std::uint64_t> hops = depth ? plain_unsigned(*depth) : std::nullopt;
    // A depth of 2 reads "2 further hop(s)". If the depth is absent or not written as plain
    // digits, the text names the general rail instead.
    reach = hops ? std::to_string(*hops) + " further hop(s)"
                 : "bounded only by the rail (" + std::to_string(kSubDelegationRail) + ")";
  }
  return conferral_scope_text(row) + " conferred on " + row.attested_key_id + "; sub-delegation: " + reach;
}

}  // namespace fenra::server::routes::accord
