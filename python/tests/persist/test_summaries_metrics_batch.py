"""Telemetry batches through Engine: a JSON array of observations stored whole or not at all, the
refusals in their order (the decode first, then every observation before the first write), on a
SQLite file, SQLite in memory and PostgreSQL."""

import inspect
import json
import re
import sqlite3
import uuid

import pytest

import fenra_persist as p
import record_stores
from conftest import spins_while

T = "2026-03-01T10:00:00Z"
CLOSED = "engine has been closed — construct a new Engine(...)"


@pytest.fixture(params=["file", "memory", "postgres"])
def store(request, tmp_path):
    return record_stores.open_store(request.param, tmp_path / "store")


def ob(tenant="t", name="cpu", value=1.0, at=T, **extra):
    return {"metric_name": name, "tenant_id": tenant, "value": value, "observed_at": at, **extra}


def items(e, tenant="t"):
    return json.loads(e.telemetry_list_metrics(json.dumps({"tenant_id": tenant}), None,
                                               10000))["items"]


def test_signature_and_argument_refusals(data_dir):
    method = p.Engine.telemetry_record_metrics_batch
    assert method.__text_signature__ == "($self, obs_json)"
    assert list(inspect.signature(method).parameters) == ["self", "obs_json"]
    e = p.Engine("sqlite::memory:", "node-signer")
    cases = [
        ((), {}, TypeError,
         "telemetry_record_metrics_batch() missing required argument 'obs_json' (pos 1)"),
        ((b"[]",), {}, TypeError,
         "telemetry_record_metrics_batch() argument 'obs_json' must be str, not bytes"),
        (("[]", "[]"), {}, TypeError, None),
        ((), {"obs": "[]"}, TypeError, None),
    ]
    for args, kwargs, exc, text in cases:
        with pytest.raises(exc) as refused:
            e.telemetry_record_metrics_batch(*args, **kwargs)
        if text:
            assert str(refused.value) == text
    assert e.telemetry_record_metrics_batch(obs_json="[]") == 0
    e.close()
    with pytest.raises(p.EngineClosed, match="^" + re.escape(CLOSED) + "$"):
        e.telemetry_record_metrics_batch("[]")
    # Argument types are checked before the engine is.
    with pytest.raises(TypeError):
        e.telemetry_record_metrics_batch(None)


def fifth_without_tenant():
    batch = [ob(value=n) for n in range(4)] + [ob(tenant="")]
    return json.dumps(batch)


REFUSALS = [
    # (obs_json, exception, text or prefix); the decode runs before any observation is checked.
    ("{}", ValueError, "Vec<MetricObservation> decode: "),
    (json.dumps(ob()), ValueError, "Vec<MetricObservation> decode: "),
    ("[] x", ValueError, "Vec<MetricObservation> decode: "),
    ("[] []", ValueError, "Vec<MetricObservation> decode: "),
    (json.dumps([ob(), {"metric_name": "m"}]), ValueError,
     "Vec<MetricObservation> decode: missing field `tenant_id`"),
    (json.dumps([ob(tenant="")])[:-1] + ', {"value": "x"}]', ValueError,
     "Vec<MetricObservation> decode: "),
    (fifth_without_tenant(), p.Permanent, "invalid argument: tenant_id required"),
    (json.dumps([ob(), ob(name="")]), p.Permanent, "invalid argument: metric_name required"),
    (json.dumps([ob(), ob(labels={"k": "x" * 4089})]), p.Permanent,
     "invalid argument: labels too large: 4097 bytes exceeds cap of 4096"),
    (json.dumps([ob(), ob(metric_id="not-a-uuid")]), p.Permanent,
     "invalid argument: metric_id parse: "),
]


@pytest.mark.parametrize("obs_json,exc,text", REFUSALS)
def test_a_refused_batch_stores_nothing(data_dir, obs_json, exc, text):
    e = p.Engine("sqlite::memory:", "node-signer")
    with pytest.raises(exc) as refused:
        e.telemetry_record_metrics_batch(obs_json)
    assert type(refused.value) is exc
    assert str(refused.value).startswith(text)
    if not text.endswith(": "):
        assert str(refused.value).split(" at line ")[0] == text
    assert items(e) == []
    # The engine stays usable.
    assert e.telemetry_record_metrics_batch(json.dumps([ob()])) == 1


def test_the_label_cap_bounds_every_observation(data_dir, monkeypatch):
    e = p.Engine("sqlite::memory:", "node-signer")
    exact = ob(labels={"k": "x" * 4088})  # {"k":"..."} is 4096 bytes
    assert e.telemetry_record_metrics_batch(json.dumps([exact])) == 1
    monkeypatch.setenv("FENRA_PERSIST_TELEMETRY_MAX_LABELS_BYTES", "lots")
    assert e.telemetry_record_metrics_batch(json.dumps([exact])) == 1
    monkeypatch.setenv("FENRA_PERSIST_TELEMETRY_MAX_LABELS_BYTES", "0")
    # Even absent labels are the four bytes of null.
    with pytest.raises(p.Permanent, match=r"^invalid argument: labels too large: 4 bytes exceeds "
                                          r"cap of 0$"):
        e.telemetry_record_metrics_batch(json.dumps([ob()]))
    assert len(items(e)) == 2


