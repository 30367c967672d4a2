#!/usr/bin/env python3
"""Generate the built-in namespace supersets manifest from its sources.

Reads federation/data/namespace_supersets_sources.json (the manifest version, the freshness floor
section and the family patterns) and the registry's fixed `_meta` (namespace_registry_meta.json,
whose source and its SHA-256 the manifest's provenance note names) and writes federation/data/namespace_supersets.json: one
object with its thirteen sections in their fixed order, `families` keyed by pattern in ascending
byte order, one blank of indentation per level, every non-ASCII character escaped, no final line
break. The sections the code never consults are left empty.

Usage: gen_namespace_supersets.py [--root REPO] [--check]
  --check  write nothing; exit 1 when the committed document differs from what the sources give
"""

import json
import os
import sys

import data_document

DATA = data_document.DATA


def build(root):
    data = os.path.join(root, DATA)
    with open(os.path.join(data, "namespace_supersets_sources.json"), encoding="utf-8") as f:
        sources = json.load(f)
    with open(os.path.join(data, "namespace_registry_meta.json"), encoding="utf-8") as f:
        registry_meta = json.load(f)

    families = sources["families"]
    if families != sorted(families, key=lambda p: p.encode()) or len(set(families)) != len(families):
        raise SystemExit("namespace_supersets_sources.json: families must be unique and in ascending byte order")

    meta = {
        "manifest_version": sources["manifest_version"],
        "sources": {
            "namespace_registry": "fenra namespace_registry.json from %s sha256:%s (VR %s)"
                                  % (registry_meta["source"], registry_meta["source_sha256"],
                                     registry_meta["vr_version"]),
            "constitution_rev": registry_meta["source_sha256"][:7],
        },
        "n_families": len(families),
        "sections": ["_meta", "archetypes", "hoist_list", "field_processor_matrix",
                     "invariant_registry", "primitive_gap_report", "evidence_export", "families",
                     "registry_coverage_gap", "field_standardization", "duality_audit",
                     "freshness_floor", "field_transforms"],
        "generator": "tools/gen_namespace_supersets.py",
    }
    document = {
        "_meta": meta,
        "archetypes": [],
        "hoist_list": [],
        "field_processor_matrix": [],
        "invariant_registry": {},
        "primitive_gap_report": {},
        "evidence_export": {},
        "families": {pattern: {"prefix": pattern} for pattern in families},
        "registry_coverage_gap": {},
        "field_standardization": {},
        "duality_audit": {},
        "freshness_floor": sources["freshness_floor"],
        "field_transforms": {},
    }
    return json.dumps(document, indent=1, ensure_ascii=True)


def main():
    return data_document.run(build, "namespace_supersets.json", "gen_namespace_supersets.py")


if __name__ == "__main__":
    sys.exit(main())
