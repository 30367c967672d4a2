#pragma once

// JSON forms of the directory's trust verdicts and the word sets of the trust-root and score
// verdicts. Inside a directory capsule result each is the payload of its result variant; the
// engine's methods return the same text for the transit eligibility.
//
// Words are matched exactly, case included. A word enumeration reads its word as a string or as
// a one-member object whose key is the word and whose value is null.

#include <string>
#include <string_view>

#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/tagged.hpp"
#include "fenra/records/verdicts.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto enum_words<records::ConferralPlane> =
    word_table<records::ConferralPlane>("ConferralPlane", EnumForm::external,
                                        {{records::ConferralPlane::Delegation, "Delegation"},
                                         {records::ConferralPlane::AccordCoScrub, "AccordCoScrub"},
                                         {records::ConferralPlane::FamilyQuorum, "FamilyQuorum"}});

template <>
inline constexpr auto enum_words<records::DepthOutcome> = word_table<records::DepthOutcome>(
    "DepthOutcome", EnumForm::external,
    {{records::DepthOutcome::within_cap, "within_cap"},
     {records::DepthOutcome::beyond_cap_self_verify, "beyond_cap_self_verify"}});

template <>
inline constexpr auto enum_words<records::Reachability> = word_table<records::Reachability>(
    "Reachability", EnumForm::external,
    {{records::Reachability::Reachable, "Reachable"},
     {records::Reachability::RetractedAtRoot, "RetractedAtRoot"},
     {records::Reachability::MissingScope, "MissingScope"},
     {records::Reachability::SignerUnreached, "SignerUnreached"},
     {records::Reachability::SubstrateUnavailable, "SubstrateUnavailable"},
     {records::Reachability::NoTrustRoots, "NoTrustRoots"},
     {records::Reachability::BeyondDepthCap, "BeyondDepthCap"}});

template <>
inline constexpr auto enum_words<records::DrillFreshness> =
    word_table<records::DrillFreshness>("DrillFreshness", EnumForm::external,
                                        {{records::DrillFreshness::Green, "Green"},
                                         {records::DrillFreshness::Yellow, "Yellow"},
                                         {records::DrillFreshness::Red, "Red"}});

template <>
inline constexpr auto enum_words<records::RootKind> =
    word_table<records::RootKind>("RootKind", EnumForm::external,
                                  {{records::RootKind::Key, "Key"},
                                   {records::RootKind::Family, "Family"},
                                   {records::RootKind::Community, "Community"}});

template <>
inline constexpr auto enum_words<records::VerdictBand> = word_table<records::VerdictBand>(
    "VerdictBand", EnumForm::external,
    {{records::VerdictBand::Refuted, "Refuted"},
     {records::VerdictBand::Contested, "Contested"},
     {records::VerdictBand::Weak, "Weak"},
     {records::VerdictBand::Supported, "Supported"},
     {records::VerdictBand::WellEstablished, "WellEstablished"},
     {records::VerdictBand::InsufficientWitnesses, "InsufficientWitnesses"}});

template <>
inline constexpr auto enum_words<records::WitnessDiversity> = word_table<records::WitnessDiversity>(
    "WitnessDiversity", EnumForm::external,
    {{records::WitnessDiversity::established, "established"},
     {records::WitnessDiversity::not_established, "not_established"}});

template <>
inline constexpr auto enum_words<records::PqcSignatureAlgorithm> =
    word_table<records::PqcSignatureAlgorithm>(
        "PqcSignatureAlgorithm", EnumForm::external,
        {{records::PqcSignatureAlgorithm::MlDsa44, "MlDsa44"},
         {records::PqcSignatureAlgorithm::MlDsa65, "MlDsa65"},
         {records::PqcSignatureAlgorithm::MlDsa87, "MlDsa87"},
         {records::PqcSignatureAlgorithm::SlhDsaSha2_128s, "SlhDsaSha2_128s"},
         {records::PqcSignatureAlgorithm::SlhDsaSha2_256s, "SlhDsaSha2_256s"}});

namespace verdict_tables {

inline constexpr auto kDurationFields =
    table<records::Duration>("Duration", required("secs", &records::Duration::secs),
                             required("nanos", &records::Duration::nanos));

// Carries whole seconds out of `nanos`; null, or the refusal when the seconds overflow.
const char* carry_nanos(records::Duration& duration);

inline constexpr auto kHybridPending = table<records::Ed25519VerifiedHybridPending>(
    "variant VerifyOutcome::Ed25519VerifiedHybridPending",
    in_array_required(optional_null("row_age", &records::Ed25519VerifiedHybridPending::row_age,
                                    settled(kDurationFields, &carry_nanos))));

}  // namespace verdict_tables

// {"secs":S,"nanos":N}; nanoseconds of a second or more are carried into the seconds.
inline constexpr auto kDuration =
    settled(verdict_tables::kDurationFields, &verdict_tables::carry_nanos);

inline constexpr auto kVerifyOutcome = tagged<records::HybridVerifyOutcome>(
    "VerifyOutcome", EnumForm::external, {}, unit("HybridVerified"),
    struct_variant("Ed25519VerifiedHybridPending", verdict_tables::kHybridPending),
    unit("Ed25519VerifiedFallback"));

// {"Ok": VerifyOutcome} or {"Err": text}.
inline constexpr auto kHybridVerifyResult = tagged<records::HybridVerifyResult>(
    "Result", EnumForm::external, {}, newtype("Ok", kVerifyOutcome), newtype("Err", Text{}));

// All three members are always written; a missing or null bound or root reads as none.
template <>
inline constexpr auto fields<records::TransitEligibility> = table<records::TransitEligibility>(
    "TransitEligibility", required("eligible", &records::TransitEligibility::eligible),
    optional_null("valid_until", &records::TransitEligibility::valid_until),
    optional_null("via_root", &records::TransitEligibility::via_root));

// Writers append the compact form and never fail. Readers take one value where `reader` stands
// and throw json::ParseError; the _text readers take a whole document.
void write_verdict(const records::HybridVerifyResult& result, std::string& out);
void write_verdict(const records::TransitEligibility& eligibility, std::string& out);
void write_verdict(records::Reachability reachability, std::string& out);
template <typename T>
std::string write_verdict(const T& verdict) {
  std::string out;
  write_verdict(verdict, out);
  return out;
}

records::HybridVerifyResult read_hybrid_verify_result(base::json::Reader& reader);
records::TransitEligibility read_transit_eligibility(base::json::Reader& reader);
records::Reachability read_reachability(base::json::Reader& reader);

records::HybridVerifyResult read_hybrid_verify_result_text(std::string_view text);
records::TransitEligibility read_transit_eligibility_text(std::string_view text);
records::Reachability read_reachability_text(std::string_view text);

}  // namespace fenra::codecs
