#pragma once

// The JSON form of an attestation filter: the argument `filter_json` of the engine's attestation
// and score reads, and the `filter` member of the capsule's score requests.
//
// Nothing is required in the object form, so `{}` is the filter without conditions. The array
// form carries the sixteen fields in declaration order and must reach `cohort_scope` (its
// elements may be null); the last field may be cut off. The codec checks no vocabulary.
//
// Written compactly in declaration order: the two single key ids, the two key id lists, the
// attestation type, `pqc_completed` and `cohort_scope` always (null or [] when unset); the
// other fields only when they hold a value, `lifecycle` only when it is not Live.
//
// `tier`, `lifecycle` and `attester_filter` take a JSON string or a one-member object; any other
// value fails "expected value" (null included for `lifecycle`; the other two read null as none).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/tagged.hpp"
#include "fenra/records/attestation_filter.hpp"

namespace fenra::codecs {

// A word or tagged enumeration read only from a JSON string or object.
template <typename Inner>
struct StringOrObject {
  Inner inner;
};
// A word enumeration read as StringOrObject<Word<E>>, and left out by an omit-when-none field
// while it holds `omitted` (its default).
template <typename E>
struct WordOmittedAt {
  E omitted;
};

template <>
inline constexpr auto enum_words<records::TierFilter> =
    word_table<records::TierFilter>("TierFilter", EnumForm::external,
                                    {{records::TierFilter::Local, "Local"},
                                     {records::TierFilter::Federation, "Federation"},
                                     {records::TierFilter::Any, "Any"}});

template <>
inline constexpr auto enum_words<records::LifecycleFilter> = word_table<records::LifecycleFilter>(
    "LifecycleFilter", EnumForm::external,
    {{records::LifecycleFilter::Live, "Live"},
     {records::LifecycleFilter::IncludeSuperseded, "IncludeSuperseded"},
     {records::LifecycleFilter::IncludeWithdrawn, "IncludeWithdrawn"},
     {records::LifecycleFilter::IncludeRecanted, "IncludeRecanted"},
     {records::LifecycleFilter::All, "All"}});

// "All", or {"Explicit":["k1",...]}.
inline constexpr auto kAttesterFilter = tagged<records::AttesterFilter>(
    "AttesterFilter", EnumForm::external, {}, unit("All"), newtype("Explicit", list_of(Text{})));

template <>
inline constexpr auto fields<records::AttestationFilter> = table<records::AttestationFilter>(
    "AttestationFilter",
    in_array_required(optional_null("attesting_key_id",
                                    &records::AttestationFilter::attesting_key_id)),
    in_array_required(optional_null("attested_key_id",
                                    &records::AttestationFilter::attested_key_id)),
    defaulted("attesting_key_ids", &records::AttestationFilter::attesting_key_ids),
    defaulted("attested_key_ids", &records::AttestationFilter::attested_key_ids),
    in_array_required(optional_null("attestation_type",
                                    &records::AttestationFilter::attestation_type)),
    in_array_required(optional_null("pqc_completed", &records::AttestationFilter::pqc_completed)),
    defaulted_omitted("dimension_prefixes", &records::AttestationFilter::dimension_prefixes),
    optional_omitted("valid_at", &records::AttestationFilter::valid_at),
    optional_omitted("confidence_floor", &records::AttestationFilter::confidence_floor),
    optional_omitted("subject_key_id", &records::AttestationFilter::subject_key_id),
    optional_omitted("dimension_exact", &records::AttestationFilter::dimension_exact),
    optional_omitted("window", &records::AttestationFilter::window,
                     pair_of(Timestamp{}, Timestamp{})),
    optional_omitted("tier", &records::AttestationFilter::tier,
                     StringOrObject<Word<records::TierFilter>>{}),
    defaulted_omitted("lifecycle", &records::AttestationFilter::lifecycle,
                      WordOmittedAt<records::LifecycleFilter>{records::LifecycleFilter::Live}),
    in_array_required(optional_null("cohort_scope", &records::AttestationFilter::cohort_scope)),
    optional_omitted("attester_filter", &records::AttestationFilter::attester_filter,
                     StringOrObject<decltype(kAttesterFilter)>{kAttesterFilter}));

// Readers throw json::ParseError (with a position). One filter from where `reader` stands; a
// whole document (only whitespace may follow) from text, or from bytes checked to be UTF-8.
records::AttestationFilter read_attestation_filter(base::json::Reader& reader);
records::AttestationFilter read_attestation_filter_text(std::string_view text);
records::AttestationFilter read_attestation_filter_bytes(std::span<const std::uint8_t> bytes);
records::AttestationFilter read_attestation_filter_bytes(std::string_view bytes);

// Compact text, keys in declaration order; never fails.
void write_attestation_filter(const records::AttestationFilter& filter, std::string& out);
std::string write_attestation_filter(const records::AttestationFilter& filter);

}  // namespace fenra::codecs
