/*
 * Turns typed text into a key id, a key id into the person behind it and that person's nodes, and
 * a failed step into advice. parse_contact_input tells a code from a plain id and checks the
 * code's key against the id it claims; resolve_contact_subject then asks a ContactDirectory.
 * DirectoryContacts answers from the federation directory and turns exceptions into empty answers,
 * so the resolver asks readable() after an empty answer to tell a broken store from a missing
 * record. contact_ladder_status logs how a rung ended.
 */
#include "fenra/edge/rooms/contacts.hpp"

#include <array>
#include <cctype>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/intake_guards.hpp"
#include "fenra/federation/admission/owned_nodes.hpp"
#include "fenra/federation/admission/steward_readers.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/key_id.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/verify/fedcode.hpp"

namespace fenra::edge::rooms {
namespace {

using Kind = LadderFailure::Kind;

// The result is a view into the caller's text and lives no longer than it. The cast matters
// because isspace is undefined for negative char values.
std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

bool is_base32_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7');
}

// Sets the kind and its texts but not `rung` and `prior`, so a PriorRungIncomplete failure needs
// those filled in separately.
LadderFailure failure(Kind kind, std::string first, std::string second = {}) {
  LadderFailure out;
  out.kind = kind;
  out.first = std::move(first);
  out.second = std::move(second);
  return out;
}

}  // namespace

// The enum value is the index, so the words must stay in the declaration order of ContactRung, and
// a new rung needs a word and a larger array. The index is not range-checked.
std::string_view contact_rung_word(ContactRung rung) noexcept {
  static constexpr std::array<std::string_view, 6> kWords = {
      "announce", "discover", "request_contact", "consent", "open_chat", "send_message"};
  return kWords[static_cast<std::size_t>(rung)];
}

// Decides how contact_ladder_status logs a failure: these kinds are throttled information, the
// others warnings. AwaitingConsent is not among them, since a person has to act before it ends.
bool LadderFailure::waiting() const noexcept {
  return kind == Kind::NotYetDiscovered || kind == Kind::Unreachable ||
         kind == Kind::BodyFetchQueued;
}

// Renders the kind with its field names, the texts written as JSON strings so that quotes and
// control characters are escaped. Unreachable with `first` k1 gives Unreachable { fed_id: "k1" }.
std::string LadderFailure::debug() const {
  const auto text = [](const std::string& member) {
    std::string out;
    base::json::write_string(member, out);
    return out;
  };
  const auto one = [&](std::string_view name, std::string_view member) {
    return std::string(name) + " { " + std::string(member) + ": " + text(first) + " }";
  };
  const auto two = [&](std::string_view name, std::string_view a, std::string_view b) {
    return std::string(name) + " { " + std::string(a) + ": " + text(first) + ", " +
           std::string(b) + ": " + text(second) + " }";
  };
  // There is no default label, so a compiler that checks enum switches can point out a kind added
  // without a case; the empty return after the switch covers values outside the list.
  switch (kind) {
    case Kind::NotYetDiscovered: return one("NotYetDiscovered", "fed_id");
    case Kind::Unreachable: return one("Unreachable", "fed_id");
    case Kind::AwaitingConsent: return one("AwaitingConsent", "fed_id");
    case Kind::ConsentNotGranted: return one("ConsentNotGranted", "fed_id");
    case Kind::PriorRungIncomplete:
      return "PriorRungIncomplete { rung: " + std::string(contact_rung_word(rung)) +
             ", prior: " + std::string(contact_rung_word(prior)) + " }";
    case Kind::MalformedCode: return one("MalformedCode", "detail");
    case Kind::CodeIdentityMismatch:
      return two("CodeIdentityMismatch", "claimed_key_id", "derived_key_id");
    case Kind::DirectoryUnreadable: return one("DirectoryUnreadable", "detail");
    case Kind::BodyFetchQueued: return one("BodyFetchQueued", "key_id");
    case Kind::NotContactable: return two("NotContactable", "key_id", "identity_type");
  }
  return {};
}

