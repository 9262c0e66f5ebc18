"""A randomized storm of requests against the real worker on a tiny model.

Each run starts a worker, sends a random mix of valid and malformed "gen"
requests, lines that are not JSON, invalid UTF-8, lines of megabytes and
"cancel" at random moments, and ends with "quit" or by closing the input.
Afterwards it checks that

- every line on standard output was a JSON object with "ev" first (harness),
- the served "gen" requests are a prefix of the queued ones, in order, and
  each has its "tok" events followed by exactly one "done" or request-bound
  "error",
- each "n_reused" agrees with what the requests before it left in the
  context memory, and equal segments always give the same "n_prompt",
- the worker exits with code 0.

Environment: MW_STORM_SEED replays a storm (the seed is printed on stderr),
MW_STORM_RUNS (default 12) and MW_STORM_SECONDS (default 150) bound it.
"""
import collections
import json
import os
import random
import sys
import time
import unittest

from worker_harness import Worker, make_model, real_model

WORDS = ["Once", "upon", "a", "time", "there", "was", "little", "girl", "named", "Lily", "she", "liked",
         "to", "play", "outside", "with", "her", "dog", "the", "sun", "café", "naïve", "日本", "😀", "\n",
         "</s>", "<s>", "\t"]
SAMPLING_MEMBERS = ["top_k", "top_p", "min_p", "temp", "seed"]
N_CTX = 512


class Request:
    """One line to send and what the worker is to make of it."""

    def __init__(self, line, queued_gen=False, id=None, segments=None, leaves="unchanged"):
        self.line = line                # bytes, without the final newline
        self.queued_gen = queued_gen    # a JSON object with "op" "gen": queued and served in order
        self.id = id                    # the "id" its events carry
        self.segments = segments        # its prompt segments, when they are valid
        self.leaves = leaves            # the memory after a request-bound error: "unchanged" or "prompt"


