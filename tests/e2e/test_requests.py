"""Request intake, queue, dispatch and shutdown of a ready worker."""
import unittest

from worker_harness import Worker, make_model, real_model

NOT_OBJECT = {"ev": "error", "code": "bad_request", "msg": "not a JSON object"}
UNKNOWN_OP = {"ev": "error", "code": "bad_request", "msg": "unknown op"}


def gen(id, max_tokens=3, text="Once upon a time"):
    return {"op": "gen", "id": id, "segments": [[text, False]], "max_tokens": max_tokens}


class ReadyWorker(Worker):
    """A worker on the default generated model, past its ready event."""

    def __init__(self, *extra, model=None):
        super().__init__("--model", model or make_model("dense-default"), "--ctx", "2048", *extra)
        self.ready = self.wait_for("ready")


class Intake(unittest.TestCase):
    def test_malformed_lines_and_unknown_ops_in_order(self):
        with ReadyWorker() as w:
            bad_lines = ["   ", "\r", "[1]", "42", "null", '"gen"', '{"op":"gen"}{"op":"gen"}',
                         '{"op":"gen"} x', '{"op":"gen" /* c */}', '{"op":']
            for line in bad_lines:
                w.send(line)
            w.send("")  # an empty line: nothing at all
            for line in bad_lines:
                self.assertEqual(w.next_event(), NOT_OBJECT, line)

            for request in ({"id": 1}, {"op": "GEN", "id": 2}, {"op": 5, "id": 3},
                            {"op": None}, {"op": ["gen"], "id": 4}, {"op": "quit "}):
                w.send(request)
                self.assertEqual(w.next_event(), UNKNOWN_OP, request)

            w.send({"op": "gen", "id": {"k": [1]}, "max_tokens": "x"})
            err = w.next_event()
            self.assertEqual(list(err), ["ev", "id", "code", "msg"])
            self.assertEqual((err["id"], err["code"]), ({"k": [1]}, "bad_request"))
            self.assertTrue(err["msg"].startswith("[json.exception.type_error."), err["msg"])

            # the worker keeps serving after all of that
            w.send(gen(5))
            self.assertEqual(w.wait_for("done")["id"], 5)
            w.send({"op": "quit", "id": 6})
            self.assertEqual(w.wait(), 0)
            self.assertEqual(w.remaining_events(), [])

    def test_cancel_while_idle_does_not_cancel_the_next_request(self):
        with ReadyWorker() as w:
            w.send({"op": "cancel"})
            w.send(gen(1, max_tokens=4))
            done = w.wait_for("done")
            self.assertEqual(done["id"], 1)
            self.assertNotEqual(done["reason"], "cancel")
            self.assertGreater(done["n_gen"], 0)
            code, rest = w.finish()
        self.assertEqual((code, rest), (0, []))


class DuringGeneration(unittest.TestCase):
    def test_reader_errors_come_whole_between_tokens_and_cancel_stops_the_request(self):
        with ReadyWorker() as w:
            w.send(gen(1, max_tokens=1500))
            self.assertEqual(w.wait_for("tok")["id"], 1)
            for _ in range(20):
                w.send("not json \u00e9 \t")
            w.send({"op": "cancel"})
            done = w.wait_for("done")
            code, rest = w.finish()
        self.assertEqual((done["id"], done["reason"]), (1, "cancel"))
        errors = [e for e in w.events if e["ev"] == "error"]
        self.assertEqual(errors, [NOT_OBJECT] * 20)
        self.assertEqual((code, rest), (0, []))


class Shutdown(unittest.TestCase):
    def test_quit_drops_queued_requests_without_events(self):
        with ReadyWorker() as w:
            w.send(gen(1, max_tokens=1500))
            self.assertEqual(w.wait_for("tok")["id"], 1)
            w.send(gen(2))
            w.send(gen(3))
            w.send({"op": "quit"})
            done = w.wait_for("done")
            rest = w.remaining_events()
            self.assertEqual(w.wait(), 0)
        self.assertEqual(done["id"], 1)
        self.assertEqual(rest, [])
        self.assertEqual({e.get("id") for e in w.events if "id" in e}, {1})

    def test_end_of_input_ends_the_worker(self):
        with ReadyWorker() as w:
            code, rest = w.finish()
        self.assertEqual((code, rest), (0, []))

    def test_last_line_without_newline_is_read_before_the_end(self):
        with ReadyWorker() as w:
            w.send(b"[1]")
            code, rest = w.finish()
        self.assertEqual((code, rest), (0, [NOT_OBJECT]))


class RealModel(unittest.TestCase):
    def test_serves_a_request_on_the_real_model(self):
        with ReadyWorker(model=real_model()) as w:
            w.send(gen("s", max_tokens=8))
            done = w.wait_for("done")
            code, rest = w.finish()
        self.assertEqual(done["id"], "s")
        self.assertEqual((code, rest), (0, []))


if __name__ == "__main__":
    unittest.main()
