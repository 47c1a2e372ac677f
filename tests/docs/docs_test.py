"""What the docs show, against what the real rdisclm binary writes.

Every example of the manual page (its .EX blocks: a "$ " line is a command,
the lines under it what it shows, a word in italics there a line number of
the sources, which the process tests check) is run in a shell that finds
rdisclm on its PATH; every screen of the README (its ```text blocks, "..." standing for rows
left out) must be one the program shows, its output played on an 80 by 25
terminal; the figures the manual gives in words (the pause, as the expected
screen's waiting line announces it, and what follows from it; the rows of the
screens) must be the program's; and every workflow
preset must say what it is, where the README sends its reader for that. So
a documented example or figure that differs from the program fails here,
not in a reader's hands."""

import concurrent.futures
import email.utils
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

# The pause as the expected screen says it, read as the process tests read it.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "process"))
from expected_screen import PAUSE  # noqa: E402

BINARY = os.environ["RDISCLM_BINARY"]
SOURCE = os.environ["RDISCLM_SOURCE"]
DEADLINE = PAUSE + 30  # seconds

# What the stand-in interpreter writes for "CLS": what a terminal clears on.
CLEAR = b"\x1b[H\x1b[2J"
ROWS, COLUMNS = 25, 80
UNITS = ("zero one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen sixteen "
         "seventeen eighteen nineteen").split()
TENS = "twenty thirty forty fifty sixty seventy eighty ninety".split()