// What `first` holds depends on the kind: a key id for most, but the decoder's message for
// MalformedCode. A caller that builds a failure must fill the texts its kind uses here, or the
// sentence has a gap.
std::string LadderFailure::remedy() const {
  switch (kind) {
    case Kind::NotYetDiscovered:
      return "no transport destination for " + first +
             ": either it has not announced, or this node has not admitted its announce yet. "
             "Check that the peer is running and that a replication round with it has "
             "completed.";
    case Kind::Unreachable:
      return first +
             " is discoverable but did not answer. It is probably offline; Reticulum will route "
             "to it across the mesh when it returns. No action needed unless it stays "
             "unreachable while known to be up.";
    case Kind::AwaitingConsent:
      return "waiting for " + first +
             " to accept the contact request. This is a person, not a timeout — retrying does "
             "not help and re-sending is spam.";
    case Kind::ConsentNotGranted:
      return "this node has not granted replication consent to " + first +
             ". Accept the contact request to make the conversation replicable in both "
             "directions.";
    // For rung open_chat with prior consent the text begins: open_chat cannot proceed because
    // consent has not completed.
    case Kind::PriorRungIncomplete: {
      const std::string r(contact_rung_word(rung));
      const std::string p(contact_rung_word(prior));
      return r + " cannot proceed because " + p + " has not completed. Look at the " + p +
             " rung on this node first — a ladder failure is nearly always the rung before it.";
    }
    case Kind::MalformedCode:
      return "that looks like a FENRA code but does not decode (" + first +
             "). Ask for it again — a partial copy/paste is the usual cause, and the code is "
             "self-validating so a truncated one can always be told from a good one. It will "
             "NOT start working by retrying.";
    case Kind::CodeIdentityMismatch:
      return "REFUSED: that code claims to be " + first +
             ", but the public key inside it derives " + second +
             ". A code proves only that it was not corrupted in transit — anyone can build one "
             "claiming any name. Do not admit it. If the sender is genuine, they should "
             "re-issue the code from the node that actually holds the key.";
    case Kind::DirectoryUnreadable:
      return "the local federation directory could not be read while resolving " + first +
             ". This is a LOCAL fault — no peer reply repairs it and retrying will not help. "
             "Check the node's persist backend (disk, permissions, migration state) before "
             "looking at the mesh.";
    case Kind::BodyFetchQueued:
      return first +
             " is known to this node as a hash, but its body was not held — this node runs "
             "hash-first retention. A fetch is queued and goes out on the next Key replication "
             "round; retry the lookup after it. Waiting for the peer to announce would NOT "
             "help: it already did.";
    case Kind::NotContactable:
      return first + " is registered as identity_type=" + second +
             ", which is not a person and cannot hold a conversation. Contact its OWNER "
             "instead, or check that the identifier is the one you meant — this will not "
             "resolve by waiting.";
  }
  return {};
}

// Logs one of three outcomes: ok when there is no failure, stalled as a warning, or waiting as
// throttled information. The warning path returns before the throttle, so a stall that needs
// someone to act is not suppressed here.
void contact_ladder_status(ContactRung rung, std::string_view fed_id,
                           const std::optional<LadderFailure>& failure) {
  constexpr std::string_view kTarget = "fenra_edge::contact";
  const std::string_view step = contact_rung_word(rung);
  if (!failure) {
    const std::string message =
        "contact ladder: " + std::string(step) + " completed for " + std::string(fed_id);
    base::log::info(kTarget, message, {{"step", step}, {"fed_id", fed_id}, {"outcome", "ok"}});
    return;
  }
  const std::string remedy = failure->remedy();
  if (!failure->waiting()) {
    base::log::warn(kTarget,
                    "contact ladder: " + std::string(step) + " stalled and needs someone to act",
                    {{"step", step}, {"fed_id", fed_id}, {"outcome", "stalled"},
                     {"remedy", remedy}});
    return;
  }
  // Private to the ladder; created on first use and kept for the process.
  static LogThrottle throttle(std::chrono::seconds(10), 1, 64);
  // The throttle key joins rung and peer, so one peer waiting at discover does not silence the
  // same peer at consent, nor another peer at discover. The count of suppressed earlier lines goes
  // out with the next one allowed.
  const LogThrottle::Answer answer = throttle.allow(std::string(step) + ":" + std::string(fed_id));
  if (answer.suppress) return;
  base::log::info(kTarget,
                  "contact ladder: " + std::string(step) + " is waiting — this resolves itself",
                  {{"step", step}, {"fed_id", fed_id}, {"outcome", "waiting"}, {"remedy", remedy},
                   {"suppressed_prev", answer.suppressed_prev}});
}

// True for FENRA-V in either case, then at least one digit, then a hyphen. Thus fenra-v1-xyz
// passes, while FENRA-V-xyz has no digit and FENRA-V2 ends before the hyphen.
bool looks_like_fedcode(std::string_view text) {
  const std::string_view trimmed = trim(text);
  std::string upper(trimmed);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  constexpr std::string_view kPrefix = "FENRA-V";
  if (!upper.starts_with(kPrefix)) return false;
  std::size_t i = kPrefix.size();
  const std::size_t digits_from = i;
  while (i < upper.size() && std::isdigit(static_cast<unsigned char>(upper[i]))) ++i;
  if (i == digits_from || i >= upper.size() || upper[i] != '-') return false;
  // A key id whose label happens to begin like a code ends in a hyphen and ten base32
  // characters: its fingerprint.
  const std::size_t last = trimmed.rfind('-');
  // Takes back ids that passed the prefix test. In fenra-v1-abcdefghij the last hyphen is at 8 and
  // the length 19, so 19 - 8 - 1 = 10 base32 characters follow and it is a key id. With abcdefgh10
  // as the tail it stays a code, because 0 and 1 are outside base32.
  if (last != std::string_view::npos && last != 0 && trimmed.size() - last - 1 == 10) {
    const std::string_view tail = trimmed.substr(last + 1);
    bool all_base32 = true;
    for (char c : tail) all_base32 = all_base32 && is_base32_char(c);
    if (all_base32) return false;
  }
  return true;
}

