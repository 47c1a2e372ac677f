"""The packages of a build, each read against what it must hold, as a
distribution ships it: every folder 0755, the program 0755, every other file
0644, all owned by root and dated by the release, in the order of their
names. Each set of them is read twice: as the build dates them by default,
by the changelog's latest entry (RDISCLM_PACKAGES; SOURCE_DATE_EPOCH, if the
tests were given one), and as made with SOURCE_DATE_EPOCH given, on a date
later than the build's files (RDISCLM_DATED_PACKAGES, RDISCLM_GIVEN_EPOCH).

- The .deb (of the package RDISCLM_PROJECT_NAME names): its ar members as
  dpkg-deb writes them; the files this build installs under /usr
  (RDISCLM_DEB_FILES, the program first, the one that the C library's loader
  starts) and their folders; a control file for this build's version and
  Debian architecture (RDISCLM_DEB_ARCH, that of the compiler's triplet
  RDISCLM_TRIPLET), in the section utils, that depends on that
  architecture's C library; the files' md5sums; and a copyright file in
  Debian's machine-readable format, whose licence is the LICENSE's text.
- The binary archive: the same files under its one folder
  (RDISCLM_ARCHIVE_NAME), the program the static one where the build has it.
- The source package: every file git tracks (out of a git checkout, the
  tree less its build trees), its bytes, and its mode as git keeps it.
- On Windows, the .zip: the files the install puts in its one folder
  (RDISCLM_ZIP_FILES, the program first), the program stripped.

FromTheSourcePackage unpacks the source package where no git checkout
begins, with what Python leaves behind (__pycache__) in it, and makes the
packages there in a new tree (configured with RDISCLM_CACHE, "|" between
its settings) by its package target alone: they are the same bytes."""

import hashlib
import io
import os
import re
import shutil
import struct
import subprocess
import tarfile
import time
import unittest
import zipfile

SOURCE = os.environ["RDISCLM_SOURCE"]
BUILD = os.environ["RDISCLM_BUILD"]
NAME = os.environ["RDISCLM_PROJECT_NAME"]
CHANGELOG = os.path.join(SOURCE, "packaging", "changelog")
GIVEN_EPOCH = int(os.environ["RDISCLM_GIVEN_EPOCH"])


def changelog(field):
    return subprocess.run(["dpkg-parsechangelog", "-l", CHANGELOG, "-S" + field], capture_output=True, text=True,
                          check=True).stdout.strip()


EPOCH = int(os.environ.get("SOURCE_DATE_EPOCH") or changelog("Timestamp"))
VERSION = changelog("Version")
# The first line of the Expat licence's own text, which the copyright file
# gives whole.
EXPAT_BEGINS = "Permission is hereby granted"


def with_folders(files):
    """The files and every folder above them."""
    names = set(files)
    for name in files:
        while "/" in name:
            name = name.rsplit("/", 1)[0]
            names.add(name + "/")
    return names


def ar_members(path):
    """The members of an ar archive: (name, mtime, uid, gid, mode, bytes)."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"!<arch>\n", f"{path} is no ar archive"
    members, at = [], 8
    while at < len(data):
        header = data[at:at + 60]
        size = int(header[48:58])
        members.append((header[:16].decode().strip().rstrip("/"), int(header[16:28]), int(header[28:34]),
                        int(header[34:40]), int(header[40:48], 8), data[at + 60:at + 60 + size]))
        at += 60 + size + size % 2
    return members


def listing(archive, strip=""):
    """An archive's members in order: {name: member}, with a folder's name
    ending in "/" and the prefix strip taken off."""
    members = {}
    for member in archive.getmembers():
        name = ("" if member.name == "." else member.name.removeprefix("./").removeprefix(strip))
        name += "/" if member.isdir() else ""
        members[name] = member  # the archive's own top folder, if it has one, as "/"
    return members


def deb822(text):
    """The paragraphs of a Debian control-style file: [{field: [first line,
    continuation line, ...]}], each continuation line as it is written."""
    paragraphs = []
    for block in text.split("\n\n"):
        fields, name = {}, None
        for line in block.splitlines():
            if line.startswith((" ", "\t")) and name:
                fields[name].append(line)
            else:
                name, _, value = line.partition(":")
                fields[name] = [value.strip()]
        paragraphs.append(fields)
    return paragraphs


class Packages:
    """What each package must hold; folder and epoch are the set's."""
    folder = epoch = None

    def package(self, pattern):
        found = [name for name in sorted(os.listdir(self.folder)) if re.fullmatch(pattern, name)]
        self.assertEqual(len(found), 1, f"one package {pattern} in {self.folder}: {found}")
        return os.path.join(self.folder, found[0])

    def assert_shipped(self, members, programs):
        """Each member as a distribution ships it; programs are 0755."""
        for name, member in members.items():
            with self.subTest(name):
                wanted = 0o755 if name.endswith("/") or name in programs else 0o644
                self.assertEqual(oct(member.mode), oct(wanted))
                self.assertEqual((member.uid, member.gid, member.uname, member.gname), (0, 0, "root", "root"))
                self.assertEqual(member.mtime, self.epoch, "dated by the release")
        self.assertEqual(list(members), sorted(members), "in the order of the names")

    def assert_gzipped_without_name_or_time(self, path):
        with open(path, "rb") as f:
            header = f.read(10)
        self.assertEqual(header[:3], b"\x1f\x8b\x08")
        self.assertEqual(header[3] & 0x08, 0, "no file name")
        self.assertEqual(header[4:8], b"\0\0\0\0", "no time")


