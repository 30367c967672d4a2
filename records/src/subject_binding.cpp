/*
 * Checks that a signed envelope says the same about its subject as the claims carried beside it.
 * Projected members are compared in order and the first disagreement throws; envelope members
 * outside the projection are not looked at. No signature is verified here, so the mismatch text
 * relies on that having been done before.
 */
#include "fenra/records/subject_binding.hpp"

#include "fenra/base/json/writer.hpp"

namespace fenra::records {

namespace json = base::json;

void check_subject_binding(const json::Value& signed_envelope,
                           std::span<const ProjectedMember> projection, std::string_view context) {
  const std::string prefix = std::string(context) + ": ";
  if (!signed_envelope.is_object()) {
    throw SubjectBindingError(
        SubjectBindingError::Kind::NotAnObject,
        prefix + "signed payload is not a JSON object, so it carries no subject binding");
  }
  for (const auto& [member, claimed] : projection) {
    const json::Value* signed_value = signed_envelope.find(member);
    if (signed_value == nullptr) {
      // A null claim agrees with an absent member, since neither states a value. A null claim
      // against a signed non-null value still fails below.
      if (claimed.is_null()) continue;
      throw SubjectBindingError(
          SubjectBindingError::Kind::MemberMissing,
          prefix + "signed bytes do not carry `" + std::string(member) +
              "` \u2014 refusing, an absent binding is skippable by omission");
    }
    if (!(*signed_value == claimed)) {
      throw SubjectBindingError(
          SubjectBindingError::Kind::MemberMismatch,
          prefix + "subject mismatch on `" + std::string(member) + "` \u2014 signed bytes say " +
              json::write_compact(*signed_value) + ", carrier claims " +
              json::write_compact(claimed) +
              ". The signature is valid but it is about a DIFFERENT subject.");
    }
  }
}

}  // namespace fenra::records
