"""GET /v1/self/sessions on real nodes: the owner's own session reads the view of which of their
devices answers in each exchange, for the person this node's key ids resolve to; every other
caller is refused with the view's own reason, and an unowned node serves it to nobody."""

import pytest

from signin_rows import add_accounts, bearer, sign_in
from test_server_households import delegated_session, owned  # noqa: F401

OWNER_ONLY = "Your devices are the owner's own surface. Sign in as the owner of this node."


def sessions(node, headers=None):
    return node.call_json("GET", "/v1/self/sessions", headers=headers or {})


def test_the_owner_reads_which_of_their_devices_answers(owned):
    status, view = sessions(owned, bearer(owned.root))
    assert status == 200, view
    assert list(view) == ["attended", "owner_key_id", "sessions", "this_device", "ttl_seconds"]
    # The owner's root session just marked this device attended; one device claims nothing.
    assert view == {"attended": True, "owner_key_id": owned.owner, "sessions": [],
                    "this_device": owned.key, "ttl_seconds": 120}


@pytest.mark.parametrize("caller, status", [
    ("none", 401),
    ("unknown bearer", 401),
    ("not bearer", 401),
    ("delegate", 403),
    ("authority", 403),
])
def test_callers_other_than_the_owner_are_refused(owned, caller, status):
    headers = {
        "none": {},
        "unknown bearer": bearer("no-such-session"),
        "not bearer": {"Authorization": "Basic " + owned.root},
        "delegate": bearer(delegated_session(owned)) if caller == "delegate" else {},
        "authority": bearer(owned.authority),
    }[caller]
    got, reply = sessions(owned, headers)
    assert got == status, reply
    assert reply == {"detail": "", "error": OWNER_ONLY,
                     "reason_id": "self.owner_session_required"}


def test_a_node_without_an_owner_serves_the_view_to_nobody(server_nodes):
    node = server_nodes("a")
    add_accounts(node, [{"wa_id": "wa-root", "name": "Root", "role": "root", "password": "pw"}])
    node.start()
    status, reply = sessions(node, bearer(sign_in(node, "wa-root", "pw")))
    assert status == 403, reply
    assert reply["reason_id"] == "self.owner_session_required"
