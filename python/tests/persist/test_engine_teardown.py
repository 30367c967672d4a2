"""An engine dropped while calls are in flight ends on its teardown thread, also when Python's
garbage collector drops it; the interpreter keeps running meanwhile and a new engine opens."""

import gc
import threading
import time

import fenra_persist as p
from waits import wait_until


def run_calls(engine, stop, outcomes):
    """Keeps calling into the engine until told to stop; records what each call ended with."""
    while not stop.is_set():
        try:
            engine.self_key_id()
            outcomes.append("ok")
        except Exception as e:  # after close the calls are refused, never hung
            outcomes.append(type(e).__name__)


def ticker(stop, ticks):
    while not stop.is_set():
        ticks[0] += 1
        time.sleep(0.001)


def test_an_engine_dropped_with_calls_in_flight_ends_on_its_teardown_thread(data_dir, tmp_path):
    dsn = f"sqlite:///{tmp_path}/node.db"
    for round_ in range(3):  # each round drops the engine another way
        engine = p.Engine(dsn, "k")
        stop = threading.Event()
        outcomes = []
        callers = [threading.Thread(target=run_calls, args=(engine, stop, outcomes))
                   for _ in range(4)]
        ticks = [0]
        tick = threading.Thread(target=ticker, args=(stop, ticks))
        for t in callers + [tick]:
            t.start()
        # The close comes while the callers keep calls in flight.
        wait_until(lambda: outcomes.count("ok") >= 8, 10,
                   lambda: "calls answered before the close: %s" % outcomes)

        if round_ == 0:
            engine.close()
        elif round_ == 1:
            # The last reference sits in a cycle: only the collector drops it.
            cycle = {"engine": engine}
            cycle["self"] = cycle
            engine.close()
        else:
            threading.Thread(target=engine.close).start()
        ticks_at_close = ticks[0]
        stop.set()
        for t in callers + [tick]:
            t.join(10)
            assert not t.is_alive()
        del engine, callers
        if round_ == 1:
            del cycle
            gc.collect()

        started = time.monotonic()
        assert p.engine_teardown_wait(10.0) == "drained"
        assert time.monotonic() - started < 10.5
        assert p.engine_teardowns_in_flight() == 0
        assert "ok" in outcomes
        assert set(outcomes) <= {"ok", "EngineClosed"}, set(outcomes)
        assert ticks[0] >= ticks_at_close  # the interpreter ran on during the close

        # A new engine on the same file, as a new user would open it.
        again = p.Engine(dsn, "k")
        assert again.self_key_id() is None
        assert again.close_blocking(10.0) == "drained"


def test_the_wait_is_bounded_and_leaves_the_interpreter_running(data_dir):
    engine = p.Engine("sqlite::memory:", "k")
    done = {}

    def wait():
        done["answer"] = p.engine_teardown_wait(5.0)

    engine.close()
    del engine
    gc.collect()
    waiter = threading.Thread(target=wait)
    waiter.start()
    count = 0
    deadline = time.monotonic() + 0.05
    while time.monotonic() < deadline:
        count += 1
    waiter.join(6)
    assert not waiter.is_alive()
    assert done["answer"] == "drained"
    assert count > 100
    assert p.engine_teardown_wait(0) == "drained"
