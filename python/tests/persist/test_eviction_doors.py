"""The storage budget doors of Engine: the bytes held, a sweep on demand, the budget that turns
the sweeper on, off and over, the eviction of one actor's blobs, and the installed storage budget
read back verbatim, on a SQLite file, SQLite in memory and PostgreSQL; then their argument
refusals and the closed engine."""

import base64
import hashlib
import json

import pytest

import fenra_persist as p
import record_stores
from directory_rows import node_key_id

UNBOUNDED = 2**64 - 1


def hybrid(dsn, seeds):
    ed, pq = seeds
    e = p.Engine(dsn, "node-signer", local_key_id="node", local_key_path=ed,
                 local_pqc_key_id="node-pqc", local_pqc_key_path=pq)
    e.register_self_federation_key("agent", "ref:a")
    return e


@pytest.fixture(params=["file", "memory", "postgres"])
def node(request, data_dir, seeds, tmp_path):
    store = record_stores.open_store(request.param, tmp_path)
    e = hybrid(store.dsn, seeds)
    yield e, store
    e.close_blocking()


def put(e, fill, size):
    """A clear federation blob of `size` bytes; its address."""
    data = bytes([fill]) * size
    out = json.loads(e.put_blob_scoped("federation", base64.b64encode(data).decode()))
    assert out["at_rest_sha256"] == hashlib.sha256(data).hexdigest()
    return out["at_rest_sha256"]


def test_usage_and_sweeps_follow_the_budget(node):
    e, _ = node
    assert e.cache_usage_bytes() == 0
    # Nothing configured: the sweeper is off and a sweep deletes nothing.
    assert e.sweep_evictions_once() == 0
    held = [put(e, i, 100 + i) for i in range(4)]
    assert e.cache_usage_bytes() == 100 + 101 + 102 + 103
    assert e.sweep_evictions_once() == 0 and all(e.has_blob_json(s) for s in held)

    # A budget whose watermark sits at the usage evicts nothing.
    e.set_storage_budget_bytes(1000)  # watermark 920 > 406
    assert e.sweep_evictions_once() == 0 and e.cache_usage_bytes() == 406

    # Above the watermark a sweep deletes until usage is back at or below it.
    e.set_storage_budget_bytes(250)  # watermark 230: two of the four must go
    assert e.sweep_evictions_once() == 2
    left = e.cache_usage_bytes()
    assert 0 < left <= 230 and sum(e.has_blob_json(s) for s in held) == 2
    assert e.sweep_evictions_once() == 0 and e.cache_usage_bytes() == left

    # A budget beyond 64 bits is refused and the budget stays; the largest one turns the
    # sweeper off.
    with pytest.raises(OverflowError):
        e.set_storage_budget_bytes(2**80)
    assert e.cache_budget_bytes() == 250
    e.set_storage_budget_bytes(UNBOUNDED)
    assert e.sweep_evictions_once() == 0 and e.cache_usage_bytes() == left

    # A budget of 0 lets every blob go.
    e.set_storage_budget_bytes(0)
    assert e.sweep_evictions_once() == 2
    assert e.cache_usage_bytes() == 0 and not any(e.has_blob_json(s) for s in held)
    assert e.sweep_evictions_once() == 0


def test_evicting_an_actor_sheds_what_it_authored_and_reports_the_counts(node, seeds):
    e, _ = node
    author = node_key_id(seeds[0])
    held = [put(e, i, 10 + i) for i in range(3)]
    text = e.evict_actor_json(author, "2026-06-01T10:00:00Z")
    report = json.loads(text)
    assert list(report) == ["blobs_evicted", "withdraws_emitted", "withdraws_failed"]
    assert report["blobs_evicted"] == 3 and report["withdraws_failed"] == 0
    assert not any(e.has_blob_json(s) for s in held) and e.cache_usage_bytes() == 0
    assert text == json.dumps(report, separators=(",", ":"))
    # Nothing is left to shed, for that actor or for one never seen.
    zero = {"blobs_evicted": 0, "withdraws_emitted": 0, "withdraws_failed": 0}
    assert json.loads(e.evict_actor_json(author, "2026-06-01T10:00:01Z")) == zero
    assert json.loads(e.evict_actor_json("nobody", "2026-06-01T10:00:01Z")) == zero


