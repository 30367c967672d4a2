"""Locale Merkle trees through Engine: leaf hashes, padded roots and inclusion proofs against a
tree this test builds with hashlib, a changed leaf, sibling or index refused, and the readers'
and checks' refusals with their texts. The methods use no engine state: a closed engine answers
too."""

import hashlib
import inspect
import json

import pytest

import fenra_persist as p

DOMAIN = "fenra.locale_manifest.v2"


def jcs(obj):
    # RFC 8785 for an object of ASCII-keyed strings: sorted keys, no whitespace, and strings
    # escaped as JSON requires, non-ASCII left as UTF-8.
    return json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def leaf_hash(leaf):
    locale = leaf.get("locale", leaf.get("lang_code"))
    body = {"domain": DOMAIN, "target": leaf["target"], "locale": locale,
            "files_root": leaf["files_root"], "build_id": leaf["build_id"],
            "signer_identity": leaf["signer_identity"]}
    return hashlib.sha256(b"\x00" + jcs(body)).digest()


def node(left, right):
    return hashlib.sha256(b"\x01" + left + right).digest()


def padded(hashes):
    size = 1
    while size < len(hashes):
        size *= 2
    return hashes + [hashes[-1]] * (size - len(hashes))


def root(hashes):
    level = padded(hashes)
    while len(level) > 1:
        level = [node(level[i], level[i + 1]) for i in range(0, len(level), 2)]
    return level[0]


def proof(hashes, index):
    level, siblings, i = padded(hashes), [], index
    size = len(level)
    while len(level) > 1:
        siblings.append(level[i ^ 1].hex())
        level = [node(level[k], level[k + 1]) for k in range(0, len(level), 2)]
        i //= 2
    return {"leaf_hash": hashes[index].hex(), "sibling_hashes": siblings, "leaf_index": index,
            "tree_size": size}


def leaf(locale, target="app-web"):
    return {"target": target, "locale": locale, "files_root": "sha256:" + locale * 4,
            "build_id": "build-7", "signer_identity": "steward:ops"}


LEAVES = [leaf(code) for code in ("en", "fr", "de", "ja", "pt-BR")]


@pytest.fixture
def engine(data_dir):
    return p.Engine("sqlite::memory:", "node-signer")


def verify(e, lf, pr, expected):
    return json.loads(e.verify_locale_inclusion_json(json.dumps(lf), json.dumps(pr), expected))


def test_signatures_and_a_closed_engine(engine):
    for name, params in [("locale_leaf_hash_hex", ["leaf_json"]),
                         ("locale_merkle_root_hex", ["leaves_json"]),
                         ("verify_locale_inclusion_json",
                          ["leaf_json", "proof_json", "expected_root_hex"])]:
        method = getattr(p.Engine, name)
        assert method.__text_signature__ == "($self, %s)" % ", ".join(params)
        assert list(inspect.signature(method).parameters) == ["self"] + params
    with pytest.raises(TypeError):
        engine.locale_leaf_hash_hex(b"{}")
    with pytest.raises(TypeError):
        engine.verify_locale_inclusion_json("{}", "{}")
    engine.close()
    assert engine.locale_leaf_hash_hex(leaf_json=json.dumps(LEAVES[0])) == (
        leaf_hash(LEAVES[0]).hex())


def test_leaf_hashes_and_padded_roots_match_hashlib(engine):
    for lf in LEAVES + [leaf("zh", target='we"b\u00e9')]:
        assert engine.locale_leaf_hash_hex(json.dumps(lf)) == leaf_hash(lf).hex()
    a, b, c = LEAVES[:3]
    # lang_code names the same member; unknown members and the array form change nothing.
    alias = {k if k != "locale" else "lang_code": v for k, v in a.items()}
    extra = dict(a, comment="ignored", nested={"x": [1]})
    positional = [a["target"], a["locale"], a["files_root"], a["build_id"], a["signer_identity"]]
    for form in (alias, extra, positional):
        assert engine.locale_leaf_hash_hex(json.dumps(form)) == leaf_hash(a).hex()

    def root_hex(leaves):
        return engine.locale_merkle_root_hex(json.dumps(leaves))

    hashes = [leaf_hash(lf) for lf in LEAVES]
    for n in range(1, 6):
        assert root_hex(LEAVES[:n]) == root(hashes[:n]).hex(), n
    assert root_hex([a]) == leaf_hash(a).hex()
    assert root_hex([a, b, c]) == root_hex([a, b, c, c])
    assert root_hex([a, b]) != root_hex([b, a])


