#pragma once

// The subject-binding check of a signed carrier: the typed fields a verifier acts on must be the
// ones that were signed. The signed envelope must be a JSON object holding every member of the
// carrier's projection with an equal JSON value (objects compared whole, in any member order); a
// member whose projected value is null may also be absent. Members the projection does not name
// are not examined.
//
// Pure; no state.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "fenra/base/error.hpp"
#include "fenra/base/json/value.hpp"

namespace fenra::records {

// Displayed "{context}: " followed by the refusal; values shown as compact JSON.
class SubjectBindingError : public base::Error {
 public:
  enum class Kind : std::uint8_t { NotAnObject, MemberMissing, MemberMismatch };

  SubjectBindingError(Kind kind, std::string display)
      : base::Error(std::move(display)), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

using ProjectedMember = std::pair<std::string_view, base::json::Value>;

// Throws SubjectBindingError on the first member that does not agree.
void check_subject_binding(const base::json::Value& signed_envelope,
                           std::span<const ProjectedMember> projection, std::string_view context);

}  // namespace fenra::records
