"""Engine.put_fountain_content and Engine.get_fountain_content on a SQLite file and on
PostgreSQL (and SQLite in memory where no row is touched past the engine): a unit signed with the
engine's own hybrid key is admitted and read back whole, each admission refusal is a ValueError
carrying its kind token with nothing written, a stored symbol tampered with past the engine fails
the read with "fountain_integrity", and the read state follows the symbols held against the
manifest's thresholds."""

import base64
import datetime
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


def test_held_listing_of_one_publisher(data_dir, tmp_path, table_store):
    store = table_store
    e = hybrid(store.dsn, tmp_path)
    put(e, unit(e, "h2"), [symbol("h2", i) for i in range(3)])
    put(e, unit(e, "h1"), [symbol("h1", 0)])
    put(e, unit(e, "h0"), [])
    put(e, unit(e, "h3", pqc_key_id="publisher-2"), [])
    # h1 newest; h0 and h2 tied, then ordered by content_id.
    for content_id, at in [("h1", "2026-05-02T00:00:00Z"), ("h2", "2026-05-01T00:00:00Z"),
                           ("h0", "2026-05-01T00:00:00Z")]:
        store.run(f"UPDATE {store.table('content_manifest')} SET admitted_at = '{at}' "
                  f"WHERE content_id = '{content_id}'")
    text = e.list_held_fountain_content("publisher-1")
    listed = json.loads(text)
    assert [u["content_id"] for u in listed] == ["h1", "h0", "h2"]
    # Members in the record's declared order, compact.
    assert list(listed[2]) == ["content_id", "corpus_kind", "pqc_key_id",
                               "original_content_length", "n_source", "k_repair",
                               "min_viable_symbols", "symbol_size", "held_symbols",
                               "content_bytes", "cohort_scope", "recoverable", "admitted_at"]
    assert text == json.dumps(listed, separators=(",", ":"), ensure_ascii=False)
    h2 = listed[2]
    assert (h2["held_symbols"], h2["content_bytes"], h2["recoverable"]) == (3, 12, True)
    assert (listed[0]["held_symbols"], listed[0]["recoverable"]) == (1, False)
    assert h2["cohort_scope"] == "caf\u00e9"
    assert [u["content_id"] for u in json.loads(e.list_held_fountain_content("publisher-2"))] == [
        "h3"]
    assert e.list_held_fountain_content("nobody") == "[]"


# ---- Aggregated tiers --------------------------------------------------------------------------

COMMITMENT = "00112233445566778899aabbccddeeff" * 2


def agg_preimage(v):
    def u32(x):
        return x.to_bytes(4, "big")

    def text(t):
        b = t.encode()
        return u32(len(b)) + b

    out = b"AGG-META-v1" + bytes(5) + u32(v["version"]) + text(v["content_id"])
    out += text(v["corpus_kind"]) + u32(v["tier"]) + text(v["aggregation_algorithm_id"])
    out += u32(v["source_count"]) + bytes.fromhex(v["member_commitment_hex"])
    out += text(v["noise_floor_descriptor"])
    if v["version"] >= 2:
        out += u32(v.get("n_eff", 0))
    if v["version"] >= 3:
        mass = v.get("mass_commitment_hex", "")
        out += u32(v.get("max_source_multiplicity", 0)) + (bytes.fromhex(mass) if mass else bytes(32))
    return out


def sign_inputs(engine, inputs):
    pair = engine.local_sign_hybrid(agg_preimage(inputs))
    inputs["sig_ed25519_b64"] = base64.b64encode(pair["classical_sig"]).decode()
    inputs["sig_ml_dsa_65_b64"] = base64.b64encode(pair["pqc_sig"]).decode()
    return inputs