class StormMaker:
    def __init__(self, rng):
        self.rng = rng
        self.next_id = 0
        self.last_segments = [["Once upon a time", False]]

    def text(self, n_words):
        return " ".join(self.rng.choice(WORDS) for _ in range(n_words))

    def segments(self):
        r = self.rng.random()
        prev = self.last_segments
        if r < 0.2:
            segs = [list(s) for s in prev]                                     # the same prompt again
        elif r < 0.4:
            segs = [list(s) for s in prev] + [[self.text(self.rng.randint(1, 8)), False]]  # an extension
        elif r < 0.5 and len(prev) > 1:
            segs = [list(s) for s in prev[:-1]]                                # a shorter one
        elif r < 0.55:
            segs = [[self.text(self.rng.randint(150, 300)), self.rng.random() < 0.5]]  # near the context size
        else:
            segs = [[self.text(self.rng.randint(1, 20)), self.rng.random() < 0.3]
                    for _ in range(self.rng.randint(0, 3))]
        self.last_segments = segs or prev
        return segs

    def new_id(self):
        self.next_id += 1
        n = self.next_id
        kind = self.rng.randrange(6)
        if kind == 0:
            return None  # no "id": its events carry null
        return [n, "r%d" % n, [n, "x"], {"n": n, "k": [None]}, "id%d-%s" % (n, "é" * 3)][kind - 1]

    def gen(self):
        """A queued "gen": valid, or with one member the worker must refuse."""
        id = self.new_id()
        request = {"op": "gen"}
        if id is not None:
            request["id"] = id
        segs = self.segments()
        request["segments"] = segs
        request["max_tokens"] = self.rng.choice([1, 2, 5, 16, 40, 150, 0, -3, 2.9, True])
        for member in SAMPLING_MEMBERS:
            if self.rng.random() < 0.3:
                request[member] = {"top_k": self.rng.choice([0, 1, 40, -1, 1e12]),
                                   "top_p": self.rng.choice([0.0, 0.5, 1.0, 2]),
                                   "min_p": self.rng.choice([0.0, 0.2, 1]),
                                   "temp": self.rng.choice([0, 0.2, 1.5, -1]),
                                   "seed": self.rng.choice([-1, 0, 42, 2 ** 40])}[member]
        if self.rng.random() < 0.4:
            request["stop"] = self.rng.choice([["\n"], "the", ["a", 7, None, "girl"], [""], {"x": "Lily"},
                                               [".", ","], [" the", "."]])
        leaves = "unchanged"
        fault = self.rng.random()
        if fault < 0.06:
            request["segments"] = self.rng.choice([[["x", False, 1]], [[1, False]], "text", [["a", 1]],
                                                   segs + [["b"]]])
            segs = None
        elif fault < 0.1:
            request["max_tokens"] = self.rng.choice(["12", None, [1], {}])
        elif fault < 0.14:
            request[self.rng.choice(SAMPLING_MEMBERS)] = self.rng.choice(["x", None, [], {}])
            leaves = "prompt"  # refused while the chain is built, after the prompt decode
        elif fault < 0.16:
            # far too long for the context, up to a line of megabytes
            request["segments"] = [[self.text(20) * self.rng.choice([200, 20000]), False]]
            segs = None
        if self.rng.random() < 0.1 and "id" in request:
            request["id"] = id = "i%d-" % self.next_id + "z" * self.rng.choice([1000, 300000])
        deep = self.rng.random() < 0.05 and "id" in request
        if deep:
            request["id"] = "@deep@"
        line = json.dumps(request, ensure_ascii=self.rng.random() < 0.5).encode()
        if deep:
            # an id nested as deep as a request may be: echoed unchanged
            nested = b"[" * 500 + str(self.next_id).encode() + b"]" * 500
            line = line.replace(b'"@deep@"', nested, 1)
            id = json.loads(nested)
        return Request(line, queued_gen=True, id=id, segments=segs, leaves=leaves)

    def noise(self):
        """A line that is not a queued "gen"."""
        r = self.rng.random()
        if r < 0.2:
            return Request(bytes(self.rng.randrange(256) for _ in range(self.rng.randint(1, 200))).replace(b"\n", b" "))
        if r < 0.35:
            return Request(b'{"op":"gen","id":1,"segments":[["caf\xc3 \xff",false]]}')  # invalid UTF-8
        if r < 0.45:
            return Request(b"{" * self.rng.choice([10, 100000]))
        if r < 0.55:
            return Request(b'{"op":"gen","segments":[["' + b"a" * (3 << 20) + b'",false]]')  # 3 MB, unfinished
        if r < 0.6:
            return Request(self.rng.choice([b"[1]", b"null", b'"gen"', b'{"op":"gen"} x', b"   ", b"\r"]))
        if r < 0.65:
            # nested too deep to be copied safely: refused like any line that is not an object
            return Request(b'{"op":"gen","id":' + b"[" * 100000 + b"]" * 100000 + b"}")
        if r < 0.8:
            return Request(json.dumps(self.rng.choice([{"id": 3}, {"op": "GEN"}, {"op": 5}, {"op": None},
                                                       {"op": "gen "}])).encode())
        return Request(b"")  # an empty line: nothing at all

    def storm(self, n):
        out = []
        for _ in range(n):
            r = self.rng.random()
            if r < 0.55:
                out.append(self.gen())
            elif r < 0.75:
                out.append(Request(json.dumps({"op": "cancel"}).encode()))
            else:
                out.append(self.noise())
        return out


def seg_key(segs):
    return json.dumps(segs)


class CacheModel:
    """What the context memory holds, as far as the events tell: the segments
    whose tokens begin it and its length in tokens, when known."""

    def __init__(self, test, tally):
        self.test = test
        self.tally = tally      # how often each check and ending came up
        self.segs = None        # None: empty
        self.length = 0         # None: unknown
        self.n_prompt = {}      # segments -> n_prompt seen

    def prompt_tokens(self, segs):
        return self.n_prompt.get(seg_key(segs))

    def check_done(self, req, done):
        t = self.test
        n_prompt, n_reused = done["n_prompt"], done["n_reused"]
        known = self.n_prompt.setdefault(seg_key(req.segments), n_prompt)
        t.assertEqual(known, n_prompt, "same segments, other n_prompt: %r" % done)
        t.assertLess(n_reused, n_prompt, done)
        self.tally[done["reason"] + ("" if "prompt_ms" in done else " in prompt")] += 1
        if self.segs is None:
            self.tally["after empty"] += 1
            t.assertEqual(n_reused, 0, "the memory was empty: %r" % done)
        else:
            if self.length is not None:
                t.assertLessEqual(n_reused, self.length, done)
            prev, cur = self.segs, req.segments
            if cur == prev[:len(cur)]:
                # the whole prompt is held already: all but its last token are kept
                self.tally["held in full"] += 1
                t.assertEqual(n_reused, n_prompt - 1, "prompt held in full: %r" % done)
            elif prev == cur[:len(prev)] and self.prompt_tokens(prev) is not None:
                self.tally["extension"] += 1
                t.assertGreaterEqual(n_reused, self.prompt_tokens(prev), "extension of the held prompt: %r" % done)
            elif n_prompt > 1:
                t.assertGreaterEqual(n_reused, 1, "the beginning-of-sequence token is shared: %r" % done)
        if "prompt_ms" in done:
            self.segs, self.length = req.segments, n_prompt + done["n_gen"]
        else:
            self.segs, self.length = None, 0  # cancelled during its prompt: emptied

    def check_error(self, req, error):
        self.tally["error " + error["code"]] += 1
        if error["code"] == "decode":
            self.segs, self.length = None, 0
        elif req.leaves == "prompt" and req.segments is not None and error["msg"].startswith("[json.exception"):
            self.segs, self.length = req.segments, self.prompt_tokens(req.segments)


