"""Checks shared by the fit-report tests: the start-up event sequence and
workers run as a host runs them (with the simulated GPU plugin, or with a
smaller host memory)."""
import os

from worker_harness import Worker

MARGIN = 1 << 30  # free memory the fitting leaves on every device
SIMGPU = os.environ.get("MW_SIMGPU", "")
SMALLHOST = os.environ.get("MW_SMALLHOST", "")

FIT_HEAD = ["ev", "status", "n_ctx", "n_gpu_layers", "cpu_only", "ram_total", "ram_free", "host_overrides"]
DEVICE_ENTRY = ["kind", "name", "desc", "model", "context", "compute", "total", "free"]
HOST_ENTRY = ["kind", "name", "desc", "model", "context", "compute"]


def plain_env(**extra):
    """The test's environment without any backend plugin or preload, plus `extra`."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("GGML_BACKEND_PATH", "SIMGPU_MIB", "LD_PRELOAD", "SMALLHOST_MIB")}
    env.update(extra)
    return env


def simgpu_env(mib):
    """Environment that gives the worker simulated GPUs as listed in `mib`."""
    return plain_env(GGML_BACKEND_PATH=SIMGPU, SIMGPU_MIB=mib)


def used(entry):
    return entry["model"] + entry["context"] + entry["compute"]


def check_start_up(test, events):
    """Asserts that `events` start with fit, the progress of exactly one load,
    then ready; returns (fit, ready, the events after ready)."""
    kinds = [e["ev"] for e in events]
    test.assertEqual(kinds[0], "fit", kinds)
    test.assertIn("ready", kinds)
    end = kinds.index("ready")
    progress = events[1:end]
    test.assertTrue(progress, kinds)
    test.assertEqual({e["ev"] for e in progress}, {"progress"}, kinds)
    ps = [e["p"] for e in progress]
    bands = [p // 5 for p in ps]
    # one load: rising through distinct bands from 5 % or more up to 100 %
    test.assertGreaterEqual(ps[0], 5, ps)
    test.assertEqual(bands, sorted(set(bands)), ps)
    test.assertEqual(ps[-1], 100, ps)
    return events[0], events[end], events[end + 1:]


def check_memory(test, fit, device_names):
    """Asserts the "memory" entries: the devices named, in order, then the one
    host entry, and sums that match them."""
    test.assertEqual(list(fit), FIT_HEAD + ["memory", "device_bytes", "host_bytes", "fit_ms"])
    memory = fit["memory"]
    test.assertEqual([e["name"] for e in memory], list(device_names) + ["Host"], memory)
    devices, host = memory[:-1], memory[-1]
    for e in devices:
        test.assertEqual(list(e), DEVICE_ENTRY)
        test.assertEqual(e["kind"], "device")
        test.assertTrue(e["desc"].startswith("Simulated GPU "), e)
        test.assertTrue(0 < e["free"] <= e["total"], e)
    test.assertEqual(list(host), HOST_ENTRY)
    test.assertEqual((host["kind"], host["desc"]), ("host", ""))
    test.assertEqual(fit["device_bytes"], sum(used(e) for e in devices))
    test.assertEqual(fit["host_bytes"], used(host))
    return devices, host


def serve(test, args, env, requests=()):
    """Runs a worker to its ready event, sends each "gen" request in turn and
    waits for its "done", then quits. Returns (fit, ready, events after ready,
    stderr text)."""
    with Worker(*args, env=env) as w:
        w.wait_for("ready")
        for request in requests:
            w.send(request)
            while True:
                event = w.next_event()
                test.assertIsNotNone(event, "output ended during a request")
                if event["ev"] == "done" and event["id"] == request["id"]:
                    break
        w.send({"op": "quit"})
        test.assertEqual(w.wait(), 0, w.stderr_text()[-2000:])
        test.assertEqual(w.remaining_events(), [])
        fit, ready, rest = check_start_up(test, w.events)
        return fit, ready, rest, w.stderr_text()


def generated_text(events, request_id):
    return "".join(e["t"] for e in events if e["ev"] == "tok" and e["id"] == request_id)
