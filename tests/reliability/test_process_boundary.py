"""The process boundary under a host that misbehaves: an event reader that
goes away, and standard streams that are not open when the worker starts.

A host that closes its end of the event stream is treated like one that
closes the worker's input: the worker stops what it is doing and ends with
code 0 (4 while the model is still loading). A standard descriptor that is
not open at start-up is opened on /dev/null, so no later file takes its
number; without a standard output there is nobody to report to, which again
ends the worker as at the end of its input.
"""
import json
import subprocess
import threading
import unittest

from worker_harness import WORKER, make_model

TIMEOUT = 60


def gen(id, max_tokens=3):
    return {"op": "gen", "id": id, "segments": [["Once upon a time", False]], "max_tokens": max_tokens}


class RawWorker:
    """A worker whose standard output the test reads and closes itself."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([WORKER, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.stderr = []
        self._err = threading.Thread(target=lambda: self.stderr.append(self.proc.stderr.read()), daemon=True)
        self._err.start()

    def read_until(self, kind):
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise AssertionError("output ended before %r" % kind)
            event = json.loads(line)
            if event["ev"] == kind:
                return event

    def send(self, request):
        self.proc.stdin.write((json.dumps(request) + "\n").encode())
        self.proc.stdin.flush()

    def close_events(self):
        self.proc.stdout.close()

    def wait(self):
        try:
            return self.proc.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise AssertionError("the worker did not end after its event reader went away")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdin.close()
        self._err.join(TIMEOUT)
        return False


class EventReaderGoesAway(unittest.TestCase):
    def setUp(self):
        self.model = make_model("dense-default")

    def test_during_a_generation_the_worker_ends_with_its_input_still_open(self):
        with RawWorker("--model", self.model, "--ctx", "2048") as w:
            w.read_until("ready")
            w.send(gen(1, max_tokens=1500))
            w.read_until("tok")
            w.close_events()
            self.assertEqual(w.wait(), 0)

    def test_while_idle_the_next_event_ends_the_worker(self):
        # the reader's own error line and a request's first event alike
        for request in ("[1]", json.dumps(gen(2))):
            with RawWorker("--model", self.model, "--ctx", "2048") as w:
                w.read_until("ready")
                w.close_events()
                w.proc.stdin.write((request + "\n").encode())
                w.proc.stdin.flush()
                self.assertEqual(w.wait(), 0, request)


def start_with_closed(redirect, *args, **popen_args):
    """Starts the worker through a shell that closes one standard descriptor."""
    return subprocess.Popen(["sh", "-c", 'exec "$0" "$@" ' + redirect, WORKER, *args], **popen_args)


def finish(proc):
    try:
        return proc.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        raise AssertionError("the worker did not end by itself")


class StreamsClosedAtStartUp(unittest.TestCase):
    def setUp(self):
        self.model = make_model("dense-default")

    def event_of(self, line):
        """The event of one stdout line; fails on anything that is not one."""
        self.assertTrue(line.endswith(b"\n"), line)
        try:
            pairs = json.loads(line, object_pairs_hook=lambda pairs: pairs)
        except ValueError:
            self.fail("not an event line: %r" % line)
        self.assertEqual(pairs[0][0], "ev", line)
        return dict(pairs)

    def test_without_standard_output_the_worker_ends_and_no_event_lands_anywhere(self):
        # the input stays open: the lost fit event must end the worker as the
        # end of input would, during the load
        proc = start_with_closed(">&-", "--model", self.model, "--ctx", "256",
                                 stdin=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            code = proc.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            code = None
        err = proc.stderr.read()
        proc.stdin.close()
        proc.stderr.close()
        self.assertEqual(code, 4, "the worker did not end by itself" if code is None else code)
        self.assertNotIn(b'{"ev"', err)

        proc = start_with_closed(">&-", "--model", self.model, "--cpu-only", "--measure", stderr=subprocess.PIPE)
        _, err = finish(proc)
        self.assertNotIn(b'{"ev"', err)
        self.assertEqual(proc.returncode, 0)

    def test_without_standard_error_events_stay_clean(self):
        # library diagnostics must not find their way onto the event stream
        proc = start_with_closed("2>&-", "--model", self.model, "--ctx", "256",
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        events = []
        while not events or events[-1]["ev"] not in ("ready", "error"):
            events.append(self.event_of(proc.stdout.readline()))
        proc.stdin.write((json.dumps(gen(1)) + "\n").encode())
        proc.stdin.flush()
        while events[-1]["ev"] not in ("done", "error"):
            events.append(self.event_of(proc.stdout.readline()))
        rest, _ = finish(proc)
        events += [self.event_of(line) for line in rest.splitlines(keepends=True)]
        self.assertEqual(proc.returncode, 0)
        self.assertEqual([e["ev"] for e in events if e["ev"] not in ("progress", "tok")],
                         ["fit", "ready", "done"])

    def test_without_standard_input_the_worker_ends_as_at_end_of_input(self):
        proc = start_with_closed("<&-", "--model", self.model, "--ctx", "256",
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, _ = finish(proc)
        events = [json.loads(line) for line in out.splitlines()]
        self.assertEqual(events[0]["ev"], "fit")
        self.assertEqual(events[-1], {"ev": "error", "code": "quit", "msg": "the model could not be loaded"})
        self.assertEqual(proc.returncode, 4)


if __name__ == "__main__":
    unittest.main()
