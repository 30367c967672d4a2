"""Bounded waits for what a test cannot be told of directly: each returns the moment its
condition holds and fails naming what it waited for once its bound runs out, so a test never
sleeps longer than the event takes nor hangs when the event never comes."""

import glob
import os
import threading
import time

# The first line of a script a child interpreter runs with -c that imports this module.
_HERE = os.path.dirname(os.path.abspath(__file__))
# It reaches the shared helpers here and the test modules in the folders beside them.
IMPORTABLE = "import sys; sys.path[:0] = %r\n" % (
    [_HERE] + sorted({os.path.dirname(f) for f in glob.glob(os.path.join(_HERE, "*", "test_*.py"))}))


def _described(what):
    return what() if callable(what) else what


def _poll(predicate, timeout, interval, ignoring):
    """(True, the answer) once predicate() answers something true; (False, None) once the bound
    ran out and a last call still answered nothing true."""
    end = time.monotonic() + timeout
    while True:
        last = time.monotonic() >= end
        try:
            value = predicate()
            if value:
                return True, value
        except ignoring:
            pass
        if last:
            return False, None
        time.sleep(min(interval, max(0.0, end - time.monotonic())))


def wait_until(predicate, timeout, what, interval=0.05, ignoring=()):
    """Calls predicate() until it answers something true and returns that answer. An exception
    of a type in `ignoring` counts as not yet. After `timeout` seconds raises AssertionError
    naming `what` (a text, or a callable giving one, read only then, for the latest state)."""
    held, value = _poll(predicate, timeout, interval, ignoring)
    if not held:
        raise AssertionError(f"not within {timeout:g} s: {_described(what)}")
    return value


def eventually(predicate, timeout, interval=0.05, ignoring=()):
    """Whether predicate() comes to answer something true within `timeout` seconds, for a test
    that asserts on it with a message of its own."""
    return _poll(predicate, timeout, interval, ignoring)[0]


def wait_settled(read, quiet, timeout, what, interval=0.05):
    """Returns read()'s value once it has stayed the same for `quiet` seconds: for work that
    has no end to wait on but whose effects stop. After `timeout` seconds of changes raises
    AssertionError naming `what`."""
    end = time.monotonic() + timeout
    value = read()
    since = time.monotonic()
    while True:
        time.sleep(interval)
        now_value = read()
        now = time.monotonic()
        if now_value != value:
            value, since = now_value, now
        elif now - since >= quiet:
            return value
        if now >= end:
            raise AssertionError(f"still changing after {timeout:g} s (last {value!r}): "
                                 f"{_described(what)}")


def wait_for_line(proc, wanted, timeout, what):
    """Reads the child's stdout (a text pipe) line by line until one reads `wanted` (without
    its line end) and returns the lines before it; the child should write nothing more until
    the test lets it go on, since a later communicate() reads past this reader. When the pipe
    ends first or `timeout` seconds pass, kills the child and raises AssertionError naming
    `what`, with the tail of the child's stderr where that is a pipe."""
    before, found = [], threading.Event()

    def read():
        for line in iter(proc.stdout.readline, ""):
            if line.rstrip("\n") == wanted:
                found.set()
                return
            before.append(line)

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    reader.join(timeout)
    if found.is_set():
        return before
    proc.kill()
    reader.join(10)
    _, err = proc.communicate(timeout=30)
    raise AssertionError(f"no line {wanted!r} within {timeout:g} s ({_described(what)}); "
                         f"the child's output before: {''.join(before)[-2000:]!r}; its stderr: "
                         f"{(err or '')[-4000:]}")


class Lines:
    """A child's text pipe read on a thread of its own, every line kept: the test waits for a
    line while the child runs and reads the whole text once it ended."""

    def __init__(self, stream):
        self._lines = []
        self._ended = False
        self._changed = threading.Condition()
        self._reader = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._reader.start()

    def _read(self, stream):
        for line in iter(stream.readline, ""):
            with self._changed:
                self._lines.append(line)
                self._changed.notify_all()
        with self._changed:
            self._ended = True
            self._changed.notify_all()

    def _having(self, text):
        return next((line for line in self._lines if text in line), None)

    def wait_for(self, text, timeout):
        """The first line holding `text`, once read. Raises AssertionError, with the text so
        far, when the pipe ends without one or `timeout` seconds pass."""
        with self._changed:
            self._changed.wait_for(lambda: self._having(text) is not None or self._ended,
                                   timeout)
            found = self._having(text)
            if found is None:
                raise AssertionError(
                    f"no line with {text!r} within {timeout:g} s"
                    f"{' (the pipe ended)' if self._ended else ''}: {self.text()[-4000:]}")
            return found

    def text(self):
        with self._changed:
            return "".join(self._lines)

    def close(self, timeout=60):
        """The whole text, once the pipe ended (the child exited or closed it)."""
        self._reader.join(timeout)
        assert not self._reader.is_alive(), "the pipe did not end: " + self.text()[-4000:]
        return self.text()
