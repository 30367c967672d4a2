"""Adapters sharing one engine in a process: the consumer registry that close() honours, and the
change feed that carries their events to one another in the publisher's own thread."""

import json
import threading

import pytest

import fenra_persist as p

FAMILIES = ["fenralens", "fenralens_secrets", "fenralens_derived", "ruvevavuza", "doveverer"]
UNKNOWN_LENS = ('unknown substrate family "lens" \u2014 must be one of ["fenralens", '
                '"fenralens_secrets", "fenralens_derived", "ruvevavuza", "doveverer"]')
CLOSED = "engine has been closed \u2014 construct a new Engine(...)"


def noop(substrate, event):
    pass


@pytest.fixture
def engine(data_dir):
    e = p.Engine("sqlite::memory:", "k")
    yield e
    e.close(force=True)


# ---- the argument frame ----

SIGNATURES = {
    "register_consumer": "($self, name, substrates=None)",
    "deregister_consumer": "($self, name)",
    "substrate_owner": "($self, substrate)",
    "list_consumers": "($self)",
    "subscribe": "($self, substrate, callback)",
    "unsubscribe": "($self, subscription_id)",
    "publish_change": "($self, substrate, event_json)",
    "list_subscriptions": "($self)",
    "run_pqc_sweep": "($self, batch_size=1000)",
}


@pytest.mark.parametrize("method", list(SIGNATURES))
def test_text_signatures(method):
    assert getattr(p.Engine, method).__text_signature__ == SIGNATURES[method]


# (method, args, exception, text): conversions come first, then the engine, then the rules.
REFUSALS = [
    ("register_consumer", (1,), TypeError,
     "register_consumer() argument 'name' must be str, not int"),
    ("register_consumer", ("a", "doveverer"), TypeError, "Can't extract `str` to `Vec`"),
    ("register_consumer", ("a", [1]), TypeError,
     "register_consumer() argument 'substrates' must be str, not int"),
    ("deregister_consumer", (None,), TypeError,
     "deregister_consumer() argument 'name' must be str, not NoneType"),
    ("substrate_owner", (b"x",), TypeError,
     "substrate_owner() argument 'substrate' must be str, not bytes"),
    ("subscribe", (1, noop), TypeError, "subscribe() argument 'substrate' must be str, not int"),
    ("publish_change", ("doveverer", {}), TypeError,
     "publish_change() argument 'event_json' must be str, not dict"),
    ("unsubscribe", (-1,), OverflowError, None),
    ("unsubscribe", (2 ** 64,), OverflowError, None),
    ("unsubscribe", ("0",), TypeError, "unsubscribe() argument 'subscription_id' must be int, not str"),
]


@pytest.mark.parametrize("method, args, exc, text", REFUSALS)
def test_wrong_types_are_refused_before_the_engine_is_looked_at(data_dir, method, args, exc, text):
    e = p.Engine("sqlite::memory:", "k")
    e.close()
    with pytest.raises(exc) as refused:
        getattr(e, method)(*args)
    if text is not None:
        assert str(refused.value) == text


RULES = [
    ("register_consumer", ("",), ValueError, "consumer name must be non-empty"),
    ("register_consumer", ("x" * 257,), ValueError, "consumer name too long (257 bytes, max 256)"),
    # The byte count, not the characters: 129 two-byte characters.
    ("register_consumer", ("\u00e9" * 129,), ValueError,
     "consumer name too long (258 bytes, max 256)"),
    # The first unknown family is named; the ones after it are not looked at.
    ("register_consumer", ("a", ["doveverer", "lens", 'q"\n']), ValueError, UNKNOWN_LENS),
    ("register_consumer", ("a", ['q"\n']), ValueError,
     'unknown substrate family "q\\"\\n" \u2014 must be one of ["fenralens", '
     '"fenralens_secrets", "fenralens_derived", "ruvevavuza", "doveverer"]'),
    ("subscribe", ("lens", 5), ValueError, UNKNOWN_LENS),  # the family before the callable
    ("subscribe", ("doveverer", 5), ValueError, "callback must be callable"),
    ("publish_change", ("lens", "{}"), ValueError, UNKNOWN_LENS),
]


