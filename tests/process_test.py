"""The real rdisclm binary, run as a user runs it, with COMSPEC naming a
stand-in interpreter that only notes how it was called.

With RDISCLM_WINE set, the binary is the Windows build, run under wine
through that script, and the stand-in is the small program RDISCLM_STANDIN."""

import fcntl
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
SHIM = os.environ.get("PROCESS_SHIM")
WINE = os.environ.get("RDISCLM_WINE")
STANDIN = os.environ.get("RDISCLM_STANDIN")
COMMAND = [WINE, BINARY] if WINE else [BINARY]
# How soon after an interrupt the run must have ended: a run that waits on
# does so for many seconds, and a loaded machine (or a sanitizer's exit)
# takes a while too. Under wine a blocked write is ended by the control
# handler after its grace.
PROMPTLY = 3.0 if WINE else 2.0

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
            # Also notes the signals it was started with, what it ignores and
            # what it holds back, read by the shell itself before it starts
            # anything (a shell holds signals back around its own children).
            self.signals = os.path.join(self.dir.name, "signals")
            self.interpreter = self.script(
                "cmd", f'while read -r name value; do case $name in SigBlk:|SigIgn:) '
                       f'echo "$name $value" >> "{self.signals}";; esac; done < /proc/$$/status\n'
                       f'printf "%s|" "$@" >> "{self.calls}"; echo >> "{self.calls}"')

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

    def interpreter_signals(self):
        """For each start of the interpreter in turn, the signals it ignored
        ("SigIgn") and held back ("SigBlk")."""
        with open(self.signals) as f:
            fields = f.read().split()
        return [(name.rstrip(":"), {n for n in range(1, 65) if int(mask, 16) >> (n - 1) & 1})
                for name, mask in zip(fields[::2], fields[1::2])]

    def run_binary(self, env, stdout=subprocess.PIPE, **options):
        return subprocess.run(COMMAND, env=env, stdout=stdout, stderr=subprocess.PIPE, timeout=40, **options)

    def on_terminal(self, env, before_exec=None, stderr=None):
        """Starts the program on a terminal of its own, whose Ctrl-C becomes
        SIGINT; returns its pid and the terminal's other end. stderr names a
        file for standard error instead of the terminal."""
        pid, master = pty.fork()
        if pid == 0:
            try:
                # Raw output, so that the terminal passes CR LF through as it is.
                attrs = termios.tcgetattr(0)
                attrs[1] &= ~termios.OPOST
                termios.tcsetattr(0, termios.TCSANOW, attrs)
                if stderr:
                    os.dup2(os.open(stderr, os.O_WRONLY | os.O_CREAT, 0o600), 2)
                if before_exec:
                    before_exec()
                os.execve(BINARY, [BINARY], env)
            finally:
                os._exit(127)
        return pid, master

    @staticmethod
    def collect(source, act=None, timeout=30):
        """Reads source to its end; act(output) is called as output comes."""
        output = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            ready, _, _ = select.select([source], [], [], 0.1)
            if ready:
                try:
                    chunk = os.read(source, 4096)
                except OSError:  # the terminal is gone with the program
                    break
                if not chunk:
                    break
                output += chunk
            if act:
                act(output)
        return output

    @staticmethod
    def once_paused(action):
        """An act for collect() that calls action() once, as soon as the output
        has come to the pause; returns it and a list that holds True once it
        has."""
        done = []

        def act(output):
            if not done and output.startswith(UP_TO_PAUSE):
                action()
                done.append(True)

        return act, done

    def exit_status(self, pid):
        _, wait_status = os.waitpid(pid, 0)
        self.assertTrue(os.WIFEXITED(wait_status), "ends by exiting, not by a signal")
        return os.WEXITSTATUS(wait_status)

    @staticmethod
    def kill_noted(pid_file):
        """Ends the process whose pid is in pid_file, if it still runs."""
        if os.path.exists(pid_file):
            with open(pid_file) as f:
                try:
                    os.kill(int(f.read()), signal.SIGKILL)
                except ProcessLookupError:
                    pass

    def filled_pipe(self, non_blocking=False):
        """A pipe that takes nothing more until its reader reads; returns the
        reader, the writer and how many bytes fill it."""
        reader, writer = os.pipe()
        os.set_blocking(writer, False)
        filled = 0
        try:
            while True:
                filled += os.write(writer, b"f" * 4096)
        except BlockingIOError:
            pass
        os.set_blocking(writer, not non_blocking)
        return reader, writer, filled

    def assertDiagnostic(self, stderr, message, routines):
        """stderr is the diagnostic for message (where "{full}" and the like
        stand for the system's words for that failure) in routines, innermost
        first, each with the line of its failing statement or call; no line
        reaches column 80."""
        text = stderr.decode()
        self.assertTrue(text.startswith("\r\n") and text.endswith("\r\n"), text)
        lines = text.split("\r\n")
        self.assertTrue(all(len(line) < 80 for line in lines), text)
        self.assertFalse(any("\r" in line or "\n" in line for line in lines), "a CR or LF inside a line")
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
        # Without COMSPEC the shell runs the terminal's own clearing, keeping
        # its scrollback, and only where there is a terminal with a type.
        self.script("clear", f'echo "clear $*" >> "{self.calls}"')
        path = self.dir.name + os.pathsep + os.environ["PATH"]
        errors = os.path.join(self.dir.name, "stderr")
        for case, terminal, term, clearings in [
            ("redirected", False, "xterm", []),
            ("terminal", True, "xterm", ["clear -x", "clear -x"]),
            ("terminal_without_type", True, None, []),
        ]:
            with self.subTest(case):
                for leftover in (self.calls, errors):
                    if os.path.exists(leftover):
                        os.remove(leftover)
                env = self.env(COMSPEC=None, PATH=path, TERM=term)
                if terminal:
                    pid, master = self.on_terminal(env, stderr=errors)
                    out = self.collect(master)
                    os.close(master)
                    status = self.exit_status(pid)
                    with open(errors, "rb") as f:
                        err = f.read()
                else:
                    proc = self.run_binary(env)
                    status, out, err = proc.returncode, proc.stdout, proc.stderr
                self.assertEqual(status, 0, err)
                self.assertEqual(out, NORMAL_RUN)
                self.assertEqual(err, b"", "nothing from the clearing on standard error")
                self.assertEqual(self.interpreter_calls(), clearings)

    def test_inherited_signal_state(self):
        # However the parent left the signals, a run ends normally, Ctrl-C
        # ends it (unless the parent ignored it), and the interpreter starts
        # with child signals at their default and SIGINT let in.
        def ignore_children():
            signal.signal(signal.SIGCHLD, signal.SIG_IGN)

        def hold_back_interrupt():
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})

        def ignore_interrupt():
            signal.signal(signal.SIGINT, signal.SIG_IGN)

        for case, before_exec, press, status in [
            ("child_signals_ignored", ignore_children, False, 0),
            ("interrupt_held_back", hold_back_interrupt, True, 1),
            ("interrupt_ignored", ignore_interrupt, True, 0),
        ]:
            with self.subTest(case):
                pid, master = self.on_terminal(self.env(), before_exec=before_exec)
                press_ctrl_c, interrupted = self.once_paused(lambda: os.write(master, b"\x03"))
                output = self.collect(master, press_ctrl_c if press else None)
                os.close(master)
                self.assertEqual(bool(interrupted), press)
                self.assertEqual(self.exit_status(pid), status)
                if status == 0:
                    self.assertEqual(output.replace(b"^C", b""), NORMAL_RUN)
                else:
                    self.assertEqual(output[len(UP_TO_PAUSE):].replace(b"^C", b""), CRLF)
                for name, signals in self.interpreter_signals():
                    self.assertNotIn(signal.SIGCHLD, signals, name)
                    if case != "interrupt_ignored":
                        self.assertNotIn(signal.SIGINT, signals, name)
                os.remove(self.signals)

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
            cases = [("Z:\\nonexistent\\cmd.exe", "not_found", "{missing}"), (None, "unset", ""),
                     ("", "not_found", "{missing}"), (no_format, "other", "{format}"),
                     ("Z:\\nonexistent\\c\r\nmd.exe", "not_found", "{missing}")]
        else:
            cases = [("/nonexistent/cmd", "not_found", "{missing}"), ("", "not_found", "{missing}"),
                     (not_executable, "not_found", "{denied}"), (no_format, "other", "{format}"),
                     ("/nonexistent/c\r\nmd", "not_found", "{missing}")]
        for comspec, cause, reason in cases:
            with self.subTest(comspec=comspec):
                proc = self.run_binary(self.env(COMSPEC=comspec))
                self.assertEqual(proc.returncode, 4)
                self.assertEqual(proc.stdout, b"", "nothing was written, so no line end either")
                # Line breaks in the name are shown as escapes.
                name = '"' + (comspec or "").replace("\r", "\\r").replace("\n", "\\n") + '"'
                message = {
                    "not_found": f"Command interpreter {name} not found or access denied: {reason}",
                    "other": f"Cannot start the command interpreter {name}: {reason}",
                    "unset": "Command interpreter not found: the environment variable ComSpec is not set",
                }[cause]
                self.assertDiagnostic(proc.stderr, message, [("VERSION", VERSION_CLS), ("_MAIN", MAIN_CALL)])
                if WINE and cause == "other":  # the system's "Bad EXE format for %1" names it too
                    self.assertEqual(" ".join(proc.stderr.decode().split()).count(comspec), 2, proc.stderr)

    def test_interrupt_in_pause(self):
        if WINE:
            # wine turns SIGINT into the console's Ctrl-C.
            proc = subprocess.Popen(COMMAND, env=self.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            pid, source = proc.pid, proc.stdout.fileno()
        else:
            pid, source = self.on_terminal(self.env())
        press_ctrl_c, interrupted = self.once_paused(
            (lambda: os.kill(pid, signal.SIGINT)) if WINE else (lambda: os.write(source, b"\x03")))
        output = self.collect(source, press_ctrl_c)
        if WINE:
            proc.communicate(timeout=30)
            status = proc.returncode
        else:
            os.close(source)
            status = self.exit_status(pid)

        self.assertTrue(interrupted, output)
        self.assertEqual(status, 1)
        rest = output[len(UP_TO_PAUSE):]
        self.assertEqual(rest.replace(b"^C", b""), CRLF, "only the close's CR LF after the notice")

    def test_interrupt_while_blocked(self):
        # An interrupt while the program cannot go on ends the run at once
        # with status 1, and what the output did not take is dropped: output
        # that takes nothing (kill -INT from outside), and an interrupt that
        # comes as the interpreter starts (raised by the shim), with an
        # interpreter that would keep the run waiting for half a minute.
        pid_file = os.path.join(self.dir.name, "slow.pid")
        slow = self.script("slow", f'echo $$ > "{pid_file}"; exec sleep 30 </dev/null >/dev/null 2>&1')
        self.addCleanup(self.kill_noted, pid_file)
        cases = [("stalled_pipe", "pipe", {})]
        if not WINE:
            cases += [("stopped_terminal", "terminal", {}),
                      ("interrupt_as_the_interpreter_starts", "pipe",
                       dict(COMSPEC=slow, LD_PRELOAD=SHIM, INTERRUPT_AT_SPAWN="1",
                            ASAN_OPTIONS="verify_asan_link_order=0"))]
        for case, output, changes in cases:
            with self.subTest(case):
                env = self.env(**changes)
                if output == "terminal":
                    # Its output stopped, as by Ctrl-S.
                    pid, reader = self.on_terminal(env, before_exec=lambda: termios.tcflow(1, termios.TCOOFF))
                else:
                    reader, writer, filled = self.filled_pipe()
                    proc = subprocess.Popen(COMMAND, env=env, stdout=writer, stderr=subprocess.PIPE)
                    os.close(writer)
                    pid = proc.pid
                sent = time.monotonic()
                if "INTERRUPT_AT_SPAWN" not in changes:
                    time.sleep(1.5 if WINE else 0.5)  # blocked by now
                    sent = time.monotonic()
                    os.kill(pid, signal.SIGINT)

                if output == "terminal":
                    status = self.exit_status(pid)
                    elapsed = time.monotonic() - sent
                else:
                    _, err = proc.communicate(timeout=30)
                    status, elapsed = proc.returncode, time.monotonic() - sent
                    self.assertEqual(err, b"")
                    rest = self.collect(reader, timeout=5)[filled:]
                    if not WINE:
                        self.assertEqual(rest, b"", "what the output did not take is dropped")
                os.close(reader)
                self.assertEqual(status, 1)
                self.assertLess(elapsed, PROMPTLY, "ends promptly")

    def test_non_blocking_output(self):
        # Output left non-blocking by another program, and full for a while:
        # the program waits until it takes more, and nothing is lost.
        reader, writer, filled = self.filled_pipe(non_blocking=True)
        proc = subprocess.Popen(COMMAND, env=self.env(), stdout=writer, stderr=subprocess.PIPE)
        os.close(writer)
        time.sleep(1.5 if WINE else 0.5)
        output = self.collect(reader)
        os.close(reader)
        _, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual(output[filled:], NORMAL_RUN)

    def test_stop_and_continue(self):
        # Stopped during the pause and continued after the ten seconds are
        # over, the program reads the clock at once and goes on. It is
        # stopped just after a whole second, where a sleep to the next one
        # would have most of a second still to go.
        proc = subprocess.Popen(COMMAND, env=self.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        source = proc.stdout.fileno()
        timings = {}

        def stop_then_continue(output):
            now = time.monotonic()
            if "notice" not in timings and output.startswith(UP_TO_PAUSE):
                timings["notice"] = now
                time.sleep(0.3)
                while not 0.02 <= time.time() % 1 < 0.08:
                    time.sleep(0.005)
                proc.send_signal(signal.SIGSTOP)
            elif "continued" not in timings and "notice" in timings and now > timings["notice"] + 11:
                proc.send_signal(signal.SIGCONT)
                timings["continued"] = now
            elif "continued" in timings and "after" not in timings and len(output) > len(UP_TO_PAUSE):
                timings["after"] = now

        output = self.collect(source, stop_then_continue)
        proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(output, NORMAL_RUN)
        self.assertLess(timings["after"] - timings["continued"], 0.5, "the clock is read at once")


if __name__ == "__main__":
    unittest.main()
