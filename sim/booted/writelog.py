# SPDX-License-Identifier: ISC
"""The log of a disk's writes that qemu's blklogwrites driver keeps (the dm-log-writes format),
read and replayed onto a copy of the disk's starting image.

The log: sector 0 a superblock (little-endian: magic, version, number of entries, sector size),
then one entry after another from sector 1, each a header sector (first sector, number of
sectors, flags, data length) followed by its data, one log sector per disk sector (a discard
has none). qemu logs a write once the disk has it and a flush as an entry of its own with
FLUSH set and no sectors: what was logged before a flush entry was on the disk when the flush
ended. The guest's FUA writes reach qemu's virtio disk as a write and a flush.
"""
import struct
from dataclasses import dataclass

MAGIC = 0x6A736677736872
VERSION = 1
FLUSH, FUA, DISCARD, MARK = 1, 2, 4, 8
SUPER = struct.Struct("<QQQI")
ENTRY = struct.Struct("<QQQQ")


class LogError(ValueError):
    pass


@dataclass(frozen=True)
class Entry:
    index: int        # 0-based position in the log
    sector: int       # first disk sector (of the log's sector size)
    sectors: int
    flags: int
    data_at: int      # byte offset of its data in the log file

    @property
    def flush(self):
        return bool(self.flags & FLUSH)

    @property
    def discard(self):
        return bool(self.flags & DISCARD)


class WriteLog:
    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            self.data = f.read()
        if len(self.data) < SUPER.size:
            raise LogError(f"{path}: no superblock")
        magic, version, count, self.sector_size = SUPER.unpack_from(self.data, 0)
        if magic != MAGIC or version != VERSION:
            raise LogError(f"{path}: not a write log (magic {magic:#x}, version {version})")
        self.entries = list(self._read(count))

    def _read(self, count):
        """The entries, also those after the superblock's count (qemu updates it at flushes
        only); a header cut short by the end of the file ends the log."""
        ss = self.sector_size
        at = ss
        index = 0
        while at + ss <= len(self.data):
            sector, sectors, flags, _ = ENTRY.unpack_from(self.data, at)
            if flags & ~(FLUSH | FUA | DISCARD | MARK):
                if index < count:
                    raise LogError(f"{self.path}: entry {index} has flags {flags:#x}")
                break
            size = 0 if flags & DISCARD else sectors * ss
            if at + ss + size > len(self.data):
                if index < count:
                    raise LogError(f"{self.path}: entry {index} is cut short")
                break
            if flags == 0 and sectors == 0 and sector == 0 and index >= count:
                break           # zeros after the last entry
            yield Entry(index, sector, sectors, flags, at + ss)
            at += ss + size
            index += 1
        if index < count:
            raise LogError(f"{self.path}: {index} entries of {count}")

    def payload(self, entry):
        """The bytes the entry wrote (zeros for a discard, which reads back as zeros on a
        virtio disk backed by a file)."""
        size = entry.sectors * self.sector_size
        if entry.discard:
            return bytes(size)
        return self.data[entry.data_at:entry.data_at + size]

    def apply(self, image, entries):
        """Writes the entries' data into the open image file, in the order given."""
        for e in entries:
            if e.sectors:
                image.seek(e.sector * self.sector_size)
                image.write(self.payload(e))
