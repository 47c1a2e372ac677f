"""The static rdisclm of the binary archive, run in a root of its own that
holds nothing but the program and a static stand-in interpreter: no loader,
no C library, no shell and no /etc (so the time of day is UTC). It must start
there at all, and run as it does anywhere: the whole output and the pause,
status 4 after a failure and 1 after an interrupt. And where there is no
/proc to tell the program its own file, or none it may look into, the
program named as the interpreter is still refused before it starts.

The root is entered in a user namespace of the test's own (unshare -r, which
any user may make where the kernel lets them), or else, run as root, by chroot
alone. Where neither is to be had the test is skipped; CI
(RDISCLM_REQUIRE_ALL) cannot skip it."""

import collections
import concurrent.futures
import os
import resource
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
# How long a run that must refuse itself at once may take before it is
# killed: a program that starts itself instead runs on and on.
REFUSAL_DEADLINE = 15
# The most processes a run that refuses itself may have at once: it and
# those it starts, should it start itself.
PROCESS_NET = 10


def make_root(parent, name):
    """A root holding the program as /rdisclm and the stand-in as /cmd."""
    root = os.path.join(parent, name)
    os.mkdir(root, 0o755)
    shutil.copy(PROGRAM, os.path.join(root, "rdisclm"))
    shutil.copy(STANDIN, os.path.join(root, "cmd"))
    return root


def own_processes():
    """How many processes this user has now."""
    mine = 0
    for entry in os.listdir("/proc"):
        try:
            mine += entry.isdigit() and os.stat(f"/proc/{entry}").st_uid == os.getuid()
        except OSError:  # gone meanwhile
            pass
    return mine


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

    def skip_without_a_way_in(self):
        if self.enter is None:
            reason = "no root of its own can be made here (neither unshare -r nor root's chroot works)"
            if "RDISCLM_REQUIRE_ALL" in os.environ:
                self.fail(reason)
            self.skipTest(reason)

    def test_refuses_itself_without_proc(self):
        # COMSPEC naming the program's own file, by its name, a hard link or
        # a symbolic link, with no /proc in the root, an empty one, or one
        # the program may not look into: status 4 and the diagnostic at
        # once, nothing written and nothing started. The program is started
        # by the name the row gives, absolute or relative to the root, where
        # it starts. A program that started itself would do so until no
        # process is left to its user: so it runs as a user of its own (as
        # root: one no other process has) with few processes allowed, in a
        # pid namespace of its own that ends with the run, and is killed at
        # its deadline.
        self.skip_without_a_way_in()
        as_root = os.geteuid() == 0
        os.chmod(self.tmp.name, 0o711)  # on the way to the roots for that user
        Row = collections.namedtuple("Row", "name proc started_as comspec")
        rows = [
            Row("without_proc", None, "/rdisclm", "/rdisclm"),
            # Its name as started is a link's: the file it leads to is the program's.
            Row("without_proc_started_through_a_symbolic_link", None, "/soft", "/rdisclm"),
            Row("with_an_empty_proc_through_a_hard_link", 0o555, "./rdisclm", "/hard"),
            Row("with_a_proc_it_may_not_look_into_through_a_symbolic_link", 0o000, "/rdisclm", "/soft"),
        ]
        if not as_root:  # the user owns the root, and its root in the namespace may look into anything
            rows.pop()

        def refuses(row):
            root = make_root(self.tmp.name, row.name)
            os.link(os.path.join(root, "rdisclm"), os.path.join(root, "hard"))
            os.symlink("/rdisclm", os.path.join(root, "soft"))
            if row.proc is not None:
                os.mkdir(os.path.join(root, "proc"), row.proc)
            user = 200_000 + os.getpid() % 100_000 * 10 + rows.index(row)
            allowed = PROCESS_NET if as_root else own_processes() + PROCESS_NET

            def few_processes():  # counted for the user the program runs as (root has no such limit)
                resource.setrlimit(resource.RLIMIT_NPROC, (allowed, allowed))

            unshare = shutil.which("unshare")
            chroot = shutil.which("chroot") or "/usr/sbin/chroot"
            # Root makes the pid namespace itself and becomes the user as it
            # enters the root (a user namespace cannot be made from within a
            # chroot, as CI's root of another release is); another user in a
            # user namespace of its own.
            if as_root:
                way = [unshare, "--pid", "--fork", "--kill-child", chroot, f"--userspec={user}:{user}", root,
                       row.started_as]
            else:
                way = [unshare, "--map-root-user", "--pid", "--fork", "--kill-child", chroot, root, row.started_as]
            with subprocess.Popen(way, env={"COMSPEC": row.comspec}, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  preexec_fn=few_processes) as proc:
                try:
                    out, err = proc.communicate(timeout=REFUSAL_DEADLINE)
                except subprocess.TimeoutExpired:
                    proc.kill()  # and with it the namespace
                    proc.communicate()
                    raise AssertionError(f"still running after {REFUSAL_DEADLINE} s: it started itself") from None
            err = " ".join(err.decode().split())
            self.assertEqual((proc.returncode, out), (4, b""), err)
            self.assertIn(f'Command interpreter "{row.comspec}" is this program itself, which would start itself '
                          f"without end", err)

        with concurrent.futures.ThreadPoolExecutor(len(rows)) as pool:
            results = [(row.name, pool.submit(refuses, row)) for row in rows]
        for name, result in results:
            with self.subTest(name):
                result.result()

    def test_runs_in_an_empty_root(self):
        self.skip_without_a_way_in()
        # Side by side: most of a run is its pause.
        cases = [self.normal_run, self.interpreter_missing, self.closed_pipe, self.interrupt_in_pause]
        with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
            results = [(case.__name__, pool.submit(case, make_root(self.tmp.name, case.__name__))) for case in cases]
        for name, result in results:
            with self.subTest(name):
                result.result()


if __name__ == "__main__":
    unittest.main()
