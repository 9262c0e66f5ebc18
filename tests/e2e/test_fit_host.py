"""Fit report without devices: model files that cannot be read, a model too
large for host memory, which is reported and then loaded all the same, and
weights that the CPU backend repacks, which are host memory like the rest."""
import os
import unittest

from gguf_header import tensor_data_bytes
from startup_events import FIT_HEAD, HOST_ENTRY, SMALLHOST, check_start_up, plain_env, serve, used
from worker_harness import Worker, make_broken_model, make_model, WORK_DIR

MODEL_FILE_ERROR = {"ev": "error", "code": "model_file", "msg": "llama.cpp could not read the model file"}
LOAD_ERROR = {"ev": "error", "code": "load", "msg": "the model could not be loaded"}
REFUSAL = ("common_fit_params: failed to fit params to free device memory: "
           "was unable to fit model into system memory by reducing context, abort\n")
SMALL_HOST_MIB = 1024  # less than the model needs besides the 1 GiB margin


def meminfo_total():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no MemTotal in /proc/meminfo")


class UnreadableModelFiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        valid = make_model("dense-default")
        cls.paths = {
            "missing": os.path.join(WORK_DIR, "no-such-model.gguf"),
            "empty": make_broken_model("empty"),
            "not-gguf": make_broken_model("not-gguf"),
            "truncated": make_broken_model("truncated", valid),
        }

    def run_to_end(self, *args):
        """(exit code, every event, stderr text) of a worker whose input stays open."""
        with Worker(*args, env=plain_env()) as w:
            events = w.remaining_events()
            return w.wait(), events, w.stderr_text()

    def test_the_fitting_reports_one_model_file_error(self):
        for kind, path in self.paths.items():
            with self.subTest(kind=kind):
                code, events, stderr = self.run_to_end("--model", path, "--ctx", "256")
                self.assertEqual((code, events), (3, [MODEL_FILE_ERROR]))
                self.assertIn("common_fit_params: encountered an error while trying to fit params to free "
                              "device memory: failed to load model\n", stderr)

    def test_without_the_fitting_the_measurement_and_then_the_load_fail(self):
        for kind, path in self.paths.items():
            with self.subTest(kind=kind):
                code, events, _ = self.run_to_end("--cpu-only", "--model", path, "--ctx", "256")
                self.assertEqual(code, 4)
                fit = events[0]
                self.assertEqual(list(fit), FIT_HEAD + ["measure_error", "fit_ms"])
                self.assertEqual((fit["ev"], fit["status"], fit["n_gpu_layers"], fit["measure_error"]),
                                 ("fit", "fits", 0, "failed to load model"))
                self.assertLessEqual({e["ev"] for e in events[1:-1]}, {"progress"}, events)
                self.assertEqual(events[-1], LOAD_ERROR)


class RepackedWeights(unittest.TestCase):
    """On x86 with AVX2 the CPU backend repacks Q4_0 matrices into CPU_REPACK,
    a buffer type of the CPU device that does not call itself host."""

    @classmethod
    def setUpClass(cls):
        cls.model = make_model("q4_0-4x256", "--type", "q4_0", "--layers", "4", "--embd", "256", "--ff", "512")

    def test_host_entry_holds_every_weight(self):
        with open(self.model, "rb") as f:
            weights = tensor_data_bytes(f.read())
        for args in (["--cpu-only"], []):
            with self.subTest(args=args):
                with Worker("--measure", *args, "--model", self.model, "--ctx", "512", env=plain_env()) as w:
                    events = w.remaining_events()
                    self.assertEqual(w.wait(), 0)
                fit = events[0]
                self.assertEqual(list(fit), FIT_HEAD + ["memory", "device_bytes", "host_bytes", "fit_ms"])
                self.assertEqual([e["kind"] for e in fit["memory"]], ["host"])
                host = fit["memory"][0]
                self.assertEqual(host["model"], weights)
                self.assertEqual((fit["device_bytes"], fit["host_bytes"]), (0, used(host)))


class SmallHost(unittest.TestCase):
    """ggml's CPU device reports host memory from sysconf(_SC_PHYS_PAGES); the
    preloaded shim shrinks that answer to SMALL_HOST_MIB."""

    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(SMALLHOST):
            raise AssertionError("MW_SMALLHOST does not name the preload shim: %r" % SMALLHOST)
        cls.model = make_model("dense-default")
        cls.env = plain_env(LD_PRELOAD=SMALLHOST, SMALLHOST_MIB=str(SMALL_HOST_MIB))

    def check_fit(self, fit):
        self.assertEqual(list(fit), FIT_HEAD + ["memory", "device_bytes", "host_bytes", "fit_ms"])
        self.assertEqual((fit["status"], fit["n_ctx"], fit["n_gpu_layers"], fit["host_overrides"]),
                         ("does_not_fit", 256, -1, 0))
        # the worker's own figure comes from /proc/meminfo, which the shim leaves alone
        self.assertEqual(fit["ram_total"], meminfo_total())
        self.assertGreater(fit["ram_total"], SMALL_HOST_MIB << 20)
        self.assertEqual(len(fit["memory"]), 1)
        host = fit["memory"][0]
        self.assertEqual((list(host), host["name"]), (HOST_ENTRY, "Host"))
        self.assertEqual((fit["device_bytes"], fit["host_bytes"]), (0, used(host)))

    def test_model_too_large_for_the_host_is_reported_and_loaded(self):
        fit, ready, _, stderr = serve(self, ["--model", self.model, "--ctx", "256"], self.env)
        self.check_fit(fit)
        self.assertIn(REFUSAL, stderr)
        self.assertEqual(ready["n_ctx"], 256)

    def test_measure_ends_with_the_does_not_fit_event(self):
        with Worker("--measure", "--model", self.model, "--ctx", "256", env=self.env) as w:
            events = w.remaining_events()
            self.assertEqual(w.wait(), 0)
            stderr = w.stderr_text()
        self.assertEqual([e["ev"] for e in events], ["fit"])
        self.check_fit(events[0])
        self.assertIn(REFUSAL, stderr)  # written before the process ends


if __name__ == "__main__":
    unittest.main()
