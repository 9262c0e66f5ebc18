"""Fit report on simulated GPU devices: the worker finds them through
GGML_BACKEND_PATH, fits the model to their free memory, reports it in the fit
event and loads the model as fitted."""
import os
import unittest

from startup_events import (MARGIN, SIMGPU, check_memory, generated_text, plain_env, serve, simgpu_env,
                            used)
from worker_harness import Worker, make_model

N_LAYER = 4
# About 120 MiB: 4 layers of about 14 MiB, output and token embeddings of about
# 33 MiB each; the device holding the output needs some 66 MiB of compute
# buffer besides. So devices a little above the 1 GiB margin hold only part.
DENSE_ARGS = ("--layers", str(N_LAYER), "--embd", "1024", "--ff", "2816", "--type", "q8_0")
# About 90 MiB, most of it in the expert tensors of the 4 layers
MOE_ARGS = ("--kind", "moe", "--layers", str(N_LAYER), "--embd", "512", "--ff", "1024",
            "--experts", "8", "--type", "q8_0")
GREEDY = {"op": "gen", "id": "g", "segments": [["Once upon a time", False]], "max_tokens": 8, "top_k": 1}


class SimulatedDevices(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(SIMGPU):
            raise AssertionError("MW_SIMGPU does not name the simulated GPU plugin: %r" % SIMGPU)
        cls.dense = make_model("fit-dense-4x1024-q8", *DENSE_ARGS)

    def assert_within_margin(self, devices):
        for e in devices:
            self.assertLessEqual(used(e), e["free"] - MARGIN, e)

    def test_model_that_fits_unchanged(self):
        # a small model on two roomy devices; its training context tells the
        # size that --ctx 0 leaves to the fitting
        model = make_model("fit-dense-ctx1536", "--ctx-train", "1536")
        for ctx in ("512", "0"):
            with self.subTest(ctx=ctx):
                fit, ready, _, _ = serve(self, ["--model", model, "--ctx", ctx], simgpu_env("4096,4096"))
                devices, host = check_memory(self, fit, ["SimGPU0", "SimGPU1"])
                self.assertEqual((fit["status"], fit["n_ctx"], fit["n_gpu_layers"], fit["cpu_only"],
                                  fit["host_overrides"]), ("fits", int(ctx), -1, False, 0))
                self.assertEqual([e["total"] for e in devices], [4096 << 20] * 2)
                self.assertEqual([e["desc"] for e in devices],
                                 ["Simulated GPU 0 (4096 MiB)", "Simulated GPU 1 (4096 MiB)"])
                self.assertTrue(all(e["model"] > 0 for e in devices), devices)  # layers on both
                self.assertEqual(ready["n_ctx"], int(ctx) or 1536)

    def test_model_that_fits_only_partly(self):
        # free memory a little above the margin leaves room for some of the layers only
        for mib, sizes in (("2048:1150", [(2048, 1150)]), ("1080,1140", [(1080, 1080), (1140, 1140)])):
            with self.subTest(mib=mib):
                fit, ready, _, stderr = serve(self, ["--model", self.dense, "--ctx", "512"], simgpu_env(mib))
                devices, host = check_memory(self, fit, ["SimGPU%d" % i for i in range(len(sizes))])
                self.assertEqual([(e["total"] >> 20, e["free"] >> 20) for e in devices], sizes)
                self.assertEqual((fit["status"], fit["n_ctx"], fit["host_overrides"]), ("fits", 512, 0))
                self.assertIn(fit["n_gpu_layers"], range(1, N_LAYER + 1))  # output layer plus some
                self.assertTrue(all(e["model"] > 0 for e in devices), devices)
                self.assertGreater(host["model"], 0)
                self.assert_within_margin(devices)
                self.assertIn("offloaded %d/%d layers to GPU" % (fit["n_gpu_layers"], N_LAYER + 1), stderr)
                self.assertEqual(ready["n_ctx"], 512)

    def test_expert_model_with_parts_of_layers_in_host_memory(self):
        model = make_model("fit-moe-4x512-q8", *MOE_ARGS)
        fit, ready, _, stderr = serve(self, ["--model", model, "--ctx", "512"], simgpu_env("1130"))
        devices, host = check_memory(self, fit, ["SimGPU0"])
        self.assertIn("tensor overrides to CPU are used", stderr)  # the load applies them
        self.assertEqual(fit["status"], "fits")
        self.assertIn(fit["host_overrides"], range(1, N_LAYER + 1))  # at most one per layer
        self.assertIn(fit["n_gpu_layers"], range(1, N_LAYER + 2))
        self.assertGreater(host["model"], 0)  # the overridden expert weights
        self.assert_within_margin(devices)

    def test_generation_with_layers_on_a_device_matches_the_cpu(self):
        fit, _, on_device, stderr = serve(self, ["--model", self.dense, "--ctx", "512"], simgpu_env("1150"),
                                          [GREEDY])
        check_memory(self, fit, ["SimGPU0"])
        self.assertIn(fit["n_gpu_layers"], range(2, N_LAYER + 1))  # repeating layers too, not only the output
        self.assertRegex(stderr, r"SimGPU0 model buffer size = +[1-9]")
        cpu_fit, _, on_cpu, _ = serve(self, ["--cpu-only", "--model", self.dense, "--ctx", "512"], plain_env(),
                                      [GREEDY])
        self.assertEqual(cpu_fit["n_gpu_layers"], 0)
        done = [e for e in on_device if e["ev"] == "done"]
        cpu_done = [e for e in on_cpu if e["ev"] == "done"]
        self.assertEqual(len(done), 1)
        self.assertEqual(done[0]["n_gen"], 8)
        self.assertEqual((done[0]["reason"], done[0]["n_gen"]), (cpu_done[0]["reason"], cpu_done[0]["n_gen"]))
        self.assertEqual(generated_text(on_device, "g"), generated_text(on_cpu, "g"))
        self.assertTrue(generated_text(on_device, "g"))

    def measure(self, mib):
        """The fit event of a --measure run, which must end with it."""
        with Worker("--measure", "--model", self.dense, "--ctx", "512", env=simgpu_env(mib)) as w:
            events = w.remaining_events()
            code = w.wait()
        self.assertEqual(code, 0)
        self.assertEqual([e["ev"] for e in events], ["fit"])
        return events[0]

    def test_measure_ends_after_the_fit_event(self):
        check_memory(self, self.measure("1150"), ["SimGPU0"])

    def test_memory_of_a_buffer_type_outside_the_model_devices_is_left_out(self):
        # an accelerator is no model device; its buffer type takes the host's
        # weights (the token embeddings), which then count in no entry
        _, host = check_memory(self, self.measure("4096"), ["SimGPU0"])
        self.assertGreater(host["model"], 0)
        _, host = check_memory(self, self.measure("4096,512@accel"), ["SimGPU0"])
        self.assertEqual(host["model"], 0)


if __name__ == "__main__":
    unittest.main()
