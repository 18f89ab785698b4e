#!/usr/bin/env python3
"""End-to-end: a client whose appended install archive is malformed.

Each variant is the bare client followed by an archive of the server jars
and an install key, then broken on purpose: truncated, with a central
directory that lies, with entry names that climb out of the install
directory, with entries that overlap (the shape of a zip bomb), with a jar
whose compressed bytes were damaged, or with an install key that is not one
plain directory name. The client must say what is wrong and exit 36, must
not leave an install base behind, and must write nothing outside its
temporary install directory and the output base. A well-formed variant,
packed the same way, shows that the variants differ from a working client
only by the fault. A client whose install data was stripped or cut off says
so in words.
"""

import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest
import uuid

import common
import fault_util

CLEAR_ERROR = re.compile(
    r"Failed to (open Quarn as a zip file|extract install_base_key|"
    r"extract Quarn as a zip file|write zipped file)|"
    r"^The Quarn executable '.*' looks stripped or truncated: ")
MD5_NAME = re.compile(r"^[0-9a-f]{32}$")
STRIPPED_HINT = ("' looks stripped or truncated: its install data is missing "
                 "or cut short. Please reinstall it.\n")


def written_outside_install(sandbox):
    """Every path under the sandbox that the client may not have made: the
    client may make the output base (its lock) and the temporary install
    directory's embedded binaries, and nothing else."""
    allowed_top = {"home", "ws", os.path.join("ws", "WORKSPACE"), "out",
                   os.path.join("out", "install")}
    stray = []
    for dirpath, dirnames, filenames in os.walk(sandbox.root):
        for name in dirnames + filenames:
            rel = os.path.relpath(os.path.join(dirpath, name), sandbox.root)
            parts = rel.split(os.sep)
            if rel in allowed_top:
                continue
            if parts[0] == "out" and len(parts) >= 2 and MD5_NAME.match(
                    parts[1]):
                continue  # the output base
            if (parts[:2] == ["out", "install"] and len(parts) >= 3 and
                    ".tmp." in parts[2] and
                    (len(parts) == 3 or parts[3] == "_embedded_binaries")):
                continue
            stray.append(rel)
    return sorted(stray)


class ArchiveFaultTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.work = os.path.realpath(tempfile.mkdtemp(prefix="quarn_archive."))
        cls.escapes = []
        cls.addClassCleanup(cls.remove_work)
        cls.key = ("fa" + uuid.uuid4().hex)[:32]
        key_file = fault_util.write_file(
            os.path.join(cls.work, "install_base_key"),
            (cls.key + "\n").encode())
        entries = fault_util.install_entries()
        packed = os.path.join(cls.work, "packed")
        cls.start = fault_util.pack(
            packed, entries + [("install_base_key", key_file)], cls.work)
        with open(packed, "rb") as f:
            cls.good = f.read()

    @classmethod
    def remove_work(cls):
        for path in cls.escapes:
            if os.path.lexists(path):
                os.unlink(path)
        shutil.rmtree(cls.work, ignore_errors=True)

    def archive(self):
        return fault_util.Archive(self.good, self.start)

    def variant(self, row, data):
        path = os.path.join(self.work, "quarn-" + re.sub(r"\W+", "_", row))
        fault_util.write_file(path, data)
        os.chmod(path, 0o755)
        return path

    def run_variant(self, row, data, args=("info", "install_md5")):
        sandbox = common.Sandbox()
        self.addCleanup(sandbox.cleanup)
        self.addCleanup(fault_util.kill_sandbox_jvms, sandbox)
        result = sandbox.run(list(args),
                             binary_path=self.variant(row, data))
        for mark in fault_util.SANITIZER_MARKS:
            self.assertNotIn(mark, result.stderr, "%s: %r" % (row, result))
        return sandbox, result

    def check_rejected(self, row, data, escapes=()):
        sandbox, result = self.run_variant(row, data)
        self.assertEqual(36, result.returncode, "%s: %r" % (row, result))
        self.assertTrue(CLEAR_ERROR.search(result.stderr),
                        "%s: %r" % (row, result))
        self.assertEqual("", result.stdout, row)
        install = os.path.join(sandbox.output_user_root, "install")
        self.assertFalse(os.path.exists(os.path.join(install, self.key)),
                         "%s: an install base was put in place" % row)
        self.assertEqual([], written_outside_install(sandbox), row)
        for path in escapes:
            self.assertFalse(os.path.lexists(path), "%s: wrote %s" %
                             (row, path))
        self.assertEqual([], fault_util.jvms_of(sandbox), row)

    def test_well_formed_variant_works(self):
        # Parsing and rewriting the archive unchanged gives a working
        # client: the edits below are the only difference.
        data = self.archive().to_bytes()
        self.assertEqual(self.good, data)
        sandbox, result = self.run_variant("well formed", data)
        self.assertEqual(0, result.returncode, repr(result))
        self.assertEqual(self.key + "\n", result.stdout)

    def test_truncated_archive_is_rejected(self):
        cd_offset = struct.unpack_from("<I", self.good, len(self.good) - 6)[0]
        cases = [
            ("no archive at all", self.start),
            ("inside the first entry", self.start + 1000),
            ("inside the central directory", self.start + cd_offset + 10),
            ("end record cut off", len(self.good) - 22),
            ("last byte missing", len(self.good) - 1),
        ]
        for row, length in cases:
            with self.subTest(row=row):
                self.check_rejected(row, self.good[:length])

    def test_lying_central_directory_is_rejected(self):
        def cd_offset_by(delta):
            a = self.archive()
            return a.to_bytes(cd_offset=len(a.local) + delta)

        def first_entry(edit):
            a = self.archive()
            edit(a.entries[0])
            return a.to_bytes()

        def signature(e):
            e.fixed[0:4] = b"PK\x01\x03"

        def name_past_end(e):
            # The record claims a name longer than what follows it.
            e.set(28, "<H", 0xffff)
            e.to_bytes = lambda: bytes(e.fixed) + e.name + e.rest

        def offset(value):
            def edit(e):
                e.local_offset = value(e)
            return edit

        def size(e):
            e.set(20, "<I", 0xfffff000)

        cases = [
            ("directory offset one byte late", cd_offset_by(1)),
            ("directory offset one byte early", cd_offset_by(-1)),
            ("directory offset past the end", cd_offset_by(0x7fff0000)),
            ("entry signature wrong", first_entry(signature)),
            ("entry name longer than the directory", first_entry(
                name_past_end)),
            ("local offset past the end", first_entry(
                offset(lambda e: 0x7fff0000))),
            ("local offset inside the data", first_entry(
                offset(lambda e: e.local_offset + 7))),
            ("compressed size past the end", first_entry(size)),
        ]
        for row, data in cases:
            with self.subTest(row=row):
                self.check_rejected(row, data)

    def test_entry_names_leaving_the_install_directory_are_rejected(self):
        tag = uuid.uuid4().hex[:8]
        at_root = "/escaped-%s-root" % tag
        type(self).escapes.append(at_root)
        absolute = os.path.join(self.work, "escaped-%s-absolute" % tag)
        cases = [
            # (row, entry name, where a careless client would write it)
            ("one level up", "../escaped-%s-1" % tag, None),
            ("to the sandbox", "../../../../escaped-%s-4" % tag, None),
            ("through a subdirectory", "lib/../../../../../escaped-%s-5" % tag,
             None),
            ("dot first", "./../escaped-%s-dot" % tag, None),
            ("up to the file system root", "../" * 40 + at_root[1:], at_root),
            ("absolute", absolute, absolute),
        ]
        for row, name, target in cases:
            with self.subTest(row=row):
                a = self.archive()
                local, central = fault_util.local_entry(
                    name.encode(), b"must not be written\n")
                central.local_offset = len(a.local)
                a.local += local
                a.entries.insert(1, central)
                self.check_rejected(row, a.to_bytes(),
                                    [target] if target else [])

    def test_overlapping_entries_are_rejected(self):
        # Deflated zeros: a few kilobytes in the archive, a megabyte each
        # time an entry that names them is extracted.
        bomb_local, bomb_central = fault_util.local_entry(
            b"bomb/0", b"\0" * (1 << 20))

        def shared_local_header(count):
            a = self.archive()
            at = len(a.local)
            a.local += bomb_local
            for i in range(count):
                central = fault_util.CentralEntry(bomb_central.to_bytes())
                central.name = b"bomb/%d" % i
                central.local_offset = at
                a.entries.append(central)
            return a.to_bytes()

        def local_header_inside_another_entry():
            # A stored entry whose data is a whole second entry, and a
            # directory record for each.
            a = self.archive()
            outer_at = len(a.local)
            outer_local, outer_central = fault_util.local_entry(
                b"outer", bomb_local, deflate=False)
            a.local += outer_local
            outer_central.local_offset = outer_at
            bomb_central.local_offset = (outer_at + len(outer_local) -
                                         len(bomb_local))
            a.entries += [outer_central, bomb_central]
            return a.to_bytes()

        def entry_named_twice():
            a = self.archive()
            again = fault_util.CentralEntry(a.entries[0].to_bytes())
            again.name = b"lib/again.jar"
            a.entries.append(again)
            return a.to_bytes()

        cases = [
            ("200 directory entries on one local header",
             shared_local_header(200)),
            ("a local header inside another entry's data",
             local_header_inside_another_entry()),
            ("the server jar's data under a second name", entry_named_twice()),
        ]
        for row, data in cases:
            with self.subTest(row=row):
                self.check_rejected(row, data)

    def test_damaged_jar_is_not_installed(self):
        # 16 flipped bytes in the middle of a jar's compressed data: the
        # entry still inflates, to the wrong bytes.
        a = self.archive()
        entry = [e for e in a.entries if e.name == b"lib/guava.jar"][0]
        at = entry.local_offset
        name_length, extra_length = struct.unpack_from("<HH", a.local,
                                                       at + 26)
        data = at + 30 + name_length + extra_length
        middle = data + entry.get(20, "<I") // 2
        local = bytearray(a.local)
        for i in range(16):
            local[middle + i] ^= 0x5a
        a.local = bytes(local)
        sandbox, result = self.run_variant("damaged jar", a.to_bytes())
        self.assertEqual(36, result.returncode, repr(result))
        self.assertRegex(result.stderr, r"\nFailed to extract Quarn as a zip "
                         r"file: [^\n]*lib/guava\.jar")
        install = os.path.join(sandbox.output_user_root, "install")
        self.assertEqual([], os.listdir(install))
        self.assertEqual([], fault_util.jvms_of(sandbox))

    def test_unsafe_install_keys_are_rejected(self):
        tag = uuid.uuid4().hex
        good = self.key
        cases = [
            # (row, key file content, what the key is shown as)
            ("climbs out", ("../../escaped-" + tag)[:32],
             ("../../escaped-" + tag)[:32]),
            ("slash inside", good[:16] + "/" + good[17:],
             good[:16] + "/" + good[17:]),
            ("newline inside", good[:16] + "\n" + good[17:],
             good[:16] + "\\x0a" + good[17:]),
            ("NUL inside", good[:16] + "\0" + good[17:],
             good[:16] + "\\x00" + good[17:]),
            ("only white space", " \n", ""),
            ("dot dot", "..\n", ".."),
        ]
        for row, content, shown in cases:
            with self.subTest(row=row):
                key_file = fault_util.write_file(
                    os.path.join(self.work, "key-" + re.sub(r"\W+", "_", row)),
                    content.encode("latin-1"))
                packed = os.path.join(self.work, "packed-key")
                fault_util.pack(packed, fault_util.install_entries() +
                                [("install_base_key", key_file)], self.work)
                with open(packed, "rb") as f:
                    data = f.read()
                sandbox, result = self.run_variant(row, data)
                self.assertEqual(36, result.returncode, repr(result))
                self.assertIn(
                    "\nFailed to extract install_base_key: the key \"%s\" is "
                    "not one path component of letters, digits, '.', '_' and "
                    "'-'\n" % shown, result.stderr)
                self.assertEqual([], written_outside_install(sandbox), row)
                self.assertEqual([], fault_util.jvms_of(sandbox), row)

    def test_stripped_or_cut_client_says_so(self):
        stripped = os.path.join(self.work, "quarn-stripped")
        subprocess.run(["strip", "-o", stripped, self.variant("to strip",
                                                              self.good)],
                       check=True)
        with open(stripped, "rb") as f:
            stripped_data = f.read()
        cases = [
            ("stripped by strip", stripped_data),
            ("cut inside the archive", self.good[:self.start + 100000]),
            ("end record cut off", self.good[:-10]),
        ]
        for row, data in cases:
            with self.subTest(row=row):
                sandbox, result = self.run_variant(row, data)
                self.assertEqual(36, result.returncode, repr(result))
                # One line: what happened and what to do, no reader noise.
                self.assertEqual(
                    "The Quarn executable '%s%s" % (
                        self.variant(row, data), STRIPPED_HINT),
                    result.stderr)


if __name__ == "__main__":
    common.main()
