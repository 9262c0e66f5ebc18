"""Fit report: the fit event, the fitting error and --measure."""
import os
import unittest

from startup_events import check_start_up
from worker_harness import Worker, make_model, WORK_DIR

FIT_HEAD = ["ev", "status", "n_ctx", "n_gpu_layers", "cpu_only", "ram_total", "ram_free", "host_overrides"]


class FitEvent(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.model = make_model("dense-default")
        cls.missing = os.path.join(WORK_DIR, "no-such-model.gguf")

    def measure(self, *args):
        """(exit code, events) of a --measure run; stdin stays open."""
        with Worker("--measure", *args) as w:
            events = w.remaining_events()
            return w.wait(), events

    def test_cpu_only_measure_reports_host_memory_and_ends(self):
        code, events = self.measure("--cpu-only", "--model", self.model, "--ctx", "512")
        self.assertEqual(code, 0)
        self.assertEqual(len(events), 1)  # the fit event is the last line
        fit = events[0]
        self.assertEqual(list(fit), FIT_HEAD + ["memory", "device_bytes", "host_bytes", "fit_ms"])
        self.assertEqual((fit["status"], fit["n_ctx"], fit["n_gpu_layers"], fit["cpu_only"], fit["host_overrides"]),
                         ("fits", 512, 0, True, 0))
        self.assertGreater(fit["ram_total"], 0)
        self.assertTrue(0 < fit["ram_free"] <= fit["ram_total"])
        self.assertEqual(len(fit["memory"]), 1)
        host = fit["memory"][0]
        self.assertEqual(list(host), ["kind", "name", "desc", "model", "context", "compute"])
        self.assertEqual((host["kind"], host["name"], host["desc"]), ("host", "Host", ""))
        self.assertEqual(fit["device_bytes"], 0)
        self.assertEqual(fit["host_bytes"], host["model"] + host["context"] + host["compute"])
        self.assertGreater(host["model"], 0)
        self.assertGreaterEqual(fit["fit_ms"], 0)

    def test_fitted_run_without_devices_keeps_the_default_layer_count(self):
        code, events = self.measure("--model", self.model, "--ctx", "512")
        self.assertEqual(code, 0)
        fit = events[-1]
        self.assertEqual((fit["status"], fit["cpu_only"], fit["host_overrides"]), ("fits", False, 0))
        self.assertEqual(fit["memory"][-1]["kind"], "host")

    def test_missing_model(self):
        code, events = self.measure("--model", self.missing)
        self.assertEqual(code, 3)
        self.assertEqual(events, [{"ev": "error", "code": "model_file",
                                   "msg": "llama.cpp could not read the model file"}])
        # without the fitting only the measurement fails, and --measure still ends with 0
        code, events = self.measure("--cpu-only", "--model", self.missing)
        self.assertEqual(code, 0)
        self.assertEqual(len(events), 1)
        self.assertEqual(list(events[0]), FIT_HEAD + ["measure_error", "fit_ms"])
        self.assertEqual(events[0]["measure_error"], "failed to load model")

    def test_context_size_zero_is_chosen_by_the_fitting(self):
        with Worker("--model", self.model, "--ctx", "0") as w:
            w.wait_for("ready")
            fit, ready, _ = check_start_up(self, w.events)
            code, rest = w.finish()
        self.assertEqual(fit["n_ctx"], 0)
        self.assertGreater(ready["n_ctx"], 0)
        self.assertEqual((code, rest), (0, []))


if __name__ == "__main__":
    unittest.main()
