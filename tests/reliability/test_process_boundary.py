"""The process boundary under a host that misbehaves: an event reader that
goes away or stalls, and standard streams that are not open when the worker
starts.

A host that closes its end of the event stream is treated like one that
closes the worker's input: the worker stops what it is doing and ends with
code 0 (4 while the model is still loading). A host that only pauses
reading, on a non-blocking pipe, loses nothing. A standard descriptor that is
not open at start-up is opened on /dev/null, so no later file takes its
number; without a standard output there is nobody to report to, which again
ends the worker as at the end of its input.
"""
import fcntl
import json
import os
import subprocess
import threading
import time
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


F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)


class EventReaderPauses(unittest.TestCase):
    """Some hosts hand their children a non-blocking standard output. A host
    that stops reading for a while then makes the worker's writes fail with
    "try again": that is not a host that went away."""

    REQUEST = {"op": "gen", "id": 7, "segments": [["Once upon a time", False]], "max_tokens": 600,
               "seed": 11, "temp": 1.0, "top_k": 0, "top_p": 1.0, "min_p": 0.0}

    def setUp(self):
        self.model = make_model("dense-default")
        self.args = [WORKER, "--model", self.model, "--ctx", "2048", "--threads", "2", "--cpu-only"]

    def run_request(self, out_fd, read_line):
        """Starts the worker on `out_fd`, sends the request and, after its last
        event, ends the input; returns (exit code, event lines of the request)."""
        proc = subprocess.Popen(self.args, stdin=subprocess.PIPE, stdout=out_fd, stderr=subprocess.DEVNULL)
        os.close(out_fd)
        try:
            while json.loads(read_line())["ev"] != "ready":
                pass
            proc.stdin.write((json.dumps(self.REQUEST) + "\n").encode())
            proc.stdin.flush()
            lines = []
            while not lines or b'"ev":"done"' not in lines[-1] and b'"ev":"error"' not in lines[-1]:
                line = read_line()
                if not line:
                    break
                lines.append(line)
            proc.stdin.close()
            return proc.wait(timeout=TIMEOUT), lines
        finally:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            proc.stdin.close()

    def test_every_line_arrives_whole_after_the_host_resumes_reading(self):
        # the same request on an ordinary blocking pipe, read without pause
        r, w = os.pipe()
        with os.fdopen(r, "rb") as events:
            code, expected = self.run_request(w, events.readline)
        self.assertEqual(code, 0)
        self.assertTrue(expected and b'"ev":"done"' in expected[-1], expected[-1:])

        # a small non-blocking pipe that fills within a few dozen tokens
        r, w = os.pipe()
        pipe_size = fcntl.fcntl(w, F_SETPIPE_SZ, 4096)
        os.set_blocking(w, False)
        self.assertGreater(sum(map(len, expected)), 4 * pipe_size, "too little output to fill the pipe")
        paused = []

        with os.fdopen(r, "rb") as events:
            def read_line():
                line = events.readline()
                if not paused and line.startswith(b'{"ev":"tok"'):
                    paused.append(True)
                    time.sleep(0.5)  # the host stops reading mid-request
                return line
            code, lines = self.run_request(w, read_line)

        self.assertEqual(code, 0)
        for line in lines:
            self.assertTrue(line.endswith(b"\n"), line)
            json.loads(line)
        strip = lambda line: {k: v for k, v in json.loads(line).items() if not k.endswith("_ms")}
        self.assertEqual(len(lines), len(expected), "lines lost or doubled")
        self.assertEqual([strip(l) for l in lines], [strip(l) for l in expected])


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
