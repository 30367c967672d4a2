"""Organizations, memberships and partner records read from the host: the whole history of one
id in attestation_id order, and the since pages in this node's admission order under a strict
pair cursor that neither skips nor repeats rows sharing one admission instant."""

import json

import pytest

import fenra_persist as p
from directory_rows import literal
from record_stores import open_store

KINDS = ["organizations", "org_memberships", "partner_records"]
FOR = {"organizations": "org_id", "org_memberships": "org_id", "partner_records": "license_id"}
HALF = ("operational_list_since: the cursor is the PAIR (#668) \u2014 supply both since_rfc3339 "
        "and since_id, or neither. Half a cursor would page from the start of that instant and "
        "re-serve every row tied at it.")
T1 = "2026-02-01T00:00:00Z"


@pytest.mark.parametrize("kind", KINDS)
def test_text_signatures_and_argument_conversion(data_dir, kind):
    for_method, since_method = getattr(p.Engine, f"list_{kind}_for"), getattr(
        p.Engine, f"list_{kind}_since")
    assert for_method.__text_signature__ == f"($self, {FOR[kind]})"
    assert since_method.__text_signature__ == "($self, since_rfc3339, since_id, limit)"
    e = p.Engine("sqlite::memory:", "k")
    with pytest.raises(TypeError) as wrong:
        getattr(e, f"list_{kind}_for")(None)
    assert str(wrong.value) == f"list_{kind}_for() argument '{FOR[kind]}' must be str, not NoneType"
    since = getattr(e, f"list_{kind}_since")
    for limit in (-1, 2 ** 32):
        with pytest.raises(OverflowError):
            since(None, None, limit)
    with pytest.raises(TypeError):
        since(1, None, 1)
    # The cursor is read before the store: half a cursor or a bad instant reads nothing.
    for since_rfc3339, since_id, text in ((T1, None, HALF), ("", "x", HALF), (T1, "", HALF),
                                          ("2026-02-01", "x", "since_rfc3339 parse: "),
                                          ("soon", "x", "since_rfc3339 parse: ")):
        with pytest.raises(ValueError) as refused:
            since(since_rfc3339, since_id, 10)
        assert str(refused.value).startswith(text), str(refused.value)
    assert since("", "", 10) == "[]" and since(None, None, 0) == "[]"
    assert getattr(e, f"list_{kind}_for")("") == "[]"
    e.close()
    with pytest.raises(p.EngineClosed):
        since(None, None, 1)


def organization(store, attestation_id, org_id, admitted_at, name="Org"):
    store.run(
        f"INSERT INTO {store.table('federation_organizations')} (attestation_id, org_id, name, "
        "org_type, status, asserted_at, attesting_key_id, signed_envelope, "
        "ed25519_signature_base64, persist_row_hash, admitted_at) VALUES "
        f"({literal(attestation_id)}, {literal(org_id)}, {literal(name)}, 'internal', 'active', "
        f"'2026-01-01T00:00:00Z', 'k-a', '{{}}', 'c2ln', 'h', {literal(admitted_at)})")


@pytest.mark.parametrize("kind", ["file", "postgres"])
def test_history_and_pages_end_to_end(data_dir, tmp_path, kind):
    store = open_store(kind, tmp_path / "store")
    e = p.Engine(store.dsn, "k")
    # Admission instants in the store's own text form.
    admitted = "2026-02-01T00:00:00+00:00"
    for attestation_id in ("o-3", "o-1", "o-2"):
        organization(store, attestation_id, "org-1", admitted, name="v-" + attestation_id)
    organization(store, "o-5", "org-2", admitted)
    organization(store, "o-4", "org-2", "2026-02-01T00:00:00.250+00:00")

    history = json.loads(e.list_organizations_for("org-1"))
    assert [row["attestation_id"] for row in history] == ["o-1", "o-2", "o-3"]
    assert history[0]["name"] == "v-o-1" and history[0]["org_id"] == "org-1"
    assert e.list_organizations_for("org-9") == "[]"
    assert e.list_org_memberships_for("org-1") == "[]"

    seen, pages, cursor = [], [], (None, None)
    for _ in range(10):  # bounded: a cursor that does not advance fails instead of spinning
        page = json.loads(e.list_organizations_since(*cursor, 2))
        if not page:
            break
        assert all(list(el) == ["organization", "admitted_at"] for el in page)
        pages.append(len(page))
        seen += [el["organization"]["attestation_id"] for el in page]
        cursor = (page[-1]["admitted_at"], page[-1]["organization"]["attestation_id"])
    # Four rows share one instant: pages of 2, 2 and 1, each row once, the later instant last.
    assert pages == [2, 2, 1]
    assert seen == ["o-1", "o-2", "o-3", "o-5", "o-4"]
    served = json.loads(e.list_organizations_since(None, None, 10))
    assert served[0]["admitted_at"] == "2026-02-01T00:00:00Z"
    assert served[-1]["admitted_at"] == "2026-02-01T00:00:00.250Z"
    assert e.list_organizations_since(None, None, 0) == "[]"
    e.close()