def test_batches_store_whole_on_every_store(data_dir, store):
    e = p.Engine(store.dsn, "node-signer")
    upper = str(uuid.uuid4()).upper()
    batch = [ob(value=float(n), at="2026-03-01T%02d:00:00Z" % n, labels={"n": n})
             for n in range(1, 6)]
    batch.append(ob(value=9.5, at="2026-03-01T12:00:00+02:00", metric_id=upper,
                    expires_at="2026-03-05T00:00:00Z"))
    # The array form of one observation: the seven values in field order.
    batch.append([None, "mem", "t", 3.0, None, "2026-03-01T00:30:00Z", None])
    assert e.telemetry_record_metrics_batch(json.dumps(batch)) == 7
    got = items(e)
    assert [x["value"] for x in got] == [9.5, 5.0, 4.0, 3.0, 2.0, 1.0, 3.0]
    by_value = {x["value"]: x for x in got}
    assert by_value[1.0]["expires_at"] == "2026-03-02T01:00:00Z"
    assert by_value[1.0]["labels"] == {"n": 1}
    assert by_value[9.5]["observed_at"] == "2026-03-01T10:00:00Z"
    assert by_value[9.5]["expires_at"] == "2026-03-05T00:00:00Z"
    # Every store keeps an id in its canonical spelling: one UUID is one row, and the listing's
    # keyset order is the same on both backends.
    assert by_value[9.5]["metric_id"] == upper.lower()
    for x in got:
        uuid.UUID(x["metric_id"])

    # A duplicate id inside one batch fails the write, and nothing of the batch stays.
    twice = str(uuid.uuid4())
    with pytest.raises(p.Transient) as refused:
        e.telemetry_record_metrics_batch(json.dumps(
            [ob(tenant="u", metric_id=twice), ob(tenant="u", metric_id=twice)]))
    assert str(refused.value).startswith("backend: ")
    # So does an id already stored.
    with pytest.raises(p.Transient):
        e.telemetry_record_metrics_batch(json.dumps(
            [ob(tenant="u"), ob(tenant="u", metric_id=by_value[2.0]["metric_id"])]))
    # The order of checks is the backend's: PostgreSQL checks every label set, tenant and name
    # over the whole list before it reads any id; SQLite checks each observation whole in turn.
    postgres = store.dialect == "postgres"
    for batch, on_postgres, on_sqlite in [
            ([ob(tenant="u", metric_id="bad"), ob(tenant="")], "tenant_id required",
             "metric_id parse: "),
            ([ob(tenant="", labels={"k": "x" * 5000})], "labels too large: 5008 bytes exceeds "
             "cap of 4096", "tenant_id required")]:
        with pytest.raises(p.Permanent) as refused:
            e.telemetry_record_metrics_batch(json.dumps(batch))
        assert str(refused.value).startswith(
            "invalid argument: " + (on_postgres if postgres else on_sqlite))
    assert items(e, "u") == []
    assert len(items(e)) == 7
    assert e.telemetry_record_metrics_batch("  []\n") == 0
    if store.kind == "file":
        db = sqlite3.connect(store.dsn[len("sqlite:///"):])
        stamps = db.execute("SELECT observed_at, expires_at, labels FROM "
                            "ruvevavuza_telemetry_metrics WHERE value = 1.0").fetchone()
        assert stamps == ("2026-03-01T01:00:00.000000Z", "2026-03-02T01:00:00.000000Z",
                          '{"n":1}')
        # A row stamped as date, space and time without an offset reads as that instant in UTC.
        db.execute("INSERT INTO ruvevavuza_telemetry_metrics (metric_id, metric_name, tenant_id, "
                   "value, labels, observed_at, expires_at) VALUES (?, 'cpu', 'old', 1.0, 'null', "
                   "'2025-01-02 03:04:05', '2025-01-03 03:04:05')", (str(uuid.uuid4()),))
        db.commit()
        [old] = items(e, "old")
        assert (old["observed_at"], old["expires_at"]) == ("2025-01-02T03:04:05Z",
                                                           "2025-01-03T03:04:05Z")


def test_a_batch_releases_the_interpreter_lock(data_dir, tmp_path):
    e = p.Engine("sqlite:///" + str(tmp_path / "t.db"), "node-signer")
    batch = json.dumps([ob(value=n, at="2026-03-01T00:%02d:%02dZ" % (n // 60, n % 60))
                        for n in range(3000)])

    def work():
        for _ in range(5):
            e.telemetry_record_metrics_batch(batch.replace('"t"', '"t%d"' % _))

    assert spins_while(work) > 100


def test_a_stored_row_that_does_not_decode_names_the_first_fault_in_column_order(data_dir,
                                                                                  tmp_path):
    store = record_stores.open_store("file", tmp_path / "store")
    e = p.Engine(store.dsn, "node-signer")

    def put(tenant, value, labels, observed_at):
        store.run("INSERT INTO ruvevavuza_telemetry_metrics (metric_id, metric_name, tenant_id, "
                  f"value, labels, observed_at, expires_at) VALUES ('{uuid.uuid4()}', 'cpu', "
                  f"'{tenant}', {value}, '{labels}', '{observed_at}', '2026-03-02T00:00:00Z')")

    # labels, then observed_at and expires_at, then the other columns, then the two instants.
    put("a", "'not a number'", "not json", T)
    put("b", "'not a number'", "{}", "yesterday")
    put("c", "1.0", "{}", "yesterday")
    for tenant, text in [("a", "backend: labels JSON decode: "),
                         ("b", "backend: decode value: "),
                         ("c", "backend: datetime parse: ")]:
        with pytest.raises(p.Transient) as refused:
            items(e, tenant)
        assert str(refused.value).startswith(text), (tenant, str(refused.value))
    assert str(refused.value).endswith(" (raw=yesterday)")

