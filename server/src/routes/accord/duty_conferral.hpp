#pragma once

// What the two duty conferral routes share: the holder reference and its lenient PKCS#11
// settings, the conferral envelope, the holder's scrub made with the token and USB key plugged
// into this node, the quorum the accord family asks for, the distinct-scrub count and the
// refusal form. A conferral is a federation-tier `delegates_to` row whose every state travels
// in the partial itself: nothing here keeps anything between requests.
//
// Blocking: holder_scrub waits on the token (and its touch); duty_quorum_needed and
// duty_holder_seats read the directory. No lock is held; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "routes/accord/holder_signer.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/server/http/message.hpp"

namespace fenra::base::json {
class Reader;
}
namespace fenra::federation {
class FederationDirectory;
}
namespace fenra::records {
struct Attestation;
}

namespace fenra::server::routes::accord {

inline constexpr std::string_view kDutyLogTarget = "fenra_server::accord_duty";
inline constexpr std::string_view kConfersDimension = "trust:confers:v1";
// No conferral may promise more sub-delegation hops than this.
inline constexpr std::uint32_t kSubDelegationRail = 5;

// The duties a conferral may grant, in the order the refusals list them.
inline constexpr std::string_view kConferrableDuties[] = {
    "consent_revocation", "moderate", "takedown", "review", "slash", "license", "grant"};

// The holder a request signs as, and how to reach its custody.
struct HolderRef {
  std::string key_id;
  std::string mldsa_usb_path;
  HsmHolderRef pkcs11;  // all absent unless the request's `pkcs11` read cleanly
};

// One holder's scrub: the key id the custody opened as and both signatures in padded base64.
struct HolderScrub {
  std::string key_id;
  std::string ed25519;
  std::string ml_dsa_65;
};

// Reads a HolderRef where `reader` stands (an object; `key_id` required, other members
// ignored). Throws json::ParseError.
HolderRef read_holder_ref(base::json::Reader& reader);

// The `pkcs11` value read leniently: an object by name or an array by position (user_pin,
// piv_slot, module_path), each a string or null; any other value, or one with a repeated
// member or a member of another type, gives all three absent.
HsmHolderRef lenient_pkcs11(const base::json::Value& value, bool had_duplicate);

// {"error": message, "reason_id": reason_id} with `status`.
http::Response duty_refusal(int status, std::string_view reason_id, std::string_view message);

// The conferral envelope: dimension, scope (the duties in the given order), subject_key_id,
// and sub_delegation true (with the depth, when given) only when `sub_delegation` is true.
base::json::Value build_duty_conferral_envelope(const std::string& subject_key_id,
                                                const std::vector<std::string>& duties,
                                                bool sub_delegation,
                                                std::optional<std::uint32_t> depth);

// Distinct key ids among the row's scrub_key_id and its additional scrubs' (byte equality).
std::uint64_t count_distinct_scrubs(const records::Attestation& row);

// The accord family's quorum M ("quorum:M/N" or "M/N"), at least 1; 1 when the family is
// absent, unreadable or not a quorum fraction.
std::uint64_t duty_quorum_needed(const fenra::federation::FederationDirectory& directory);

// The seats the wrong-token guard compares the reader's key against: the kill-switch roster
// when it resolves, else none.
std::vector<records::ThresholdMember> duty_holder_seats(
    const fenra::federation::FederationDirectory& directory);

// The owner's session and the holder's module (admit_token_work), or the finished refusal:
// "accord.duty.owner_session" or "accord.duty.pkcs11_module" with the check's status and text.
std::variant<AdmittedModule, http::Response> admit_duty_token_work(const TokenAccess& access,
                                                                   const http::Request& request,
                                                                   const HolderRef& holder);

// Opens the holder's custody (key id and USB path trimmed) through `module` and hybrid-signs
// `bytes`. A refusal is the finished reply: the custody's own status and text
// ("accord.duty.holder_custody"), or 500 "accord.duty.sign_failed".
std::variant<HolderScrub, http::Response> holder_scrub(
    const HolderRef& holder, const AdmittedModule& module, std::string_view bytes,
    const std::vector<records::ThresholdMember>& seats);

// The envelope's `scope`: its text, its string elements joined by " + ", or "?" when absent or
// of another type.
std::string conferral_scope_text(const records::Attestation& row);
// "{scope} conferred on {subject}; sub-delegation: {reach}" of an adopted row.
std::string conferred_text(const records::Attestation& row);

}  // namespace fenra::server::routes::accord
