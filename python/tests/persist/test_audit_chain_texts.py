"""The texts of the audit walks that only a damaged log reaches: a tenant id stored as bytes that
are not UTF-8 cannot be written into the all-chains summary, which is then refused with its own
text instead of handing Python a JSON text that is not one; the engine stays usable."""

import json

import pytest

import fenra_persist as p
import record_stores
from test_audit_doors import Chain


def test_a_tenant_id_that_is_not_utf8_refuses_the_summary_with_its_text(data_dir, tmp_path):
    store = record_stores.open_store("file", tmp_path)
    e = p.Engine(store.dsn, "node-signer")
    Chain(e, "fine").record({})
    Chain(e, "bent", 2).record({})
    store.run("UPDATE fenralens_audit_log SET tenant_id = CAST(X'62FF' AS TEXT) "
              "WHERE tenant_id = 'bent'")
    with pytest.raises(RuntimeError) as raised:
        e.audit_verify_all_chains()
    assert type(raised.value) is RuntimeError
    assert str(raised.value).startswith("audit summary encode: ")
    # Nothing was changed by the refusal: the sound chain still walks.
    assert json.loads(e.audit_verify_chain("fine", 1, None))["outcome"] == {"outcome": "ok"}