class Storm(unittest.TestCase):
    def test_storm(self):
        seed = int(os.environ.get("MW_STORM_SEED", random.SystemRandom().randrange(2 ** 32)))
        runs = int(os.environ.get("MW_STORM_RUNS", "12"))
        budget = float(os.environ.get("MW_STORM_SECONDS", "150"))
        print("storm seed: %d (replay with MW_STORM_SEED=%d)" % (seed, seed), file=sys.stderr)
        # the small real model ends texts and matches stop strings
        models = [make_model("dense-default"), real_model()]
        rng = random.Random(seed)
        start = time.monotonic()
        totals = {"runs": 0, "lines": 0, "gen": 0, "served": 0}
        self.tally = collections.Counter()
        for run in range(runs):
            if time.monotonic() - start > budget:
                break
            with self.subTest(run=run, seed=seed):
                self.run_storm(models[run % len(models)], rng, totals)
        print("storm: %(runs)d runs, %(lines)d lines, %(gen)d queued gen, %(served)d served" % totals,
              file=sys.stderr)
        print("storm: " + ", ".join("%s %d" % kv for kv in sorted(self.tally.items())), file=sys.stderr)

    def run_storm(self, model, rng, totals):
        maker = StormMaker(rng)
        requests = maker.storm(rng.randint(10, 40))
        wait_for_all = rng.random() < 0.5
        with Worker("--model", model, "--ctx", str(N_CTX)) as w:
            w.wait_for("ready")
            for req in requests:
                w.send(req.line + b"\n")
                if rng.random() < 0.5:
                    time.sleep(rng.random() * 0.03)
            queued = [r for r in requests if r.queued_gen]
            if wait_for_all:
                closing = 0
                while closing < len(queued):
                    e = w.next_event(timeout=120)
                    self.assertIsNotNone(e, "output ended early")
                    closing += e["ev"] == "done" or (e["ev"] == "error" and "id" in e)
            if rng.random() < 0.5:
                w.send({"op": "quit"})
            w.close_stdin()
            w.remaining_events(timeout=120)
            code = w.wait(timeout=120)
            self.assertEqual(code, 0, w.stderr_text()[-3000:])
            events = w.events
        served = self.check_order(queued, events)
        if wait_for_all:
            self.assertEqual(served, len(queued))
        totals["runs"] += 1
        totals["lines"] += len(requests)
        totals["gen"] += len(queued)
        totals["served"] += served

    def check_order(self, queued, events):
        """Walks the events: request-bound ones belong to the served requests
        in queue order, each closed once. Returns how many were served."""
        served = 0
        cache = CacheModel(self, self.tally)
        for e in events:
            self.assertIsInstance(e, dict)
            if e["ev"] not in ("tok", "done", "error") or (e["ev"] == "error" and "id" not in e):
                continue
            self.assertLess(served, len(queued), "an event of no queued request: %r" % e)
            req = queued[served]
            self.assertEqual(e["id"], req.id, "events out of order: %r" % e)
            if e["ev"] == "tok":
                continue
            if e["ev"] == "done":
                self.assertIsNotNone(req.segments, "a refused request ended with done: %r" % e)
                cache.check_done(req, e)
            else:
                self.assertEqual(list(e), ["ev", "id", "code", "msg"])
                cache.check_error(req, e)
            served += 1
        return served


if __name__ == "__main__":
    unittest.main()
