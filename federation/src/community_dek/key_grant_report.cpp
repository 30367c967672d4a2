/*
 * Turns a key grant report into a JSON object that lists absent and excluded ids and, per granted
 * member, the occurrence key ids. Arrays keep the report's order; only the object names are
 * sorted.
 */
#include <string>
#include <vector>

#include "fenra/federation/community_dek/minting.hpp"

namespace fenra::federation::community_dek {

namespace json = base::json;

namespace {

json::Value texts(const std::vector<std::string>& list) {
  json::Array out;
  out.reserve(list.size());
  for (const std::string& text : list) out.push_back(json::Value(text));
  return json::Value(std::move(out));
}

}  // namespace

// Members are pushed in name order so each object is already sorted as a value tree keeps it.
json::Value key_grant_report_value(const KeyGrantReport& report) {
  json::Array granted;
  granted.reserve(report.granted.size());
  for (const KeyGrantReport::Granted& member : report.granted) {
    // A new field has to go in at its alphabetical place, here and in the outer object.
    json::Object entry;
    entry.push_back("member_key_id", json::Value(member.member_key_id));
    entry.push_back("occurrence_key_ids", texts(member.occurrence_key_ids));
    granted.push_back(json::Value(std::move(entry)));
  }
  json::Object out;
  // Empty lists are written as empty arrays, so all three names are present in each report.
  out.push_back("absent", texts(report.absent));
  out.push_back("excluded", texts(report.excluded));
  out.push_back("granted", json::Value(std::move(granted)));
  return json::Value(std::move(out));
}

}  // namespace fenra::federation::community_dek