def in_words(number):
    """A number below 100 as the docs spell it out."""
    if number < 20:
        return UNITS[number]
    return TENS[number // 10 - 2] + ("-" + UNITS[number % 10] if number % 10 else "")


def read(path):
    with open(os.path.join(SOURCE, path), encoding="utf-8") as f:
        return f.read()


def unroff(text):
    """The text a reader sees for the few escapes the manual page uses."""
    for escape, shown in (("\\-", "-"), ("\\~", " "), ("\\(dq", '"'), ("\\&", ""), ("\\e", "\\")):
        text = text.replace(escape, shown)
    return text


# A word in italics in an example's output: what the program writes there is
# a line number.
PLACEHOLDER = re.compile(r"\\fI\w+\\f[PR]")
LINE_NUMBER = "[1-9][0-9]*"


def manual_sessions():
    """Each example of the manual page: (command, the lines it shows, each as
    a regular expression)."""
    sessions = []
    for block in re.findall(r"^\.EX\n(.*?)^\.EE$", read("doc/rdisclm.1"), re.M | re.S):
        for line in block.splitlines():
            if line.startswith("$ "):
                sessions.append((unroff(line[2:]), []))
            else:
                sessions[-1][1].append(LINE_NUMBER.join(re.escape(unroff(part)) for part in PLACEHOLDER.split(line)))
    return sessions


def readme_screens():
    return [block.splitlines() for block in re.findall(r"^```text\n(.*?)^```$", read("README.md"), re.M | re.S)]


def play(stream):
    """The rows of a terminal after stream (trailing blanks and empty rows
    left off), the cursor's row and column (from 1), and how many rows
    scrolled off since the last clearing."""
    screen = [[" "] * COLUMNS for _ in range(ROWS)]
    row = column = scrolled = 0
    at = 0
    while at < len(stream):
        if stream.startswith(CLEAR, at):
            screen = [[" "] * COLUMNS for _ in range(ROWS)]
            row = column = scrolled = 0
            at += len(CLEAR)
            continue
        byte = stream[at]
        at += 1
        if byte == 0x0D:
            column = 0
        elif byte == 0x0A:
            row += 1
            if row == ROWS:
                screen = screen[1:] + [[" "] * COLUMNS]
                row -= 1
                scrolled += 1
        else:
            screen[row][column] = chr(byte)
            column += 1
    rows = ["".join(r).rstrip() for r in screen]
    while rows and not rows[-1]:
        rows.pop()
    return rows, (row + 1, column + 1), scrolled


def shows(block, rows):
    """True if the docs' block is the screen rows, "..." standing for rows
    left out between its head and its tail."""
    lines = [line.rstrip() for line in block]
    while lines and not lines[-1]:
        lines.pop()
    if "..." not in lines:
        return lines == rows
    cut = lines.index("...")
    head, tail = lines[:cut], lines[cut + 1:]
    return len(head) + len(tail) <= len(rows) and rows[:len(head)] == head and rows[len(rows) - len(tail):] == tail


def run(command, env, cwd):
    """A command's exit status and output (standard error with it, as on a
    terminal), ended after DEADLINE if it is still going."""
    with subprocess.Popen(command, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT) as proc:
        try:
            out, _ = proc.communicate(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            raise AssertionError(f"{command} still ran after {DEADLINE} s")
    return proc.returncode, out


class DocsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        tmp = cls.tmp.name
        bin_dir = os.path.join(tmp, "bin")
        os.makedirs(bin_dir)
        os.symlink(BINARY, os.path.join(bin_dir, "rdisclm"))
        quiet = cls.script(tmp, "quiet", "")
        clearing = cls.script(tmp, "clearing", r'printf "\033[H\033[2J"')
        base = {k: v for k, v in os.environ.items() if k != "COMSPEC"}
        session_env = dict(base, COMSPEC=quiet, PATH=bin_dir + os.pathsep + base.get("PATH", "/usr/bin:/bin"))
        screen_env = dict(base, COMSPEC=clearing)
        cls.sessions = manual_sessions()
        # Each run holds the notice for the whole pause: all of them at once.
        with concurrent.futures.ThreadPoolExecutor(len(cls.sessions) + 1) as pool:
            screen = pool.submit(run, [BINARY], screen_env, tmp)
            shown = [pool.submit(run, ["sh", "-c", command], session_env, tmp) for command, _ in cls.sessions]
            cls.status, cls.output = screen.result()
            cls.shown = [s.result()[1] for s in shown]

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    @staticmethod
    def script(directory, name, body):
        path = os.path.join(directory, name)
        with open(path, "w") as f:
            f.write(f"#!/bin/sh\n{body}\n")
        os.chmod(path, 0o755)
        return path

    def screens(self):
        """The screen while the notice is shown (just before the second
        clearing) and the one the run leaves."""
        self.assertEqual(self.status, 0, self.output)
        self.assertEqual(self.output.count(CLEAR), 2, "the screen cleared twice")
        second_clearing = self.output.index(CLEAR, self.output.index(CLEAR) + 1)
        return play(self.output[:second_clearing]), play(self.output)

    def test_manual_page_examples(self):
        self.assertTrue(self.sessions, "the manual page shows no example")
        for (command, expected), out in zip(self.sessions, self.shown):
            with self.subTest(command):
                shown = out.decode().replace("\r\n", "\n").splitlines()
                self.assertTrue(len(shown) == len(expected) and all(map(re.fullmatch, expected, shown)),
                                "the manual page's example is not what the program shows:\n" + "\n".join(shown))

    def test_readme_screens(self):
        blocks = readme_screens()
        self.assertTrue(blocks, "the README shows no screen")
        notice, final = self.screens()
        for number, block in enumerate(blocks, 1):
            with self.subTest(f"screen {number} of the README"):
                self.assertTrue(any(shows(block, rows) for rows, _, _ in (notice, final)),
                                "the README shows a screen the program does not:\n" + "\n".join(block) +
                                "\n\nwhere the program shows, during the pause:\n" + "\n".join(notice[0]) +
                                "\n\nand at its end:\n" + "\n".join(final[0]))

    def test_figures_in_words(self):
        (notice, _, scrolled), (final, cursor, _) = self.screens()
        waiting = [row.strip() for row in notice if " WAITING " in row]
        self.assertTrue(waiting, "no waiting line on the notice's screen")
        banner = [number for number, row in enumerate(final, 1) if row.strip()]
        title = final[banner[1] - 1].strip()
        figures = [
            # what, where, what it says (its figures in groups), what they must be
            ("the_banner", "doc/rdisclm.1", r'\.RB \( "(VELLIRAN[^"]*)"', [title]),
            ("the_release_in_the_title", "doc/rdisclm.1", r'\.TH \S+ 1 \S+ "\S+ ([\d.]+)"', [title.split()[-1]]),
            ("the_waiting_line", "doc/rdisclm.1", r'\.B "([^"]*WAITING[^"]*)"', [waiting[0]]),
            ("the_pause", "doc/rdisclm.1", r"for ([\w-]+) seconds of clock time", [PAUSE]),
            ("the_notice_screen", "doc/rdisclm.1", r"scrolled by ([\w-]+) lines", [scrolled]),
            ("the_final_screen", "doc/rdisclm.1",
             r"([\w-]+) empty\s+lines, the banner on lines (\d+) to (\d+), and the cursor at the start of\s+line (\d+)",
             [banner[0] - 1, banner[0], banner[-1], cursor[0]]),
            ("the_pause_in_hundredths", "doc/rdisclm.1", r"that is (\d+)\s+hundredths of a second or more",
             [PAUSE * 100]),
            # The clock reads in whole hundredths: the first reading may
            # fall at the end of its hundredth.
            ("the_shortest_pause", "doc/rdisclm.1",
             r"an ordinary run pauses (\d+) s \(at the least a little more than ([\d.]+) s",
             [PAUSE, f"{PAUSE - 0.01:.2f}"]),
            # A sleep to each whole second and one to the end.
            ("the_wake_ups", "doc/rdisclm.1", r"([\w-]+) wake-ups in an ordinary pause", [PAUSE + 1]),
            ("the_pause_in_real_time", "doc/rdisclm.1", r"more\s+than (\d+) hundredths of real time", [PAUSE * 100]),
            # A timer in whole hundredths must pass the pause's count, and
            # the reading may come up to a hundredth after that.
            ("the_longest_pause_on_a_clock_that_stands_still", "doc/rdisclm.1",
             r"for more\s+than (\d+) s of real time and less than ([\d.]+) s \(([\d.]+) s as a\s+rule\)",
             [PAUSE, f"{PAUSE + 0.02:.2f}", f"{PAUSE + 0.01:.2f}"]),
        ]
        for what, path, pattern, expected in figures:
            with self.subTest(f"{what} in {path}"):
                text = re.sub(r"\s*\n\s*", " ", unroff(read(path)))  # lines joined, blanks within kept
                said = re.search(pattern, text)
                self.assertIsNotNone(said, f"{path} no longer says this ({pattern}); say it again, or change this table")
                # A number the docs spell out, spelt so.
                wanted = [in_words(want) if isinstance(want, int) and not value.isdigit() else str(want)
                          for value, want in zip(said.groups(), expected)]
                self.assertEqual(list(said.groups()), wanted, f"{path} says {said.group(0)!r}, where the program's "
                                                              f"figures are {', '.join(wanted)}")

    def test_exit_statuses_in_the_zip(self):
        # The .zip's README gives the statuses of the manual's EXIT STATUS,
        # in its order: the screens in full, Ctrl-C, a failure.
        section = re.search(r"^\.SH EXIT STATUS\n(.*?)^\.SH ", read("doc/rdisclm.1"), re.M | re.S).group(1)
        statuses = re.findall(r"^\.B (\d+)$", section, re.M)
        text = " ".join(read("packaging/README.txt").split())
        said = re.search(r"exit status is (\d+) when the screens were shown in full, (\d+) after Ctrl-C or "
                         r"Ctrl-Break, and (\d+) when", text)
        self.assertIsNotNone(said, "packaging/README.txt no longer gives the exit statuses: say them again, or "
                                   "change this test")
        self.assertEqual(list(said.groups()), statuses, f"packaging/README.txt says {said.group(0)!r}")

    def test_configurations(self):
        # The README sends its reader to `cmake --workflow --list-presets`
        # for what each configuration is, and names some.
        with open(os.path.join(SOURCE, "CMakePresets.json")) as f:
            workflows = {preset["name"]: preset.get("displayName") for preset in json.load(f)["workflowPresets"]}
        self.assertIn("cmake --workflow --list-presets", read("README.md"))
        for name, said in workflows.items():
            with self.subTest(name):
                self.assertTrue(said, "says what it builds and runs")
        named = set(re.findall(r"cmake --workflow --preset ([\w-]+)", read("README.md")))
        self.assertLessEqual(named, set(workflows), "the README names the workflow presets there are")

    def test_manual_dated_as_the_release(self):
        # The manual page is the release's, as the changelog's latest entry
        # dates it.
        latest = re.search(r"^ -- .*?  (.*)$", read("packaging/changelog"), re.M)
        released = email.utils.parsedate_to_datetime(latest.group(1)).date().isoformat()
        dated = re.search(r"^\.TH \S+ \S+ (\S+)", read("doc/rdisclm.1"), re.M).group(1)
        self.assertEqual(dated, released, "doc/rdisclm.1's .TH date is not the date of packaging/changelog's latest entry")


if __name__ == "__main__":
    unittest.main()
