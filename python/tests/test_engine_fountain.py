"""Engine.put_fountain_content and Engine.get_fountain_content on a SQLite file and on
PostgreSQL (and SQLite in memory where no row is touched past the engine): a unit signed with the
engine's own hybrid key is admitted and read back whole, each admission refusal is a ValueError
carrying its kind token with nothing written, a stored symbol tampered with past the engine fails
the read with "fountain_integrity", and the read state follows the symbols held against the
manifest's thresholds."""

import base64
import hashlib
import json
from decimal import Decimal

import pytest

import fenra_persist as p
import record_stores
from test_steward_doors import hybrid


@pytest.fixture(params=["file", "memory", "postgres"])
def store(request, tmp_path):
    return record_stores.open_store(request.param, tmp_path / "store")


@pytest.fixture(params=["file", "postgres"])
def table_store(request, tmp_path):
    """A store whose rows a test also changes past the engine."""
    return record_stores.open_store(request.param, tmp_path / "store")


def canonical(value):
    """RFC 8785 text of the values these tests sign (no key outside the BMP, no fractions)."""
    if isinstance(value, dict):
        return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + canonical(value[k])
                              for k in sorted(value)) + "}"
    if isinstance(value, list):
        return "[" + ",".join(canonical(v) for v in value) + "]"
    if isinstance(value, int) and not isinstance(value, bool) and abs(value) >= 2 ** 53:
        # An integer beyond a double's exact range is written as the double it reads as.
        return format(Decimal(repr(float(value))), "f")
    return json.dumps(value, ensure_ascii=False)


def symbol(content_id, symbol_id, priority=1, salt=0):
    return {"content_id": content_id, "symbol_id": symbol_id, "retention_priority": priority,
            "symbol_bytes": [symbol_id, salt, 0xFF, 0x00]}


SIGNED = ["content_id", "corpus_kind", "envelope", "k_repair", "manifest_version",
          "min_viable_symbols", "n_source", "original_content_length", "symbol_hashes",
          "symbol_size"]


def sign(engine, manifest):
    preimage = canonical({k: manifest[k] for k in SIGNED}).encode()
    pair = engine.local_sign_hybrid(preimage)
    manifest["signature"] = base64.b64encode(pair["classical_sig"]).decode()
    manifest["signature_ml_dsa_65"] = base64.b64encode(pair["pqc_sig"]).decode()
    return manifest


def unit(engine, content_id, n=4, k=2, m=2, **changes):
    """A manifest of n + k four-byte symbols, signed by the engine's own key."""
    hashes = [hashlib.sha256(bytes(symbol(content_id, i)["symbol_bytes"])).hexdigest()
              for i in range(n + k)]
    manifest = {"content_id": content_id, "corpus_kind": "blob", "manifest_version": 1,
                "n_source": n, "k_repair": k, "symbol_size": 4, "original_content_length": 15,
                "min_viable_symbols": m, "symbol_hashes": hashes,
                "envelope": {"pubkey_ml_dsa_65": engine.local_pqc_public_key_b64(),
                             "pubkey_ed25519": engine.local_public_key_b64(),
                             "cohort_scope": "caf\u00e9"},
                "pqc_key_id": "publisher-1"}
    manifest.update(changes)
    return sign(engine, manifest)


def put(engine, manifest, symbols):
    engine.put_fountain_content(json.dumps(manifest), json.dumps(symbols))


def get(engine, content_id, corpus_kind="blob"):
    text = engine.get_fountain_content(content_id, corpus_kind)
    return None if text is None else json.loads(text)


def test_text_signatures():
    assert p.Engine.put_fountain_content.__text_signature__ == (
        "($self, manifest_json, symbols_json)")
    assert p.Engine.get_fountain_content.__text_signature__ == "($self, content_id, corpus_kind)"


