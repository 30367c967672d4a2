#pragma once

// Billing data never federates: before an operational record is admitted, its signed envelope
// is walked depth first (strings; array elements in order; object members in byte order of their
// keys, each key tested before its value) and the first text that begins with a payment
// processor's object prefix ("cus_", "sub_", "ch_", ... and is longer than it) refuses the
// record. Matching is byte-wise and case-sensitive; numbers, booleans and null are skipped.
//
// Pure: reads only the value it is given.

#include "fenra/base/json/value.hpp"

namespace fenra::federation::operational {

// Returns when no text matches; throws records::FederationError (PaymentProcessorIdentifier)
// naming the first matching prefix in table order for the first text met in the walk.
void refuse_payment_processor_identifiers(const base::json::Value& envelope);

}  // namespace fenra::federation::operational