def test_evicting_an_actor_needs_an_instant_and_a_hybrid_signer(data_dir):
    e = p.Engine("sqlite::memory:", "k")
    for instant in ("June 1st", "2026-06-01T10:00:00"):  # no offset is no instant either
        with pytest.raises(ValueError) as info:
            e.evict_actor_json("a", instant)
        assert str(info.value).startswith("evict_actor now_iso parse: "), str(info.value)
    # Without the hybrid signer no withdraws can be signed: refused before the store is read.
    with pytest.raises(ValueError) as info:
        e.evict_actor_json("a", "2026-06-01T10:00:00Z")
    assert str(info.value) == (
        "evict_actor requires a hybrid (Ed25519 + ML-DSA-65) LocalSigner to sign federation-tier "
        "withdraws (VR 5.3.2.4.3.1); none is configured on this engine")
    e.close_blocking()


def test_the_installed_budget_is_read_back_verbatim(node):
    e, store = node
    assert e.get_installed_storage_budget_json("owner-node") is None
    # The wire text as an install accepted it (on SQLite spacing and member order kept).
    wire = '{ "node_id": "owner-node",  "revision": 3, "z": [1, 2] }'
    scopes = '[{"cohort_scope":"community","budget_bytes":1000,"pin_reserve_bytes":10}]'
    store.run(
        f"INSERT INTO {store.table('storage_budget_installed')} (node_id, revision, epoch_id, "
        f"scopes, pinned_class, wire, installed_at) VALUES ('owner-node', 3, 'e1', "
        f"'{scopes}', '[\"image/png\"]', '{wire}', '2026-01-01T00:00:00Z')")
    got = e.get_installed_storage_budget_json("owner-node")
    # PostgreSQL keeps the column as jsonb, which keeps the value, not its spelling.
    assert got == wire if store.dialect == "sqlite" else json.loads(got) == json.loads(wire)
    assert e.get_installed_storage_budget_json("owner-nod") is None
    assert e.get_installed_storage_budget_json("") is None


def test_text_signatures():
    for name, sig in [("sweep_evictions_once", "($self)"), ("cache_usage_bytes", "($self)"),
                      ("set_storage_budget_bytes", "($self, budget)"),
                      ("get_installed_storage_budget_json", "($self, node_id)"),
                      ("evict_actor_json", "($self, attesting_key_id, now_iso)")]:
        assert getattr(p.Engine, name).__text_signature__ == sig


@pytest.mark.parametrize("call,cls,text", [
    (lambda e: e.set_storage_budget_bytes(-1), OverflowError,
     "can't convert negative int to unsigned"),
    (lambda e: e.set_storage_budget_bytes(True), TypeError,
     "set_storage_budget_bytes() argument 'budget' must be int, not bool"),
    (lambda e: e.set_storage_budget_bytes(1.0), TypeError,
     "set_storage_budget_bytes() argument 'budget' must be int, not float"),
    (lambda e: e.set_storage_budget_bytes(), TypeError,
     "set_storage_budget_bytes() missing required argument 'budget' (pos 1)"),
    (lambda e: e.get_installed_storage_budget_json(b"n"), TypeError,
     "get_installed_storage_budget_json() argument 'node_id' must be str, not bytes"),
    (lambda e: e.sweep_evictions_once(1), TypeError,
     "sweep_evictions_once() takes no arguments (1 given)"),
    (lambda e: e.cache_usage_bytes(x=1), TypeError,
     "cache_usage_bytes() got an unexpected keyword argument 'x'"),
])
def test_argument_refusals_come_before_the_engine_check(data_dir, call, cls, text):
    e = p.Engine("sqlite::memory:", "k")
    for _ in range(2):  # live, then closed: the same refusal
        with pytest.raises(cls) as info:
            call(e)
        assert str(info.value) == text
        e.close()


@pytest.mark.parametrize("call", [
    lambda e: e.sweep_evictions_once(), lambda e: e.cache_usage_bytes(),
    lambda e: e.set_storage_budget_bytes(10), lambda e: e.get_installed_storage_budget_json("n"),
    lambda e: e.evict_actor_json("a", "2026-06-01T10:00:00Z"),
])
def test_a_closed_engine_refuses_every_door(data_dir, call):
    e = p.Engine("sqlite::memory:", "k")
    e.close()
    with pytest.raises(p.EngineClosed):
        call(e)
