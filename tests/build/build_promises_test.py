"""What the build promises beyond the one tree the tests run in, seen in
trees configured (never built) in RDISCLM_SCRATCH with the same compiler:
one for each build type, with a layout other than the default and without
a static PIE; the Debug one with the tests and without the installed
GoogleTest, so that both fallbacks are taken.

- Every build type compiles the program's files with the prefix maps (no
  folder of the build in the program) and the hardening (stack protector,
  position-independent code, fortified calls but in Debug), and links it
  position-independent, with read-only relocations bound at start, the C++
  runtime linked in and only the libraries it calls.
- The install puts each file where the layout says, a relative folder under
  the prefix and an absolute one as it is.
- GoogleTest is built from its sources, and the unit tests link that one.
- Without a static PIE the binary archive takes the program of the .deb.
- The debug information (of the RelWithDebInfo tree's program, built here)
  names the sources from the top of the tree, without "./" before them.
- Sources whose changelog names another release than project() does, or
  whose version the banner cannot show, are refused, each with a message
  that says what to change (configured from a copy of the sources).
- The presets (CMakePresets.json): run's configuration builds no tests, and
  the sanitizers' tests look for leaks."""

import concurrent.futures
import json
import os
import re
import shlex
import shutil
import subprocess
import unittest

SOURCE = os.environ["RDISCLM_SOURCE"]
SCRATCH = os.environ["RDISCLM_SCRATCH"]
NINJA = os.environ["RDISCLM_NINJA"]
BUILD_TYPES = ["Debug", "Release", "RelWithDebInfo", "MinSizeRel"]
WITH_TESTS = "Debug"
LAYOUT = {"CMAKE_INSTALL_BINDIR": "games", "CMAKE_INSTALL_MANDIR": "/opt/rdisclm/man",
          "CMAKE_INSTALL_DOCDIR": "share/doc/rdisclm-docs"}
# Where each file goes in that layout.
INSTALLED = {"rdisclm": "${CMAKE_INSTALL_PREFIX}/games", "rdisclm.1.gz": "/opt/rdisclm/man/man1",
             "copyright": "${CMAKE_INSTALL_PREFIX}/share/doc/rdisclm-docs",
             "changelog.gz": "${CMAKE_INSTALL_PREFIX}/share/doc/rdisclm-docs"}
DEBUG_INFORMATION = "RelWithDebInfo"
PRODUCT = ["console/writer.cpp", "console/runtime.cpp", "console/platform_posix.cpp", "RUN/VERSION.cpp",
           "RUN/DISCLAIM.cpp", "RUN/RDISCLM.cpp"]


def configure(build_type):
    """Configures the tree of build_type; what CMake said."""
    tree = os.path.join(SCRATCH, build_type)
    options = {"CMAKE_BUILD_TYPE": build_type, "CMAKE_CXX_COMPILER": os.environ["RDISCLM_CXX"],
               "CMAKE_CXX_FLAGS": os.environ.get("RDISCLM_CXX_FLAGS", ""), "CMAKE_MAKE_PROGRAM": NINJA,
               "RDISCLM_STATIC_PIE_LINKS": "OFF", "RDISCLM_TESTS": "OFF", "RDISCLM_PACKAGE": "OFF", **LAYOUT}
    if build_type == WITH_TESTS:
        options.update(RDISCLM_TESTS="ON", RDISCLM_PACKAGE="ON", CMAKE_DISABLE_FIND_PACKAGE_GTest="ON")
        if os.environ.get("RDISCLM_GTEST_SOURCE"):  # where this tree found them, if it did
            options["RDISCLM_GTEST_SOURCE"] = os.environ["RDISCLM_GTEST_SOURCE"]
    done = subprocess.run([os.environ["RDISCLM_CMAKE"], "-S", SOURCE, "-B", tree, "-G", "Ninja"] +
                          [f"-D{name}={value}" for name, value in options.items()],
                          capture_output=True, text=True, timeout=100)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def copy_of_the_sources(folder):
    """A copy of the sources in folder (without the build trees and git's)."""
    shutil.rmtree(folder, ignore_errors=True)
    shutil.copytree(SOURCE, folder, symlinks=True,
                    ignore=lambda at, names: [n for n in names if n in (".git", "__pycache__") or
                                              os.path.join(at, n) == os.path.join(SOURCE, "build")])
    return folder


