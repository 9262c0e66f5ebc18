"""Model load: progress and ready events, load and context failures."""
import os
import unittest

from worker_harness import Worker, make_broken_model, make_model, WORK_DIR

LOAD_FAILED = "the model could not be loaded"


def until_end_without_fit(w):
    """Every remaining event, minus a leading fit event if the worker writes one."""
    events = w.remaining_events()
    return [e for e in events if e["ev"] != "fit"]


class ProgressAndReady(unittest.TestCase):
    def test_progress_bands_then_ready(self):
        model = make_model("dense-default")
        with Worker("--model", model, "--ctx", "256") as w:
            ready = w.wait_for("ready")
            w.send({"op": "quit"})
            self.assertEqual(w.wait(), 0)
            self.assertEqual(w.remaining_events(), [])
            progress = [e for e in w.events if e["ev"] == "progress"]

        self.assertTrue(progress)
        for e in progress:
            self.assertEqual(list(e), ["ev", "p"])
        ps = [e["p"] for e in progress]
        self.assertGreaterEqual(ps[0], 5)
        self.assertLessEqual(ps[-1], 100)
        bands = [p // 5 for p in ps]
        self.assertEqual(bands, sorted(set(bands)), ps)  # at most one event per band, rising

        self.assertEqual(list(ready), ["ev", "n_ctx", "desc", "threads", "load_ms", "ram_free"])
        self.assertEqual(ready["n_ctx"], 256)
        self.assertIsInstance(ready["desc"], str)
        self.assertTrue(0 < len(ready["desc"].encode("utf-8")) <= 255)
        self.assertGreaterEqual(ready["threads"], 1)
        self.assertGreaterEqual(ready["load_ms"], 0)
        self.assertGreater(ready["ram_free"], 0)


class LoadFailures(unittest.TestCase):
    """--cpu-only keeps the fitting out of the way, so the load itself fails."""

    def assert_load_error(self, model_path, code="load", close_input=False, send=None):
        with Worker("--cpu-only", "--model", model_path, "--ctx", "256") as w:
            if send is not None:
                w.send(send)
            if close_input:
                w.close_stdin()
            events = until_end_without_fit(w)
            self.assertEqual(w.wait(), 4)
        self.assertNotIn("ready", [e["ev"] for e in events])
        self.assertTrue(all(e["ev"] == "progress" for e in events[:-1]), events)
        self.assertEqual(events[-1], {"ev": "error", "code": code, "msg": LOAD_FAILED})

    def test_files_that_cannot_be_loaded(self):
        valid = make_model("dense-default")
        paths = {
            "missing": os.path.join(WORK_DIR, "no-such-model.gguf"),
            "empty": make_broken_model("empty"),
            "not-gguf": make_broken_model("not-gguf"),
            "truncated": make_broken_model("truncated", valid),
            "directory": make_broken_model("directory"),
        }
        for kind, path in paths.items():
            with self.subTest(kind=kind):
                self.assert_load_error(path)

    def test_quit_or_end_of_input_before_the_load_aborts_it(self):
        # big enough that the reader sees the input long before the load ends
        model = make_model("dense-8x512", "--layers", "8", "--embd", "512", "--ff", "1024")
        self.assert_load_error(model, code="quit", send={"op": "quit", "id": 1})
        self.assert_load_error(model, code="quit", close_input=True)

    def test_context_failure_after_a_good_load(self):
        model = make_model("dense-default")
        # a context size of -1 reads as 4294967295, which the library refuses
        with Worker("--cpu-only", "--model", model, "--ctx", "-1") as w:
            events = until_end_without_fit(w)
            self.assertEqual(w.wait(), 5)
        self.assertTrue(all(e["ev"] == "progress" for e in events[:-1]), events)
        self.assertEqual(events[-1], {"ev": "error", "code": "context",
                                      "msg": "there was not enough memory for the model's working space"})


class RequestsDuringLoad(unittest.TestCase):
    def test_bad_line_is_reported_at_once_and_queued_requests_after_ready(self):
        model = make_model("dense-8x512", "--layers", "8", "--embd", "512", "--ff", "1024")
        with Worker("--model", model, "--ctx", "256") as w:
            w.send("[1]")
            w.send({"op": "cancel"})  # no effect on the load
            w.send({"op": "gen", "id": "a", "segments": [["Hello", False]], "max_tokens": 2})
            w.send({"op": "other", "id": "b"})
            ready = w.wait_for("ready")
            done = w.wait_for("done")
            unknown = w.next_event()
            w.send({"op": "quit"})
            self.assertEqual(w.wait(), 0)
            self.assertEqual(w.remaining_events(), [])
            kinds = [e["ev"] for e in w.events]
        self.assertIn({"ev": "error", "code": "bad_request", "msg": "not a JSON object"}, w.events)
        self.assertLess(kinds.index("error"), kinds.index("ready"))
        self.assertEqual(ready["n_ctx"], 256)
        self.assertEqual(done["id"], "a")
        self.assertEqual(unknown, {"ev": "error", "code": "bad_request", "msg": "unknown op"})


if __name__ == "__main__":
    unittest.main()
