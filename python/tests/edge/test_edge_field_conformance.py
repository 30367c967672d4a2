"""The edge's field-conformance harness and its evidence rows as Python sees them: module-level
functions of fenra_edge that need no Edge, hand back lists of str, and take no arguments."""

import fenra_edge
import pytest

CLAIMS = [
    ("5.3.3", "BSN-nsproc-delivery-mode"),
    ("3.3.6", "BSN-nsproc-cohort-scope"),
    ("3.1", "BSN-nsproc-dimension"),
    ("3.4", "BSN-nsproc-key-boundary-scope"),
    ("5.3.3.5", "BSN-nsproc-recipient-serve-capability"),
    ("5.3.2.4", "BSN-nsproc-recipient-capability"),
    ("5.3.2.4", "BSN-nsproc-attestation-prefixes"),
    ("5.4.6", "BSN-scoped-body-identity-link"),
]


def test_this_build_conforms():
    violations = fenra_edge.edge_field_conformance()
    assert type(violations) is list
    assert violations == []
    with pytest.raises(TypeError):
        fenra_edge.edge_field_conformance(1)


def test_evidence_rows_are_the_table_with_this_release():
    rows = fenra_edge.edge_evidence_rows()
    assert type(rows) is list and all(type(row) is str for row in rows)
    assert len(rows) == 9
    assert rows[0] == "decimal_id\tclaim_id\trepo\tpath#symbol\tcrate@version"
    fields = [row.split("\t") for row in rows[1:]]
    assert [(f[0], f[1]) for f in fields] == CLAIMS
    for row, f in zip(rows[1:], fields):
        assert len(f) == 5 and not row.endswith(("\t", "\n"))
        assert f[2] == "FenraEdge" and "#" in f[3]
        assert f[4] == "fenra-edge@v" + fenra_edge.__version__
    assert fields[5][3] == fields[6][3]
    assert fenra_edge.edge_evidence_rows() == rows