def test_a_unit_reads_back_as_put(data_dir, tmp_path, store):
    e = hybrid(store.dsn, tmp_path)
    manifest = unit(e, "u1")
    put(e, manifest, [symbol("u1", 3, 4), symbol("u1", 0, 9), symbol("u1", 1), symbol("u1", 2)])
    text = e.get_fountain_content("u1", "blob")
    read = json.loads(text)
    # One compact text, every object's members in key order.
    assert text == json.dumps(read, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    assert read["state"] == "full" and read["present"] == 4
    assert read["n_source"] == 4 and read["min_viable_symbols"] == 2
    assert read["manifest"] == manifest
    assert read["symbols"] == [symbol("u1", 0, 9), symbol("u1", 1), symbol("u1", 2),
                               symbol("u1", 3, 4)]
    assert read["symbols"][0]["symbol_bytes"] == [0, 0, 255, 0]

    # Put again with the repair symbols and a new priority for symbol 0: one manifest, symbols
    # added or rewritten.
    put(e, manifest, [symbol("u1", 0, 2), symbol("u1", 4), symbol("u1", 5)])
    read = get(e, "u1")
    assert read["present"] == 6
    assert [s["symbol_id"] for s in read["symbols"]] == [0, 1, 2, 3, 4, 5]
    assert read["symbols"][0]["retention_priority"] == 2
    assert get(e, "u1", "trace") is None
    assert get(e, "nobody") is None


@pytest.mark.parametrize("n,m,held,state,present", [
    (4, 2, 6, "full", 6), (4, 2, 4, "full", 4), (4, 2, 3, "partial", 3), (4, 2, 2, "partial", 2),
    (4, 2, 1, "envelope_only", 0), (4, 2, 0, "envelope_only", 0), (4, 0, 0, "partial", 0),
    (0, 0, 0, "full", 0),
])
def test_the_state_follows_the_symbols_held(data_dir, tmp_path, n, m, held, state, present):
    e = hybrid("sqlite::memory:", tmp_path)
    put(e, unit(e, "s", n=n, m=m), [symbol("s", i) for i in range(held)])
    read = get(e, "s")
    assert (read["state"], read["present"]) == (state, present)
    if state == "envelope_only":
        assert "symbols" not in read
    else:
        assert len(read["symbols"]) == present


def _refusals():
    def resign(change):
        def mutate(e, manifest, symbols):
            change(manifest, symbols)
            sign(e, manifest)
        return mutate

    def unsigned(change):
        return lambda e, manifest, symbols: change(manifest, symbols)

    return [
        ("fountain_admit_hybrid_required",
         unsigned(lambda m, s: m.update(signature_ml_dsa_65=""))),
        ("fountain_admit_hybrid_verify", unsigned(lambda m, s: m.update(min_viable_symbols=1))),
        ("fountain_admit_hybrid_verify",
         resign(lambda m, s: m["envelope"].pop("pubkey_ml_dsa_65"))),
        ("fountain_admit_unsupported_version", unsigned(lambda m, s: m.update(manifest_version=2))),
        ("fountain_admit_symbol_hashes_len", resign(lambda m, s: m["symbol_hashes"].pop())),
        ("fountain_admit_symbol_id_range", unsigned(lambda m, s: s.append(symbol("r", 6)))),
        ("fountain_admit_duplicate_symbol_id", unsigned(lambda m, s: s.append(symbol("r", 0)))),
        ("fountain_admit_symbol_content_id", unsigned(lambda m, s: s.insert(0, symbol("x", 0)))),
        ("fountain_admit_symbol_hash",
         resign(lambda m, s: m["symbol_hashes"].__setitem__(0, m["symbol_hashes"][0].upper()))),
    ]


@pytest.mark.parametrize("token,mutate", _refusals())
def test_each_refusal_names_its_kind_and_writes_nothing(data_dir, tmp_path, token, mutate):
    e = hybrid("sqlite::memory:", tmp_path)
    manifest, symbols = unit(e, "r"), [symbol("r", i) for i in range(3)]
    mutate(e, manifest, symbols)
    with pytest.raises(ValueError) as refused:
        put(e, manifest, symbols)
    assert str(refused.value) == token
    assert get(e, "r") is None
    # The unit as signed still goes in afterwards.
    put(e, unit(e, "r"), [symbol("r", 0), symbol("r", 1)])
    assert get(e, "r")["present"] == 2


def test_decoding_and_length_failures(data_dir, tmp_path, store):
    e = hybrid(store.dsn, tmp_path)
    with pytest.raises(ValueError, match=r"^decode manifest_json: .+line 1 column \d+$"):
        e.put_fountain_content("{", "nonsense")
    manifest = unit(e, "d")
    with pytest.raises(ValueError, match=r"^decode symbols_json: missing field `symbol_bytes`"):
        e.put_fountain_content(json.dumps(manifest), '[{"content_id":"d","symbol_id":0,'
                                                     '"retention_priority":1}]')
    with pytest.raises(ValueError, match=r"^decode symbols_json: "):
        put(e, manifest, [dict(symbol("d", 0), retention_priority=256)])
    too_long = unit(e, "d", original_content_length=2 ** 63)
    with pytest.raises(RuntimeError) as failed:
        put(e, too_long, [symbol("d", 0)])
    assert str(failed.value) == "backend: original_content_length exceeds i64"
    assert get(e, "d") is None
    longest = unit(e, "d", original_content_length=2 ** 63 - 1)
    put(e, longest, [])
    assert get(e, "d")["manifest"]["original_content_length"] == 2 ** 63 - 1


def test_a_tampered_symbol_fails_the_whole_read(data_dir, tmp_path, table_store):
    store = table_store
    e = hybrid(store.dsn, tmp_path)
    put(e, unit(e, "t"), [symbol("t", i) for i in range(4)])
    replaced = "X'00010203'" if store.dialect == "sqlite" else "decode('00010203', 'hex')"
    store.run(f"UPDATE {store.table('content_symbols')} SET symbol_bytes = {replaced} "
              "WHERE content_id = 't' AND symbol_id = 2")
    with pytest.raises(ValueError) as refused:
        e.get_fountain_content("t", "blob")
    assert str(refused.value) == "fountain_integrity"


def test_a_closed_engine_is_refused_before_decoding(data_dir, tmp_path):
    e = hybrid("sqlite::memory:", tmp_path)
    e.close()
    with pytest.raises(p.EngineClosed):
        e.put_fountain_content("{", "{")
    with pytest.raises(p.EngineClosed):
        e.get_fountain_content("u", "blob")


def test_eviction_sheds_by_tier_and_the_hard_delete_drops_the_rest(data_dir, tmp_path, store):
    e = hybrid(store.dsn, tmp_path)
    # Ranked by (priority, id): 1 2 4 0 5 3, so the highest priorities, then ids, go first.
    priorities = {0: 3, 1: 0, 2: 0, 3: 9, 4: 1, 5: 3}
    put(e, unit(e, "e1"), [symbol("e1", i, priorities[i]) for i in range(6)])
    held = lambda: [s["symbol_id"] for s in get(e, "e1").get("symbols", [])]
    with pytest.raises(ValueError) as refused:
        e.evict_fountain_content_to_tier("e1", "blob", "T2")
    assert str(refused.value) == 'unknown fountain tier "T2" \u2014 one of full|t2|t3|t4|t5'
    assert e.evict_fountain_content_to_tier("e1", "blob", "full") == 0
    assert e.evict_fountain_content_to_tier("e1", "blob", "t2") == 2
    assert held() == [0, 1, 2, 4]
    assert e.evict_fountain_content_to_tier("e1", "blob", "t3") == 1  # N 4, M 2: keeps 3
    assert held() == [1, 2, 4]
    assert e.evict_fountain_content_to_tier("e1", "blob", "t2") == 0  # never climbs back
    # A pair with no manifest sheds nothing, even with symbols under the content id.
    assert e.evict_fountain_content_hard_delete("e1", "trace") == 0
    assert e.evict_fountain_content_to_tier("e1", "trace", "t5") == 0
    assert e.evict_fountain_content_hard_delete("e1", "blob") == 3
    assert e.evict_fountain_content_hard_delete("e1", "blob") == 0
    read = get(e, "e1")
    assert (read["state"], read["present"], "symbols" in read) == ("envelope_only", 0, False)
