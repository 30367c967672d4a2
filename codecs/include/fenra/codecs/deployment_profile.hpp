#pragma once

// The JSON forms of a deployment profile (a complete trace's `deployment_profile`) and of
// correlation metadata (a batch's `correlation_metadata`).
//
// A profile is written with all six members, `deployment_region` as null when none, and its
// array form must carry all six elements (the region's may be null). Correlation metadata is
// written with only the fields present (`{}` when none is), and its array form may stop after
// any element. Neither checks a field's content.

#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/records/deployment_profile.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto fields<records::DeploymentProfile> = table<records::DeploymentProfile>(
    "DeploymentProfile", required("agent_role", &records::DeploymentProfile::agent_role),
    required("agent_template", &records::DeploymentProfile::agent_template),
    required("deployment_domain", &records::DeploymentProfile::deployment_domain),
    required("deployment_type", &records::DeploymentProfile::deployment_type),
    in_array_required(optional_null("deployment_region",
                                    &records::DeploymentProfile::deployment_region)),
    required("deployment_trust_mode", &records::DeploymentProfile::deployment_trust_mode));

template <>
inline constexpr auto fields<records::CorrelationMetadata> = table<records::CorrelationMetadata>(
    "CorrelationMetadata",
    optional_omitted("deployment_region", &records::CorrelationMetadata::deployment_region),
    optional_omitted("deployment_type", &records::CorrelationMetadata::deployment_type),
    optional_omitted("agent_role", &records::CorrelationMetadata::agent_role),
    optional_omitted("agent_template", &records::CorrelationMetadata::agent_template),
    optional_omitted("user_location", &records::CorrelationMetadata::user_location),
    optional_omitted("user_timezone", &records::CorrelationMetadata::user_timezone),
    optional_omitted("user_latitude", &records::CorrelationMetadata::user_latitude),
    optional_omitted("user_longitude", &records::CorrelationMetadata::user_longitude));

// Readers of the member's value: null gives none, an object or array the record. Text readers
// throw json::ParseError; value readers ValueReadError, an over-long array failing
// "invalid length <n>, expected fewer elements in array".
std::optional<records::DeploymentProfile> read_deployment_profile(base::json::Reader& reader);
std::optional<records::DeploymentProfile> read_deployment_profile_text(std::string_view text);
std::optional<records::DeploymentProfile> read_deployment_profile(const base::json::Value& value);

std::optional<records::CorrelationMetadata> read_correlation_metadata(base::json::Reader& reader);
std::optional<records::CorrelationMetadata> read_correlation_metadata_text(std::string_view text);
std::optional<records::CorrelationMetadata> read_correlation_metadata(
    const base::json::Value& value);

// Writers: compact text in table order, and a value tree (members by key).
void write_deployment_profile(const records::DeploymentProfile& profile, std::string& out);
std::string write_deployment_profile(const records::DeploymentProfile& profile);
base::json::Value deployment_profile_value(const records::DeploymentProfile& profile);

void write_correlation_metadata(const records::CorrelationMetadata& metadata, std::string& out);
std::string write_correlation_metadata(const records::CorrelationMetadata& metadata);
base::json::Value correlation_metadata_value(const records::CorrelationMetadata& metadata);

}  // namespace fenra::codecs
