#!/usr/bin/env python3
"""Generate the built-in namespace registry document from its sources.

Reads federation/data/namespace_registry_meta.json (the fixed `_meta`),
namespace_reserved_rules.tsv (the reserved rules families point at) and namespace_families.tsv
(one family a line) and writes federation/data/namespace_registry.json: one object with `_meta` and `families`,
families in ascending byte order of prefix, members sorted by key, two-space indentation, every
non-ASCII character escaped, one final line feed. The segments of a family follow from its
prefix: `*` is a wildcard, `{name}` has the class `placeholder_classes` gives `name`, anything
else is a literal.

Usage: gen_namespace_registry.py [--root REPO] [--check]
  --check  write nothing; exit 1 when the committed document differs from what the sources give
"""

import collections
import hashlib
import json
import os
import sys

import data_document

DATA = data_document.DATA


def read_tsv(path, width):
    rows = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            cells = line.split("\t")
            if len(cells) != width:
                raise SystemExit("%s:%d: %d columns, expected %d" % (path, number, len(cells), width))
            rows.append(cells)
    return rows


def build(root):
    data = os.path.join(root, DATA)
    with open(os.path.join(data, "namespace_registry_meta.json"), encoding="utf-8") as f:
        meta = json.load(f)
    meta.pop("_comment", None)
    rules = {key: (rule, None if ref == "-" else ref)
             for key, rule, ref in read_tsv(os.path.join(data, "namespace_reserved_rules.tsv"), 3)}
    classes = meta["case_rule"]["placeholder_classes"]
    standards = meta["case_rule"]["external_standards"]

    families = []
    for prefix, component, rule_key, extra_text in read_tsv(os.path.join(data, "namespace_families.tsv"), 4):
        extra = {} if extra_text == "-" else json.loads(extra_text)
        seg_attrs = dict(extra.get("segments", {}))
        segments = []
        for part in prefix.split(":"):
            if part == "*":
                entry = {"segment": part, "class": "wildcard", "variadic": True}
            elif part.startswith("{") and part.endswith("}"):
                name = part[1:-1]
                if name not in classes:
                    raise SystemExit("%s: placeholder %s has no class" % (prefix, part))
                entry = {"segment": part, "class": classes[name]}
            else:
                entry = {"segment": part, "class": "literal"}
            attrs = seg_attrs.pop(part, {})
            if "standard_of" in attrs:
                standard = standards[attrs.pop("standard_of")]
                attrs.update({"pattern": standard["pattern"], "standard": standard["standard"]})
            entry.update(attrs)
            segments.append(entry)
        if seg_attrs:
            raise SystemExit("%s: attributes for segments it lacks: %s" % (prefix, sorted(seg_attrs)))
        family = {"prefix": prefix, "segments": segments, "description": "",
                  "owning_component": component, "owning_repo": component,
                  "polarity": "signed", "reserved": rule_key != "-"}
        vr_section = "3.1.7"
        if rule_key != "-":
            if rule_key not in rules:
                raise SystemExit("%s: unknown reserved rule %s" % (prefix, rule_key))
            rule, ref = rules[rule_key]
            family["reserved_rule"] = {"rule": rule, "vr_ref": ref}
            if ref is None:
                vr_section = "3.1.1"
            elif ref.startswith("VR 3.1."):
                vr_section = ".".join(ref[3:].split(".")[:3])
        family["vr_section"] = vr_section
        if "leaves" in extra:
            family["leaves"] = extra["leaves"]
            family["leaves_closed"] = extra["leaves_closed"]
        families.append(family)

    prefixes = [f["prefix"] for f in families]
    if prefixes != sorted(prefixes, key=lambda p: p.encode()) or len(set(prefixes)) != len(prefixes):
        raise SystemExit("namespace_families.tsv: prefixes must be unique and in ascending byte order")
    meta["n_families"] = len(families)
    meta["per_component"] = dict(sorted(collections.Counter(f["owning_component"] for f in families).items()))
    body = json.dumps(families, sort_keys=True, ensure_ascii=True).encode()
    meta["registry_sha256"] = hashlib.sha256(body).hexdigest()
    document = {"_meta": meta, "families": families}
    return json.dumps(document, sort_keys=True, indent=2, ensure_ascii=True) + "\n"


def main():
    return data_document.run(build, "namespace_registry.json", "gen_namespace_registry.py")


if __name__ == "__main__":
    sys.exit(main())
