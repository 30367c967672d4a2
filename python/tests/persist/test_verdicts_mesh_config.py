"""resolve_mesh_config_json: the owner's baseline read from its JSON text (refusals in their order,
clamping), and the fold over the rows the node's trust roots hold, at the `now` the test passes.
Acceptances and mesh-config rows are written straight into the store (record_stores.py); the
verdict is read-only, so the rows a test wrote are all the store holds afterwards."""

import json

import pytest

import fenra_persist as p
import record_stores
from conftest import refused_open_and_closed
from record_stores import ed25519_public_b64
from test_hold_decision_doors import attestation_row

NODE = "node-n"
T0 = "2026-03-01T00:00:00Z"
KEYS = ["redundancy.k_repair_symbols", "redundancy.min_viable_symbols",
        "redundancy.target_holders", "redundancy.min_viable_holders", "antientropy.round_secs",
        "antientropy.page_limit", "backpressure.summary_only", "feature.av_streams",
        "feature.trace_replication", "descent.pressure_multiplier", "admission.rate_per_key",
        "load.ceiling"]
DEFAULTS = [20, 20, 64, 64, 60, 500, 0, 1, 1, 100, 600, 64]
REGISTERED = "[" + ", ".join(f'"{k}"' for k in KEYS) + "]"


def unregistered(name):
    return (f"{name} is not a registered mesh_config key (VR 4.2.1: the registry is closed \u2014 "
            f"a key naming no consumer processor cannot be set). Registered: {REGISTERED}")


def not_integer(name):
    return (f"baseline_json[{name}] must be a JSON integer (values are integers on every key; a "
            f"ratio is carried in centi-units)")


@pytest.fixture(params=["file", "memory", "postgres"])
def store(request, tmp_path):
    return record_stores.open_store(request.param, tmp_path)


@pytest.fixture
def engine(data_dir, store):
    e = p.Engine(store.dsn, "k")
    yield e
    e.close_blocking()


def resolve(engine, baseline=None, now=T0):
    return json.loads(engine.resolve_mesh_config_json(NODE, baseline, now))


def settings(fold):
    return {s["key"]: s for s in fold["settings"]}


# ---- the binding surface ------------------------------------------------------------------


def test_text_signature():
    assert p.Engine.resolve_mesh_config_json.__text_signature__ == (
        "($self, node_key_id, baseline_json=None, now=None)")


@pytest.mark.parametrize("args,kwargs,cls,text", [
    ((), {}, TypeError, "resolve_mesh_config_json() missing required argument 'node_key_id' (pos 1)"),
    ((1,), {}, TypeError, "resolve_mesh_config_json() argument 'node_key_id' must be str, not int"),
    (("n", {}), {}, TypeError,
     "resolve_mesh_config_json() argument 'baseline_json' must be str, not dict"),
    (("n",), {"now": 0}, TypeError, "resolve_mesh_config_json() argument 'now' must be str, not int"),
])
def test_the_binder_refuses_before_the_engine(data_dir, args, kwargs, cls, text):
    refused_open_and_closed(p.Engine("sqlite::memory:", "k"), "resolve_mesh_config_json", args,
                            kwargs, cls, text, "")