def agg(engine, aggregate_id, level=1, **changes):
    """A record whose version-3 inputs pass both gates, signed by the engine's own key."""
    inputs = {"version": 3, "content_id": aggregate_id, "corpus_kind": "aggregate:trace",
              "tier": level, "aggregation_algorithm_id": "mean-pool", "source_count": 10,
              "n_eff": 5, "max_source_multiplicity": 5, "member_commitment_hex": COMMITMENT,
              "noise_floor_descriptor": "floor:0.1"}
    inputs.update(changes.pop("inputs", {}))
    record = {"aggregate_content_id": aggregate_id, "source_corpus_kind": "trace",
              "aggregation_level": level, "fan_in": 10, "member_commitment": COMMITMENT,
              "aggregation_meta": base64.b64encode(b"\x00\xff\x10").decode(),
              "verification": sign_inputs(engine, inputs)}
    record.update(changes)
    return record


def put_tier(engine, content_id, record, at, symbols=2):
    engine.put_aggregated_tier(json.dumps(unit(engine, content_id, corpus_kind="aggregate:trace")),
                               json.dumps([symbol(content_id, i) for i in range(symbols)]),
                               json.dumps(record), at)


def test_aggregated_tier_signatures():
    assert p.Engine.put_aggregated_tier.__text_signature__ == (
        "($self, manifest_json, symbols_json, agg_json, aggregated_at_unix_ms)")
    assert p.Engine.get_aggregation.__text_signature__ == "($self, aggregate_content_id)"
    assert p.Engine.list_aggregations_at_level.__text_signature__ == "($self, level, limit)"
    assert p.Engine.list_held_fountain_content.__text_signature__ == "($self, publisher_key_id)"
    assert p.Engine.sweep_consent_decay_once.__text_signature__ == "($self)"


def test_a_composite_and_its_record_read_back(data_dir, tmp_path, store):
    e = hybrid(store.dsn, tmp_path)
    first = agg(e, "c1", member_commitment=COMMITMENT.upper(), extra_member=True)
    assert e.put_aggregated_tier(
        json.dumps(unit(e, "c1", corpus_kind="aggregate:trace")),
        json.dumps([symbol("c1", i) for i in range(3)]), json.dumps(first), 1000) is None
    expected = ('{"aggregate_content_id":"c1","source_corpus_kind":"trace","aggregation_level":1,'
                f'"fan_in":10,"member_commitment":"{COMMITMENT.upper()}",'
                '"aggregation_meta":"AP8Q","aggregated_at_unix_ms":1000}')
    assert e.get_aggregation("c1") == expected
    assert get(e, "c1", "aggregate:trace")["present"] == 3
    # A second put with other values keeps the first record.
    put_tier(e, "c1", agg(e, "c1", fan_in=99, aggregation_meta=""), 5, symbols=6)
    assert e.get_aggregation("c1") == expected
    assert get(e, "c1", "aggregate:trace")["present"] == 6
    # An empty payload; an id unlike the manifest's; no record for a plain unit.
    put_tier(e, "c2", agg(e, "elsewhere", aggregation_meta=""), -7)
    assert json.loads(e.get_aggregation("elsewhere"))["aggregation_meta"] == ""
    assert e.get_aggregation("c2") is None
    put(e, unit(e, "plain"), [])
    assert e.get_aggregation("plain") is None


def test_a_level_lists_oldest_fold_first(data_dir, tmp_path, store):
    e = hybrid(store.dsn, tmp_path)
    for content_id, level, at in [("b", 2, 50), ("c", 2, 50), ("a", 2, 50), ("late", 2, 60),
                                  ("early", 2, 0), ("other", 3, 0)]:
        put_tier(e, content_id, agg(e, content_id, level), at, symbols=0)
    cases = [(2, 10, ["early", "a", "b", "c", "late"]), (2, 2, ["early", "a"]), (2, 0, []),
             (2, -5, []), (3, 10, ["other"]), (-1, 10, []), (7, 10, [])]
    for level, limit, ids in cases:
        text = e.list_aggregations_at_level(level, limit)
        assert [r["aggregate_content_id"] for r in json.loads(text)] == ids, (level, limit)
    assert e.list_aggregations_at_level(2, 0) == "[]"
    two = e.list_aggregations_at_level(2, 2)
    assert two == "[" + e.get_aggregation("early") + "," + e.get_aggregation("a") + "]"


