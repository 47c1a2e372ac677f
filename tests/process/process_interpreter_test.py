"""The command interpreter the program starts for its clearings: the one
COMSPEC names, the terminal's own clearing without it, and interpreters that
cannot start or take their time."""

import os
import shutil
import typing
import unittest

from expected_screen import NORMAL_RUN
from process_harness import BINARY, MAIN_CALL, VERSION_CLS, WINE, ProcessTest, collect, table, wait_for, \
    windows_path

# What a terminal would obey in a name is shown as escapes; every other
# character as it is.
OBEYED = "\u009b2J\u009d0;x\u061c\u202e\u2066"
OBEYED_SHOWN = "\\u009b2J\\u009d0;x\\u061c\\u202e\\u2066"

MESSAGES = {
    "not_found": "Command interpreter {name} not found or access denied: {reason}",
    "other": "Cannot start the command interpreter {name}: {reason}",
    "no_memory": "Not enough memory to start the command interpreter {name}: {reason}",
    "too_many_files": "Too many open files to start the command interpreter {name}: {reason}",
    "unset": "Command interpreter not found: the environment variable ComSpec is not set",
    "this_program": "Command interpreter {name} is this program itself, which would start itself without end",
}


class Setting(typing.NamedTuple):
    """How a row's run is set up: what COMSPEC names (None: unset), more of
    its environment, the folder it starts in, and the program it runs (None:
    the program built)."""
    comspec: str
    changes: dict = {}
    cwd: str = None
    command: list = None
    shown: str = None  # how the diagnostic shows the name, where not as it is


def named(comspec):
    """COMSPEC naming comspec, as it is."""
    return lambda stage: Setting(comspec)


def the_standin(stage):
    return Setting(stage.interpreter)


def not_executable(stage):
    path = stage.script("plain", "")
    os.chmod(path, 0o644)
    return Setting(path)


def not_a_program(stage, name="caf\u00e9.exe"):
    """A file that is no program, its name with a letter beyond ASCII: under
    wine the system's words name it too, and must keep the letter."""
    path = os.path.join(stage.dir, name)
    with open(path, "wb") as f:
        f.write(b"\x7fELF garbage")
    os.chmod(path, 0o755)
    return Setting(windows_path(path) if WINE else path)


def not_a_program_with_a_character_a_terminal_obeys(stage):
    """Such a file, its name with a character that turns the text after it
    round: the system's words show it as the diagnostic does, an escape."""
    setting = not_a_program(stage, "my\u202etxt.exe")
    return setting._replace(shown=setting.comspec.replace("\u202e", "\\u202e"))


def one_character_name(stage):
    """A name of one character, "x", for a file of the stage's folder (the
    program's current one, where the run starts) that is no program."""
    with open(os.path.join(stage.dir, "x"), "wb") as f:
        f.write(b"\x7fELF garbage")
    return Setting("x", cwd=stage.dir)


def this_program_by_another_name(stage):
    """The program's own file under a name of the stage's (a symbolic link,
    which the system follows)."""
    path = os.path.join(stage.dir, "other.exe")
    os.symlink(BINARY, path)
    return Setting(windows_path(path))


def this_program_at_a_long_path(stage):
    """A copy of the program in a folder of the stage whose name is longer
    than MAX_PATH (260 characters), the copy the row runs."""
    folder = os.path.join(stage.dir, *["d" * 60] * 4)
    os.makedirs(folder)
    path = os.path.join(folder, "rdisclm.exe")
    shutil.copyfile(BINARY, path)
    os.chmod(path, 0o755)
    return Setting(windows_path(path), command=[WINE, path])


def hard_link_to_a_copy_of_this_program(stage):
    """A copy of the program in the stage, which the row runs, and a second
    name for it (a hard link): the same file, by a name it was not started
    by."""
    copy = os.path.join(stage.dir, "rdisclm")
    shutil.copyfile(BINARY, copy)
    os.chmod(copy, 0o755)
    link = os.path.join(stage.dir, "cmd")
    os.remove(link)  # the stand-in's
    os.link(copy, link)
    return Setting(link, command=[copy])


def symbolic_link_loop(stage):
    loop = os.path.join(stage.dir, "loop")
    os.symlink(loop, loop)
    return Setting(loop)


