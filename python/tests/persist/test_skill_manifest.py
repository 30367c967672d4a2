"""Skill import manifests through Engine: the signing digest this test computes with hashlib over
the canonical form, the Ed25519 half made by an independent library, the ML-DSA-65 half by the
engine's own signer over the digest and the Ed25519 signature; then every check of the
verification with its text, a changed byte or a foreign signer refused, and the argument
refusals before the manifest is read."""

import base64
import hashlib
import inspect
import json

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519

import fenra_persist as p
import record_stores

DOMAIN = "fenra.skill_import.v2"
STEWARD_SEED = bytes(range(100, 132))
FAILED = "skill_import verify failed: Integrity check error: "
HYBRID = FAILED + "SkillImportManifest hybrid signature verification failed"


def b64(data):
    return base64.b64encode(data).decode()


def digest(manifest):
    signed = {k: manifest[k] for k in ("source", "skill_manifest_sha256", "signer_identity",
                                       "import_timestamp")}
    signed["domain"] = DOMAIN
    signed["capability_declaration"] = sorted(manifest["capability_declaration"],
                                              key=lambda c: c.encode())
    if manifest.get("valid_until") is not None:
        signed["valid_until"] = manifest["valid_until"]
    canonical = json.dumps(signed, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return hashlib.sha256(canonical.encode()).digest()


class Steward:
    def __init__(self, engine, seed=STEWARD_SEED):
        self.engine = engine
        self.key = ed25519.Ed25519PrivateKey.from_private_bytes(seed)
        self.ed_pub = b64(self.key.public_key().public_bytes(serialization.Encoding.Raw,
                                                             serialization.PublicFormat.Raw))
        self.pq_pub = engine.local_pqc_public_key_b64()

    def sign(self, manifest, pqc_message=None):
        d = digest(manifest)
        classical = self.key.sign(d)
        pqc = self.engine.local_pqc_sign(d + classical if pqc_message is None else pqc_message(d))
        return dict(manifest, signature={"classical": b64(classical),
                                         "classical_algorithm": "Ed25519", "pqc": b64(pqc),
                                         "pqc_algorithm": "ML-DSA-65", "key_id": "steward-1"})


BASE = {"source": "registry:skills.example/summarize@1.2.0",
        "skill_manifest_sha256": hashlib.sha256(b"skill manifest").hexdigest(),
        "signer_identity": "steward:ops", "import_timestamp": "2026-01-02T03:04:05.678Z",
        "capability_declaration": ["web.read", "fs.read", "fs.read", "\u00e9crire"],
        "valid_until": "2026-02-01T00:00:00.000Z"}


@pytest.fixture
def steward(data_dir, tmp_path):
    engine = record_stores.hybrid_engine("sqlite::memory:", record_stores.engine_keys(tmp_path))
    s = Steward(engine)
    # The engine's verifying key is the one an independent implementation derives from its seed.
    assert s.pq_pub == record_stores.pqc_verifying_key_b64()
    return s


def check(s, manifest, ed_pub=None, pq_pub=None, raw=None):
    text = raw if raw is not None else json.dumps(manifest).encode()
    return json.loads(s.engine.verify_skill_import_manifest_b64(
        b64(text), ed_pub or s.ed_pub, pq_pub or s.pq_pub))


def refused(s, manifest, text, **kwargs):
    with pytest.raises(RuntimeError) as caught:
        check(s, manifest, **kwargs)
    assert type(caught.value) is RuntimeError
    assert str(caught.value) == text, manifest


def test_signature_and_argument_refusals(steward):
    method = p.Engine.verify_skill_import_manifest_b64
    params = ["manifest_bytes_b64", "steward_ed25519_pub_b64", "steward_ml_dsa_65_pub_b64"]
    assert method.__text_signature__ == "($self, %s)" % ", ".join(params)
    assert list(inspect.signature(method).parameters) == ["self"] + params
    e, good = steward.engine, b64(b"{")
    short_pq = b64(base64.b64decode(steward.pq_pub)[:1951])
    cases = [
        # Each argument is checked in turn, before the manifest is read.
        (("A", steward.ed_pub, steward.pq_pub), "manifest_bytes_b64 decode: "),
        (("QQ=", steward.ed_pub, steward.pq_pub), "manifest_bytes_b64 decode: "),
        ((good, "QR==", steward.pq_pub), "steward_ed25519_pub_b64 decode: "),
        ((good, b64(bytes(31)), "!"), "steward_ed25519_pub_b64 must be 32 bytes, got 31"),
        ((good, steward.ed_pub, "!"), "steward_ml_dsa_65_pub_b64 decode: "),
        ((good, steward.ed_pub, short_pq), "steward_ml_dsa_65_pub_b64 must be 1952 bytes, got 1951"),
    ]
    for args, text in cases:
        with pytest.raises(ValueError) as caught:
            e.verify_skill_import_manifest_b64(*args)
        assert type(caught.value) is ValueError
        assert str(caught.value).startswith(text), args
        if not text.endswith(": "):
            assert str(caught.value) == text
    with pytest.raises(TypeError):
        e.verify_skill_import_manifest_b64(b"x", steward.ed_pub, steward.pq_pub)
    manifest = steward.sign(BASE)
    e.close()
    # No engine state is used: a closed engine still answers.
    assert check(steward, manifest)["valid"] is True


def test_a_signed_manifest_verifies_and_each_source_has_its_kind(steward):
    manifest = steward.sign(BASE)
    assert steward.engine.verify_skill_import_manifest_b64(
        steward_ml_dsa_65_pub_b64=steward.pq_pub, manifest_bytes_b64=b64(
            json.dumps(manifest).encode()), steward_ed25519_pub_b64=steward.ed_pub) == (
        '{"import_timestamp":"2026-01-02T03:04:05.678Z","signer_identity":"steward:ops",'
        '"skill_manifest_sha256":"%s","source":"Registry","valid":true}'
        % BASE["skill_manifest_sha256"])
    for source, kind in [("direct:https://x", "Direct"), ("local:", "Local"),
                         ("registry:r", "Registry")]:
        assert check(steward, steward.sign(dict(BASE, source=source)))["source"] == kind
    # The list is sorted before hashing; an expired manifest verifies (form only); unsigned
    # members and those the format does not name change nothing.
    shuffled = dict(manifest, capability_declaration=list(reversed(BASE[
        "capability_declaration"])))
    check(steward, shuffled)
    check(steward, steward.sign(dict(BASE, valid_until="2000-01-01T00:00:00.000Z")))
    check(steward, steward.sign({k: v for k, v in BASE.items() if k != "valid_until"}))
    check(steward, steward.sign(dict(BASE, valid_until=None)))
    sig = manifest["signature"]
    for member in ("classical_algorithm", "pqc_algorithm", "key_id"):
        check(steward, dict(manifest, signature=dict(sig, **{member: "other"})))
    check(steward, dict(manifest, note="not signed"))
    # The positional form: the seven values in declared order.
    check(steward, None, raw=json.dumps([manifest[k] for k in (
        "source", "skill_manifest_sha256", "signer_identity", "import_timestamp",
        "capability_declaration", "valid_until", "signature")]).encode())


def test_changed_bytes_and_foreign_signers_fail_the_hybrid_signature(steward):
    manifest = steward.sign(BASE)
    changed = [
        dict(manifest, source="registry:skills.example/summarize@1.2.1"),
        dict(manifest, skill_manifest_sha256=hashlib.sha256(b"other").hexdigest()),
        dict(manifest, signer_identity="steward:opS"),
        dict(manifest, import_timestamp="2026-01-02T03:04:05.679Z"),
        dict(manifest, valid_until="2026-02-01T00:00:00.001Z"),
        {k: v for k, v in manifest.items() if k != "valid_until"},
        dict(manifest, capability_declaration=BASE["capability_declaration"] + ["x"]),
        dict(manifest, capability_declaration=BASE["capability_declaration"][1:]),
    ]
    for m in changed:
        refused(steward, m, HYBRID)
    # One byte changed in the manifest's own bytes.
    raw = bytearray(json.dumps(manifest).encode())
    at = raw.index(b"steward:ops") + 8
    raw[at] ^= 0x20
    refused(steward, None, HYBRID, raw=bytes(raw))
    # A foreign Ed25519 key, a foreign ML-DSA-65 key (another key of the vectors), an ML-DSA-65
    # signature over the digest alone, and the halves of another manifest.
    foreign_ed = Steward(steward.engine, seed=bytes(32)).ed_pub
    foreign_pq = [k["verifying_key_b64"] for k in json.loads(record_stores.VECTORS.read_text())[
        "keys"] if k["verifying_key_b64"] != steward.pq_pub][0]
    refused(steward, manifest, HYBRID, ed_pub=foreign_ed)
    refused(steward, manifest, HYBRID, pq_pub=foreign_pq)
    refused(steward, steward.sign(BASE, pqc_message=lambda d: d), HYBRID)
    other = steward.sign(dict(BASE, signer_identity="x"))
    refused(steward, dict(manifest, signature=dict(manifest["signature"],
                                                   pqc=other["signature"]["pqc"])), HYBRID)


FORM = [
    # (members replaced, the text after the core's prefix)
    ({"source": "registry//x"},
     "SkillImportManifest source prefix not in {registry:,direct:,local:}: registry//x"),
    ({"source": "Registry:" + "x" * 40},
     "SkillImportManifest source prefix not in {registry:,direct:,local:}: Registry:" + "x" * 23),
    ({"source": "r" * 31 + "\u00e9tail"},
     "SkillImportManifest source prefix not in {registry:,direct:,local:}: " + "r" * 31
     + "\u00e9tail"),
    ({"skill_manifest_sha256": "a" * 63},
     "skill_manifest_sha256: \u00a70.6 violation \u2014 expected 64 hex chars, got 63 ("
     + "a" * 16 + ")"),
    ({"skill_manifest_sha256": "0x" + "a" * 62},
     "skill_manifest_sha256: \u00a70.6 violation \u2014 `0x` prefix not allowed in canonical hex"),
    ({"skill_manifest_sha256": "A" + "a" * 63},
     "skill_manifest_sha256: \u00a70.6 violation \u2014 non-lowercase-hex char in A" + "a" * 15),
    ({"import_timestamp": "2026-01-02 03:04:05.678Z"},
     "import_timestamp: \u00a70.5 violation \u2014 expected `T` at position 10, got  "),
    ({"import_timestamp": "2026-01-02T03:04:05.678901Z"},
     "import_timestamp: \u00a70.5 violation \u2014 expected 24-char canonical form, got 27 "
     "(2026-01-02T03:04:05.6789)"),
    ({"import_timestamp": "2026-01-02T03:04:05,678Z"},
     "import_timestamp: \u00a70.5 violation \u2014 expected `.` (millisecond separator) at "
     "position 19, got ,"),
    ({"import_timestamp": "2026-01-02T03:04:05.678+"},
     "import_timestamp: \u00a70.5 violation \u2014 expected `Z` (UTC suffix) at position 23, got +"),
    ({"import_timestamp": "2026/01-02T03:04:05.678Z"},
     "import_timestamp: \u00a70.5 violation \u2014 expected `-` at position 4, got /"),
    ({"import_timestamp": "20x6-01-02T03:04:05.678Z"},
     "import_timestamp: \u00a70.5 violation \u2014 non-digit at position 2 (x)"),
    # The fixed characters are checked before the digits.
    ({"import_timestamp": "20x6-01-02T03:04:05.678+"},
     "import_timestamp: \u00a70.5 violation \u2014 expected `Z` (UTC suffix) at position 23, got +"),
    ({"valid_until": "2026-02-01T00:00:00Z"},
     "valid_until: \u00a70.5 violation \u2014 expected 24-char canonical form, got 20 "
     "(2026-02-01T00:00:00Z)"),
]


@pytest.mark.parametrize("members,text", FORM)
def test_form_checks_come_before_the_signatures(steward, members, text):
    refused(steward, steward.sign(dict(BASE, **members)), FAILED + text)


def test_a_month_13_passes_the_form_check(steward):
    check(steward, steward.sign(dict(BASE, import_timestamp="2026-13-02T03:04:05.678Z")))


def test_reading_and_signature_encodings(steward):
    manifest = steward.sign(BASE)
    sig = manifest["signature"]
    cases = [
        (b"{", "SkillImportManifest parse failed: "),
        (json.dumps({k: v for k, v in manifest.items() if k not in ("source", "signer_identity")}
                    ).encode(), "SkillImportManifest parse failed: missing field `source`"),
        (json.dumps(manifest)[:-1].encode() + b', "source": "local:"}',
         "SkillImportManifest parse failed: duplicate field `source`"),
        (json.dumps(dict(manifest, signature=dict(sig, key_id=None))).encode(),
         "SkillImportManifest parse failed: invalid type: null, expected a string"),
        (json.dumps(manifest).encode().replace(b"steward:ops", b"steward:\xff"),
         "SkillImportManifest parse failed: "),
        (json.dumps(dict(manifest, signature=dict(sig, classical="!!"))).encode(),
         "Invalid classical signature base64: "),
        (json.dumps(dict(manifest, signature=dict(sig, classical=b64(bytes(63))))).encode(),
         "Ed25519 verification error: "),
        (json.dumps(dict(manifest, signature=dict(sig, pqc="!!"))).encode(),
         "Invalid PQC signature base64: "),
        (json.dumps(dict(manifest, signature=dict(sig, pqc=b64(bytes(100))))).encode(),
         "ML-DSA-65 verification error: "),
    ]
    for raw, text in cases:
        with pytest.raises(RuntimeError) as caught:
            check(steward, None, raw=raw)
        assert str(caught.value).startswith(FAILED + text), (raw[:60], str(caught.value))
    # A classical signature that does not verify ends the check before the PQC half is read.
    other = steward.sign(dict(BASE, signer_identity="x"))
    refused(steward, dict(manifest, signature=dict(sig, classical=other["signature"]["classical"],
                                                   pqc="!!")), HYBRID)