@pytest.mark.parametrize("method, args, exc, text", RULES)
def test_rule_refusals_change_nothing_and_the_engine_stays_usable(engine, method, args, exc,
                                                                 text):
    with pytest.raises(exc) as refused:
        getattr(engine, method)(*args)
    assert str(refused.value) == text
    assert engine.list_consumers() == "{}"
    assert engine.list_subscriptions() == "{}"
    # The counter did not move either.
    assert engine.subscribe("doveverer", noop) == 0


def test_a_closed_engine_refuses_all_but_unsubscribe_and_list_subscriptions(engine):
    sid = engine.subscribe("ruvevavuza", noop)
    engine.close()
    for call in (lambda: engine.register_consumer("a"), lambda: engine.deregister_consumer("a"),
                 lambda: engine.substrate_owner("fenralens"), engine.list_consumers,
                 lambda: engine.subscribe("fenralens", noop),
                 lambda: engine.publish_change("fenralens", "{}")):
        with pytest.raises(p.EngineClosed) as closed:
            call()
        assert str(closed.value) == CLOSED
    assert engine.list_subscriptions() == json.dumps({str(sid): "ruvevavuza"}, separators=(",", ":"))
    assert engine.unsubscribe(sid) is True
    assert engine.unsubscribe(sid) is False
    assert engine.list_subscriptions() == "{}"


# ---- consumer registry ----

def test_registry_end_to_end_and_close_refuses_while_consumers_remain(data_dir, dsn):
    e = p.Engine(dsn, "k")
    other_adapter = p.Engine(dsn, "k")  # a second handle in the process: one registry
    edge = "e" * 256
    e.register_consumer(edge, ["doveverer", "fenralens", "doveverer"])
    other_adapter.register_consumer("b", ["ruvevavuza"])
    other_adapter.register_consumer("a", ["ruvevavuza"])
    listed = json.loads(e.list_consumers())
    assert list(listed) == ["a", "b", edge]
    assert listed[edge]["substrates"] == ["doveverer", "fenralens"]
    assert list(listed["a"]) == ["registered_at", "substrates"]
    assert listed["a"]["registered_at"].endswith("+00:00")
    # The first name in byte order owns a family, whoever registered first.
    assert e.substrate_owner("ruvevavuza") == "a"
    assert e.substrate_owner("fenralens") == edge
    assert e.substrate_owner("fenralens_secrets") is None
    assert e.substrate_owner("not a family") is None

    # Registering again replaces the families and moves the instant on.
    first = listed["a"]["registered_at"]
    e.register_consumer("a")
    again = json.loads(e.list_consumers())["a"]
    assert again["substrates"] == [] and again["registered_at"] >= first
    assert e.substrate_owner("ruvevavuza") == "b"

    with pytest.raises(RuntimeError) as refused:
        e.close()
    assert str(refused.value) == (
        "close() refused \u2014 3 consumer(s) still registered: [a, b, " + edge + "]. Each adapter "
        "must deregister_consumer() on teardown, or pass force=True to close anyway.")
    e.list_consumers()  # still open
    for name in ("a", "b", edge):
        assert e.deregister_consumer(name) is True
    assert e.deregister_consumer("a") is False
    e.close()
    with pytest.raises(p.EngineClosed):
        other_adapter.list_consumers()


def test_force_closes_over_registered_consumers(engine):
    engine.register_consumer("edge")
    engine.close(force=True)
    with pytest.raises(p.EngineClosed):
        engine.list_consumers()


def test_the_registry_holds_64_and_a_known_name_may_always_register_again(engine):
    for i in range(64):
        engine.register_consumer(f"c{i:02}")
    full = ("consumer registry full (64) \u2014 a consumer is likely leaking registrations "
            "without deregister_consumer()")
    with pytest.raises(RuntimeError) as refused:
        engine.register_consumer("c64")
    assert str(refused.value) == full
    assert "c64" not in json.loads(engine.list_consumers())
    engine.register_consumer("c00", ["fenralens"])
    assert engine.substrate_owner("fenralens") == "c00"
    assert engine.deregister_consumer("c10")
    engine.register_consumer("c64")
    assert len(json.loads(engine.list_consumers())) == 64


