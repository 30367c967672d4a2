"""Engine.descend_aggregated_sources and Engine.evict_aggregated_tier on a SQLite file, SQLite in
memory and PostgreSQL: a fold's sources are shed only when the list given hashes to the
composite's member commitment, one verdict (hard delete, tier shed, keep) from consent, pressure
and target tier applies to every source, the composite is never touched by a descent, and one
stratum is shed by its stored level alone. Argument refusals come before any store work, in the
order sources, consent, target tier."""

import hashlib
import json

import pytest

import fenra_persist as p
# The store fixtures: every backend, and the two whose rows a test also changes past the engine.
from test_engine_fountain import agg, get, put, store, symbol, table_store, unit  # noqa: F401
from test_steward_doors import hybrid


def members_root(content_ids):
    """Merkle root over the sorted ids' SHA-256 leaves, an odd last node paired with itself."""
    if not content_ids:
        return hashlib.sha256(b"WW-v1-empty").hexdigest()
    level = [hashlib.sha256(i.encode()).digest() for i in sorted(content_ids)]
    while len(level) > 1:
        level = [hashlib.sha256(level[i] + level[min(i + 1, len(level) - 1)]).digest()
                 for i in range(0, len(level), 2)]
    return level[0].hex()


SOURCES = ["s-b", "s-a", "s-c"]


def fold(e, composite="agg-1", sources=SOURCES, level=1, composite_symbols=3):
    """Six symbols per source (N 4, K 2, M 2) and a composite over them at `level`."""
    for content_id in sources:
        put(e, unit(e, content_id), [symbol(content_id, i) for i in range(6)])
    root = members_root(sources)
    record = agg(e, composite, level, member_commitment=root,
                 inputs={"member_commitment_hex": root})
    e.put_aggregated_tier(json.dumps(unit(e, composite, corpus_kind="aggregate:trace")),
                          json.dumps([symbol(composite, i) for i in range(composite_symbols)]),
                          json.dumps(record), 1)


def pairs(ids, kind="blob"):
    return json.dumps([[i, kind] for i in ids])


def held(e, content_id, kind="blob"):
    read = get(e, content_id, kind)
    return None if read is None else read["present"]


def test_text_signatures():
    assert p.Engine.descend_aggregated_sources.__text_signature__ == (
        "($self, aggregate_content_id, sources_json, consent, under_capacity_pressure, "
        "target_tier=None)")
    assert p.Engine.evict_aggregated_tier.__text_signature__ == "($self, aggregate_content_id, tier)"


# (consent, pressure, target tier, symbols each source keeps of 6)
VERDICTS = [
    ("withdrawn", False, "t3", 0), ("withdrawn", True, None, 0), ("withdrawn", False, "full", 0),
    ("active", True, "t4", 2), ("active", True, "t2", 4), ("unknown", True, "t3", 3),
    ("active", True, None, 6), ("active", True, "full", 6), ("unknown", False, "t5", 6),
    ("active", False, "t2", 6),
]


@pytest.mark.parametrize("consent,pressure,target,kept", VERDICTS)
def test_one_verdict_applies_to_every_source(data_dir, tmp_path, consent, pressure, target, kept):
    e = hybrid("sqlite::memory:", tmp_path)
    fold(e)
    # Another order than at the fold, and a source without a manifest under its pair's kind.
    deleted = e.descend_aggregated_sources("agg-1", pairs(["s-c", "s-a", "s-b"]), consent,
                                           pressure, target)
    assert deleted == 3 * (6 - kept)
    assert [held(e, s) for s in SOURCES] == [kept] * 3
    assert held(e, "agg-1", "aggregate:trace") == 3  # the composite stays whole
    assert json.loads(e.get_aggregation("agg-1"))["aggregation_level"] == 1
    # Again: nothing more to shed.
    assert e.descend_aggregated_sources("agg-1", pairs(SOURCES), consent, pressure, target) == 0


