#include "fenra/codecs/load_bearing.hpp"

#include <utility>

#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"

namespace fenra::codecs {

namespace {

namespace json = base::json;
using records::LoadBearingReason;

json::Value one(std::string key, json::Value value) {
  json::Object out;
  out.push_back(std::move(key), std::move(value));
  return out;
}

json::Value reasons(const std::vector<LoadBearingReason>& because) {
  json::Array list;
  for (const LoadBearingReason& reason : because) {
    json::Object item;
    item.push_back("kind", records::load_bearing_reason_token(reason.kind));
    item.push_back("object_id", reason.object_id);
    item.push_back("detail", reason.detail);
    list.emplace_back(std::move(item));
  }
  return one("because", std::move(list));
}

json::Value verdict_value(const records::LoadBearingVerdict& verdict) {
  namespace lb = records::load_bearing;
  if (const auto* yes = std::get_if<lb::Yes>(&verdict)) return one("yes", reasons(yes->because));
  if (const auto* unknown = std::get_if<lb::Unknown>(&verdict)) {
    json::Object inner;
    inner.push_back("family", unknown->family);
    inner.push_back("reason", unknown->reason);
    return one("unknown", std::move(inner));
  }
  return "no";
}

json::Value anti_entropy_value(const records::AntiEntropyVerdict& verdict) {
  namespace ae = records::anti_entropy;
  if (const auto* satisfied = std::get_if<ae::Satisfied>(&verdict)) {
    return one("satisfied", reasons(satisfied->because));
  }
  if (const auto* not_satisfied = std::get_if<ae::NotSatisfied>(&verdict)) {
    return one("not_satisfied", one("reason", not_satisfied->reason));
  }
  return one("unverifiable", one("reason", std::get<ae::Unverifiable>(verdict).reason));
}

}  // namespace

std::string write_load_bearing_verdict(const records::LoadBearingVerdict& verdict) {
  return json::write_compact(verdict_value(verdict));
}

std::string write_may_release(const records::MayRelease& answer) {
  const auto* no = std::get_if<records::may_release::No>(&answer);
  if (no == nullptr) return json::write_compact("yes");
  json::Object inner;
  inner.push_back("load_bearing", verdict_value(no->load_bearing));
  inner.push_back("anti_entropy", anti_entropy_value(no->anti_entropy));
  return json::write_compact(one("no", std::move(inner)));
}

}  // namespace fenra::codecs
