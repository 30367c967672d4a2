#pragma once

// Whether this node's copy of an object is load-bearing (removing it would change an answer the
// node can give) and whether the copy may be released. Unknown counts as load-bearing for every
// consumer: an object whose dependents cannot be seen stays.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace fenra::records {

enum class ObjectClass : std::uint8_t {
  attestation,
  key_record,
  transport_destination,
  fountain_content,
  hard_case_event,
};
std::string_view object_class_token(ObjectClass object_class) noexcept;

// The class and its key; the composite classes (transport_destination: occurrence key id and
// transport kind; fountain_content: content id and corpus kind) carry `second_key`.
struct LoadBearingObject {
  ObjectClass object_class = ObjectClass::attestation;
  std::string key;
  std::string second_key;

  bool operator==(const LoadBearingObject&) const = default;
};

enum class LoadBearingReasonKind : std::uint8_t {
  retained_attestation,
  naming_row,
  declared_always,
  reachability_route,
  gossip_tombstone,
};
std::string_view load_bearing_reason_token(LoadBearingReasonKind kind) noexcept;

struct LoadBearingReason {
  LoadBearingReasonKind kind = LoadBearingReasonKind::naming_row;
  std::string object_id;
  std::string detail;

  bool operator==(const LoadBearingReason&) const = default;
};

// A verdict carries at most this many reasons.
inline constexpr std::size_t kMaxLoadBearingReasons = 16;

namespace load_bearing {
struct Yes {
  std::vector<LoadBearingReason> because;  // 1 ..= 16
  bool operator==(const Yes&) const = default;
};
struct No {
  bool operator==(const No&) const = default;
};
struct Unknown {
  std::string family;
  std::string reason;
  bool operator==(const Unknown&) const = default;
};
}  // namespace load_bearing
using LoadBearingVerdict = std::variant<load_bearing::Yes, load_bearing::No, load_bearing::Unknown>;

namespace anti_entropy {
struct Satisfied {
  std::vector<LoadBearingReason> because;
  bool operator==(const Satisfied&) const = default;
};
struct NotSatisfied {
  std::string reason;
  bool operator==(const NotSatisfied&) const = default;
};
struct Unverifiable {
  std::string reason;
  bool operator==(const Unverifiable&) const = default;
};
}  // namespace anti_entropy
using AntiEntropyVerdict =
    std::variant<anti_entropy::Satisfied, anti_entropy::NotSatisfied, anti_entropy::Unverifiable>;

namespace may_release {
struct Yes {
  bool operator==(const Yes&) const = default;
};
struct No {
  LoadBearingVerdict load_bearing;
  AntiEntropyVerdict anti_entropy;
  bool operator==(const No&) const = default;
};
}  // namespace may_release
using MayRelease = std::variant<may_release::Yes, may_release::No>;

}  // namespace fenra::records
