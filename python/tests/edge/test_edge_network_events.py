"""The Edge's asynchronous subscriptions to its network events and its verified feed: what each
subscribe_* method returns, the dict every event becomes, which subscriptions see an event, the
order several awaits of one subscription are served in, the lag error and the end when the edge
closes. Most events come from durable sends, each of which reports the queue depth as a
resource event; a second node on the mesh brings a link and a verified request."""

import asyncio
import json
import os
import re
import subprocess
import sys
import textwrap
import time

import pytest

import fenra_edge as fe
from conftest import TESTS_PATH, pythonpath_env
from test_edge_mesh_announce import free_port, identity_folder, open_engine
from test_edge_opaque_events import node, stranger  # noqa: F401 (fixtures)

KEYS = ["at", "kind", "severity", "message", "peer_key_id", "transport_id", "aspect",
        "identity_hash", "app_data", "rssi_dbm", "snr_db", "link_id", "destination_hash", "hops",
        "resource_kind", "measurement", "unit", "lagged_count"]
AT = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$")
METHODS = ["subscribe_announces", "subscribe_link_events", "subscribe_interface_events",
           "subscribe_path_events", "subscribe_resource_events", "subscribe_all"]


def send(edge, recipient, count=1):
    for _ in range(count):
        edge.send_opaque_event(recipient, 7, b"x")


async def quiet(subscription, seconds=0.3):
    """True when the subscription yields nothing for `seconds`."""
    try:
        await asyncio.wait_for(subscription.__anext__(), seconds)
    except (asyncio.TimeoutError, TimeoutError):
        return True
    return False


def test_the_subscription_classes_come_only_from_the_edge(node):
    _, edge, _ = node
    for cls in (fe.NetworkEventSubscription, fe.VerifiedFeedSubscription):
        with pytest.raises(TypeError):
            cls()
    for name in METHODS:
        subscription = getattr(edge, name)()
        assert type(subscription) is fe.NetworkEventSubscription
        assert subscription.__aiter__() is subscription
    assert type(edge.subscribe_feed()) is fe.VerifiedFeedSubscription
    with pytest.raises(RuntimeError):  # an await needs a running loop
        edge.subscribe_all().__anext__()


def test_a_durable_send_reaches_the_resource_and_all_subscriptions(node):
    _, edge, recipient = node

    async def scenario():
        resources = edge.subscribe_resource_events()
        every = edge.subscribe_all()
        paths = edge.subscribe_path_events()
        send(edge, recipient)
        late = edge.subscribe_resource_events()  # made after the event: never sees it
        event = await asyncio.wait_for(resources.__anext__(), 10)
        first = await asyncio.wait_for(every.__anext__(), 10)
        if first["kind"] == "TransportUp":
            # The transport's listen loop starts on its own thread and may announce itself
            # after the subscription was made: the all channel carries that too.
            assert first["message"].startswith("Reticulum transport listening on "), first
            first = await asyncio.wait_for(every.__anext__(), 10)
        assert first == event
        assert await asyncio.gather(quiet(paths), quiet(late)) == [True, True]
        return event

    event = asyncio.run(scenario())
    assert list(event) == KEYS
    assert AT.match(event["at"]), event["at"]
    assert event["kind"] == "ResourcePressure"
    assert event["severity"] == "info"
    assert event["message"] == "durable enqueue (FenraEdge#28 v0.19.0)"
    assert event["resource_kind"] == "durable_queue_depth"
    assert event["unit"] == "count"
    assert type(event["measurement"]) is float and event["measurement"] >= 1.0
    for key in KEYS[4:14]:  # the announce, link and path keys
        assert event[key] is None, key
    assert event["lagged_count"] is None


def test_concurrent_awaits_are_served_in_order_and_a_cancelled_one_loses_nothing(node):
    _, edge, recipient = node

    async def scenario():
        one = edge.subscribe_resource_events()
        two = edge.subscribe_resource_events()
        # A wait that times out is cancelled; the loop turned meanwhile.
        ticks = 0

        async def tick():
            nonlocal ticks
            while True:
                ticks += 1
                await asyncio.sleep(0.01)

        ticker = asyncio.create_task(tick())
        assert await quiet(one, 0.3)
        ticker.cancel()
        assert ticks >= 10
        # Each await takes its place in line when it is made; a turn of the loop lets them be
        # pending before the sends.
        waits = [asyncio.ensure_future(one.__anext__()) for _ in range(3)]
        await asyncio.sleep(0)
        send(edge, recipient, 3)
        got = await asyncio.wait_for(asyncio.gather(*waits), 10)
        seen = [await asyncio.wait_for(two.__anext__(), 10) for _ in range(3)]
        return [e["measurement"] for e in got], [e["measurement"] for e in seen]

    got, seen = asyncio.run(scenario())
    assert got == seen  # each await one event, in channel order; the other saw the same three
    assert got == [got[0], got[0] + 1, got[0] + 2]


