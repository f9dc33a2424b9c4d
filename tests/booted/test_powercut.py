# SPDX-License-Identifier: ISC
"""Power cuts on /flash (ext4 on the virtio disk): the guest's unwritten page cache is lost at
each cut, so a replacement without its fsync, or a rename that reached the disk before the data,
shows as an empty or torn file after the next boot, and a write the tool had finished that is
gone again as lost after done. (The disk under the guest loses nothing qemu wrote: the crash
states of test_crashstates.py cover what a flash loses.)"""

from gateway import fsck
from powercut import allowed_contents, cut_once, judge, offer, seeded

CUTS = 3


def test_every_state_file_holds_a_whole_content_after_each_cut(unit, update_server):
    update_server.set_check_answer(json=offer())
    allowed = allowed_contents(unit)
    rng = seeded()
    for i in range(CUTS):
        (status, output), contents, done = cut_once(unit, rng, fsck)
        assert status == 0, f"cut {i + 1}: the file system needs repair:\n{output}"
        assert judge(allowed, contents, done) == ([], []), f"cut {i + 1}: (torn, lost after done)"
