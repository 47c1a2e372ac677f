"""The real rdisclm binary, run as a user runs it, with COMSPEC naming a
stand-in interpreter that only notes how it was called."""

import os
import pty
import resource
import select
import signal
import subprocess
import tempfile
import termios
import time
import unittest

BINARY = os.environ["RDISCLM_BINARY"]
SHIM = os.environ.get("WRITE_LOG_SHIM")
SOURCE = os.environ["RDISCLM_SOURCE"]

CRLF = b"\r\n"
RULE = CRLF + b" " * 14 + b"*" * 50
BANNER = [CRLF] * 4 + [RULE, CRLF + b" " * 14 + b"VELLIRAN MULTIZONE SIMULATION MODEL - VERSION  1.2", RULE]
NOTICE_TEXT = [
    (80, ""),
    (34, "LEGAL NOTICE"),
    (80, ""),
    (6, "Neither Kestrond, officers, trustees, or staff of Kestrond, nor any person"),
    (1, "acting on behalf of Kestrond:"),
    (6, "a.  Makes any warranty or representation, expressed or implied, with"),
    (10, "respect to the accuracy, completeness,or usefulness of the information"),
    (10, "contained in this product, or that the use of any information,"),
    (10, "apparatus, software, method, or process disclosed in this product may"),
    (10, "not infringe privately owned rights; or"),
    (6, "b.  Assumes any liability with respect to the use of, or for damages"),
    (10, "resulting from the use of, any information, apparatus, software,"),
    (10, "method, or process disclosed in this product."),
    (6, "Reference to trade names or specific commercial products, commodities, or"),
    (1, "services in this product does not reprewent nor constitute an endorsement,"),
    (1, "recommendation, or favoring by Kestrond of the specific commercial product,"),
    (1, "commodity, or service."),
]
NOTICE = [CRLF + (" " * lead + text).ljust(80)[1:].encode() for lead, text in NOTICE_TEXT] + [
    CRLF,
    CRLF + b" " * 14 + b"****** WAITING 10 SEC .... ******",
    CRLF + b" " * 79,
]
# Every hand-over of a normal run, in order.
WRITES = BANNER + [CRLF + b" "] + NOTICE + BANNER + [CRLF]
NORMAL_RUN = b"".join(WRITES)
UP_TO_PAUSE = b"".join(BANNER + [CRLF + b" "] + NOTICE)


def source_line(path, needle):
    """The number of the first line of the program's source holding needle."""
    with open(os.path.join(SOURCE, path)) as f:
        for number, line in enumerate(f, 1):
            if needle in line:
                return number
    raise AssertionError(f"{needle!r} not in {path}")


VERSION_CLS = source_line("RUN/VERSION.cpp", 'run_command("CLS")')
VERSION_BANNER = source_line("RUN/VERSION.cpp", "check(write_formatted(BANNER")
VERSION_NOTICE = source_line("RUN/VERSION.cpp", "call(DISCLAIM)")
DISCLAIM_NOTICE = source_line("RUN/DISCLAIM.cpp", "check(write_formatted(statement))")
MAIN_CALL = source_line("RUN/RDISCLM.cpp", "call(VERSION)")


class ProcessTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.calls = os.path.join(self.dir.name, "calls")
        self.interpreter = self.script("cmd", f'printf "%s|" "$@" >> "{self.calls}"; echo >> "{self.calls}"')

    def script(self, name, body):
        path = os.path.join(self.dir.name, name)
        with open(path, "w") as f:
            f.write(f"#!/bin/sh\n{body}\n")
        os.chmod(path, 0o755)
        return path

    def env(self, **changes):
        env = {k: v for k, v in os.environ.items() if k != "COMSPEC"}
        env["COMSPEC"] = self.interpreter
        env.update(changes)
        return {k: v for k, v in env.items() if v is not None}

    def interpreter_calls(self):
        if not os.path.exists(self.calls):
            return []
        with open(self.calls) as f:
            return f.read().splitlines()

    def run_binary(self, env, stdout=subprocess.PIPE):
        return subprocess.run([BINARY], env=env, stdout=stdout, stderr=subprocess.PIPE, timeout=40)

    def test_normal_run(self):
        log = os.path.join(self.dir.name, "writes")
        env = self.env(LD_PRELOAD=SHIM, WRITE_LOG=log, ASAN_OPTIONS="verify_asan_link_order=0")
        started = time.monotonic()
        proc = subprocess.Popen([BINARY], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = proc.communicate(timeout=40)
        elapsed = time.monotonic() - started

        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual(err, b"")
        self.assertEqual(len(out), 1926)
        self.assertEqual(out, NORMAL_RUN)
        self.assertEqual(self.interpreter_calls(), ["/c|CLS|", "/c|CLS|"])
        with open(log) as f:
            sizes = [int(size) for pid, size in (line.split() for line in f) if int(pid) == proc.pid]
        self.assertEqual(sizes, [len(w) for w in WRITES], "one write per record")
        self.assertGreaterEqual(elapsed, 9.99, "the notice stays ten seconds")

    def test_no_comspec(self):
        # Without COMSPEC the shell's own "clear" clears the screen.
        self.script("clear", f'echo clear >> "{self.calls}"')
        proc = self.run_binary(self.env(COMSPEC=None, PATH=self.dir.name + os.pathsep + os.environ["PATH"]))
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stdout, NORMAL_RUN)
        self.assertEqual(self.interpreter_calls(), ["clear", "clear"])

    def test_full_disk(self):
        with open("/dev/full", "wb") as full:
            proc = self.run_binary(self.env(), stdout=full)
        self.assertEqual(proc.returncode, 4)
        self.assertEqual(
            proc.stderr,
            b"\r\nCannot write to the console: No space left on device, File=STDOUT, Unit=*,\r\n"
            b"Record=1, Position=0 in VERSION at line %d\r\n"
            b"Called by _MAIN at line %d\r\n" % (VERSION_BANNER, MAIN_CALL),
        )
        self.assertEqual(self.interpreter_calls(), ["/c|CLS|"])

    def test_closed_pipe(self):
        reader, writer = os.pipe()
        os.close(reader)
        try:
            proc = self.run_binary(self.env(), stdout=writer)
        finally:
            os.close(writer)
        self.assertEqual(proc.returncode, 4, "a failed write, not a death by SIGPIPE")
        self.assertEqual(
            proc.stderr,
            b"\r\nCannot write to the console: Broken pipe, File=STDOUT, Unit=*, Record=1,\r\n"
            b"Position=0 in VERSION at line %d\r\n"
            b"Called by _MAIN at line %d\r\n" % (VERSION_BANNER, MAIN_CALL),
        )

    def test_file_size_limit(self):
        # The limit falls inside the 18th record: written in part, then refused.
        limit = 1000
        path = os.path.join(self.dir.name, "out")
        with open(path, "wb") as out:
            proc = subprocess.run(
                [BINARY], env=self.env(), stdout=out, stderr=subprocess.PIPE, timeout=40,
                preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit)))
        self.assertEqual(proc.returncode, 4, "a failed write, not a death by SIGXFSZ")
        with open(path, "rb") as f:
            self.assertEqual(f.read(), NORMAL_RUN[:limit], "all that fitted, in order")
        self.assertEqual(" ".join(proc.stderr.decode().split()),
                         "Cannot write to the console: File too large, File=STDOUT, Unit=*, Record=18, "
                         f"Position=80 in DISCLAIM at line {DISCLAIM_NOTICE} "
                         f"Called by VERSION at line {VERSION_NOTICE} Called by _MAIN at line {MAIN_CALL}")

    def test_interpreter_cannot_start(self):
        not_executable = os.path.join(self.dir.name, "plain")
        with open(not_executable, "w") as f:
            f.write("no interpreter here\n")
        no_format = os.path.join(self.dir.name, "garbage")
        with open(no_format, "wb") as f:
            f.write(b"\x7fELF garbage")
        os.chmod(no_format, 0o755)
        cases = [
            ("/nonexistent/cmd", "Command interpreter \"/nonexistent/cmd\" not found or access denied: "
                                 "No such file or directory"),
            ("", "Command interpreter \"\" not found or access denied: No such file or directory"),
            (not_executable, f"Command interpreter \"{not_executable}\" not found or access denied: "
                             "Permission denied"),
            (no_format, f"Cannot start the command interpreter \"{no_format}\": Exec format error"),
        ]
        for comspec, message in cases:
            with self.subTest(comspec=comspec):
                proc = self.run_binary(self.env(COMSPEC=comspec))
                self.assertEqual(proc.returncode, 4)
                self.assertEqual(proc.stdout, b"", "nothing was written, so no line end either")
                text = proc.stderr.decode()
                self.assertTrue(text.startswith("\r\n"))
                self.assertTrue(all(len(line) < 80 for line in text.split("\r\n")), text)
                self.assertEqual(" ".join(text.split()),
                                 f"{message} in VERSION at line {VERSION_CLS} Called by _MAIN at line {MAIN_CALL}")

    def test_interrupt_in_pause(self):
        pid, master = pty.fork()
        if pid == 0:
            # Raw output, so that the terminal passes CR LF through as it is.
            attrs = termios.tcgetattr(0)
            attrs[1] &= ~termios.OPOST
            termios.tcsetattr(0, termios.TCSANOW, attrs)
            os.execve(BINARY, [BINARY], self.env())
        output = b""
        interrupted = False
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.5)
            if ready:
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # the program has ended
                    break
                if not chunk:
                    break
                output += chunk
            if not interrupted and output.startswith(UP_TO_PAUSE):
                os.write(master, b"\x03")  # Ctrl-C, turned into SIGINT by the terminal
                interrupted = True
        _, status = os.waitpid(pid, 0)
        os.close(master)

        self.assertTrue(interrupted, output)
        self.assertTrue(os.WIFEXITED(status), "ends by exiting, not by the signal")
        self.assertEqual(os.WEXITSTATUS(status), 1)
        rest = output[len(UP_TO_PAUSE):]
        self.assertEqual(rest.replace(b"^C", b""), CRLF, "only the close's CR LF after the notice")


if __name__ == "__main__":
    unittest.main()
