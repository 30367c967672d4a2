"""The holder index of a blob and the renditions of an original, read through the Engine on a
SQLite file, SQLite in memory and PostgreSQL: who announced holding the bytes (a claim of any age
while this node holds them, else only claims of the last 24 hours), the holders backed by this
node's own copy, the holders with the sizes they signed, what one attester holds, and an
original's renditions. The claims are dated by the test on either side of the window; nothing
sleeps."""

import datetime
import hashlib
import json
import uuid

import pytest

import fenra_persist as p
import record_stores
from conftest import refused_open_and_closed
from directory_rows import literal
from test_blob_custody_doors import b64

HOURS = datetime.timedelta(hours=1)


def when(delta):
    """The UTC time `delta` from now as the store keeps it; the window is judged from the clock
    the call reads, a minute away from either side."""
    return (datetime.datetime.now(datetime.timezone.utc) + delta).isoformat()


FRESH = -24 * HOURS + datetime.timedelta(minutes=1)
STALE = -24 * HOURS - datetime.timedelta(minutes=1)


@pytest.fixture(params=["file", "memory", "postgres"])
def node(request, data_dir, seeds, tmp_path):
    e = record_stores.open_node(request.param, seeds, tmp_path)
    e.me = e.register_self_federation_key("agent", "ref:a")  # the claim of a put names it
    yield e
    e.close_blocking()


class Claims:
    """Attestation rows of holders about themselves, written past the engine as an admitted
    claim or retraction is stored."""

    def __init__(self, store):
        self.store, self.keys = store, set()

    def key(self, key_id):
        if key_id not in self.keys:
            self.keys.add(key_id)
            self.store.key(key_id, "pk-" + key_id)

    def row(self, key_id, attestation_type, envelope, asserted_at, attestation_id=None):
        self.key(key_id)
        attestation_id = attestation_id or str(uuid.uuid4())
        text = envelope if isinstance(envelope, str) else json.dumps(envelope)
        s = self.store
        s.run(f"INSERT INTO {s.table('federation_attestations')} (attestation_id, "
              "attesting_key_id, attested_key_id, attestation_type, weight, asserted_at, "
              "attestation_envelope, original_content_hash, scrub_signature_classical, "
              "scrub_key_id, scrub_timestamp, persist_row_hash, tier, cohort_scope, admitted_at) "
              f"VALUES ({literal(attestation_id)}, {literal(key_id)}, {literal(key_id)}, "
              f"{literal(attestation_type)}, 0, {literal(asserted_at)}, {literal(text)}, "
              f"{s._bytes('00')}, 'sig', {literal(key_id)}, {literal(asserted_at)}, 'h', "
              f"'federation', 'federation', {literal(asserted_at)})")
        return attestation_id

    def holds(self, key_id, sha, asserted_at, refs=None, size=10, attestation_id=None):
        envelope = {"evidence_refs": refs if refs is not None else [sha]}
        if size is not None:
            envelope["size"] = size
        return self.row(key_id, "holds_bytes:sha256:" + sha[:8], envelope, asserted_at,
                        attestation_id)

    def retracts(self, key_id, claim_id, kind="withdraws"):
        self.row(key_id, kind, {"references_attestation_id": claim_id}, when(-HOURS))


def test_text_signatures():
    for name, params in [("list_holders_json", "sha256_hex"),
                         ("list_local_holders_json", "sha256_hex"),
                         ("list_holders_sized_json", "sha256_hex"),
                         ("list_held_by_json", "attesting_key_id"),
                         ("list_derived_json", "original_sha256_hex")]:
        assert getattr(p.Engine, name).__text_signature__ == f"($self, {params})"


def test_this_nodes_own_claim_on_every_store(node):
    body = b"held bytes"
    sha = json.loads(node.put_blob_scoped("federation", b64(body)))["at_rest_sha256"]
    assert node.list_holders_json(sha) == f'["{node.me}"]'
    assert node.list_local_holders_json(sha) == f'["{node.me}"]'
    assert node.list_holders_sized_json(sha) == f'[{{"key_id":"{node.me}","size":{len(body)}}}]'
    assert node.list_held_by_json(node.me) == f'["{sha}"]'
    # Upper-case hex names the same blob.
    assert node.list_holders_json(sha.upper()) == f'["{node.me}"]'
    # An empty index answers the empty array.
    other = "cd" * 32
    for read in ("list_holders_json", "list_local_holders_json", "list_holders_sized_json"):
        assert getattr(node, read)(other) == "[]"
    assert node.list_held_by_json("nobody") == "[]"