@pytest.mark.parametrize("baseline,now,text", [
    ("{}", "yesterday", None),  # now first
    ("[]", T0, "baseline_json must be a JSON object: "),
    ("null", T0, "baseline_json must be a JSON object: "),
    ("{} x", T0, "baseline_json must be a JSON object: "),
    ("{", T0, "baseline_json must be a JSON object: "),
    ('{"load.ceiling": 64.0}', T0, not_integer('"load.ceiling"')),
    ('{"feature.av_streams": true}', T0, not_integer('"feature.av_streams"')),
    ('{"load.ceiling": 1e2}', T0, not_integer('"load.ceiling"')),
    ('{"load.ceiling": 9223372036854775808}', T0, not_integer('"load.ceiling"')),
    ('{"load.ceiling": null}', T0, not_integer('"load.ceiling"')),
    # The names in byte order, each name's registration before its value.
    ('{"zeta": 1, "alpha": true}', T0, unregistered('"alpha"')),
    ('{"zz": 1, "load.ceiling": "8"}', T0, not_integer('"load.ceiling"')),
    ('{"Load.ceiling": 8}', T0, unregistered('"Load.ceiling"')),
    ('{"a\\"b\\\\": 8}', T0, unregistered('"a\\"b\\\\"')),
])
def test_a_bad_argument_is_named_in_order_and_the_engine_stays_usable(engine, baseline, now, text):
    with pytest.raises(ValueError) as refused:
        engine.resolve_mesh_config_json(NODE, baseline, now)
    message = str(refused.value)
    if text is None:
        assert message.startswith("now RFC 3339 parse: "), message
    elif text.endswith(": "):
        assert message.startswith(text) and len(message) > len(text), message
    else:
        assert message == text
    assert [s["baseline"] for s in resolve(engine)["settings"]] == DEFAULTS


def test_a_node_without_roots_runs_its_baseline(engine):
    fold = resolve(engine)
    assert list(fold) == ["node_key_id", "roots", "settings"]
    assert fold["node_key_id"] == NODE and fold["roots"] == []
    assert [s["key"] for s in fold["settings"]] == KEYS
    for s, default in zip(fold["settings"], DEFAULTS):
        assert list(s) == ["key", "polarity", "unit", "baseline", "effective", "relieved"]
        assert s["baseline"] == s["effective"] == default and s["relieved"] is False
    assert resolve(engine, "{}") == fold
    assert settings(fold)["antientropy.round_secs"]["polarity"] == "lower_means_more_flow"
    assert settings(fold)["descent.pressure_multiplier"]["unit"] == "centi_ratio"


@pytest.mark.parametrize("baseline,key,reads", [
    ('{"load.ceiling": 5000}', "load.ceiling", 4096),
    ('{"load.ceiling": 0}', "load.ceiling", 1),
    ('{"load.ceiling": -5}', "load.ceiling", 1),
    ('{"load.ceiling": 8, "load.ceiling": 16}', "load.ceiling", 16),  # the later member counts
    ('{"descent.pressure_multiplier": 99}', "descent.pressure_multiplier", 100),
    ('{"admission.rate_per_key": -0}', "admission.rate_per_key", 0),
])
def test_a_pin_is_clamped_into_its_range(engine, baseline, key, reads):
    s = settings(resolve(engine, baseline))[key]
    assert s["baseline"] == s["effective"] == reads


# ---- the fold over the roots' rows ---------------------------------------------------------

ACCEPT_A = "cccccccc-0000-4000-8000-00000000000a"
ACCEPT_B = "cccccccc-0000-4000-8000-00000000000b"


def rooted(store, *roots):
    """The node accepts each root (a federation-tier trust:accepts:v1 delegation)."""
    for n, key_id in enumerate((NODE, "author-x", *roots)):
        store.key(key_id, ed25519_public_b64(bytes([n + 1]) * 32))
    store.run(*[attestation_row(store, accept, NODE, root, "delegates_to",
                                {"dimension": "trust:accepts:v1"}, T0)
                for accept, root in zip((ACCEPT_A, ACCEPT_B), roots)])


def mesh_row(store, row_id, root, key, value, asserted_at, valid_until=None, **extra):
    envelope = {"dimension": f"mesh_config:{key}:v1", "mesh_config_key": key, "value": value,
                "root_ref": root, "form": "durable", "delegation_id": "deleg-1", **extra}
    if valid_until is not None:
        envelope["valid_until"] = valid_until
    return attestation_row(store, row_id, "author-x", root, "scores", envelope, asserted_at)


R1 = "dddddddd-0000-4000-8000-000000000001"
R2 = "dddddddd-0000-4000-8000-000000000002"
R3 = "dddddddd-0000-4000-8000-000000000003"