def test_a_subscriber_more_than_the_capacity_behind_is_told_and_goes_on(node):
    _, edge, recipient = node

    async def scenario():
        subscription = edge.subscribe_resource_events()
        send(edge, recipient, 1025)
        with pytest.raises(RuntimeError) as lagged:
            await asyncio.wait_for(subscription.__anext__(), 10)
        oldest = await asyncio.wait_for(subscription.__anext__(), 10)
        return str(lagged.value), oldest

    message, oldest = asyncio.run(scenario())
    assert message == "network event subscription lagged by 1 events"
    assert oldest["kind"] == "ResourcePressure"
    # The first of the 1025 was lost; the second is the oldest still held.
    assert oldest["measurement"] == 2.0


def test_closing_the_edge_ends_every_subscription(data_dir, tmp_path, seeds, stranger):  # noqa: F811
    import fenra_persist as p

    ed, pq = seeds
    engine = p.Engine("sqlite:///" + str(tmp_path / "node.db"), "node-signer",
                      local_key_id="node", local_key_path=ed, local_pqc_key_id="node-pqc",
                      local_pqc_key_path=pq)
    engine.register_self_federation_key("node", "node")
    engine.register_federation_key(json.dumps({"record": stranger}))
    edge = fe.init_edge_runtime(engine, str(tmp_path / "identity"), listen_addr="127.0.0.1:0")
    try:
        async def scenario():
            subscription = edge.subscribe_resource_events()
            every = edge.subscribe_all()
            send(edge, stranger["key_id"])
            waiting = asyncio.ensure_future(every.__anext__())
            await asyncio.sleep(0)
            edge.close()
            # What was sent before the end still comes first.
            held = [e async for e in subscription]
            assert await asyncio.wait_for(waiting, 10)
            with pytest.raises(StopAsyncIteration):
                await asyncio.wait_for(subscription.__anext__(), 10)
            return held

        held = asyncio.run(asyncio.wait_for(scenario(), 30))
        assert [e["kind"] for e in held] == ["ResourcePressure"]
    finally:
        edge.close()
        engine.close_blocking()


# A second node that dials the first and asks it one opaque request, then closes.
CALLER = textwrap.dedent("""
    import json, pathlib, sys
    import fenra_edge as fe
    from test_edge_content_mesh import introduce
    from test_edge_mesh_announce import open_engine
    folder, port, target = pathlib.Path(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    engine, key = open_engine(folder, "b", "seed_files")
    edge = fe.init_edge_runtime(engine, str(folder / "identity"), listen_addr="127.0.0.1:0",
                                bootstrap_peers=["127.0.0.1:%d" % port])
    errors = []
    introduce(edge, target, errors)
    edge.close()
    engine.close_blocking()
    print(json.dumps({"key_id": key, "errors": errors}))
""")


def test_a_peer_on_the_mesh_shows_in_the_feed_and_the_link_events(data_dir, tmp_path):
    a = identity_folder(tmp_path / "a")
    b = identity_folder(tmp_path / "b")
    port = free_port()
    engine, key_a = open_engine(a, "a", "seed_files")
    edge = fe.init_edge_runtime(engine, str(a / "identity"), listen_addr="127.0.0.1:%d" % port)
    edge.register_opaque_handler(41, lambda sender, payload: (200, b""))
    env = pythonpath_env()
    env["PYTHONPATH"] += os.pathsep + TESTS_PATH
    env["FENRA_DATA_DIR"] = str(tmp_path / "data-b")

    async def scenario():
        feed = edge.subscribe_feed()
        links = edge.subscribe_link_events()
        caller = subprocess.Popen([sys.executable, "-c", CALLER, str(b), str(port), key_a],
                                  env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True)
        try:
            link = await asyncio.wait_for(links.__anext__(), 60)
            request = await asyncio.wait_for(feed.__anext__(), 60)
            stdout, stderr = await asyncio.to_thread(caller.communicate, timeout=90)
        finally:
            if caller.poll() is None:
                caller.kill()
                caller.communicate()
        assert caller.returncode == 0, stderr[-4000:]
        return link, request, json.loads(stdout.strip().splitlines()[-1])

    try:
        link, request, out = asyncio.run(scenario())
    finally:
        edge.close()
        engine.close_blocking()
    assert list(link) == KEYS
    assert link["kind"] == "LinkEstablished"
    assert link["transport_id"] == "reticulum-rs"
    assert type(link["link_id"]) is bytes and len(link["link_id"]) == 16
    assert list(request) == ["message_type", "signing_key_id", "destination_key_id",
                             "body_sha256_prefix", "transport_id", "received_at_ms"]
    assert request["message_type"] == "OpaqueRequest"
    assert request["signing_key_id"] == out["key_id"]
    assert request["destination_key_id"] == key_a
    assert re.fullmatch(r"[0-9a-f]{16}", request["body_sha256_prefix"])
    assert request["transport_id"] == "reticulum-rs"
    assert abs(request["received_at_ms"] - time.time() * 1000) < 120_000
