"""The real rdisclm binary, run as a user runs it, with COMSPEC naming a
stand-in interpreter that only notes how it was called.

With RDISCLM_WINE set, the binary is the Windows build, run under wine
through that script, and the stand-in is the small program RDISCLM_STANDIN."""

import os
import re
import select
import signal
import subprocess
import tempfile
import time
import unittest

BINARY = os.environ["RDISCLM_BINARY"]
SOURCE = os.environ["RDISCLM_SOURCE"]
SHIM = os.environ.get("WRITE_LOG_SHIM")
WINE = os.environ.get("RDISCLM_WINE")
STANDIN = os.environ.get("RDISCLM_STANDIN")
COMMAND = [WINE, BINARY] if WINE else [BINARY]

if not WINE:
    import pty
    import resource
    import termios

# The system's own words for each failure; under wine, whatever it says.
REASONS = {
    "full": "No space left on device",
    "pipe": "Broken pipe",
    "missing": "No such file or directory",
    "denied": "Permission denied",
    "format": "Exec format error",
    "too_large": "File too large",
}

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


def windows_path(path):
    """The name a program under wine knows a Linux file by."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class ProcessTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.calls = os.path.join(self.dir.name, "calls")
        if WINE:
            self.interpreter = windows_path(STANDIN)
        else:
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
        if WINE:
            env["STANDIN_LOG"] = windows_path(self.calls)
        env.update(changes)
        return {k: v for k, v in env.items() if v is not None}

    def interpreter_calls(self):
        if not os.path.exists(self.calls):
            return []
        with open(self.calls) as f:
            return f.read().splitlines()

    def run_binary(self, env, stdout=subprocess.PIPE, **options):
        return subprocess.run(COMMAND, env=env, stdout=stdout, stderr=subprocess.PIPE, timeout=40, **options)

    def assertDiagnostic(self, stderr, message, routines):
        """stderr is the diagnostic for message (where "{full}" and the like
        stand for the system's words for that failure) in routines, innermost
        first, each with the line of its failing statement or call; no line
        reaches column 80."""
        text = stderr.decode()
        self.assertTrue(text.startswith("\r\n") and text.endswith("\r\n"), text)
        self.assertTrue(all(len(line) < 80 for line in text.split("\r\n")), text)
        (routine, line), *callers = routines
        expected = f"{message} in {routine} at line {line}" + "".join(
            f" Called by {name} at line {number}" for name, number in callers)
        pattern = re.escape(expected)
        for key, words in REASONS.items():
            pattern = pattern.replace(re.escape("{" + key + "}"), ".+" if WINE else re.escape(words))
        self.assertRegex(" ".join(text.split()), "^" + pattern + "$")

    def test_normal_run(self):
        log = os.path.join(self.dir.name, "writes")
        env = self.env() if WINE else self.env(LD_PRELOAD=SHIM, WRITE_LOG=log, ASAN_OPTIONS="verify_asan_link_order=0")
        started = time.monotonic()
        proc = subprocess.Popen(COMMAND, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = proc.communicate(timeout=40)
        elapsed = time.monotonic() - started

        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual(err, b"")
        self.assertEqual(len(out), 1926)
        self.assertEqual(out, NORMAL_RUN)
        self.assertEqual(self.interpreter_calls(), ["/c|CLS|", "/c|CLS|"])
        self.assertGreaterEqual(elapsed, 9.99, "the notice stays ten seconds")
        if not WINE:  # the count of writes is seen through the C library
            with open(log) as f:
                sizes = [int(size) for pid, size in (line.split() for line in f) if int(pid) == proc.pid]
            self.assertEqual(sizes, [len(w) for w in WRITES], "one write per record")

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
        self.assertDiagnostic(proc.stderr, "Cannot write to the console: {full}, File=STDOUT, Unit=*, Record=1, Position=0",
                              [("VERSION", VERSION_BANNER), ("_MAIN", MAIN_CALL)])
        self.assertEqual(self.interpreter_calls(), ["/c|CLS|"])

    def test_closed_pipe(self):
        reader, writer = os.pipe()
        os.close(reader)
        try:
            proc = self.run_binary(self.env(), stdout=writer)
        finally:
            os.close(writer)
        self.assertEqual(proc.returncode, 4, "a failed write, not a death by SIGPIPE")
        self.assertDiagnostic(proc.stderr, "Cannot write to the console: {pipe}, File=STDOUT, Unit=*, Record=1, Position=0",
                              [("VERSION", VERSION_BANNER), ("_MAIN", MAIN_CALL)])

    def test_file_size_limit(self):
        # The limit falls inside the 18th record: written in part, then refused.
        limit = 1000
        path = os.path.join(self.dir.name, "out")
        with open(path, "wb") as out:
            proc = self.run_binary(self.env(), stdout=out,
                                   preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit)))
        self.assertEqual(proc.returncode, 4, "a failed write, not a death by SIGXFSZ")
        with open(path, "rb") as f:
            self.assertEqual(f.read(), NORMAL_RUN[:limit], "all that fitted, in order")
        self.assertDiagnostic(proc.stderr,
                              "Cannot write to the console: {too_large}, File=STDOUT, Unit=*, Record=18, Position=80",
                              [("DISCLAIM", DISCLAIM_NOTICE), ("VERSION", VERSION_NOTICE), ("_MAIN", MAIN_CALL)])

    def test_interpreter_cannot_start(self):
        not_executable = os.path.join(self.dir.name, "plain")
        with open(not_executable, "w") as f:
            f.write("no interpreter here\n")
        no_format = os.path.join(self.dir.name, "garbage.exe")
        with open(no_format, "wb") as f:
            f.write(b"\x7fELF garbage")
        os.chmod(no_format, 0o755)
        if WINE:
            no_format = windows_path(no_format)
            cases = [("Z:\\nonexistent\\cmd.exe", "not_found", "{missing}"), (None, "not_found", "{missing}"),
                     ("", "not_found", "{missing}"), (no_format, "other", "{format}")]
        else:
            cases = [("/nonexistent/cmd", "not_found", "{missing}"), ("", "not_found", "{missing}"),
                     (not_executable, "not_found", "{denied}"), (no_format, "other", "{format}")]
        for comspec, cause, reason in cases:
            with self.subTest(comspec=comspec):
                proc = self.run_binary(self.env(COMSPEC=comspec))
                self.assertEqual(proc.returncode, 4)
                self.assertEqual(proc.stdout, b"", "nothing was written, so no line end either")
                name = f'"{comspec or ""}"'
                message = (f"Command interpreter {name} not found or access denied: {reason}" if cause == "not_found"
                           else f"Cannot start the command interpreter {name}: {reason}")
                self.assertDiagnostic(proc.stderr, message, [("VERSION", VERSION_CLS), ("_MAIN", MAIN_CALL)])

    def test_interrupt_in_pause(self):
        if WINE:
            # wine turns SIGINT into the console's Ctrl-C.
            proc = subprocess.Popen(COMMAND, env=self.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            pid, source = proc.pid, proc.stdout.fileno()
        else:
            # A terminal of its own, whose Ctrl-C becomes SIGINT.
            pid, source = pty.fork()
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
            ready, _, _ = select.select([source], [], [], 0.5)
            if ready:
                try:
                    chunk = os.read(source, 4096)
                except OSError:  # the terminal is gone with the program
                    break
                if not chunk:
                    break
                output += chunk
            if not interrupted and output.startswith(UP_TO_PAUSE):
                if WINE:
                    os.kill(pid, signal.SIGINT)
                else:
                    os.write(source, b"\x03")
                interrupted = True
        if WINE:
            proc.communicate(timeout=30)
            status = proc.returncode
        else:
            _, wait_status = os.waitpid(pid, 0)
            os.close(source)
            self.assertTrue(os.WIFEXITED(wait_status), "ends by exiting, not by the signal")
            status = os.WEXITSTATUS(wait_status)

        self.assertTrue(interrupted, output)
        self.assertEqual(status, 1)
        rest = output[len(UP_TO_PAUSE):]
        self.assertEqual(rest.replace(b"^C", b""), CRLF, "only the close's CR LF after the notice")


if __name__ == "__main__":
    unittest.main()
