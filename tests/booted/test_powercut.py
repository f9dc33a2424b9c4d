"""Power cuts on /flash (ext4 on the virtio disk): the guest's unwritten page cache is lost at
each cut, so a replacement without its fsync, or a rename that reached the disk before the data,
shows as an empty or torn file after the next boot."""

from gateway import fsck
from powercut import allowed_contents, cut_once, judge, offer, seeded

CUTS = 3


def test_every_state_file_holds_a_whole_content_after_each_cut(unit, update_server):
    update_server.set_check_answer(json=offer())
    allowed = allowed_contents(unit)
    rng = seeded()
    for i in range(CUTS):
        (status, output), contents = cut_once(unit, rng, fsck)
        assert status == 0, f"cut {i + 1}: the file system needs repair:\n{output}"
        assert judge(allowed, contents) == [], f"cut {i + 1}"
