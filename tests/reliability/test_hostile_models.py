"""Hostile model files: a small valid model, truncated at many offsets and
with its header fields corrupted (counts, string lengths, value types,
hyperparameters, tensor dimensions, types and offsets).

Whatever the file holds, the worker must end with an event and an exit code
from its table, never crash or hang: the "model_file" error and code 3 when
the fitting reads the file, the "load" error and code 4 with --cpu-only (no
fitting). A corrupted file that still loads must serve a request and end
with code 0 after "quit"; "context" with code 5 is accepted too.

The library itself aborts on a few of these files (a failed GGML_ASSERT,
SIGABRT) before the worker can say anything; those asserts are listed in
LIBRARY_ASSERTS with the corruption that reaches them, and any other crash
fails the test.

Environment: MW_HOSTILE_LIMIT caps the number of files tried (default: all).
"""
import concurrent.futures
import os
import re
import signal
import struct
import sys
import unittest

from gguf_header import parse_gguf
from worker_harness import WORK_DIR, Worker, make_model

TIMEOUT = 120

# Failed asserts inside llama.cpp/ggml that abort the process on a corrupted
# file, with the corruption that reaches them.
LIBRARY_ASSERTS = {
    "hparams.n_layer_all > 0 && hparams.n_layer_all <= LLAMA_MAX_LAYERS":
        "llama.block_count 0 or above 512 aborts the model load",
    "eps >= 0.0f":
        "a NaN llama.attention.layer_norm_rms_epsilon loads, then aborts the first decode",
}
U64_HUGE = [0, 1, 2 ** 32 - 1, 2 ** 32, 2 ** 40, 2 ** 62, 2 ** 63 - 1, 2 ** 64 - 1]
U32_HUGE = [0, 1, 2 ** 31 - 1, 2 ** 31, 2 ** 32 - 1]

def put(data, field, value):
    out = bytearray(data)
    fmt = {1: "<B", 2: "<H", 4: "<I", 8: "<Q"}[field.size]
    struct.pack_into(fmt, out, field.offset, value % (1 << (8 * field.size)))
    return bytes(out)