@pytest.mark.parametrize("kind", ["file", "postgres"])
def test_the_freshness_window_over_dated_claims(data_dir, seeds, tmp_path, kind):
    e = record_stores.open_node(kind, seeds, tmp_path)
    try:
        e.me = e.register_self_federation_key("agent", "ref:a")
        claims = Claims(e.store)
        # X is not held here; Y is.
        x = hashlib.sha256(b"not held here").hexdigest()
        y = json.loads(e.put_blob_scoped("federation", b64(b"held here")))["at_rest_sha256"]
        twin = x[:8] + "0" * 56  # shares the tag's 8 digits, names another blob

        claims.holds("h-fresh", x, when(FRESH))
        claims.holds("h-stale", x, when(STALE))
        claims.holds("h-old", y, when(-25 * HOURS))
        claims.retracts("h-gone", claims.holds("h-gone", x, when(FRESH)))
        claims.retracts("h-recanted", claims.holds("h-recanted", x, when(FRESH)), "recants")
        # A withdrawal by another key retracts nothing.
        claims.retracts("h-fresh", claims.holds("h-kept", x, when(FRESH)))
        claims.holds("h-twin", x, when(FRESH), refs=[twin])
        claims.holds("h-upper", x, when(FRESH), refs=[x.upper()])
        claims.holds("h-second", x, when(FRESH), refs=["ee" * 32, x])

        # Any element of evidence_refs names the blob for the discovery read.
        assert sorted(json.loads(e.list_holders_json(x))) == ["h-fresh", "h-kept", "h-second"]
        # Bytes held here vouch for their claims whatever their age.
        assert sorted(json.loads(e.list_holders_json(y))) == sorted(["h-old", e.me])
        assert sorted(json.loads(e.list_local_holders_json(y))) == sorted(["h-old", e.me])
        # Nothing held here: no claim is read at all.
        assert e.list_local_holders_json(x) == "[]"

        # The inverse read always applies the window, and looks at the first reference only.
        assert e.list_held_by_json("h-fresh") == f'["{x}"]'
        assert e.list_held_by_json("h-stale") == "[]"
        assert e.list_held_by_json("h-old") == "[]"
        assert e.list_held_by_json("h-gone") == "[]"
        assert e.list_held_by_json("h-upper") == f'["{x}"]'
        assert e.list_held_by_json("h-second") == f'["{"ee" * 32}"]'
    finally:
        e.close_blocking()


@pytest.mark.parametrize("kind", ["file", "postgres"])
def test_sized_holders_take_the_first_valid_size_in_byte_order(data_dir, seeds, tmp_path, kind):
    e = record_stores.open_node(kind, seeds, tmp_path)
    try:
        e.register_self_federation_key("agent", "ref:a")
        claims = Claims(e.store)
        x = hashlib.sha256(b"sized").hexdigest()
        old = when(-30 * HOURS)  # age plays no part here
        low, high = "00000000-0000-4000-8000-000000000000", "ffffffff-0000-4000-8000-000000000000"
        # Two claims of one holder: the lower attestation id wins unless its size is unusable.
        claims.holds("b-two", x, old, size=5, attestation_id=low)
        claims.holds("b-two", x, old, size=9, attestation_id=high)
        claims.holds("a-zero", x, old, size=0, attestation_id=low.replace("0000-4", "0001-4"))
        claims.holds("a-zero", x, old, size=7, attestation_id=high.replace("0000-4", "0001-4"))
        for i, bad in enumerate(['1.0', '1e3', '-1', '"5"', '18446744073709551616', 'null']):
            claims.row(f"c-bad{i}", "holds_bytes:sha256:" + x[:8],
                       '{"evidence_refs":["%s"],"size":%s}' % (x, bad), old)
        claims.holds("Z-max", x, old, size=18446744073709551615)
        claims.retracts("d-gone", claims.holds("d-gone", x, old))
        claims.holds("e-custody", x, old, size=None)  # no size at all
        claims.row("f-custody", "holds_bytes:sha256:" + x[:8],
                   {"evidence_refs": [x], "size": 3, "dimension": "custody:ack:v1"}, old)
        # Byte order puts "Z" before "a", whatever the database's collation says.
        assert e.list_holders_sized_json(x) == (
            '[{"key_id":"Z-max","size":18446744073709551615},{"key_id":"a-zero","size":7},'
            '{"key_id":"b-two","size":5}]')
    finally:
        e.close_blocking()