def edited(path, pattern, replacement):
    with open(path) as f:
        text = f.read()
    changed = re.sub(pattern, replacement, text, count=1, flags=re.M)
    assert changed != text, f"{path}: nothing matches {pattern}"
    with open(path, "w") as f:
        f.write(changed)


def preset_value(presets, name, key):
    """What a preset's key (cacheVariables, environment) holds, its inherits
    merged in as CMake merges them: its own first, then the earlier parent."""
    preset = presets[name]
    merged = {}
    inherits = preset.get("inherits", [])
    for parent in reversed([inherits] if isinstance(inherits, str) else inherits):
        merged.update(preset_value(presets, parent, key))
    merged.update(preset.get(key, {}))
    return merged


def cmake_true(value):
    if isinstance(value, dict):
        value = value.get("value", "")
    if isinstance(value, bool):
        return value
    value = str(value).upper()
    return not (value in ("", "0", "OFF", "NO", "FALSE", "N", "IGNORE", "NOTFOUND") or value.endswith("-NOTFOUND"))


def last_of(command, *beginnings):
    """The last option of command that begins with one of beginnings, or None
    (a -D_FORTIFY_SOURCE that a -U after it undoes counts as none)."""
    found = [word for word in command if word.startswith(beginnings)]
    return found[-1] if found and not found[-1].startswith("-U") else None


class BuildPromisesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(SCRATCH, ignore_errors=True)
        with concurrent.futures.ThreadPoolExecutor(len(BUILD_TYPES)) as pool:
            cls.said = dict(zip(BUILD_TYPES, pool.map(configure, BUILD_TYPES)))

    @staticmethod
    def ninja(build_type, *arguments):
        return subprocess.run([NINJA, "-C", os.path.join(SCRATCH, build_type), *arguments], capture_output=True,
                              text=True, check=True).stdout

    @classmethod
    def commands(cls, build_type, target):
        """The commands that would build target, as the compiler gets them."""
        return [shlex.split(line.removeprefix(": && ").removesuffix(" && :"))
                for line in cls.ninja(build_type, "-t", "commands", target).splitlines()]

    def test_every_build_type(self):
        for build_type in BUILD_TYPES:
            tree = os.path.join(SCRATCH, build_type)
            maps = [f"-ffile-prefix-map={SOURCE}=.", f"-ffile-prefix-map={tree}=.",
                    f"-ffile-prefix-map={SOURCE}/=", f"-ffile-prefix-map={tree}/="]
            commands = self.commands(build_type, "rdisclm")
            compiled = {c[-1]: c for c in commands if "-c" in c}
            self.assertEqual(sorted(os.path.relpath(f, SOURCE) for f in compiled), sorted(PRODUCT))
            fortified = "-D_FORTIFY_SOURCE=2" if build_type != "Debug" else None
            for path, command in compiled.items():
                with self.subTest(build_type, compiled=os.path.relpath(path, SOURCE)):
                    for option in maps:
                        self.assertIn(option, command)
                    # Of the options that undo each other, the last is obeyed.
                    self.assertEqual(last_of(command, "-fstack-protector", "-fno-stack-protector"),
                                     "-fstack-protector-strong")
                    self.assertIn(last_of(command, "-fPI", "-fpi", "-fno-pi", "-fno-PI"), ("-fPIE", "-fPIC"))
                    self.assertEqual(last_of(command, "-D_FORTIFY_SOURCE", "-U_FORTIFY_SOURCE"), fortified,
                                     "fortified but in Debug")
            link = next(c for c in commands if "-o" in c and os.path.basename(c[c.index("-o") + 1]) == "rdisclm")
            with self.subTest(build_type, linked="rdisclm"):
                self.assertEqual(last_of(link, "-pie", "-no-pie", "-static"), "-pie")
                self.assertEqual(last_of(link, "-Wl,-z,relro", "-Wl,-z,norelro"), "-Wl,-z,relro")
                self.assertEqual(last_of(link, "-Wl,-z,now", "-Wl,-z,lazy"), "-Wl,-z,now")
                for option in ["-static-libstdc++", "-static-libgcc", "-Wl,--as-needed"]:
                    self.assertIn(option, link)

    def test_install_paths_of_another_layout(self):
        with open(os.path.join(SCRATCH, WITH_TESTS, "cmake_install.cmake")) as f:
            rules = re.findall(r'file\(INSTALL DESTINATION "([^"]*)" TYPE \w+ (?:\w+ )*FILES\s+((?:"[^"]*"\s*)+)\)',
                               f.read())
        where = {}
        for destination, files in rules:
            for file in re.findall(r'"([^"]*)"', files):
                where.setdefault(os.path.basename(file), set()).add(destination)
        self.assertEqual(where, {name: {folder} for name, folder in INSTALLED.items()})

    def test_googletest_from_its_sources(self):
        self.assertIn("GoogleTest is built from ", self.said[WITH_TESTS])
        link = self.commands(WITH_TESTS, "rdisclm_unit")[-1]
        libraries = [word for word in link if "gtest" in word]
        self.assertTrue(libraries)
        for library in libraries:
            self.assertFalse(os.path.isabs(library) and not library.startswith(SCRATCH),
                             f"{library}: the unit tests link the GoogleTest built here")

    def test_no_static_pie(self):
        self.assertIn("cannot link a static PIE", self.said[WITH_TESTS])
        self.assertNotIn("rdisclm_static", self.ninja(WITH_TESTS, "-t", "targets", "all"), "no static program")
        with open(os.path.join(SCRATCH, WITH_TESTS, "packages")) as f:
            self.assertRegex(f.read(), r'stage "\$work/archive" / program documents', "the archive takes the .deb's")


    def test_debug_information_names_the_sources_from_the_top(self):
        # Of the maps that match a name GCC obeys the last given: the one to
        # "." after the one to "" would leave "./" before each source, and
        # the sources' one to "" after the tree's to "." the tree's folder
        # (which is inside the sources here, as the presets' trees are) as
        # a path under them.
        self.ninja(DEBUG_INFORMATION, "rdisclm")
        program = os.path.join(SCRATCH, DEBUG_INFORMATION, "rdisclm")

        def readelf(*options):
            return subprocess.run([os.environ["RDISCLM_READELF"], *options, program], capture_output=True,
                                  text=True, check=True).stdout

        units = re.findall(r"DW_TAG_compile_unit\)\n(?:.*\n)*?.*DW_AT_name\s*:.*?([^ ]+)\n(?:.*\n)*?"
                           r".*DW_AT_comp_dir\s*:.*?([^ ]+)\n", readelf("--debug-dump=info", "--dwarf-depth=1"))
        self.assertEqual(sorted(units), sorted((name, ".") for name in PRODUCT),
                         "each source by its name from the top, compiled in the folder \".\"")
        strings = re.findall(r"^\s*\[\s*[0-9a-f]+\]  (.*)$",
                             readelf("--string-dump=.debug_line_str", "--string-dump=.debug_str"), re.M)
        self.assertEqual(sorted(name for name in strings if name.startswith("./")), [], "names after \"./\"")

    def test_refused(self):
        cases = [
            # what, file, pattern, replacement, the message's words
            ("a_changelog_of_another_version", "packaging/changelog", r"^(\S+) \([^)]*\)", r"\1 (9.9)",
             r"packaging/changelog's latest entry is \S+ 9\.9, CMakeLists\.txt's project\(\) is \S+ "),
            ("a_changelog_of_another_package", "packaging/changelog", r"^\S+ \(", "another (",
             r"packaging/changelog's latest entry is another [\d.]+, CMakeLists\.txt's project\(\) is "),
            ("a_version_of_three_numbers", "CMakeLists.txt", r"^(project\(\S+ VERSION) [\d.]+", r"\1 1.2.1",
             r"project\(\) is version 1\.2\.1; the banner shows the version as one decimal number"),
        ]
        copy = copy_of_the_sources(os.path.join(SCRATCH, "sources"))

        def configure_edited(case):
            what, path, pattern, replacement, _ = case
            folder = os.path.join(SCRATCH, what)
            shutil.rmtree(folder, ignore_errors=True)
            shutil.copytree(copy, os.path.join(folder, "sources"), symlinks=True)
            edited(os.path.join(folder, "sources", path), pattern, replacement)
            return subprocess.run([os.environ["RDISCLM_CMAKE"], "-S", os.path.join(folder, "sources"), "-B",
                                   os.path.join(folder, "tree"), "-G", "Ninja", "-DCMAKE_MAKE_PROGRAM=" + NINJA,
                                   "-DCMAKE_CXX_COMPILER=" + os.environ["RDISCLM_CXX"],
                                   "-DCMAKE_CXX_FLAGS=" + os.environ.get("RDISCLM_CXX_FLAGS", ""), "-DRDISCLM_TESTS=OFF"],
                                  capture_output=True, text=True, timeout=100)

        with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
            results = list(pool.map(configure_edited, cases))
        for (what, _, _, _, message), done in zip(cases, results):
            with self.subTest(what):
                self.assertNotEqual(done.returncode, 0, "configured")
                self.assertRegex(" ".join(done.stderr.split()), message)

    def test_banner_of_a_version_the_field_cannot_show(self):
        # Two decimals, where the banner's field shows one: VERSION.cpp does
        # not compile, and says why.
        folder = copy_of_the_sources(os.path.join(SCRATCH, "two_decimals", "sources"))
        for path, pattern, replacement in [("CMakeLists.txt", r"^(project\(\S+ VERSION) [\d.]+", r"\1 1.25"),
                                           ("packaging/changelog", r"^(\S+) \([^)]*\)", r"\1 (1.25)")]:
            edited(os.path.join(folder, path), pattern, replacement)
        tree = os.path.join(SCRATCH, "two_decimals", "tree")
        subprocess.run([os.environ["RDISCLM_CMAKE"], "-S", folder, "-B", tree, "-G", "Ninja",
                        "-DCMAKE_MAKE_PROGRAM=" + NINJA, "-DCMAKE_CXX_COMPILER=" + os.environ["RDISCLM_CXX"],
                        "-DCMAKE_CXX_FLAGS=" + os.environ.get("RDISCLM_CXX_FLAGS", ""), "-DRDISCLM_TESTS=OFF",
                        "-DRDISCLM_PACKAGE=OFF"], capture_output=True, check=True, timeout=100)
        done = subprocess.run([NINJA, "-C", tree, "CMakeFiles/rdisclm_core.dir/RUN/VERSION.cpp.o"],
                              capture_output=True, text=True)
        self.assertNotEqual(done.returncode, 0, "VERSION.cpp compiled")
        self.assertIn("the banner's number field does not show the version of CMakeLists.txt's project()", done.stdout)

    def test_presets(self):
        with open(os.path.join(SOURCE, "CMakePresets.json")) as f:
            presets = json.load(f)
        configure = {preset["name"]: preset for preset in presets["configurePresets"]}
        build = {preset["name"]: preset for preset in presets["buildPresets"]}
        tests = {preset["name"]: preset for preset in presets["testPresets"]}
        workflows = {preset["name"]: preset["steps"] for preset in presets["workflowPresets"]}

        with self.subTest("run builds no tests"):
            steps = {step["type"]: step["name"] for step in workflows["run"]}
            self.assertEqual(set(steps), {"configure", "build"})
            self.assertEqual(build[steps["build"]]["configurePreset"], steps["configure"])
            self.assertFalse(cmake_true(preset_value(configure, steps["configure"], "cacheVariables")
                                        .get("RDISCLM_TESTS", "ON")), "RDISCLM_TESTS is on")

        with self.subTest("the sanitizers' tests look for leaks"):
            steps = {step["type"]: step["name"] for step in workflows["test-asan"]}
            self.assertTrue(cmake_true(preset_value(configure, steps["configure"], "cacheVariables")
                                       .get("RDISCLM_SANITIZE", "OFF")), "sanitized")
            self.assertEqual(tests[steps["test"]]["configurePreset"], steps["configure"])
            options = preset_value(tests, steps["test"], "environment").get("ASAN_OPTIONS", "")
            said = dict(option.partition("=")[::2] for option in re.split(r"[:,\s]+", options) if option)
            self.assertIn(said.get("detect_leaks"), ("1", "true"), f"ASAN_OPTIONS={options}")


if __name__ == "__main__":
    unittest.main()
