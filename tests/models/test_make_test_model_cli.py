"""Command-line contract of make-test-model: silent success, GGUF output,
broken inputs, non-zero exit on bad use."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

TOOL = sys.argv[1] if len(sys.argv) > 1 else "make-test-model"
WORK = sys.argv[2] if len(sys.argv) > 2 else tempfile.gettempdir()


def run(*args):
    return subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=120)


class MakeTestModelCli(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="cli-", dir=WORK)
        cls.model = os.path.join(cls.dir, "dense.gguf")
        res = run("--out", cls.model, "--layers", "1", "--type", "f16", "--name", "n" * 300)
        assert res.returncode == 0, res.stderr

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def test_success_is_silent_and_writes_gguf(self):
        out = self.path("q8.gguf")
        res = run("--out", out, "--kind", "moe", "--type", "q8_0", "--experts", "3",
                  "--experts-used", "1", "--seed", "7")
        self.assertEqual((res.returncode, res.stdout, res.stderr), (0, "", ""))
        with open(out, "rb") as f:
            self.assertEqual(f.read(4), b"GGUF")

    def test_broken_kinds(self):
        size = os.path.getsize(self.model)
        cases = [
            (["--broken", "empty"], lambda p: os.path.getsize(p) == 0),
            (["--broken", "not-gguf"], lambda p: open(p, "rb").read(4) != b"GGUF"),
            (["--broken", "truncated", "--from", self.model], lambda p: os.path.getsize(p) == size // 2),
            (["--broken", "truncated", "--from", self.model, "--keep-bytes", "100"],
             lambda p: os.path.getsize(p) == 100),
            (["--broken", "directory"], os.path.isdir),
        ]
        for i, (args, check) in enumerate(cases):
            with self.subTest(args=args):
                out = self.path(f"broken-{i}")
                res = run(*args, "--out", out)
                self.assertEqual((res.returncode, res.stdout), (0, ""), res.stderr)
                self.assertTrue(check(out))

    def test_bad_use_fails(self):
        cases = [
            [],
            ["--out"],
            ["--out", self.path("x.gguf"), "--kind", "rnn"],
            ["--out", self.path("x.gguf"), "--type", "q4_1"],
            ["--out", self.path("x.gguf"), "--layers", "two"],
            ["--out", self.path("x.gguf"), "--embd", "65"],
            ["--out", self.path("x.gguf"), "--frobnicate", "1"],
            ["--out", self.path("x.gguf"), "--broken", "sideways"],
            ["--out", self.path("x.gguf"), "--broken", "truncated"],
            ["--out", self.path("x.gguf"), "--broken", "truncated", "--from", self.model,
             "--keep-bytes", str(10 ** 12)],
            ["--out", os.path.join(self.dir, "no", "such", "dir.gguf")],
            ["--out", self.model, "--broken", "directory"],
        ]
        for args in cases:
            with self.subTest(args=args):
                res = run(*args)
                self.assertNotEqual(res.returncode, 0)
                self.assertEqual(res.stdout, "")
                self.assertNotEqual(res.stderr, "")
        self.assertFalse(os.path.exists(self.path("x.gguf")))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