# ---- change feed ----

def test_feed_end_to_end_in_the_publishers_thread_in_id_order(data_dir, dsn, capfd):
    e = p.Engine(dsn, "k")
    calls = []

    def recorder(tag):
        def callback(substrate, event):
            calls.append((tag, substrate, event, threading.get_ident()))
        return callback

    def raising(substrate, event):
        calls.append(("raising", substrate, event, threading.get_ident()))
        raise ValueError("boom")

    assert e.subscribe("doveverer", recorder("first")) == 0
    assert e.subscribe("fenralens", recorder("elsewhere")) == 1
    assert e.subscribe("doveverer", raising) == 2
    assert e.subscribe("doveverer", recorder("third")) == 3
    capfd.readouterr()
    event = '{"changed": "row \u00e9"}'
    assert e.publish_change("doveverer", event) == 3
    me = threading.get_ident()
    assert calls == [("first", "doveverer", event, me), ("raising", "doveverer", event, me),
                     ("third", "doveverer", event, me)]
    warnings = [line for line in capfd.readouterr().err.splitlines()
                if "change-feed subscriber callback raised; continuing" in line]
    assert len(warnings) == 1
    assert "WARN" in warnings[0] and "substrate=doveverer" in warnings[0]
    assert "ValueError: boom" in warnings[0]
    assert e.publish_change("ruvevavuza", "{}") == 0

    # Ids are never reused.
    assert e.unsubscribe(0) is True
    assert e.unsubscribe(0) is False
    assert e.unsubscribe(99) is False
    assert e.subscribe("ruvevavuza", noop) == 4
    e.close()


def test_a_callback_may_publish_subscribe_and_unsubscribe_from_inside_its_call(engine):
    seen = []

    def late(substrate, event):
        seen.append(("late", event))

    def reentrant(substrate, event):
        seen.append(("reentrant", event))
        if event == "outer":
            # The same family again, from inside the dispatch: no deadlock.
            assert engine.publish_change("doveverer", "inner") == 2
            engine.subscribe("doveverer", late)
            engine.unsubscribe(follower_id)

    def follower(substrate, event):
        seen.append(("follower", event))

    engine.subscribe("doveverer", reentrant)
    follower_id = engine.subscribe("doveverer", follower)
    assert engine.publish_change("doveverer", "outer") == 2
    # What the outer publish delivers was fixed when it collected: the follower removed by the
    # first callback is still called, the late subscriber is not.
    assert seen == [("reentrant", "outer"), ("reentrant", "inner"), ("follower", "inner"),
                    ("follower", "outer")]
    seen.clear()
    assert engine.publish_change("doveverer", "again") == 2
    assert seen == [("reentrant", "again"), ("late", "again")]


def test_the_feed_holds_256_subscriptions_and_lists_ids_in_text_order(engine):
    ids = [engine.subscribe("ruvevavuza", noop) for _ in range(256)]
    full = ("subscription registry full (256) \u2014 a consumer is likely leaking subscriptions "
            "without unsubscribe()")
    with pytest.raises(RuntimeError) as refused:
        engine.subscribe("ruvevavuza", noop)
    assert str(refused.value) == full
    for sid in ids:
        if sid not in (2, 10):
            engine.unsubscribe(sid)
    assert engine.list_subscriptions() == '{"10":"ruvevavuza","2":"ruvevavuza"}'
    # The refused subscription did not move the counter.
    assert engine.subscribe("fenralens", noop) == 256


def test_a_dropped_subscription_releases_its_callback(engine):
    import gc
    import weakref

    class Callback:
        def __call__(self, substrate, event):
            pass

    callback = Callback()
    ref = weakref.ref(callback)
    sid = engine.subscribe("fenralens", callback)
    del callback
    gc.collect()
    assert ref() is not None  # the feed holds it
    engine.unsubscribe(sid)
    gc.collect()
    assert ref() is None
