"""The signed storage budget doors of Engine: install with its anti-rollback refusal and the
installed wire read back, on a SQLite file, SQLite in memory and PostgreSQL; then the pure shape
checks (verify, supersedes, admits), which answer on a closed engine too. Budgets are signed by
the engine's own hybrid identity over the binary preimage built here."""

import base64
import json
import struct

import pytest

import fenra_persist as p
import record_stores


def engine(dsn, seeds):
    ed, pq = seeds
    return p.Engine(dsn, "node-signer", local_key_id="node", local_key_path=ed,
                    local_pqc_key_id="node-pqc", local_pqc_key_path=pq)


@pytest.fixture(params=["file", "memory", "postgres"])
def node(request, data_dir, seeds, tmp_path):
    store = record_stores.open_store(request.param, tmp_path)
    e = engine(store.dsn, seeds)
    yield e, store
    e.close_blocking()


def text(s):
    b = s.encode()
    return struct.pack(">I", len(b)) + b


def preimage(node_id, revision, scopes, pinned, epoch="epoch-1"):
    out = b"FENRA-STG-BUDGET" + struct.pack(">I", 1) + text(node_id) + text(epoch)
    out += struct.pack(">Q", revision) + struct.pack(">I", len(scopes))
    for scope, budget, reserve in scopes:
        out += text(scope) + struct.pack(">QQ", budget, reserve)
    out += struct.pack(">I", len(pinned)) + b"".join(text(c) for c in pinned)
    return out


SCOPES = [("community", 1000, 100), ("species", 50, 50)]
PINNED = ["image/png", "video/mp4"]


def wire(e, node_id, revision, scopes=SCOPES, pinned=PINNED, signed_revision=None):
    """The compact wire JSON, signed over the same fields unless signed_revision forges one."""
    signed = revision if signed_revision is None else signed_revision
    pair = e.local_sign_hybrid(preimage(node_id, signed, scopes, pinned))
    return json.dumps({
        "node_id": node_id, "epoch_id": "epoch-1", "revision": revision,
        "scopes": [{"cohort_scope": s, "budget_bytes": b, "pin_reserve_bytes": r}
                   for s, b, r in scopes],
        "pinned_class": pinned,
        "signature_ed25519_base64": base64.b64encode(pair["classical_sig"]).decode(),
        "signature_ml_dsa_65_base64": base64.b64encode(pair["pqc_sig"]).decode(),
    }, separators=(",", ":"))


def keys(e):
    return e.local_public_key_b64(), e.local_pqc_public_key_b64()


def test_install_moves_only_forward(node):
    e, store = node
    ed, pq = keys(e)
    assert e.get_installed_storage_budget_json("node-a") is None
    first = wire(e, "node-a", 1)
    assert e.install_storage_budget_v1(first, ed, pq) == 1
    with pytest.raises(ValueError) as refused:
        e.install_storage_budget_v1(first, ed, pq)
    assert str(refused.value) == "storage_contention_revision_rollback"
    held = e.get_installed_storage_budget_json("node-a")
    if store.kind == "postgres":
        assert json.loads(held) == json.loads(first)
    else:
        assert held == first
    assert e.verify_storage_budget_v1(held, ed, pq) is True

    third = wire(e, "node-a", 3, scopes=[("biosphere", 10, 0)], pinned=[])
    assert e.install_storage_budget_v1(third, ed, pq) == 3
    with pytest.raises(ValueError, match="^storage_contention_revision_rollback$"):
        e.install_storage_budget_v1(wire(e, "node-a", 2), ed, pq)
    assert json.loads(e.get_installed_storage_budget_json("node-a"))["scopes"] == [
        {"cohort_scope": "biosphere", "budget_bytes": 10, "pin_reserve_bytes": 0}]


def test_refused_installs_store_nothing(node):
    e, _ = node
    ed, pq = keys(e)
    good = json.loads(wire(e, "node-a", 5))
    good["signature_ml_dsa_65_base64"] = json.loads(wire(e, "node-a", 6))[
        "signature_ml_dsa_65_base64"]
    cases = [
        (json.dumps(good), "storage_contention_signature_failed"),
        (wire(e, "node-a", 7, signed_revision=1), "storage_contention_signature_failed"),
        (wire(e, "node-a", 8, scopes=[("self", 10, 0)]), "storage_contention_invalid"),
        ('{"node_id": "node-a"}', "storage_contention_malformed_json"),
    ]
    for body, token in cases:
        with pytest.raises(ValueError) as refused:
            e.install_storage_budget_v1(body, ed, pq)
        assert str(refused.value) == token
    with pytest.raises(ValueError, match="^storage_contention_malformed_base64$"):
        e.install_storage_budget_v1(wire(e, "node-a", 9), ed[:-1], pq)
    assert e.get_installed_storage_budget_json("node-a") is None

    huge = wire(e, "node-a", 2**63)
    assert e.verify_storage_budget_v1(huge, ed, pq) is True
    with pytest.raises(RuntimeError, match="^backend: storage budget revision exceeds i64$"):
        e.install_storage_budget_v1(huge, ed, pq)
    assert e.get_installed_storage_budget_json("node-a") is None


def test_shape_checks_answer_without_the_engine(data_dir, seeds):
    e = engine("sqlite::memory:", seeds)
    ed, pq = keys(e)
    good = wire(e, "node-a", 4)
    unsorted = wire(e, "node-a", 4, pinned=["video/mp4", "image/png"])
    e.close_blocking()

    assert e.verify_storage_budget_v1(good, ed, pq) is True
    assert e.verify_storage_budget_v1(unsorted, ed, pq) is False
    bad = json.loads(good)
    bad["signature_ml_dsa_65_base64"] = "%%%"
    with pytest.raises(p.LensQueryError) as raised:
        e.verify_storage_budget_v1(json.dumps(bad), ed, pq)
    assert str(raised.value) == ("storage-contention: malformed base64 (sig_ml_dsa_65) "
                                 "(kind=storage_contention_malformed_base64)")

    older = wire_fields(good, revision=3)
    assert e.storage_budget_supersedes(good, older) is True
    assert e.storage_budget_supersedes(good, good) is False
    assert e.storage_budget_supersedes(wire_fields(good, node_id="node-b"), older) is False

    want = json.dumps({"node_id": "n", "epoch_id": "e", "cohort_scope": "community",
                       "size_cap_bytes": 100, "remaining_budget_bytes": 0, "want": ["c1", "c2"],
                       "signature_ed25519_base64": "", "signature_ml_dsa_65_base64": ""})
    assert e.corpus_want_admits(want, "c1", 100) is True
    assert e.corpus_want_admits(want, "c1", 101) is False
    assert e.corpus_want_admits(want, "c3", 1) is False
    assert e.verify_corpus_want_v1(want, ed, pq) is False  # empty halves never verify
    with pytest.raises(p.LensQueryError, match=r"\(kind=storage_contention_malformed_json\)$"):
        e.corpus_want_admits("[]", "c1", 1)


def wire_fields(wire_json, **fields):
    out = json.loads(wire_json)
    out.update(fields)
    return json.dumps(out)
