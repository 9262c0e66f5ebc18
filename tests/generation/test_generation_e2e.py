"""The generation handler behind the real request loop: streaming, prefix
reuse across requests, a cancel sent on standard input, a bad sampling member."""
import unittest

from worker_harness import Worker, make_model

STORY = "Once upon a time, there was"


def gen(id, max_tokens, **extra):
    request = {"op": "gen", "id": id, "segments": [[STORY, False]], "max_tokens": max_tokens, "top_k": 1}
    request.update(extra)
    return request


class GenWorker(Worker):
    def __init__(self):
        super().__init__("--model", make_model("dense-default"), "--ctx", "2048", "--threads", "2")
        self.wait_for("ready")

    def serve(self, request):
        """Sends one request; returns (tok texts, closing event)."""
        self.send(request)
        texts = []
        while True:
            event = self.next_event()
            self.assert_own(event, request)
            if event["ev"] == "tok":
                texts.append(event["t"])
            else:
                return texts, event

    @staticmethod
    def assert_own(event, request):
        if event is None or event.get("id") != request["id"]:
            raise AssertionError("unexpected event %r for request %r" % (event, request["id"]))


class Generation(unittest.TestCase):
    def test_repeated_prompt_reuses_all_but_its_last_token(self):
        with GenWorker() as w:
            texts, done = w.serve(gen("a", 8))
            self.assertEqual((done["ev"], done["reason"], done["n_gen"], done["n_reused"]), ("done", "length", 8, 0))
            self.assertEqual(len(texts), 8)
            again, done2 = w.serve(gen("b", 8))
            self.assertEqual(done2["n_reused"], done["n_prompt"] - 1)
            self.assertEqual("".join(again), "".join(texts))
            code, rest = w.finish()
        self.assertEqual((code, rest), (0, []))

    def test_cancel_on_stdin_ends_generation_and_keeps_the_cache(self):
        with GenWorker() as w:
            request = gen("long", 1500)
            w.send(request)
            first = w.next_event()
            self.assertEqual(first["ev"], "tok")
            w.send({"op": "cancel"})
            while True:
                event = w.next_event()
                w.assert_own(event, request)
                if event["ev"] != "tok":
                    break
            self.assertEqual(event["ev"], "done")
            self.assertEqual(event["reason"], "cancel")
            self.assertLess(event["n_gen"], 1500)
            self.assertIn("gen_ms", event)
            # the cancel does not carry over, and the prompt is still held
            _, done = w.serve(gen("next", 2))
            self.assertEqual((done["reason"], done["n_reused"]), ("length", event["n_prompt"] - 1))
            code, rest = w.finish()
        self.assertEqual((code, rest), (0, []))

    def test_bad_sampling_member_is_reported_and_the_prompt_kept(self):
        with GenWorker() as w:
            _, error = w.serve(gen("t", 4, temp="hot"))
            self.assertEqual((error["ev"], error["code"]), ("error", "bad_request"))
            self.assertIn("type must be number, but is string", error["msg"])
            _, done = w.serve(gen("u", 2))
            self.assertEqual(done["n_reused"], done["n_prompt"] - 1)
            code, rest = w.finish()
        self.assertEqual((code, rest), (0, []))


if __name__ == "__main__":
    unittest.main()