def test_roots_relieve_the_tightest_binds_and_expansion_is_clamped(engine, store):
    rooted(store, "root-b", "root-a")
    store.run(mesh_row(store, R1, "root-a", "antientropy.round_secs", 120, T0, grounds="storm"),
              mesh_row(store, R2, "root-b", "antientropy.round_secs", 30, T0),
              mesh_row(store, R3, "root-b", "load.ceiling", 16, T0))
    fold = resolve(engine, now="2026-03-02T00:00:00Z")
    assert fold["roots"] == ["root-a", "root-b"]
    round_secs = settings(fold)["antientropy.round_secs"]
    assert round_secs == {
        "key": "antientropy.round_secs", "polarity": "lower_means_more_flow", "unit": "seconds",
        "baseline": 60, "effective": 120, "relieved": True, "decided_by_root": "root-a",
        "row_id": R1, "decided_by": "author-x", "delegation_id": "deleg-1", "form": "durable",
        "grounds": "storm",
        "per_root": [
            {"root_ref": "root-a", "asked": 120, "effective": 120, "clamped": False,
             "row_id": R1, "form": "durable"},
            {"root_ref": "root-b", "asked": 30, "effective": 60, "clamped": True,
             "row_id": R2, "form": "durable"}],
        "clamped_roots": ["root-b"]}
    assert list(round_secs) == list(round_secs.keys())  # order checked against the text below
    text = engine.resolve_mesh_config_json(NODE, None, "2026-03-02T00:00:00Z")
    assert text.index('"decided_by_root"') < text.index('"row_id"') < text.index('"decided_by"')
    assert text == engine.resolve_mesh_config_json(NODE, None, "2026-03-02T00:00:00Z")
    assert settings(fold)["load.ceiling"]["effective"] == 16
    # A baseline pinned tighter than the row leaves the row clamped and nothing decided.
    pinned = settings(resolve(engine, '{"load.ceiling": 8}', "2026-03-02T00:00:00Z"))
    assert pinned["load.ceiling"]["effective"] == 8
    assert "decided_by_root" not in pinned["load.ceiling"]
    assert pinned["load.ceiling"]["clamped_roots"] == ["root-b"]


def test_a_row_binds_from_its_assertion_until_its_expiry(engine, store):
    rooted(store, "root-a")
    store.run(mesh_row(store, R1, "root-a", "load.ceiling", 8, "2026-03-01T12:00:00Z",
                       valid_until="2026-03-02T00:00:00+00:00"))

    def ceiling(now):
        return settings(resolve(engine, now=now))["load.ceiling"]

    assert ceiling("2026-03-01T11:59:59Z")["effective"] == 64  # not yet asserted
    at_assertion = ceiling("2026-03-01T12:00:00Z")
    assert at_assertion["effective"] == 8
    assert at_assertion["expires_at"] == "2026-03-02T00:00:00Z"
    assert at_assertion["per_root"][0]["expires_at"] == "2026-03-02T00:00:00Z"
    assert ceiling("2026-03-01T23:59:59.5Z")["effective"] == 8
    assert ceiling("2026-03-02T00:00:00Z")["effective"] == 64  # the window closed at its edge


def test_rows_of_no_root_or_of_another_shape_are_not_folded(engine, store):
    rooted(store, "root-a")
    store.run(mesh_row(store, R1, "root-z", "load.ceiling", 8, T0),  # a root the node never accepted
              mesh_row(store, R2, "root-a", "load.ceiling", 5000, T0),  # out of range: skipped
              mesh_row(store, R3, "root-a", "load.ceiling", 8, T0, root_ref="root-z"))
    fold = resolve(engine, now="2026-03-02T00:00:00Z")
    assert fold["roots"] == ["root-a"]
    ceiling = settings(fold)["load.ceiling"]
    assert ceiling["effective"] == 64 and "per_root" not in ceiling