def link_to_this_program(stage):
    link = os.path.join(stage.dir, "cmd")
    os.remove(link)  # the stand-in's
    os.symlink(BINARY, link)
    return Setting(link)


def one_in_path(stage):
    """A name without a slash, where PATH (the stage's folder first) holds
    one of that name: a path like any other to the program, not looked up."""
    stage.script("cmd.exe", "exit 0")
    return Setting("cmd.exe", changes=dict(PATH=stage.dir + os.pathsep + os.environ["PATH"]))


class Tables(ProcessTest):
    def test_cannot_start(self):
        # Each fails at once, before anything is written: a diagnostic that
        # names the interpreter (line breaks and what a terminal obeys shown
        # as escapes) and the system's words.
        class Row(typing.NamedTuple):
            name: str
            setting: object  # how the run is set up, given the row's stage (see Setting)
            cause: str  # which of the MESSAGES
            reason: str  # the system's words ({name}: the name as the diagnostic shows it)
            shown: str = None  # how the diagnostic shows the name, where not as it is, line breaks escaped
            changes: dict = {}  # the shim's switches

        if WINE:
            rows = [
                Row("missing", named("Z:\\nonexistent\\cmd.exe"), "not_found", "{missing}"),
                Row("unset", named(None), "unset", ""),
                # Set, but empty: no file at all (wine's words for ERROR_FILE_NOT_FOUND).
                Row("empty", named(""), "not_found", "File not found"),
                Row("not_a_program", not_a_program, "other", "Bad EXE format for {name}"),
                Row("not_a_program_with_a_character_a_terminal_obeys", not_a_program_with_a_character_a_terminal_obeys,
                    "other", "Bad EXE format for {name}"),
                # A name that cannot be (wine's words for ERROR_INVALID_NAME).
                Row("line_break_in_the_name", named("Z:\\nonexistent\\c\r\nmd.exe"), "not_found", "Invalid name"),
                Row("characters_a_terminal_obeys", named("Z:\\nonexistent\\Z\u00fcrich\\my " + OBEYED + ".exe"),
                    "not_found", "{missing}", "Z:\\nonexistent\\Z\u00fcrich\\my " + OBEYED_SHOWN + ".exe"),
                # Shown whole, in the name and in the system's words for it.
                Row("one_character_name", one_character_name, "other", "Bad EXE format for {name}"),
                # Refused before it starts, which would start the next at once.
                Row("this_program", named(windows_path(BINARY)), "this_program", ""),
                Row("this_program_by_another_name", this_program_by_another_name, "this_program", ""),
                # Its own name longer than the room first given for it.
                Row("this_program_at_a_long_path", this_program_at_a_long_path, "this_program", ""),
            ]
        else:
            rows = [
                Row("missing", named("/nonexistent/cmd"), "not_found", "{missing}"),
                Row("empty", named(""), "not_found", "{missing}"),
                Row("not_executable", not_executable, "not_found", "{denied}"),
                Row("not_a_program", not_a_program, "other", "{format}"),
                Row("a_file_taken_for_a_folder", named("/etc/passwd/cmd"), "not_found", "{not_a_directory}"),
                Row("symbolic_link_loop", symbolic_link_loop, "not_found", "{loop}"),
                Row("name_too_long", lambda stage: Setting(os.path.join(stage.dir, "c" * 300)), "not_found",
                    "{name_too_long}"),
                Row("name_without_a_slash_not_looked_up_in_path", one_in_path, "not_found", "{missing}"),
                Row("line_break_in_the_name", named("/nonexistent/c\r\nmd"), "not_found", "{missing}"),
                Row("two_blanks_in_a_row_in_the_name", named("/nonexistent/my  cmd"), "not_found", "{missing}"),
                Row("characters_a_terminal_obeys", named("/nonexistent/Z\u00fcrich/my " + OBEYED), "not_found",
                    "{missing}", "/nonexistent/Z\u00fcrich/my " + OBEYED_SHOWN),
                Row("byte_that_is_not_utf_8", named("/nonexistent/\udc9b2J"), "not_found", "{missing}",
                    "/nonexistent/\\x9b2J"),
                Row("no_memory", the_standin, "no_memory", "{no_memory}",
                    changes=dict(SHIM_FAIL="posix_spawn:*:ENOMEM")),
                Row("no_memory_for_the_attributes_of_the_start", the_standin, "no_memory", "{no_memory}",
                    changes=dict(SHIM_FAIL="posix_spawnattr_init:*:ENOMEM")),
                Row("too_many_files", the_standin, "too_many_files", "{too_many_files}",
                    changes=dict(SHIM_FAIL="posix_spawn:*:EMFILE")),
                Row("too_many_files_in_system", the_standin, "too_many_files", "{too_many_files_in_system}",
                    changes=dict(SHIM_FAIL="posix_spawn:*:ENFILE")),
                # The other failures, each in its own words: an environment
                # too large to hand over (E2BIG), no process left (EAGAIN).
                Row("argument_list_too_long", the_standin, "other", "{arguments_too_long}",
                    changes=dict(SHIM_FAIL="posix_spawn:*:E2BIG")),
                Row("no_process_left", the_standin, "other", "{no_process_left}",
                    changes=dict(SHIM_FAIL="posix_spawn:*:EAGAIN")),
                # Started, but the wait for it refused (ECHILD): a failure, not
                # a wait that never ends. An interpreter that notes nothing,
                # as the program leaves it running.
                Row("wait_refused", named("/bin/true"), "other", "{no_child}",
                    changes=dict(SHIM_FAIL="waitpid:*:ECHILD")),
                Row("wait_refused_in_other_words", named("/bin/true"), "other", "{invalid}",
                    changes=dict(SHIM_FAIL="waitpid:*:EINVAL")),
                # The program's own file, by its name or another: refused
                # before it is started, by the file, not the name (a hard
                # link is the file itself). Also where the system's record
                # of the program's file cannot be looked at: /proc empty or
                # absent (or another pid namespace's), or refused; the path
                # the program was started by tells then.
                Row("this_program", named(BINARY), "this_program", ""),
                Row("a_link_to_this_program", link_to_this_program, "this_program", ""),
                Row("a_hard_link_to_this_program", hard_link_to_a_copy_of_this_program, "this_program", ""),
                Row("this_program_without_proc", named(BINARY), "this_program", "",
                    changes=dict(SHIM_FAIL="proc:*:ENOENT")),
                Row("this_program_with_proc_refused", named(BINARY), "this_program", "",
                    changes=dict(SHIM_FAIL="proc:*:EACCES")),
                Row("a_link_to_this_program_without_proc", link_to_this_program, "this_program", "",
                    changes=dict(SHIM_FAIL="proc:*:ENOENT")),
                Row("a_hard_link_to_this_program_with_proc_refused", hard_link_to_a_copy_of_this_program,
                    "this_program", "", changes=dict(SHIM_FAIL="proc:*:EACCES")),
            ]

        def check(row):
            setting = row.setting(self.stage)
            env = self.stage.env(COMSPEC=setting.comspec, **setting.changes, **row.changes)
            # A program that did start itself would start itself without end:
            # the shim makes that start fail instead (a net, not a fault of
            # the row's, so not asked for).
            env["SHIM_SPAWN_SELF"] = "refuse"
            run = self.stage.run(env, timeout=15, cwd=setting.cwd, command=setting.command)
            self.assertEqual(run.status, 4)
            self.assertEqual(run.out, b"", "nothing was written, so no line end either")
            shown = row.shown or setting.shown or (setting.comspec or "").replace("\r", "\\r").replace("\n", "\\n")
            message = MESSAGES[row.cause].format(name=f'"{shown}"', reason=row.reason.replace("{name}", shown))
            self.assertDiagnostic(run.err, message, [("VERSION", VERSION_CLS), ("_MAIN", MAIN_CALL)])
            self.assertEqual(self.stage.interpreter_calls(), [], "nothing else was started")

        self.rows(rows, check)

    @unittest.skipIf(WINE, "the shim is not there under wine")
    def test_not_this_program(self):
        # A file that shares only its inode number with the program's own
        # file, on another device, is another file: it is started, with /proc
        # and without (where the path the program was started by tells what
        # its own file is).
        Row = table("changes")
        rows = [
            Row("same_inode_number_on_another_device", {}),
            Row("same_inode_number_on_another_device_without_proc", dict(SHIM_FAIL="proc:*:ENOENT")),
        ]

        def check(row):
            env = self.stage.env(SHIM_INODE_OF_SELF=self.stage.interpreter, **row.changes)
            env["SHIM_SPAWN_SELF"] = "refuse"  # the net, as above
            run = self.stage.run(env)
            self.assertEqual(run.status, 0, run.err)
            self.assertScreen(run.out, NORMAL_RUN)
            self.assertEqual(run.err, b"")
            self.assertEqual(self.stage.interpreter_calls(), ["/c|CLS|", "/c|CLS|"])

        self.rows(rows, check)

    @unittest.skipIf(WINE, "the terminal's own clearing is a POSIX one")
    def test_no_comspec(self):
        # Without COMSPEC the shell runs the terminal's own clearing, keeping
        # its scrollback, and only where standard output is a terminal with
        # a type. Whether a type can be cleared is for clear(1) to look up in
        # its terminfo entry, not for the program to judge by the type's name:
        # one named dumb is cleared too (the stand-in clear here stands for an
        # entry that can). The shell is /bin/sh, whatever the user's own
        # ($SHELL) is. changes: more of the run's environment.
        Row = table("terminal redirected term clearings changes", changes={})
        rows = [
            Row("redirected", False, False, "xterm", []),
            Row("terminal", True, False, "xterm", ["clear -x", "clear -x"]),
            Row("terminal_without_type", True, False, None, []),
            Row("terminal_with_an_empty_type", True, False, "", []),
            Row("only_standard_input_a_terminal", True, True, "xterm", []),
            Row("terminal_of_the_type_named_dumb", True, False, "dumb", ["clear -x", "clear -x"]),
            Row("user_shell_that_is_not_there", True, False, "xterm", ["clear -x", "clear -x"],
                dict(SHELL="/nonexistent/sh")),
        ]

        def check(row):
            stage = self.stage
            stage.script("clear", f'echo "clear $*" >> "{stage.calls}"')
            errors = os.path.join(stage.dir, "stderr")
            output = os.path.join(stage.dir, "stdout")
            env = stage.env(COMSPEC=None, PATH=stage.dir + os.pathsep + os.environ["PATH"], TERM=row.term,
                            **row.changes)
            if row.terminal:
                pid, master = stage.on_terminal(env, stderr=errors, stdout=output if row.redirected else None)
                out = collect(master)
                os.close(master)
                status, _ = wait_for(pid)
                with open(errors, "rb") as f:
                    err = f.read()
                if row.redirected:
                    with open(output, "rb") as f:
                        out = f.read()
            else:
                run = stage.run(env)
                status, out, err = run.status, run.out, run.err
            self.assertEqual(status, 0, err)
            self.assertScreen(out, NORMAL_RUN)
            self.assertEqual(err, b"", "nothing from the clearing on standard error")
            self.assertEqual(stage.interpreter_calls(), row.clearings)

        self.rows(rows, check)

    @unittest.skipIf(WINE, "the shim is not there under wine")
    def test_takes_its_time(self):
        # An interpreter that takes a while, or ends with a failure of its
        # own: the run waits for it and goes on, whatever its status (the
        # clearing is all it is for). takes: how long the interpreter takes
        # before the stand-in runs; status: what it exits with after it.
        Row = table("changes takes status", status=0)
        rows = [
            # Still running when the program first looks, however late the
            # program comes to it, and ended before the wait after that look.
            Row("interpreter_ends_between_the_look_and_the_wait", dict(SHIM_WAITPID_DELAY_MS=3000), 0.5),
            Row("interpreter_that_exits_with_a_failure", {}, 0, 1),
        ]

        def check(row):
            slow = self.stage.script("slow", f'sleep {row.takes}; "{self.stage.interpreter}" "$@"; exit {row.status}')
            run = self.stage.run(self.stage.env(COMSPEC=slow, **row.changes))
            self.assertEqual(run.status, 0, run.err)
            self.assertScreen(run.out, NORMAL_RUN)
            self.assertEqual(run.err, b"")
            self.assertEqual(self.stage.interpreter_calls(), ["/c|CLS|", "/c|CLS|"])

        self.rows(rows, check)


if __name__ == "__main__":
    unittest.main()
