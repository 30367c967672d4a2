#pragma once

// The reader table of OccurrenceDto, for the sources whose request bodies nest one. Included
// only by .cpp files: it pulls in the codec walk.

#include "routes/auth/occurrence.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/detail/tagged_walk.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/codecs/identity_occurrence.hpp"

namespace fenra::codecs {
// Table order is also the array form's: at least the key id and the device class.
template <>
inline constexpr auto fields<server::routes::auth::OccurrenceDto> = table<server::routes::auth::OccurrenceDto>(
    "OccurrenceDto", required("occurrence_key_id", &server::routes::auth::OccurrenceDto::occurrence_key_id),
    required("device_class", &server::routes::auth::OccurrenceDto::device_class),
    optional_null("hardware_attestation", &server::routes::auth::OccurrenceDto::hardware_attestation),
    defaulted("transport_destinations", &server::routes::auth::OccurrenceDto::transport_destinations,
              list_of(pair_of(Text{}, Text{}))),
    optional_null("encryption_pubkeys", &server::routes::auth::OccurrenceDto::encryption_pubkeys));
}  // namespace fenra::codecs
