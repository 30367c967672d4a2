/*
 * Describes the trace summary extraction contract as JSON and computes its digest. Every contract
 * field becomes one object, the objects are listed under a contract name and version, and the
 * digest is taken over that whole value. The words written here are therefore part of what is
 * hashed, and renaming one changes the digest.
 */
#include "fenra/store/common/trace_summary_manifest.hpp"

#include "fenra/records/contract_manifest.hpp"

namespace fenra::store {

namespace {

base::json::Value field_value(const SummaryField& field, std::string_view surface) {
  base::json::Object out;
  out.set("event_type", records::word(field.event_type));
  out.set("flat_path", field.member);
  out.set("alias", field.alias);
  out.set("agg", aggregate_word(field.aggregate));
  out.set("surface", surface);
  out.set("min_tier", records::word(field.min_level));
  return base::json::Value(std::move(out));
}

}  // namespace

std::string_view aggregate_word(SummaryAggregate aggregate) noexcept {
  switch (aggregate) {
    case SummaryAggregate::kAvgF64:
      return "avg_f64";
    case SummaryAggregate::kMaxText:
      return "max_text";
    case SummaryAggregate::kMaxInt:
      return "max_int";
    case SummaryAggregate::kBoolAnd:
      return "bool_and";
    // Leaves the switch so that the function ends in a return; a value outside the enum also reads
    // as bool_or.
    case SummaryAggregate::kBoolOr:
      break;
  }
  return "bool_or";
}

base::json::Value extraction_manifest() {
  base::json::Array fields;
  for (const SummaryField& field : summary_contract_fields())
    fields.push_back(field_value(field, "summary"));
  // Appended last, as the one entry whose surface is not "summary".
  fields.push_back(field_value(task_page_contract_field(), "task_page"));
  base::json::Object manifest;
  manifest.set("contract", "trace_summary_extraction");
  manifest.set("version", 1);
  manifest.set("fields", std::move(fields));
  return base::json::Value(std::move(manifest));
}

std::string extraction_manifest_sha256() {
  return records::contract_manifest_digest(extraction_manifest(),
                                           "trace summary extraction manifest canonicalizes");
}

}  // namespace fenra::store
