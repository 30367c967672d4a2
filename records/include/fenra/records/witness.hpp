#pragma once

// A testimonial witness an envelope may carry: a statement of some kind, issued by a named key
// at a stated time, with a free payload. It travels inside the envelope and is signed with it;
// what each kind means, and any check of the issuer, belong to the witness's users.

#include <string>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"

namespace fenra::records {

struct TestimonialWitness {
  std::string kind;  // may be empty
  // Any JSON value, null included; objects ordered by key, numbers with their digits.
  base::json::Value payload;
  std::string issuer_key_id;  // may be empty
  base::Instant issued_at;

  bool operator==(const TestimonialWitness&) const = default;
};

}  // namespace fenra::records