def hostile_cases(data):
    """(name, bytes) of every hostile variant of the valid model `data`."""
    fields, header_end = parse_gguf(data)
    cases = []
    # truncated: every few bytes of the fixed header, spread over the
    # metadata and tensor infos, and inside the tensor data
    cuts = sorted(set(list(range(0, 40, 3)) + [header_end * k // 60 for k in range(1, 60)] +
                      [header_end - 1, header_end, header_end + 1] +
                      [header_end + (len(data) - header_end) * k // 8 for k in range(1, 8)] + [len(data) - 1]))
    cases += [("truncated at %d" % n, data[:n]) for n in cuts]

    def corrupt(field, values):
        for v in values:
            if v != field.value:
                cases.append(("%s = %d" % (field.what, v), put(data, field, v)))

    for f in fields:
        w = f.what
        if w == "version":
            corrupt(f, [0, 1, 2, 4, 2 ** 32 - 1])
        elif w in ("tensor count", "kv count"):
            corrupt(f, [f.value - 1, f.value + 1] + U64_HUGE)
        elif w.endswith(" length"):
            corrupt(f, [0, f.value - 1, f.value + 1, 2 ** 32, 2 ** 63, 2 ** 64 - 1])
        elif w.endswith(" count"):
            corrupt(f, [0, f.value - 1, f.value + 1, 2 ** 40, 2 ** 64 - 1])
        elif w.endswith(" type") and f.size == 4:
            # value types, array element types and tensor types alike
            corrupt(f, [4, 8, 9, 13, 39, 1000, 2 ** 32 - 1])
        elif w.endswith(" n_dims"):
            corrupt(f, [0, 5, 2 ** 32 - 1])
        elif " dim " in w:
            corrupt(f, [0, f.value + 1, 2 ** 31, 2 ** 40, 2 ** 63 - 1])
        elif w.endswith(" offset") and f.size == 8:
            corrupt(f, [f.value + 1, f.value + 32, len(data), 2 ** 63])
        elif w.endswith(" value") and f.size in (4, 8) and not w.startswith("tokenizer.ggml.scores"):
            # hyperparameters and token ids
            corrupt(f, [0, 2 ** 31 - 1, 2 ** (8 * f.size) - 1])
    return cases


class HostileModels(unittest.TestCase):
    def test_every_hostile_file_ends_with_an_event_and_a_code(self):
        model = make_model("hostile-base", "--layers", "1", "--embd", "32", "--ff", "64", "--heads", "2",
                           "--type", "q8_0")
        with open(model, "rb") as f:
            data = f.read()
        cases = hostile_cases(data)
        limit = int(os.environ.get("MW_HOSTILE_LIMIT", "0"))
        if limit:
            cases = cases[::max(1, len(cases) // limit)][:limit]
        work = os.path.join(WORK_DIR, "hostile-models")
        os.makedirs(work, exist_ok=True)

        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(lambda ic: self.try_file(work, *ic), enumerate(cases)))
        outcomes = {}
        for name, outcome in results:
            outcomes.setdefault(outcome, []).append(name)
        print("hostile files tried: %d; %s" % (len(cases), ", ".join(
            "%s %d" % (k, len(v)) for k, v in sorted(outcomes.items()))), file=sys.stderr)
        faults = {k: v for k, v in outcomes.items() if k.startswith("FAULT")}
        self.maxDiff = None
        self.assertEqual(faults, {})

    def try_file(self, work, index, case):
        name, data = case
        path = os.path.join(work, "case-%d.gguf" % index)
        with open(path, "wb") as f:
            f.write(data)
        cpu_only = index % 2 == 1
        try:
            return name, self.run_worker(path, cpu_only)
        except Exception as e:  # a hang, a crash or a framing fault of this one file
            return name, "FAULT %s: %s" % ("cpu-only" if cpu_only else "fitted", str(e).splitlines()[0][:300])
        finally:
            os.remove(path)

    @staticmethod
    def ended_early(w, when):
        """The outcome of a worker whose output ended too soon: a known
        library assert, or a fault."""
        code = w.wait(TIMEOUT)
        failed = re.findall(r"GGML_ASSERT\((.*)\) failed", w.stderr_text())
        if code == -signal.SIGABRT and failed and failed[0] in LIBRARY_ASSERTS:
            return "library assert: " + LIBRARY_ASSERTS[failed[0]]
        raise AssertionError("output ended %s, exit %s, asserts %r" % (when, code, failed))

    def run_worker(self, path, cpu_only):
        args = ["--model", path, "--ctx", "256"] + (["--cpu-only"] if cpu_only else [])
        # a failed library assert would attach a debugger for its backtrace
        env = dict(os.environ, GGML_NO_BACKTRACE="1")
        with Worker(*args, env=env) as w:
            while True:
                e = w.next_event(TIMEOUT)
                if e is None:
                    return self.ended_early(w, "without an error or ready event")
                if e["ev"] in ("ready", "error"):
                    break
            if e["ev"] == "ready":
                w.send({"op": "gen", "id": 1, "segments": [["Once upon a time", False]], "max_tokens": 4})
                while True:
                    e = w.next_event(TIMEOUT)
                    if e is None:
                        return self.ended_early(w, "while serving")
                    if e["ev"] == "done" or (e["ev"] == "error" and "id" in e):
                        break
                w.send({"op": "quit"})
                code = w.wait(TIMEOUT)
                if code != 0:
                    raise AssertionError("exit %d after serving" % code)
                return "loaded and served"
            rest = w.remaining_events(TIMEOUT)
            code = w.wait(TIMEOUT)
            w.check_framing()
        expected = ({"ev": "error", "code": "load", "msg": "the model could not be loaded"}, 4) if cpu_only else \
                   ({"ev": "error", "code": "model_file", "msg": "llama.cpp could not read the model file"}, 3)
        if (e, code) == ({"ev": "error", "code": "context",
                          "msg": "there was not enough memory for the model's working space"}, 5):
            return "context failed"
        if (e, code) != expected or rest:
            raise AssertionError("ended with %r, exit %d, then %r" % (e, code, rest))
        return "refused"


if __name__ == "__main__":
    unittest.main()
