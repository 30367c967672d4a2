#pragma once

namespace fenra::edge {

// The edge's release, as its Python module's __version__ and its evidence rows show it.
inline constexpr const char* kEdgeVersion = "40.0.1";

}  // namespace fenra::edge