def test_every_leaf_of_padded_trees_proves_and_tampering_fails(engine):
    for n in (1, 2, 3, 5):
        hashes = [leaf_hash(lf) for lf in LEAVES[:n]]
        expected = root(hashes).hex()
        for index in range(n):
            pr = dict(proof(hashes, index), lang_code=LEAVES[index]["locale"])
            assert verify(engine, LEAVES[index], pr, expected) == {
                "lang_code": LEAVES[index]["locale"], "target": "app-web", "valid": True}
            # The root and the hashes in any case, with or without the prefix.
            upper = dict(pr, leaf_hash="sha256:" + pr["leaf_hash"].upper())
            verify(engine, LEAVES[index], upper, "sha256:" + expected.upper())
    hashes = [leaf_hash(lf) for lf in LEAVES[:3]]
    expected = root(hashes).hex()
    last = dict(proof(hashes, 2), lang_code="de")
    # The last real leaf of three: the padded copy of itself is its first sibling.
    assert (last["tree_size"], last["leaf_index"]) == (4, 2)
    assert last["sibling_hashes"][0] == hashes[2].hex()
    verify(engine, LEAVES[2], last, expected)
    # Position 3 holds the padded copy of the same leaf, so it proves too.
    verify(engine, LEAVES[2], dict(last, leaf_index=3), expected)

    flipped = bytearray(bytes.fromhex(last["sibling_hashes"][1]))
    flipped[0] ^= 1
    wrong_root = "reconstructed root != expected parent root"
    cases = [
        (dict(LEAVES[2], build_id="build-8"), last,
         "leaf_hash != computed leaf hash from sub-manifest"),
        (LEAVES[2], dict(last, sibling_hashes=[last["sibling_hashes"][0], flipped.hex()]),
         wrong_root),
        (LEAVES[2], dict(last, leaf_index=0), wrong_root),
        (LEAVES[1], dict(proof(hashes, 1), lang_code="fr", leaf_index=0), wrong_root),
    ]
    for lf, pr, text in cases:
        with pytest.raises(RuntimeError) as refused:
            verify(engine, lf, pr, expected)
        assert str(refused.value) == (
            "locale_inclusion verify failed: Integrity check error: locale inclusion proof " + text)
    with pytest.raises(RuntimeError, match="reconstructed root"):
        verify(engine, LEAVES[2], last, root(hashes[:2]).hex())


def test_proof_checks_in_order(engine):
    one = leaf_hash(LEAVES[0]).hex()
    good = {"leaf_hash": one, "lang_code": "en", "sibling_hashes": [], "leaf_index": 0,
            "tree_size": 1}
    verify(engine, LEAVES[0], good, one)
    sibling = "ab" * 32
    proof_text = "locale inclusion proof "
    cases = [
        # Every hash right but the locale: the mismatch comes first, before any hash is read.
        (dict(good, lang_code="EN"), proof_text + "lang_code mismatch: leaf=en, proof=EN"),
        (dict(good, lang_code="EN", leaf_hash="zz"),
         proof_text + "lang_code mismatch: leaf=en, proof=EN"),
        (dict(good, leaf_hash=one[:-1]),
         "leaf_hash: hex decode failed (hex string odd length (63))"),
        (dict(good, leaf_hash="z" + one[1:]), "leaf_hash: hex decode failed (invalid hex char: z)"),
        (dict(good, leaf_hash="ab" * 31), "leaf_hash: expected 32 bytes, got 31"),
        (dict(good, tree_size=0),
         proof_text + "tree_size not a power of 2 (got 0); padding contract violated"),
        (dict(good, tree_size=6, leaf_index=9),
         proof_text + "tree_size not a power of 2 (got 6); padding contract violated"),
        (dict(good, leaf_index=1), proof_text + "leaf_index 1 >= tree_size 1"),
        (dict(good, tree_size=8, leaf_index=8), proof_text + "leaf_index 8 >= tree_size 8"),
        (dict(good, tree_size=8, sibling_hashes=[sibling, sibling]),
         proof_text + "sibling count 2 != log2(tree_size)=3"),
        (dict(good, tree_size=4, sibling_hashes=[sibling, sibling[:-1]]),
         "sibling_hashes[1]: hex decode failed (hex string odd length (63))"),
    ]
    for pr, text in cases:
        with pytest.raises(RuntimeError) as refused:
            verify(engine, LEAVES[0], pr, one)
        assert type(refused.value) is RuntimeError
        assert str(refused.value) == (
            "locale_inclusion verify failed: Integrity check error: " + text), pr


