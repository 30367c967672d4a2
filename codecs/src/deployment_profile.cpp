/*
 * Reads and writes deployment profiles and correlation metadata as JSON. On reading, either may be
 * null, which gives an empty optional; the public readers all pass through read_nullable. The
 * writers take a plain record, so a caller holding an empty optional must write the null itself.
 */
#include "fenra/codecs/deployment_profile.hpp"

#include "fenra/codecs/detail/walk.hpp"
#include "fenra/codecs/held_content.hpp"

namespace fenra::codecs {

namespace json = base::json;
using records::CorrelationMetadata;
using records::DeploymentProfile;

namespace {

// Src is a json::Reader or a CountedSource; both offer take_null and can be walked by read_record.
template <typename T, typename Src>
std::optional<T> read_nullable(Src& src) {
  // Null has to be tried before the record walk, which expects the fields of T.
  if (src.take_null()) return std::nullopt;
  return detail::read_record(src, fields<T>);
}

template <typename T>
std::optional<T> read_nullable_text(std::string_view text) {
  json::Reader reader(text);
  std::optional<T> out = read_nullable<T>(reader);
  // Runs after null as well as after a record, so what follows the value is checked in both cases.
  reader.finish();
  return out;
}

template <typename T>
std::optional<T> read_nullable_value(const json::Value& value) {
  // Chooses the same OverlongText option as the value reader for complete traces.
  CountedSource source(value, OverlongText::fewer_elements_in_array);
  return read_nullable<T>(source);
}

}  // namespace

std::optional<DeploymentProfile> read_deployment_profile(json::Reader& reader) {
  return read_nullable<DeploymentProfile>(reader);
}
std::optional<DeploymentProfile> read_deployment_profile_text(std::string_view text) {
  return read_nullable_text<DeploymentProfile>(text);
}
std::optional<DeploymentProfile> read_deployment_profile(const json::Value& value) {
  return read_nullable_value<DeploymentProfile>(value);
}

std::optional<CorrelationMetadata> read_correlation_metadata(json::Reader& reader) {
  return read_nullable<CorrelationMetadata>(reader);
}
std::optional<CorrelationMetadata> read_correlation_metadata_text(std::string_view text) {
  return read_nullable_text<CorrelationMetadata>(text);
}
std::optional<CorrelationMetadata> read_correlation_metadata(const json::Value& value) {
  return read_nullable_value<CorrelationMetadata>(value);
}

void write_deployment_profile(const DeploymentProfile& profile, std::string& out) {
  detail::write_record(fields<DeploymentProfile>, profile, out);
}
// The buffer overload does the writing, so the two cannot differ in form.
std::string write_deployment_profile(const DeploymentProfile& profile) {
  std::string out;
  write_deployment_profile(profile, out);
  return out;
}
json::Value deployment_profile_value(const DeploymentProfile& profile) {
  return detail::record_value(fields<DeploymentProfile>, profile);
}

void write_correlation_metadata(const CorrelationMetadata& metadata, std::string& out) {
  detail::write_record(fields<CorrelationMetadata>, metadata, out);
}
std::string write_correlation_metadata(const CorrelationMetadata& metadata) {
  std::string out;
  write_correlation_metadata(metadata, out);
  return out;
}
json::Value correlation_metadata_value(const CorrelationMetadata& metadata) {
  return detail::record_value(fields<CorrelationMetadata>, metadata);
}

}  // namespace fenra::codecs
