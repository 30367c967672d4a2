#pragma once

// Contacts: reading what a person pastes as a contact (a key id or a contact code), resolving a
// key id to the person behind it and the nodes that carry them, and the ladder's failure
// vocabulary. Resolution asks its directory one question at a time and blocks on it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::edge::rooms {

// The rungs in ladder order.
enum class ContactRung : std::uint8_t {
  Announce,
  Discover,
  RequestContact,
  Consent,
  OpenChat,
  SendMessage,
};
// "announce", "discover", "request_contact", "consent", "open_chat", "send_message".
std::string_view contact_rung_word(ContactRung rung) noexcept;

struct LadderFailure {
  // Declaration order is the variants' order.
  enum class Kind : std::uint8_t {
    NotYetDiscovered,      // fed_id; waiting
    Unreachable,           // fed_id; waiting
    AwaitingConsent,       // fed_id; stalled
    ConsentNotGranted,     // fed_id; stalled
    PriorRungIncomplete,   // rung, prior; stalled
    MalformedCode,         // detail; stalled
    CodeIdentityMismatch,  // claimed_key_id, derived_key_id; stalled
    DirectoryUnreadable,   // key_id; stalled
    BodyFetchQueued,       // key_id; waiting
    NotContactable,        // key_id, identity_type; stalled
  };
  Kind kind = Kind::NotYetDiscovered;
  // The variant's texts: fed_id / key_id / detail / claimed_key_id, and derived_key_id /
  // identity_type as the second where the variant has one.
  std::string first;
  std::string second;
  ContactRung rung = ContactRung::Announce;
  ContactRung prior = ContactRung::Announce;

  // Waiting failures resolve themselves; stalled ones need someone to act.
  bool waiting() const noexcept;
  // The remedy text for people.
  std::string remedy() const;
  // The variant's name and members, texts JSON-quoted: `NotYetDiscovered { fed_id: "k" }`.
  std::string debug() const;
  bool operator==(const LadderFailure&) const = default;
};

// Reports one rung's outcome as one log line at `fenra_edge::contact`: completed (no failure)
// and stalled failures always; waiting failures at most once per rung and person in 10 s, the
// next line that passes carrying how many were dropped (`suppressed_prev`). Any thread.
void contact_ladder_status(ContactRung rung, std::string_view fed_id,
                           const std::optional<LadderFailure>& failure);

struct ContactInput {
  std::string key_id;
  bool from_code = false;
  std::optional<std::string> identity_type;  // from a code: its kind's word
  std::optional<std::string> hint;
  std::optional<std::string> label;
  bool operator==(const ContactInput&) const = default;
};

// Whether pasted text is to be read as a contact code rather than a key id.
bool looks_like_fedcode(std::string_view text);

// The contact a pasted text names, or MalformedCode / CodeIdentityMismatch for a code that does
// not decode or does not name the key it carries.
std::variant<ContactInput, LadderFailure> parse_contact_input(std::string_view text);

// The directory questions resolution asks.
class ContactDirectory {
 public:
  virtual ~ContactDirectory() = default;
  virtual std::optional<std::string> identity_type(std::string_view key_id) const = 0;
  virtual std::optional<std::string> owner_of(std::string_view key_id) const = 0;
  // Empty when the directory cannot answer.
  virtual std::vector<std::string> nodes_owned_by(std::string_view user_key_id) const = 0;
  // Whether a pull of the key's record body was queued.
  virtual bool request_key_body(std::string_view key_id) const = 0;
  virtual bool readable() const = 0;
};

// The questions answered over the federation directory. A failed read answers none or empty;
// `readable` tells that apart from an absent answer. `pull_key_body` queues a key pull through
// the replication runtime when one is installed (none: nothing is queued).
class DirectoryContacts final : public ContactDirectory {
 public:
  explicit DirectoryContacts(const federation::FederationDirectory& directory,
                             std::function<bool(std::string_view)> pull_key_body = {})
      : directory_(directory), pull_key_body_(std::move(pull_key_body)) {}
  std::optional<std::string> identity_type(std::string_view key_id) const override;
  std::optional<std::string> owner_of(std::string_view key_id) const override;
  std::vector<std::string> nodes_owned_by(std::string_view user_key_id) const override;
  bool request_key_body(std::string_view key_id) const override;
  bool readable() const override;

 private:
  const federation::FederationDirectory& directory_;
  std::function<bool(std::string_view)> pull_key_body_;
};

struct ContactSubject {
  std::string person_key_id;
  std::vector<std::string> node_key_ids;
  bool operator==(const ContactSubject&) const = default;
};

std::variant<ContactSubject, LadderFailure> resolve_contact_subject(
    const ContactDirectory& directory, std::string_view key_id, bool from_code);

}  // namespace fenra::edge::rooms