REFUSALS = [
    # (method, arguments, message or its beginning); all ValueError, before any hashing.
    ("locale_leaf_hash_hex", ("{",), "LocaleLeaf decode: "),
    ("locale_leaf_hash_hex", (json.dumps({"target": "t"}),),
     "LocaleLeaf decode: missing field `locale`"),
    ("locale_leaf_hash_hex", ('{"target":"t","build_id":"b"}',),
     "LocaleLeaf decode: missing field `locale`"),
    ("locale_leaf_hash_hex", (json.dumps(dict(LEAVES[0], lang_code="en"))[:-1] + "}",),
     "LocaleLeaf decode: duplicate field `locale`"),
    ("locale_leaf_hash_hex", ('{"target":"t","target":"t"}',),
     "LocaleLeaf decode: duplicate field `target`"),
    ("locale_leaf_hash_hex", (json.dumps(dict(LEAVES[0], build_id=7)),),
     "LocaleLeaf decode: invalid type: integer `7`, expected a string"),
    ("locale_leaf_hash_hex", (json.dumps(LEAVES[0]) + " []",), "LocaleLeaf decode: trailing"),
    ("locale_leaf_hash_hex", ('["t", "en"]',),
     "LocaleLeaf decode: invalid length 2, expected struct LocaleLeaf with 5 elements"),
    ("locale_merkle_root_hex", ("[]",),
     "leaves array must be non-empty (\u00a73.2.1.2 forbids empty trees)"),
    ("locale_merkle_root_hex", (json.dumps(LEAVES[0]),), "leaves array decode: "),
    ("locale_merkle_root_hex", (json.dumps([LEAVES[0], {"target": "t"}]),),
     "leaves array decode: missing field `locale`"),
    ("verify_locale_inclusion_json", ("{}", "{}", "00" * 32), "LocaleLeaf decode: "),
    ("verify_locale_inclusion_json", (json.dumps(LEAVES[0]), '{"leaf_hash": "x"}', "00" * 32),
     "LocaleInclusionProof decode: missing field `lang_code`"),
    ("verify_locale_inclusion_json",
     (json.dumps(LEAVES[0]), json.dumps({"leaf_hash": "", "lang_code": "en", "sibling_hashes": [],
                                         "leaf_index": -1, "tree_size": 1}), "00" * 32),
     "LocaleInclusionProof decode: "),
    ("verify_locale_inclusion_json",
     (json.dumps(LEAVES[0]), json.dumps(["", "en", [], 0, 1]), "0" * 63),
     "expected_root_hex hex decode: "),
    ("verify_locale_inclusion_json",
     (json.dumps(LEAVES[0]), json.dumps(["", "en", [], 0, 1]), "xy" * 32),
     "expected_root_hex hex decode: "),
    ("verify_locale_inclusion_json",
     (json.dumps(LEAVES[0]), json.dumps(["", "en", [], 0, 1]), "ab" * 31),
     "expected_root_hex must be 32 bytes (64 hex chars), got 31"),
    ("verify_locale_inclusion_json",
     (json.dumps(LEAVES[0]), json.dumps(["", "en", [], 0, 1]), "sha256:"),
     "expected_root_hex must be 32 bytes (64 hex chars), got 0"),
]


@pytest.mark.parametrize("name,args,text", REFUSALS)
def test_malformed_arguments_are_value_errors(engine, name, args, text):
    with pytest.raises(ValueError) as refused:
        getattr(engine, name)(*args)
    assert type(refused.value) is ValueError
    assert str(refused.value).startswith(text)