class OnAGivenDate:
    epoch = GIVEN_EPOCH

    def test_the_given_date_is_later_than_the_build(self):
        # Else a package dated only where its files are newer would pass.
        self.assertLess(os.stat(os.environ["RDISCLM_PROGRAM"]).st_mtime, self.epoch,
                        "choose a later date for these packages in tests/CMakeLists.txt")


class LinuxPackages(Packages):
    def static(self, data):
        """True if the ELF program data starts without a loader."""
        path = os.path.join(self.folder, "_program")
        with open(path, "wb") as f:
            f.write(data)
        shown = subprocess.run([os.environ["RDISCLM_READELF"], "--wide", "--segments", path], capture_output=True,
                               text=True, check=True).stdout
        return not re.search(r"^\s+INTERP\s", shown, re.M)

    def test_deb(self):
        deb = self.package(rf"{re.escape(NAME)}_[^_]+_[^_]+\.deb")
        members = ar_members(deb)
        self.assertEqual([m[0] for m in members], ["debian-binary", "control.tar.xz", "data.tar.xz"])
        for name, mtime, uid, gid, mode, _ in members:
            with self.subTest(name):
                self.assertEqual((mtime, uid, gid, oct(mode)), (self.epoch, 0, 0, oct(0o100644)))
        self.assertEqual(members[0][5], b"2.0\n")
        control = listing(tarfile.open(fileobj=io.BytesIO(members[1][5]), mode="r:xz"))
        data_archive = tarfile.open(fileobj=io.BytesIO(members[2][5]), mode="r:xz")
        data = listing(data_archive)

        files = os.environ["RDISCLM_DEB_FILES"].split()
        self.assertEqual(set(data), with_folders(files) | {"/"})
        self.assert_shipped(data, files[:1])
        self.assertEqual(set(control), {"/", "control", "md5sums"})
        self.assert_shipped(control, [])
        self.assertFalse(self.static(data_archive.extractfile(data[files[0]]).read()),
                         "the .deb's program is started by the system's loader, with the C library shared")

        tar = tarfile.open(fileobj=io.BytesIO(members[1][5]), mode="r:xz")
        fields = dict(re.findall(r"^([\w-]+): (.*)$", tar.extractfile("./control").read().decode(), re.M))
        self.assertEqual((fields["Package"], fields["Version"], fields["Architecture"], fields["Section"]),
                         (NAME, VERSION, os.environ["RDISCLM_DEB_ARCH"], "utils"))
        # The architecture is the compiler's: its processor and system (the
        # triplet without a vendor) are the ones Debian's architecture has.
        triplet = os.environ["RDISCLM_TRIPLET"].split("-")
        debian = [subprocess.run(["dpkg-architecture", "-a" + fields["Architecture"], "-q" + variable],
                                 capture_output=True, text=True, check=True).stdout.strip()
                  for variable in ("DEB_HOST_GNU_CPU", "DEB_HOST_GNU_SYSTEM")]
        self.assertEqual(debian, [triplet[0], "-".join(triplet[-2:])], os.environ["RDISCLM_TRIPLET"])
        # The target's C library; a cross build's names it with its
        # architecture, as the cross C library's shlibs file does.
        self.assertRegex(fields["Depends"], rf"^libc6(:{re.escape(fields['Architecture'])})? \(>= [\d.]+\)")
        md5sums = tar.extractfile("./md5sums").read().decode().splitlines()
        self.assertEqual(md5sums, [f"{hashlib.md5(data_archive.extractfile(data[name]).read()).hexdigest()}  {name}"
                                   for name in sorted(files)])

        copyright_file = next(name for name in files if name.endswith("/copyright"))
        self.assert_machine_readable_copyright(data_archive.extractfile(data[copyright_file]).read().decode())

    def assert_machine_readable_copyright(self, text):
        """Debian's machine-readable format: a header, the files' paragraph
        and the licence's, its text indented, an empty line as " "."""
        with open(os.path.join(SOURCE, "LICENSE"), encoding="utf-8") as f:
            licence = f.read().rstrip("\n").split("\n")
        self.assertTrue(text.endswith("\n"), "a line end at the end")
        paragraphs = deb822(text.rstrip("\n"))
        self.assertEqual(len(paragraphs), 3, "a header, the files' and the licence's paragraph")
        header, files, licence_paragraph = paragraphs
        self.assertEqual(header["Format"], ["https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"])
        self.assertEqual(header["Upstream-Name"], [NAME])
        copyright_line = next(line for line in licence if line.startswith("Copyright "))
        self.assertEqual(files, {"Files": ["*"], "Copyright": [copyright_line.removeprefix("Copyright (c) ")],
                                 "License": ["Expat"]})
        self.assertEqual(list(licence_paragraph), ["License"])
        short_name, *body = licence_paragraph["License"]
        self.assertEqual(short_name, "Expat", "the licence by its short name")
        self.assertIn(EXPAT_BEGINS, "\n".join(licence))
        wanted = [" " + line if line else " ." for line in licence[next(
            i for i, line in enumerate(licence) if line.startswith(EXPAT_BEGINS)):]]
        self.assertEqual(body, wanted, "the licence's text from its first line, an empty line as \" .\"")

    def test_binary_archive(self):
        top = os.environ["RDISCLM_ARCHIVE_NAME"]
        path = self.package(re.escape(top) + r"\.tar\.gz")
        self.assert_gzipped_without_name_or_time(path)
        archive = tarfile.open(path)
        self.assertTrue(all(m.name.startswith(top + "/") for m in archive.getmembers()), "all in one folder")
        members = listing(archive, top + "/")
        files = [name.removeprefix("usr/") for name in os.environ["RDISCLM_DEB_FILES"].split()]
        self.assertEqual(set(members), with_folders(files), "the files of the .deb")
        self.assert_shipped(members, files[:1])
        program = archive.extractfile(members[files[0]]).read()
        self.assertEqual(self.static(program), os.environ["RDISCLM_STATIC_PROGRAM"] == "1",
                         "the static program where the build has one")

    def test_source_package(self):
        top = f"{NAME}-{VERSION}"
        path = self.package(re.escape(top) + r"\.tar\.gz")
        self.assert_gzipped_without_name_or_time(path)
        archive = tarfile.open(path)
        members = listing(archive, top + "/")
        git = subprocess.run(["git", "-C", SOURCE, "rev-parse", "--show-toplevel"], capture_output=True, text=True)
        if git.returncode == 0 and os.path.samefile(git.stdout.strip(), SOURCE):
            tracked = subprocess.run(["git", "-C", SOURCE, "ls-files", "-s", "-z"], capture_output=True, text=True,
                                     check=True).stdout.split("\0")
            modes = {line.split("\t", 1)[1]: line.split()[0] for line in tracked if line}
            programs = [name for name, mode in modes.items() if mode == "100755"]
        else:  # an unpacked source package: its own files, less the build trees
            modes, programs = {}, []
            for folder, folders, names in os.walk(SOURCE):
                folders[:] = [f for f in folders if f not in (".git", "__pycache__") and
                              os.path.join(folder, f) not in (os.path.join(SOURCE, "build"), BUILD)]
                for name in names:
                    relative = os.path.relpath(os.path.join(folder, name), SOURCE)
                    modes[relative] = ""
                    if os.stat(os.path.join(folder, name)).st_mode & 0o100:
                        programs.append(relative)
        self.assertEqual(set(members), set(modes))
        self.assert_shipped(members, programs)
        for name, member in members.items():
            with self.subTest(name), open(os.path.join(SOURCE, name), "rb") as f:
                self.assertEqual(archive.extractfile(member).read(), f.read())


