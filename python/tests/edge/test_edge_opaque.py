"""The Edge's opaque requests from Python over a real edge on 127.0.0.1: handler registration
and its refusals, the default audience scope, a request's failure with its prefix, and a closed
edge."""

import pytest


def test_handler_registration_takes_callables_only(edge):
    edge.register_opaque_handler(7, lambda sender, payload: (200, payload))
    for callback in (None, 3, "f"):
        with pytest.raises(ValueError, match="^callback must be callable$"):
            edge.register_opaque_handler(7, callback)
    edge.register_opaque_handler(7, lambda sender, payload: (201, b""))  # a replacement
    with pytest.raises(OverflowError):
        edge.register_opaque_handler(1 << 32, print)


@pytest.mark.parametrize("args, kwargs, scope", [
    ((), {}, {"kind": "self"}),
    ((), {"in_family_context": True}, {"kind": "family"}),
    (("alpha", True), {}, {"kind": "cohort", "cohort_id": "alpha"}),
    (("",), {}, {"kind": "cohort", "cohort_id": ""}),
    ((None, False), {}, {"kind": "self"}),
])
def test_the_default_scope_follows_the_audience(edge, args, kwargs, scope):
    assert edge.resolve_default_scope(*args, **kwargs) == scope


@pytest.mark.parametrize("payload", [b"\x01\x02", bytearray(b"\x01\x02"), [1, 2]])
def test_a_request_to_an_unreachable_peer_fails_with_its_prefix(edge, payload):
    with pytest.raises(RuntimeError) as failed:
        edge.send_opaque_request("stranger-key", 7, payload, timeout_ms=300)
    assert str(failed.value).startswith(
        "send_opaque_request: transport error: destination unreachable: "), failed.value
    assert "stranger-key" in str(failed.value)
    # Conversion refusals come before anything is sent.
    with pytest.raises(TypeError):
        edge.send_opaque_request("stranger-key", 7, "text")
    with pytest.raises(ValueError):
        edge.send_opaque_request("stranger-key", 7, [256])
    with pytest.raises(OverflowError):
        edge.send_opaque_request("stranger-key", -1, b"")


def test_a_closed_edge_refuses_calls(edge):
    edge.close()
    with pytest.raises(RuntimeError, match="^Edge is closed$"):
        edge.send_opaque_request("peer", 1, b"")
    with pytest.raises(RuntimeError, match="^Edge is closed$"):
        edge.register_opaque_handler(1, print)