def test_the_descent_on_each_store(data_dir, tmp_path, store):
    e = hybrid(store.dsn, tmp_path)
    fold(e)
    assert e.descend_aggregated_sources("agg-1", pairs(SOURCES), "active", True, "t4") == 12
    assert e.descend_aggregated_sources("agg-1", pairs(SOURCES), "withdrawn", False) == 6
    read = get(e, "s-a")
    assert (read["state"], read["present"]) == ("envelope_only", 0)
    assert held(e, "agg-1", "aggregate:trace") == 3
    # One stratum: the composite's symbols, by its stored level only.
    assert e.evict_aggregated_tier("agg-1", 2) == 0
    assert e.evict_aggregated_tier("agg-1", 1) == 3
    assert e.evict_aggregated_tier("agg-1", 1) == 0
    composite = get(e, "agg-1", "aggregate:trace")
    assert (composite["state"], composite["present"]) == ("envelope_only", 0)
    assert e.get_aggregation("agg-1") is not None


def test_a_source_list_unlike_the_fold_is_refused_and_nothing_is_shed(data_dir, tmp_path):
    e = hybrid("sqlite::memory:", tmp_path)
    fold(e)
    wrong = [["s-a", "s-b"], SOURCES + ["s-d"], SOURCES + ["s-a"], ["s-a", "s-b", "s-C"], []]
    for ids in wrong:
        for consent, pressure in [("withdrawn", True), ("active", False)]:  # keep still gates
            with pytest.raises(ValueError) as refused:
                e.descend_aggregated_sources("agg-1", pairs(ids), consent, pressure, "t5")
            assert str(refused.value) == "aggregation_meta_member_commitment", ids
    assert [held(e, s) for s in SOURCES] == [6, 6, 6]
    # Corpus kinds take no part in the gate; a pair whose kind holds no manifest sheds nothing,
    # and a content id listed twice takes the kind of its last pair.
    assert e.descend_aggregated_sources("agg-1", pairs(SOURCES, "trace"), "withdrawn", False) == 0
    assert [held(e, s) for s in SOURCES] == [6, 6, 6]


def test_a_repeated_source_takes_its_last_kind(data_dir, tmp_path):
    e = hybrid("sqlite::memory:", tmp_path)
    # The fold committed to "s-a" twice, so only a list naming it twice passes.
    fold(e, sources=["s-a", "s-a", "s-b"])
    listed = json.dumps([["s-a", "trace"], ["s-b", "blob"], ["s-a", "blob"]])
    assert e.descend_aggregated_sources("agg-1", listed, "withdrawn", False) == 12
    listed = json.dumps([["s-a", "blob"], ["s-b", "blob"], ["s-a", "trace"]])
    assert e.descend_aggregated_sources("agg-1", listed, "withdrawn", False) == 0


def test_an_unknown_composite(data_dir, tmp_path, store):
    e = hybrid(store.dsn, tmp_path)
    with pytest.raises(RuntimeError) as failed:
        e.descend_aggregated_sources("nowhere", "[]", "active", False)
    assert str(failed.value) == "backend: descend: no aggregation record for nowhere"
    assert e.evict_aggregated_tier("nowhere", 0) == 0


@pytest.mark.parametrize("digits", [63, 62, 66])
def test_a_stored_commitment_that_is_no_32_byte_hex(data_dir, tmp_path, table_store, digits):
    store = table_store
    e = hybrid(store.dsn, tmp_path)
    fold(e)
    bad = (members_root(SOURCES) * 2)[:digits]
    store.run(f"UPDATE {store.table('content_aggregation')} SET member_commitment = '{bad}'")
    with pytest.raises(ValueError) as refused:
        e.descend_aggregated_sources("agg-1", pairs(SOURCES), "withdrawn", False)
    assert str(refused.value) == "aggregation_meta_invalid"
    assert [held(e, s) for s in SOURCES] == [6, 6, 6]


def test_an_upper_case_commitment_is_the_same_root(data_dir, tmp_path, table_store):
    store = table_store
    e = hybrid(store.dsn, tmp_path)
    fold(e)
    store.run(f"UPDATE {store.table('content_aggregation')} "
              f"SET member_commitment = '{members_root(SOURCES).upper()}'")
    assert e.descend_aggregated_sources("agg-1", pairs(SOURCES), "withdrawn", False) == 18