def _tier_refusals():
    def record(**changes):
        return lambda e, rid: agg(e, rid, **changes)

    def raw(change):
        def make(e, rid):
            r = agg(e, rid)
            change(r)
            return r
        return make

    def unsigned(**inputs):
        def make(e, rid):
            r = agg(e, rid)
            r["verification"].update(inputs)
            return r
        return make

    value, runtime = ValueError, RuntimeError
    return [
        ("unpadded payload", record(aggregation_meta="AP8"), value, r"^decode agg_json: "),
        ("unused bits set", record(aggregation_meta="AP9="), value, r"^decode agg_json: "),
        ("negative level", record(aggregation_level=-1), value, r"^decode agg_json: "),
        ("fractional fan-in", record(fan_in=1.5), value, r"^decode agg_json: "),
        ("missing member", raw(lambda r: r.pop("fan_in")),
         value, r"^decode agg_json: missing field `fan_in`"),
        ("short array", lambda e, rid: list(agg(e, rid).values())[:6], value,
         r"^decode agg_json: .*7 elements"),
        ("0x commitment", record(member_commitment="0x" + COMMITMENT), value,
         r"^aggregation_meta_member_commitment$"),
        # Commitments that match the stored one but do not decode: refused before the signature.
        ("63 digits", raw(lambda r: (r.update(member_commitment=COMMITMENT[:63]),
                                     r["verification"].update(member_commitment_hex=COMMITMENT[:63]))),
         value, r"^aggregation_meta_invalid$"),
        ("62 digits", raw(lambda r: (r.update(member_commitment=COMMITMENT[:62]),
                                     r["verification"].update(member_commitment_hex=COMMITMENT[:62]))),
         value, r"^aggregation_meta_invalid$"),
        ("mass of 31 bytes", unsigned(mass_commitment_hex=COMMITMENT[:62]), value,
         r"^aggregation_meta_invalid$"),
        ("source_count 0", record(inputs={"source_count": 0, "n_eff": 0,
                                          "max_source_multiplicity": 0}), value,
         r"^aggregation_meta_dominated$"),
        ("tampered tier", unsigned(tier=9), value, r"^aggregation_meta_hybrid_required$"),
        ("no pq signature", unsigned(sig_ml_dsa_65_b64=""), value,
         r"^aggregation_meta_hybrid_required$"),
        ("version 1", record(inputs={"version": 1}), value, r"^aggregation_meta_dominated$"),
        ("n_eff 4 of 10", record(inputs={"n_eff": 4}), value, r"^aggregation_meta_dominated$"),
        ("version 2", record(inputs={"version": 2}), value, r"^aggregation_meta_multiplicity$"),
        ("cluster 6 of 10", record(inputs={"max_source_multiplicity": 6}), value,
         r"^aggregation_meta_multiplicity$"),
        ("level past i64", record(aggregation_level=2 ** 63), runtime,
         r"^backend: aggregation_level exceeds i64$"),
        ("fan-in past i64", record(fan_in=2 ** 63), runtime, r"^backend: fan_in exceeds i64$"),
    ]


@pytest.mark.parametrize("name,make,error,message", _tier_refusals(),
                         ids=[c[0] for c in _tier_refusals()])
def test_a_refused_composite_writes_nothing(data_dir, tmp_path, name, make, error, message):
    e = hybrid("sqlite::memory:", tmp_path)
    with pytest.raises(error, match=message):
        put_tier(e, "x", make(e, "x"), 1)
    assert e.get_aggregation("x") is None
    assert get(e, "x", "aggregate:trace") is None


