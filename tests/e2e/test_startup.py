"""Worker start-up: command line, usage errors and the event stream."""
import os
import unittest

from worker_harness import Worker, make_model, run_worker, WORK_DIR

REQUIRED = "--model FILE is required"


def usage(msg):
    return [{"ev": "error", "code": "usage", "msg": msg}]


class UsageErrors(unittest.TestCase):
    def test_usage_errors_end_with_one_event_and_code_2(self):
        cases = [
            ([], REQUIRED),
            (["--model"], "unknown option --model"),
            (["--model", "m.gguf", "--ctx"], "unknown option --ctx"),
            (["--model", "m.gguf", "--threads"], "unknown option --threads"),
            (["--ctx=4096"], "unknown option --ctx=4096"),
            (["-m", "m.gguf"], "unknown option -m"),
            (["--model", "m.gguf", "--CPU-ONLY"], "unknown option --CPU-ONLY"),
            (["--model=x.gguf"], "unknown option --model=x.gguf"),
            (["--bogus", "--model", "m.gguf"], "unknown option --bogus"),
            (["--model", "m.gguf", ""], "unknown option "),
            (["--model", ""], REQUIRED),
            (["--ctx", "512", "--cpu-only"], REQUIRED),
            (["--model", "m.gguf", "--opt\twith \"quotes\" and é"],
             "unknown option --opt\twith \"quotes\" and é"),
        ]
        for args, msg in cases:
            with self.subTest(args=args):
                code, events, stderr = run_worker(*args)
                self.assertEqual(code, 2)
                self.assertEqual(events, usage(msg))
                self.assertEqual(stderr, "")

    def test_invalid_utf8_argument_is_reported_with_replacement(self):
        with Worker(b"--\xff".decode("utf-8", "surrogateescape")) as w:
            code, events = w.finish()
        self.assertEqual(code, 2)
        self.assertEqual(events, usage("unknown option --\ufffd"))


class CommandLineValues(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.model = make_model("dense-default")

    def ready_of(self, *args):
        with Worker(*args) as w:
            ready = w.wait_for("ready")
            w.send({"op": "quit"})
            self.assertEqual(w.wait(), 0)
            self.assertEqual(w.remaining_events(), [])
            return ready

    def test_last_model_counts_and_values_reach_the_context(self):
        missing = os.path.join(WORK_DIR, "does-not-exist.gguf")
        ready = self.ready_of("--model", missing, "--ctx", "999", "--model", self.model,
                              "--threads", "3", "--ctx", "256")
        self.assertEqual((ready["n_ctx"], ready["threads"]), (256, 3))

    def test_threads_below_one_leave_the_library_default(self):
        default = self.ready_of("--model", self.model, "--ctx", "256")["threads"]
        for value in ("0", "-3", "abc"):
            with self.subTest(threads=value):
                self.assertEqual(self.ready_of("--model", self.model, "--ctx", "256",
                                               "--threads", value)["threads"], default)

    def test_model_option_takes_a_dashed_value_as_path(self):
        # "--ctx" is the model path here, and no such file exists
        with Worker("--cpu-only", "--model", "--ctx") as w:
            err = w.wait_for("error")
            self.assertEqual(w.wait(), 4)
        self.assertEqual(err, {"ev": "error", "code": "load", "msg": "the model could not be loaded"})


if __name__ == "__main__":
    unittest.main()