ARGUMENT_REFUSALS = [
    # (sources_json, consent, target tier, error, message): sources, then consent, then tier.
    ("[[\"a\"]]", "Withdrawn", "T3", ValueError, r"^decode sources_json: invalid length 1"),
    ("[[\"a\",\"b\",\"c\"]]", "x", None, ValueError, r"^decode sources_json: trailing"),
    ("[[\"a\",1]]", "x", None, ValueError, r"^decode sources_json: invalid type: integer `1`"),
    ("[\"a\"]", "x", None, ValueError, r"^decode sources_json: invalid type: string \"a\""),
    ("{}", "x", None, ValueError, r"^decode sources_json: invalid type: map"),
    ("[] x", "x", None, ValueError, r"^decode sources_json: trailing characters"),
    (" [ ] ", "Withdrawn", "T3", ValueError,
     "^unknown consent \"Withdrawn\" \u2014 one of active\\|withdrawn\\|unknown$"),
    ("[]", "with\"drawn", None, ValueError, r'^unknown consent "with\\"drawn" '),
    ("[]", "unknown", "T3", ValueError,
     "^unknown target_tier \"T3\" \u2014 one of full\\|t2\\|t3\\|t4\\|t5 or null \\(floor\\)$"),
    ("[]", "active", "", ValueError, r'^unknown target_tier "" '),
]


@pytest.mark.parametrize("sources,consent,target,error,message", ARGUMENT_REFUSALS)
def test_argument_refusals_come_before_the_store(data_dir, tmp_path, sources, consent, target,
                                                 error, message):
    e = hybrid("sqlite::memory:", tmp_path)
    fold(e)
    # Against an unknown composite too: the arguments are refused before the record is read.
    for composite in ("agg-1", "nowhere"):
        with pytest.raises(error, match=message):
            e.descend_aggregated_sources(composite, sources, consent, True, target)
    assert [held(e, s) for s in SOURCES] == [6, 6, 6]
    assert e.descend_aggregated_sources("agg-1", pairs(SOURCES), "active", True, "t2") == 6


def test_argument_types_and_the_closed_engine(data_dir, tmp_path):
    e = hybrid("sqlite::memory:", tmp_path)
    cases = [
        (lambda: e.descend_aggregated_sources(1, "[]", "active", False), TypeError,
         "aggregate_content_id"),
        (lambda: e.descend_aggregated_sources("a", b"[]", "active", False), TypeError,
         "sources_json"),
        (lambda: e.descend_aggregated_sources("a", "[]", None, False), TypeError, "consent"),
        (lambda: e.descend_aggregated_sources("a", "[]", "active", 1), TypeError,
         "under_capacity_pressure"),
        (lambda: e.descend_aggregated_sources("a", "[]", "active", False, 3), TypeError,
         "target_tier"),
        (lambda: e.evict_aggregated_tier(None, 1), TypeError, "aggregate_content_id"),
        (lambda: e.evict_aggregated_tier("a", "1"), TypeError, "tier"),
        (lambda: e.evict_aggregated_tier("a", -1), OverflowError,
         "out of range integral type conversion attempted"),
        (lambda: e.evict_aggregated_tier("a", 2 ** 32), OverflowError,
         "out of range integral type conversion attempted"),
    ]
    for call, error, text in cases:
        with pytest.raises(error, match=text):
            call()
    assert e.evict_aggregated_tier("a", 2 ** 32 - 1) == 0
    with pytest.raises(ValueError, match=r"^decode sources_json: "):
        e.descend_aggregated_sources(aggregate_content_id="agg", sources_json="[",
                                     consent="active", under_capacity_pressure=False,
                                     target_tier=None)
    e.close()
    with pytest.raises(p.EngineClosed):
        e.descend_aggregated_sources("a", "[", "x", False, "y")
    with pytest.raises(p.EngineClosed):
        e.evict_aggregated_tier("a", 0)