class LinuxPackagesOfTheChangelogsDate(LinuxPackages, unittest.TestCase):
    folder = os.environ["RDISCLM_PACKAGES"]
    epoch = EPOCH


class LinuxPackagesOfAGivenDate(OnAGivenDate, LinuxPackages, unittest.TestCase):
    folder = os.environ["RDISCLM_DATED_PACKAGES"]


def zip_mtime(info):
    """The time of a zip member's extended timestamp (its UTC time), or None."""
    extra = info.extra
    while len(extra) >= 4:
        tag, size = struct.unpack("<HH", extra[:4])
        if tag == 0x5455 and size >= 5 and extra[4] & 1:
            return struct.unpack("<I", extra[5:9])[0]
        extra = extra[4 + size:]
    return None


def coff_symbols(program):
    """The number of symbols of a Windows program's COFF header, and the
    names of its sections (those past eight characters, such as the debug
    information's, as "/<offset>" into the symbols' string table)."""
    pe = struct.unpack_from("<I", program, 0x3C)[0]
    assert program[pe:pe + 4] == b"PE\0\0", "no PE program"
    sections, _, _, symbols, optional = struct.unpack_from("<HIIIH", program, pe + 6)
    table = pe + 24 + optional
    names = [program[table + 40 * i:table + 40 * i + 8].rstrip(b"\0").decode() for i in range(sections)]
    return symbols, names


