"""The static rdisclm of the binary archive, run in a root of its own that
holds nothing but the program and a static stand-in interpreter: no loader,
no C library, no shell and no /etc (so the time of day is UTC). It must start
there at all, and run as it does anywhere: the whole output and the pause,
status 4 after a failure and 1 after an interrupt.

The root is entered in a user namespace of the test's own (unshare -r, which
any user may make where the kernel lets them), or else, run as root, by chroot
alone. Where neither is to be had the test is skipped; CI
(RDISCLM_REQUIRE_ALL) cannot skip it."""

import concurrent.futures
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.dont_write_bytecode = True  # nothing of the tests' own modules cached beside them
# The bytes of a normal run, and those up to the pause, as the process tests
# know them.
from expected_screen import NORMAL_RUN, SHORTEST_PAUSE, UP_TO_PAUSE  # noqa: E402

PROGRAM = os.environ["RDISCLM_STATIC_BINARY"]
STANDIN = os.environ["RDISCLM_STATIC_STANDIN"]
DEADLINE = 40  # seconds any run may take before it is killed


def make_root(parent, name):
    """A root holding the program as /rdisclm and the stand-in as /cmd."""
    root = os.path.join(parent, name)
    os.mkdir(root, 0o755)
    shutil.copy(PROGRAM, os.path.join(root, "rdisclm"))
    shutil.copy(STANDIN, os.path.join(root, "cmd"))
    return root


def ways_in():
    """The commands that may start a program in a root of its own here."""
    chroot = shutil.which("chroot") or "/usr/sbin/chroot"
    ways = []
    if shutil.which("unshare"):
        ways.append([shutil.which("unshare"), "--map-root-user", chroot])
    if os.geteuid() == 0:
        ways.append([chroot])
    return ways


class EmptyRootTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # In the build tree rather than the system's temporary folder, which
        # may be mounted without the right to run programs.
        cls.tmp = tempfile.TemporaryDirectory(prefix="empty_root.", dir=os.environ.get("RDISCLM_ROOTS"))
        probe = make_root(cls.tmp.name, "probe")
        cls.enter = None
        for way in ways_in():
            try:
                result = subprocess.run(way + [probe, "/cmd", "probe"], env={"STANDIN_LOG": "/calls"},
                                        capture_output=True, timeout=DEADLINE)
            except subprocess.TimeoutExpired:
                continue
            if result.returncode == 0 and os.path.exists(os.path.join(probe, "calls")):
                cls.enter = way
                break

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def start(self, root, comspec="/cmd", **options):
        """Starts the program in root, with nothing in its environment but
        the interpreter's name and where the stand-in notes its calls."""
        return subprocess.Popen(self.enter + [root, "/rdisclm"], env={"COMSPEC": comspec, "STANDIN_LOG": "/calls"},
                                stderr=subprocess.PIPE, **options)

    @staticmethod
    def calls(root):
        path = os.path.join(root, "calls")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return f.read().splitlines()

    def run_to_end(self, root, comspec="/cmd", stdout=subprocess.PIPE):
        started = time.monotonic()
        with self.start(root, comspec, stdout=stdout) as proc:
            try:
                out, err = proc.communicate(timeout=DEADLINE)
            except subprocess.TimeoutExpired:
                proc.kill()
                raise
        return proc.returncode, out or b"", " ".join(err.decode().split()), time.monotonic() - started

    def normal_run(self, root):
        status, out, err, elapsed = self.run_to_end(root)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, NORMAL_RUN)
        self.assertEqual(self.calls(root), ["/c|CLS|", "/c|CLS|"])
        self.assertGreaterEqual(elapsed, SHORTEST_PAUSE, "the notice stays as long as its waiting line says")

    def interpreter_missing(self, root):
        # There is a /bin/sh outside, not in the program's root.
        status, out, err, _ = self.run_to_end(root, comspec="/bin/sh")
        self.assertEqual((status, out), (4, b""))
        self.assertIn('Command interpreter "/bin/sh" not found or access denied: No such file or directory', err)
        self.assertEqual(self.calls(root), [])

    def closed_pipe(self, root):
        reader, writer = os.pipe()
        os.close(reader)
        try:
            status, _, err, _ = self.run_to_end(root, stdout=writer)
        finally:
            os.close(writer)
        self.assertEqual(status, 4, "a failed write, not a death by SIGPIPE")
        self.assertIn("Cannot write to the console: Broken pipe, File=STDOUT", err)

    def interrupt_in_pause(self, root):
        with self.start(root, stdout=subprocess.PIPE) as proc:
            watchdog = threading.Timer(DEADLINE, proc.kill)
            watchdog.start()
            try:
                output, interrupted = b"", False
                source = proc.stdout.fileno()
                while chunk := os.read(source, 4096):  # ends at the latest when the watchdog kills it
                    output += chunk
                    if not interrupted and output.startswith(UP_TO_PAUSE):
                        proc.send_signal(signal.SIGINT)
                        interrupted = True
                proc.wait()
            finally:
                watchdog.cancel()
        self.assertTrue(interrupted, output)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(output[len(UP_TO_PAUSE):], b"\r\n", "only the close's CR LF after the notice")

    def test_runs_in_an_empty_root(self):
        if self.enter is None:
            reason = "no root of its own can be made here (neither unshare -r nor root's chroot works)"
            if "RDISCLM_REQUIRE_ALL" in os.environ:
                self.fail(reason)
            self.skipTest(reason)
        # Side by side: most of a run is its pause.
        cases = [self.normal_run, self.interpreter_missing, self.closed_pipe, self.interrupt_in_pause]
        with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
            results = [(case.__name__, pool.submit(case, make_root(self.tmp.name, case.__name__))) for case in cases]
        for name, result in results:
            with self.subTest(name):
                result.result()


if __name__ == "__main__":
    unittest.main()
