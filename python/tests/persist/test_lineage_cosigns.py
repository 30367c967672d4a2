"""A witness's co-signature of a lineage head this node holds, on a SQLite file, SQLite in memory
and PostgreSQL: every node holds the lineage of the genesis family root, so a cosign of its held
head, signed with the node's real hybrid key registered as a witness, is inserted once, shows in
the node's view of that lineage, and one naming another instant for that head is refused."""

import json
import re

import pytest

from test_trust_root_bundle_doors import cosign, engine  # noqa: F401 (fixture)

ROOT = "duduzavo-dizivo"
INSTANT = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?Z$")


def test_a_cosign_of_the_held_head_is_inserted_once_and_seen_in_the_view(engine):
    before_text = engine.lineage_head_json(ROOT)
    before = json.loads(before_text)
    assert list(before) == ["witnessed_head", "held_head", "quorum", "community",
                            "latest_cosign_at"]
    digest, asserted = before["held_head"]
    assert re.fullmatch("[0-9a-f]{64}", digest) and INSTANT.match(asserted)
    assert before["latest_cosign_at"] is None and before["community"] is None

    me = engine.register_self_federation_key("witness", "ref:w")
    fields = {"lineage_key_id": ROOT, "head_digest_sha256_hex": digest,
              "head_asserted_at": asserted}
    # An instant the head was not asserted at is refused, and nothing is held.
    wrong = cosign(engine, me, **dict(fields, head_asserted_at="2020-01-01T00:00:00Z"))
    assert engine.put_lineage_head_cosign_json(json.dumps(wrong)) == (
        '{"outcome":"refused","reason":"head_instant_mismatch"}')
    assert engine.lineage_head_json(ROOT) == before_text

    good = cosign(engine, me, **fields)
    assert engine.put_lineage_head_cosign_json(json.dumps(good)) == '{"outcome":"inserted"}'
    assert engine.put_lineage_head_cosign_json(json.dumps(good)) == '{"outcome":"unchanged"}'
    after = json.loads(engine.lineage_head_json(ROOT))
    assert after["held_head"] == [digest, asserted]
    assert INSTANT.match(after["latest_cosign_at"])
    assert after["latest_cosign_at"].rstrip("Z").startswith(good["signed_at"][:19])
    # A founder of the root is no witness of it, whatever its key.
    founder = cosign(engine, "A1", **fields)
    assert json.loads(engine.put_lineage_head_cosign_json(json.dumps(founder)))["outcome"] == \
        "refused"