class Zip(Packages):
    def test_zip(self):
        top = os.environ["RDISCLM_ARCHIVE_NAME"]
        archive = zipfile.ZipFile(self.package(re.escape(top) + r"\.zip"))
        files = os.environ["RDISCLM_ZIP_FILES"].split()
        members = {info.filename.removeprefix(top + "/"): info for info in archive.infolist() if not info.is_dir()}
        self.assertTrue(all(info.filename.startswith(top + "/") for info in archive.infolist()), "all in one folder")
        self.assertEqual(set(members), set(files))
        for name, info in members.items():
            with self.subTest(name):
                self.assertEqual(zip_mtime(info), self.epoch, "dated by the release")
                self.assertEqual(info.date_time, time.gmtime(self.epoch)[:6], "its DOS date the same, in UTC")
        symbols, sections = coff_symbols(archive.read(members[files[0]]))
        self.assertEqual(symbols, 0, "the program stripped: no symbols")
        self.assertEqual([name for name in sections if name.startswith(("/", ".debug"))], [],
                         "the program stripped: no debug information")


class ZipOfTheChangelogsDate(Zip, unittest.TestCase):
    folder = os.environ.get("RDISCLM_PACKAGES")
    epoch = EPOCH


class ZipOfAGivenDate(OnAGivenDate, Zip, unittest.TestCase):
    folder = os.environ.get("RDISCLM_DATED_PACKAGES")


class FromTheSourcePackage(unittest.TestCase):
    def test_the_same_packages(self):
        made = os.environ["RDISCLM_PACKAGES"]
        unpacked = os.environ["RDISCLM_UNPACKED"]
        shutil.rmtree(unpacked, ignore_errors=True)
        top = f"{NAME}-{VERSION}"
        os.makedirs(unpacked)
        subprocess.run(["tar", "-xzf", os.path.join(made, top + ".tar.gz"), "-C", unpacked], check=True)
        source = os.path.join(unpacked, top)
        # What Python leaves beside the tests and the benchmark it runs.
        for folder in ("tests/process", "tests/docs", "tests/build", "bench"):
            os.makedirs(os.path.join(source, folder, "__pycache__"))
            with open(os.path.join(source, folder, "__pycache__", "left.cpython-311.pyc"), "wb") as f:
                f.write(b"\xa7\r\r\n")
        tree = os.path.join(source, "build", "default")
        cache = [f"-D{setting}" for setting in os.environ["RDISCLM_CACHE"].split("|")]
        cmake = os.environ["RDISCLM_CMAKE"]
        for command in ([cmake, "-S", source, "-B", tree, "-G", os.environ["RDISCLM_GENERATOR"],
                         "-DCMAKE_MAKE_PROGRAM=" + os.environ["RDISCLM_NINJA"], "-DRDISCLM_TESTS=OFF", *cache],
                        [cmake, "--build", tree, "--target", "package"]):
            done = subprocess.run(command, capture_output=True, text=True, timeout=150)
            self.assertEqual(done.returncode, 0, f"{' '.join(command)}:\n{done.stdout}{done.stderr}")
        packages = sorted(name for name in os.listdir(made) if name.endswith((".deb", ".tar.gz")))
        self.assertEqual(len(packages), 3, packages)
        for name in packages:
            with self.subTest(name):
                if name.endswith(".tar.gz"):  # first what differs in the lists of their files
                    with tarfile.open(os.path.join(made, name)) as ours, \
                            tarfile.open(os.path.join(tree, name)) as theirs:
                        self.assertEqual(set(theirs.getnames()), set(ours.getnames()))
                with open(os.path.join(made, name), "rb") as ours, open(os.path.join(tree, name), "rb") as theirs:
                    self.assertTrue(ours.read() == theirs.read(),
                                    f"{name}, made from the unpacked source package, differs from this tree's")


if __name__ == "__main__":
    unittest.main()