def test_a_classical_only_composite_is_refused(data_dir, tmp_path):
    e = hybrid("sqlite::memory:", tmp_path)
    manifest = dict(unit(e, "x", corpus_kind="aggregate:trace"), signature_ml_dsa_65="")
    with pytest.raises(ValueError, match=r"^fountain_admit_hybrid_required$"):
        e.put_aggregated_tier(json.dumps(manifest), "[]", json.dumps(agg(e, "x")), 1)
    with pytest.raises(ValueError, match=r"^decode manifest_json: "):
        e.put_aggregated_tier("[", "[]", json.dumps(agg(e, "x")), 1)
    assert e.get_aggregation("x") is None


def test_a_stored_negative_fan_in_fails_its_reads(data_dir, tmp_path, table_store):
    store = table_store
    e = hybrid(store.dsn, tmp_path)
    put_tier(e, "n1", agg(e, "n1"), 1)
    store.run(f"UPDATE {store.table('content_aggregation')} SET fan_in = -1")
    for read in (lambda: e.get_aggregation("n1"), lambda: e.list_aggregations_at_level(1, 5)):
        with pytest.raises(RuntimeError, match=r"^backend: fan_in out of u64 range$"):
            read()


# ---- Consent decay ----------------------------------------------------------------------------

def test_the_consent_decay_sweep_sheds_by_age(data_dir, tmp_path, table_store):
    store = table_store
    e = hybrid(store.dsn, tmp_path)
    # (envelope members, days old, symbols kept of 6 with N 4, K 2, M 2)
    cases = {
        "t3d": ({"consent_decay_class": "temporary"}, 3, 6),
        "t4d": ({"consent_decay_class": "temporary"}, 4, 4),
        "t7d": ({"consent_decay_class": "temporary"}, 7, 3),
        "t14d": ({"consent_decay_class": "temporary"}, 14, 0),
        "p45d": ({"consent_decay_class": "pattern"}, 45, 3),
        "cap": ({"consent_decay_class": "Temporary", "decay_protocol": "x"}, 30, 6),
        "null": ({"consent_decay_class": None, "decay_protocol": "x"}, 30, 4),
        "none": ({}, 400, 6),
        "future": ({"consent_decay_class": "temporary"}, -20, 6),
    }
    now = datetime.datetime.now(datetime.timezone.utc)
    for content_id, (members, days, _) in cases.items():
        manifest = unit(e, content_id)
        manifest["envelope"].update(members)
        put(e, sign(e, manifest), [symbol(content_id, i) for i in range(6)])
        at = (now - datetime.timedelta(days=days, minutes=1)).strftime("%Y-%m-%dT%H:%M:%SZ")
        store.run(f"UPDATE {store.table('content_manifest')} SET admitted_at = '{at}' "
                  f"WHERE content_id = '{content_id}'")
    assert e.sweep_consent_decay_once() == sum(6 - kept for _, _, kept in cases.values())
    held = json.loads(e.list_held_fountain_content("publisher-1"))
    assert {u["content_id"]: u["held_symbols"] for u in held} == {
        content_id: kept for content_id, (_, _, kept) in cases.items()}
    # Nothing more at the same age.
    assert e.sweep_consent_decay_once() == 0


def test_an_unreadable_admission_instant_fails_every_pass(data_dir, tmp_path):
    # SQLite keeps the instant as text; a PostgreSQL timestamp column holds no unreadable one.
    path = tmp_path / "store"
    store = record_stores.open_store("file", path)
    e = hybrid(store.dsn, tmp_path)
    put(e, unit(e, "bad"), [symbol("bad", 0)])
    store.run(f"UPDATE {store.table('content_manifest')} SET admitted_at = 'yesterday'")
    for _ in range(2):
        with pytest.raises(RuntimeError, match=r"^backend: decay candidate admitted_at: "):
            e.sweep_consent_decay_once()
