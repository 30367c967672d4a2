#pragma once

// The JSON form of the trust-root verdict and the two records nested in it.
//
// TrustRootVerdict: the first seven members are required (`last_drill_at` and `halt_latched`
// may be null, and are written as null when none), and so is their place in the array form;
// the last five may be cut off the array or left out of the object: `root_kind` reads as Key,
// `holders_hardware` as [] (null is refused), `holders_hardware_attested` as false. The writer
// leaves out `charter_quorum` and `bounded_until` when none and writes everything else. The two
// instants are carried as the text given; their producer writes them in RFC 3339 UTC.
//
// HolderHardware: `key_id` and `layer_a` required, the other three written as null when none;
// the array form carries all five. CharterQuorum: three required unsigned counts.

#include <string>
#include <string_view>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/verdicts.hpp"
#include "fenra/records/trust_root_verdict.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto enum_words<records::HardwareClass> = word_table<records::HardwareClass>(
    "HardwareClass", EnumForm::external,
    {{records::HardwareClass::AndroidKeystore, "AndroidKeystore"},
     {records::HardwareClass::AndroidStrongbox, "AndroidStrongbox"},
     {records::HardwareClass::IosSecureEnclave, "IosSecureEnclave"},
     {records::HardwareClass::MacOsSecureEnclave, "MacOsSecureEnclave"},
     {records::HardwareClass::TpmDiscrete, "TpmDiscrete"},
     {records::HardwareClass::TpmFirmware, "TpmFirmware"},
     {records::HardwareClass::IntelSgx, "IntelSgx"},
     {records::HardwareClass::SoftwareOnly, "SoftwareOnly"},
     {records::HardwareClass::AwsCloudHsm, "AwsCloudHsm"},
     {records::HardwareClass::AzureHsm, "AzureHsm"},
     {records::HardwareClass::GcpCloudHsm, "GcpCloudHsm"},
     {records::HardwareClass::YubiHsm, "YubiHsm"},
     {records::HardwareClass::ExternalSecureElement, "ExternalSecureElement"}});

template <>
inline constexpr auto fields<records::CharterQuorum> = table<records::CharterQuorum>(
    "CharterQuorum", required("distinct_holders", &records::CharterQuorum::distinct_holders),
    required("required", &records::CharterQuorum::required),
    required("roster_size", &records::CharterQuorum::roster_size));

template <>
inline constexpr auto fields<records::HolderHardware> = table<records::HolderHardware>(
    "HolderHardware", required("key_id", &records::HolderHardware::key_id),
    in_array_required(optional_null("class", &records::HolderHardware::class_)),
    required("layer_a", &records::HolderHardware::layer_a),
    in_array_required(optional_null("layer_b", &records::HolderHardware::layer_b)),
    in_array_required(optional_null("refusal", &records::HolderHardware::refusal)));

template <>
inline constexpr auto fields<records::TrustRootVerdict> = table<records::TrustRootVerdict>(
    "TrustRootVerdict", required("edge_exists", &records::TrustRootVerdict::edge_exists),
    required("root_self_declares", &records::TrustRootVerdict::root_self_declares),
    required("charter_has_recovery", &records::TrustRootVerdict::charter_has_recovery),
    in_array_required(optional_null("last_drill_at", &records::TrustRootVerdict::last_drill_at)),
    required("drill_freshness", &records::TrustRootVerdict::drill_freshness),
    in_array_required(optional_null("halt_latched", &records::TrustRootVerdict::halt_latched)),
    required("valid", &records::TrustRootVerdict::valid),
    defaulted("root_kind", &records::TrustRootVerdict::root_kind),
    optional_omitted("charter_quorum", &records::TrustRootVerdict::charter_quorum),
    defaulted("holders_hardware", &records::TrustRootVerdict::holders_hardware),
    defaulted("holders_hardware_attested", &records::TrustRootVerdict::holders_hardware_attested),
    optional_omitted("bounded_until", &records::TrustRootVerdict::bounded_until));

// Readers throw json::ParseError. One verdict from where `reader` stands, or a whole document.
records::TrustRootVerdict read_trust_root_verdict(base::json::Reader& reader);
records::TrustRootVerdict read_trust_root_verdict_text(std::string_view text);

// Compact text in declaration order, and a value tree (its keys in sorted order).
void write_trust_root_verdict(const records::TrustRootVerdict& verdict, std::string& out);
std::string write_trust_root_verdict(const records::TrustRootVerdict& verdict);
base::json::Value trust_root_verdict_value(const records::TrustRootVerdict& verdict);

}  // namespace fenra::codecs
