"""The screen of a normal run, read from tests/expected/normal_run.txt (its
head comment gives the notation): each part of the run with its hand-overs,
and what the tests and the benchmark work out of them. The one reader of
that file: run as a program, it writes what the C++ tests read of it as a
header (python3 expected_screen.py <header>; the build does)."""

import difflib
import os
import re
import sys

PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "expected", "normal_run.txt")
CRLF = b"\r\n"


def hand_over(line):
    """The bytes of one hand-over, as the file writes it."""
    if not line.endswith("|"):
        raise ValueError(f"{PATH}: a hand-over without its closing |: {line!r}")
    text, i = b"", 0
    body = line[:-1].encode()
    while i < len(body):
        if body.startswith(b"\\r\\n", i):
            text, i = text + CRLF, i + 4
        elif body.startswith(b"\\\\", i):
            text, i = text + b"\\", i + 2
        elif body[i:i + 1] == b"\\":
            raise ValueError(f"{PATH}: an unknown escape in {line!r}")
        else:
            text, i = text + body[i:i + 1], i + 1
    return text


def read(path=PATH):
    """The parts of the run in order: (name, [hand-over, ...])."""
    parts = []
    with open(path, encoding="utf-8") as f:
        for line in f.read().splitlines():
            if line.startswith("#") or not line.strip():
                continue
            if line.startswith("-- "):
                parts.append((line[3:].split(":")[0].strip(), []))
            elif not parts:
                raise ValueError(f"{path}: a hand-over before the first part: {line!r}")
            else:
                parts[-1][1].append(hand_over(line))
    return parts


PARTS = read()
PART = dict(PARTS)
# Every hand-over of a normal run, in order, and all its bytes.
WRITES = [write for _, writes in PARTS for write in writes]
NORMAL_RUN = b"".join(WRITES)
# What comes before the pause: the hand-overs up to the notice's last one.
BEFORE_PAUSE = [write for name, writes in PARTS[:[n for n, _ in PARTS].index("pause")] for write in writes]
UP_TO_PAUSE = b"".join(BEFORE_PAUSE)


def pause_seconds(parts=PARTS):
    """How long the notice stays, in whole seconds: what its waiting line
    announces. The tests derive every length and bound of the pause from it."""
    for write in dict(parts)["notice"]:
        announced = re.search(rb" WAITING ([0-9]+) SEC ", write)
        if announced:
            return int(announced[1])
    raise ValueError(f"{PATH}: the notice has no waiting line")


PAUSE = pause_seconds()
# The shortest pause a run may show: as long as announced, to the hundredth
# the clock reads in.
SHORTEST_PAUSE = PAUSE - 0.01
# The most clock readings the pause may take: one after each whole second
# and a few at the end, a few more where the program was held up between its
# two readings (on a busy machine); a loop that sleeps a hundredth at a time
# makes a hundred a second, one that spins millions.
FEW_READINGS = PAUSE + 10


def first_of(part):
    """The number (from 1) of the first hand-over of a part."""
    names = [name for name, _ in PARTS]
    return 1 + sum(len(writes) for _, writes in PARTS[:names.index(part)])


def position(write):
    """The columns of the record a hand-over holds, its control column
    counted: what the writer reports as its position once it is written."""
    shown = len(write) - len(CRLF)
    return shown + 1 if shown > 0 else 0


def record_at(offset):
    """The number (from 1) of the hand-over that holds byte offset of a run."""
    end = 0
    for number, write in enumerate(WRITES, 1):
        end += len(write)
        if offset < end:
            return number
    raise ValueError(f"a run has only {end} bytes")


def lines(output):
    """Output as lines a reader can compare: split where each record begins,
    each shown with its CR LF and its end marked, the rest escaped."""
    shown = []
    for i, record in enumerate(output.split(CRLF)):
        if i == 0 and not record:
            continue
        text = record.decode("latin-1").encode("unicode_escape").decode("ascii")
        shown.append(("\\r\\n" if i > 0 else "") + text + "|")
    return shown


def difference(got, expected):
    """A diff of two outputs, line by line, for a failure message; empty when
    they are the same."""
    if got == expected:
        return ""
    return "\n".join(difflib.unified_diff(lines(expected), lines(got), "expected", "output", lineterm="", n=2))


def cpp_literal(write):
    """A hand-over as a C++ string literal: its bytes, escaped where they are
    not printable ASCII."""
    shown = {b"\\"[0]: "\\\\", b'"'[0]: '\\"', b"\r"[0]: "\\r", b"\n"[0]: "\\n"}
    return '"' + "".join(shown.get(b, chr(b) if 0x20 <= b < 0x7f else f"\\{b:03o}") for b in write) + '"'


def cpp_header(parts=PARTS):
    """The C++ tests' view of the expected screen (tests/unit/screens.h reads it):
    each part's hand-overs, and the pause in hundredths."""
    lines = ["// Made by tests/process/expected_screen.py from tests/expected/normal_run.txt.",
             "#pragma once", "", "#include <cstdint>", "#include <span>", "#include <string_view>", "",
             "namespace expected_screen {", "",
             f"inline constexpr std::uint32_t PAUSE_HUNDREDTHS = {pause_seconds(parts) * 100};", ""]
    for number, (name, writes) in enumerate(parts):
        if writes:
            lines.append(f"inline constexpr std::string_view PART_{number}[] = {{")
            lines += [f"    {cpp_literal(write)}," for write in writes]
            lines.append("};")
    lines += ["", "struct Part {", "    std::string_view name;", "    std::span<const std::string_view> writes;", "};",
              "", "inline constexpr Part PARTS[] = {"]
    lines += [f'    {{"{name}", {f"PART_{number}" if writes else "{}"}}},'
              for number, (name, writes) in enumerate(parts)]
    lines += ["};", "", "}  // namespace expected_screen", ""]
    return "\n".join(lines)


if __name__ == "__main__":
    with open(sys.argv[1], "w", encoding="ascii") as header:
        header.write(cpp_header())