// Text that is not a code passes through trimmed and otherwise unchecked; whether such a key
// exists is settled later by resolve_contact_subject. Text that looks like a code either yields a
// checked id or a failure, and does not fall back to being read as a plain id.
std::variant<ContactInput, LadderFailure> parse_contact_input(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (!looks_like_fedcode(trimmed)) return ContactInput{std::string(trimmed)};
  verify::Fedcode code;
  try {
    code = verify::parse_fedcode(trimmed);
  } catch (const std::exception& e) {
    return failure(Kind::MalformedCode, e.what());
  }
  std::vector<std::uint8_t> key;
  try {
    key = base::base64_decode(code.pubkey);
  } catch (const std::exception&) {
    // A key that is not base64 counts as a mismatch, with a placeholder where the derived id would
    // stand; a key that decodes to the wrong length is MalformedCode instead.
    return failure(Kind::CodeIdentityMismatch, code.key_id, "<undecodable pubkey>");
  }
  // Must come before the fixed-size span below, which requires 32 bytes to be there.
  if (key.size() != 32) {
    return failure(Kind::MalformedCode, "pubkey is " + std::to_string(key.size()) +
                                            " bytes; an Ed25519 public key is exactly 32");
  }
  // The label is what precedes the last hyphen, so it may hold hyphens itself: my-node-abc gives
  // my-node. The id is rebuilt from that label and the key, and any difference from the claimed id
  // refuses the code.
  const std::size_t last = code.key_id.rfind('-');
  const std::string label = last == std::string::npos ? std::string() : code.key_id.substr(0, last);
  const std::string derived =
      records::format_key_id(label, std::span<const std::uint8_t, 32>(key.data(), 32));
  if (derived != code.key_id) return failure(Kind::CodeIdentityMismatch, code.key_id, derived);
  ContactInput input;
  input.key_id = code.key_id;
  input.from_code = true;
  input.identity_type = std::string(verify::fedcode_kind_name(code.kind));
  input.hint = code.hint;
  input.label = code.label;
  return input;
}

// A user is its own subject, while an agent or node leads to its owner. The result lists the nodes
// owned by that subject, so asking for one node of a user yields all the nodes the directory gives
// for that user.
std::variant<ContactSubject, LadderFailure> resolve_contact_subject(
    const ContactDirectory& directory, std::string_view key_id, bool from_code) {
  const std::string key(key_id);
  const std::optional<std::string> type = directory.identity_type(key);
  if (!type) {
    // An unreadable store is ruled out first; otherwise a local fault would be reported as a peer
    // that has not announced. For input from a code no key body is requested, and the answer is
    // NotYetDiscovered.
    if (!directory.readable()) return failure(Kind::DirectoryUnreadable, key);
    if (!from_code && directory.request_key_body(key)) return failure(Kind::BodyFetchQueued, key);
    return failure(Kind::NotYetDiscovered, key);
  }
  std::string subject;
  if (*type == "user") {
    subject = key;
  } else if (*type == "agent" || *type == "node") {
    const std::optional<std::string> owner = directory.owner_of(key);
    if (!owner) {
      return failure(directory.readable() ? Kind::NotYetDiscovered : Kind::DirectoryUnreadable,
                     key);
    }
    subject = *owner;
  } else {
    return failure(Kind::NotContactable, key, *type);
  }
  std::vector<std::string> nodes = directory.nodes_owned_by(subject);
  // The failure names the subject rather than the key asked for, so for an agent the advice speaks
  // of its owner.
  if (nodes.empty()) {
    return failure(directory.readable() ? Kind::NotYetDiscovered : Kind::DirectoryUnreadable,
                   subject);
  }
  return ContactSubject{subject, std::move(nodes)};
}

// Absence and a failed read look the same here; a caller that must tell them apart asks readable()
// next.
std::optional<std::string> DirectoryContacts::identity_type(std::string_view key_id) const {
  try {
    const std::optional<records::KeyRecord> record = directory_.lookup_public_key(key_id);
    if (!record) return std::nullopt;
    return record->identity_type;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> DirectoryContacts::owner_of(std::string_view key_id) const {
  try {
    return federation::admission::owner_of(directory_, key_id);
  } catch (const std::exception&) {
    return std::nullopt;  // several owners or a failed read: no single responsible owner
  }
}

std::vector<std::string> DirectoryContacts::nodes_owned_by(std::string_view user_key_id) const {
  try {
    return federation::admission::nodes_owned_by(directory_, user_key_id);
  } catch (const std::exception&) {
    return {};
  }
}

// The callback is optional. Without one nothing is requested and the resolver goes on to
// NotYetDiscovered.
bool DirectoryContacts::request_key_body(std::string_view key_id) const {
  return pull_key_body_ ? pull_key_body_(key_id) : false;
}

// Whether the probe id exists does not matter: the lookup returning at all means readable, a throw
// means not. The answer holds for this moment and not for an earlier read.
bool DirectoryContacts::readable() const {
  try {
    (void)directory_.lookup_public_key("readability-probe");
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace fenra::edge::rooms
