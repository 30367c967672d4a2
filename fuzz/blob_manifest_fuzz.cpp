// fuzz-links: fenra::edge
// Feeds arbitrary bytes to the readers a puller applies to what a peer serves: the chunk-DAG
// manifest reader and, where the bytes are JSON, the file pointer reader. A manifest read either
// refuses with a reader error or gives a manifest whose canonical text is the input itself, and
// its shape passes through the DAG checks without failing; a pointer read either declines or
// gives a pointer whose digest is 64 hexadecimal digits. Any other exception, or a crash, is a
// finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "fenra/base/error.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/edge/blob_swarm/dag.hpp"
#include "fenra/edge/blob_swarm/meaning.hpp"
#include "fenra/edge/content.hpp"
#include "fenra/federation/blob/manifest.hpp"

namespace {

namespace swarm = fenra::edge::blob_swarm;

void require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  try {
    const fenra::federation::ChunkManifest manifest = swarm::read_manifest_wire(input);
    const std::string canonical = fenra::federation::blob::manifest_canonical_json(manifest);
    require(canonical == std::string(reinterpret_cast<const char*>(data), size));
    swarm::ManifestShape shape = swarm::manifest_shape(manifest);
    shape.in_memory_cap = 67'108'864;
    shape.max_chunks = 16'777'216;
    shape.max_chunk_bytes = 16'777'216;
    (void)swarm::check_dag_manifest("stream", manifest.total_size, shape);
  } catch (const fenra::base::Error&) {
  }
  try {
    const fenra::base::json::Value value = fenra::base::json::parse_bytes(input);
    if (const auto pointer = swarm::read_blob_pointer(value)) {
      require(fenra::edge::decode_hex32(pointer->content_sha256).has_value());
    }
  } catch (const fenra::base::Error&) {
  }
  return 0;
}
