#include "fenra/codecs/mesh_crossing.hpp"

#include "fenra/codecs/detail/tagged_walk.hpp"
#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

void write_mesh_crossing_outcome(const records::MeshCrossingOutcome& outcome, std::string& out) {
  using detail::write_kind;
  write_kind(out, kMeshCrossingOutcome, outcome);
}

std::string write_mesh_crossing_outcome(const records::MeshCrossingOutcome& outcome) {
  std::string out;
  write_mesh_crossing_outcome(outcome, out);
  return out;
}

base::json::Value mesh_crossing_outcome_value(const records::MeshCrossingOutcome& outcome) {
  using detail::kind_value;
  return kind_value(kMeshCrossingOutcome, outcome);
}

}  // namespace fenra::codecs
