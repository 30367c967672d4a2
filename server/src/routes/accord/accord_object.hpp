#pragma once

// The accord's signed documents: the invocation holders sign, their threshold signatures, the
// signed object that carries an invocation with the roster it is counted against, and the count
// itself. Everything here is a pure function of its arguments (no clock except where named, no
// store, no lock); any thread may call it.
//
// Readers throw AccordReadError with the reader's text ("missing field `nonce`", "duplicate
// field `kind`", an invalid type, an unknown kind); the routes put their own prefix before it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/roster.hpp"
#include "fenra/records/threshold_member.hpp"
#include "fenra/verify/federation_self_record.hpp"

namespace fenra::server::routes::accord {

using records::ThresholdMember;
using records::ThresholdSignature;
using verify::SignedMrgObject;

inline constexpr std::string_view kAccordFamilyKeyId = "duduzavo-dizivo";
inline constexpr std::string_view kInvocationObjectKind = "accord_invocation";
inline constexpr std::string_view kGenesisObjectKind = "accord_family_genesis";

class AccordReadError : public base::Error {
 public:
  explicit AccordReadError(std::string text) : base::Error(std::move(text)) {}
};

enum class InvocationKind : std::uint8_t { constitutional, notify, drill, lifecycle_active };

// "constitutional", "notify", "drill", "lifecycle:active".
std::string_view kind_word(InvocationKind kind) noexcept;
// The people's name: "Constitutional", "Notify", "Drill", "LifecycleActive".
std::string_view kind_name(InvocationKind kind) noexcept;

struct Invocation {
  InvocationKind invocation_kind = InvocationKind::constitutional;
  std::string invocation_id;
  std::optional<std::string> resumes_halt_id;
  std::string nonce;
  std::string asserted_at;
  std::string valid_until;
  std::string payload_sha256;
  bool operator==(const Invocation&) const = default;
};

// A whole JSON document whose objects may not repeat a key ("duplicate field `{name}`").
// Throws AccordReadError with the reader's text.
base::json::Value parse_strict(std::string_view text);

Invocation read_invocation(const base::json::Value& value);
// Members in declaration order, `resumes_halt_id` only when present.
base::json::Value invocation_value(const Invocation& invocation);
ThresholdSignature read_threshold_signature(const base::json::Value& value);
base::json::Value threshold_signature_value(const ThresholdSignature& signature);
ThresholdMember read_threshold_member(const base::json::Value& value);
base::json::Value threshold_member_value(const ThresholdMember& member);

// The text a holder signs: the kind's header line, then one "name=value" line per member,
// joined by line feeds with none after the last. `resumes_halt_id` is a line only for
// lifecycle:active.
std::string invocation_canonical_bytes(const Invocation& invocation);

// The signed object: object form with members in any order, or the six-element array form;
// unknown members ignored; `signatures` optional (null reads as none).
SignedMrgObject read_signed_object(const base::json::Value& value);
// The in-memory value: keys in byte order, `signatures` only when present.
base::json::Value signed_object_value(const SignedMrgObject& object);
// The file and wire form: members in declaration order, pretty with two-space indentation.
std::string signed_object_file_text(const SignedMrgObject& object);

struct AccordInvocationBody {
  std::string family_key_id;
  std::vector<ThresholdMember> roster;
  Invocation invocation;
  std::vector<ThresholdSignature> signatures;
};

// The accord invocation object over these parts, created at `created_at`, no envelope
// signatures.
SignedMrgObject rebind_accord_invocation_object(std::string family_key_id,
                                                const std::vector<ThresholdMember>& roster,
                                                const Invocation& invocation,
                                                const std::vector<ThresholdSignature>& signatures,
                                                std::string created_at);
// Throws AccordReadError ("unexpected object kind {kind}", a missing or mistyped member).
AccordInvocationBody parse_accord_invocation_object(const SignedMrgObject& object);

struct AccordInvocationStatus {
  std::string family_key_id;
  InvocationKind invocation_kind = InvocationKind::constitutional;
  std::string invocation_id;
  std::vector<std::string> roster_member_ids;
  std::vector<std::string> valid_signers;  // roster order
  std::uint64_t quorum_threshold = 2;
  bool quorum_met = false;
};

// Whether the first signature naming a seat verifies under that seat's keys, both halves
// required (Ed25519 over the text, ML-DSA-65 over the text followed by the raw Ed25519
// signature).
bool seat_signature_verifies(const ThresholdMember& seat, const ThresholdSignature& signature,
                             std::string_view signed_text);

// Counts the seats whose first signature verifies. Throws AccordReadError "founder
// {member_id:quoted} reuses another founder's public key (one key, multiple seats)" when two
// seats share an Ed25519 or an ML-DSA-65 key (the later seat is named).
AccordInvocationStatus accord_invocation_status(const AccordInvocationBody& body);

// RFC 3339 in UTC with "+00:00" and 0, 3, 6 or 9 fraction digits, of the current clock.
std::string accord_now_text();
// The same of a given instant.
std::string accord_time_text(const base::Instant& instant);
// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

}  // namespace fenra::server::routes::accord