DIGEST_READS = ["list_holders_json", "list_local_holders_json", "list_holders_sized_json"]


@pytest.mark.parametrize("read", DIGEST_READS)
@pytest.mark.parametrize("digest, text", [
    ("zz" * 32, "sha256 hex decode: "),
    ("ab" * 31 + "a", "sha256 hex decode: "),
    ("ab" * 31, "sha256 must be 32 bytes (64 hex chars), got 31 bytes"),
    ("ab" * 33, "sha256 must be 32 bytes (64 hex chars), got 33 bytes"),
])
def test_a_malformed_digest_is_refused_before_the_store(node, read, digest, text):
    with pytest.raises(ValueError) as refused:
        getattr(node, read)(digest)
    assert str(refused.value).startswith(text), str(refused.value)
    assert getattr(node, read)("ab" * 32) == "[]"  # the engine stays usable


@pytest.mark.parametrize("read", DIGEST_READS + ["list_held_by_json", "list_derived_json"])
def test_order_of_checks(data_dir, read):
    param = {"list_held_by_json": "attesting_key_id",
             "list_derived_json": "original_sha256_hex"}.get(read, "sha256_hex")
    e = p.Engine("sqlite::memory:", "k")
    # The argument's type is checked before the engine, open or closed.
    refused_open_and_closed(e, read, (7,), {}, TypeError,
                            f"{read}() argument '{param}' must be str, not int", "")
    # A closed engine refuses before the digest is parsed.
    with pytest.raises(p.EngineClosed):
        getattr(e, read)("not hex")


@pytest.mark.parametrize("kind", ["file", "postgres"])
def test_renditions_of_an_original(data_dir, seeds, tmp_path, kind):
    e = record_stores.open_node(kind, seeds, tmp_path)
    try:
        s = e.store
        original = hashlib.sha256(b"original").hexdigest()
        poster, thumb = sorted(hashlib.sha256(t).hexdigest() for t in (b"poster", b"thumb"))
        for rendition, fmt, width, height, role in [
                (thumb, "image/webp", 320, 180, "thumbnail"),
                (poster, "text/vtt", None, None, "caption_track")]:
            px = lambda v: "NULL" if v is None else str(v)
            s.run(f"INSERT INTO {s.table('blob_renditions')} (rendition_sha256, original_sha256, "
                  "format, size, width, height, role, source_attestation_id, cohort_scope) "
                  f"VALUES ({s._bytes(rendition)}, {s._bytes(original)}, {literal(fmt)}, 42, "
                  f"{px(width)}, {px(height)}, {literal(role)}, 'att-{role}', 'federation')")
        want = (
            f'[{{"rendition_sha256_hex":"{poster}","original_sha256_hex":"{original}",'
            '"format":"text/vtt","size":42,"width":null,"height":null,"role":"caption_track",'
            '"source_attestation_id":"att-caption_track","cohort_scope":"federation"},'
            f'{{"rendition_sha256_hex":"{thumb}","original_sha256_hex":"{original}",'
            '"format":"image/webp","size":42,"width":320,"height":180,"role":"thumbnail",'
            '"source_attestation_id":"att-thumbnail","cohort_scope":"federation"}]')
        assert e.list_derived_json(original) == want
        assert e.list_derived_json(original.upper()) == want
        assert e.list_derived_json(thumb) == "[]"
    finally:
        e.close_blocking()


@pytest.mark.parametrize("digest, text", [
    ("zz" * 32, "sha256 hex `%s`: " % ("zz" * 32)),
    ("ab" * 31, "sha256 hex `%s`: 31 bytes, expected 32" % ("ab" * 31)),
])
def test_a_malformed_original_is_refused_with_its_text(node, digest, text):
    with pytest.raises(ValueError) as refused:
        node.list_derived_json(digest)
    assert str(refused.value).startswith(text), str(refused.value)
    assert node.list_derived_json("ab" * 32) == "[]"
