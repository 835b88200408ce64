"""Files are written whole or not at all: a failed write keeps the older file."""

import os
import pathlib
import stat
import subprocess
import sys
import textwrap

import pytest

from tessly_rl import PyTessly
from tessly_rl._files import atomic_file, atomic_write, replaced_directory
from tessly_rl.record import EpisodeRecorder, Record

OLD = b"the older file, which a failed write must keep\n"

# Each writer saves a finished match to sys.argv[1] with a file-size limit far below what it
# writes, so the write itself fails part-way (EFBIG), as on a full disk.
_LIMITED_WRITE = textwrap.dedent(
    """
    import resource, signal, sys
    from tessly_rl import GreedyAgent, play_match
    from tessly_rl.record import RecordingGame
    recording = RecordingGame()
    play_match([GreedyAgent(seed) for seed in range(4)], game=recording.as_game())
    game, record = recording.game, recording.record
    if sys.argv[2] == "image":
        from tessly_rl.render import save_image
        write = lambda path: save_image(game, path, agents=["a"] * 4)
    elif sys.argv[2] == "replay":
        from tessly_rl.viewer.replay import write_replay_html
        write = lambda path: write_replay_html(record, path)
    else:
        write = record.save
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (512, resource.RLIM_INFINITY))
    try:
        write(sys.argv[1])
    except OSError as error:
        print(error.errno)
    """
)


@pytest.mark.parametrize("writer", ["record", "image", "replay"])
def test_a_write_that_fails_part_way_keeps_the_older_file(tmp_path, writer):
    if writer == "image":
        pytest.importorskip("PIL")
    target = tmp_path / "out.png"
    target.write_bytes(OLD)
    result = subprocess.run(
        [sys.executable, "-c", _LIMITED_WRITE, str(target), writer], capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "27"  # EFBIG: the write was refused, and said so
    assert target.read_bytes() == OLD
    assert os.listdir(tmp_path) == ["out.png"]  # no temporary file left behind


def test_an_exception_while_writing_keeps_the_target_and_removes_the_temporary(tmp_path):
    target = tmp_path / "data"
    target.write_bytes(OLD)
    with pytest.raises(KeyError), atomic_file(target) as file:
        file.write(b"half of the new")
        raise KeyError("the encoder failed")
    assert target.read_bytes() == OLD and os.listdir(tmp_path) == ["data"]
    with pytest.raises(TypeError), atomic_file(tmp_path / "new") as file:
        file.write("text in a binary file")  # type: ignore[arg-type]
    assert os.listdir(tmp_path) == ["data"]


def test_permissions_are_those_of_open_or_of_the_replaced_file(tmp_path):
    umask = os.umask(0o027)
    try:
        atomic_write(tmp_path / "new", "x")
    finally:
        os.umask(umask)
    assert stat.S_IMODE(os.stat(tmp_path / "new").st_mode) == 0o640
    (tmp_path / "old").write_bytes(OLD)
    os.chmod(tmp_path / "old", 0o604)
    atomic_write(tmp_path / "old", b"new")
    assert (tmp_path / "old").read_bytes() == b"new" and stat.S_IMODE(os.stat(tmp_path / "old").st_mode) == 0o604


def test_a_symbolic_link_is_written_through(tmp_path):
    (tmp_path / "real").write_bytes(OLD)
    os.symlink("real", tmp_path / "link")
    atomic_write(tmp_path / "link", "through the link")
    assert os.path.islink(tmp_path / "link") and (tmp_path / "real").read_text() == "through the link"


def test_exclusive_never_replaces_an_existing_file(tmp_path):
    target = tmp_path / "episode.json"
    atomic_write(target, "first", exclusive=True)
    with pytest.raises(FileExistsError):
        atomic_write(target, "second", exclusive=True)
    assert target.read_text() == "first" and os.listdir(tmp_path) == ["episode.json"]


def test_episode_recorder_skips_taken_numbers_and_saves_whole_records(tmp_path):
    (tmp_path / "episode-000001.json").write_bytes(OLD)
    recorder = EpisodeRecorder(tmp_path)
    recording = recorder.watch(PyTessly())
    recorder._save(recording)
    assert recorder.saved == [str(tmp_path / "episode-000002.json")]
    assert (tmp_path / "episode-000001.json").read_bytes() == OLD
    assert Record.from_json((tmp_path / "episode-000002.json").read_bytes()) == recording.record


def test_a_replaced_directory_appears_whole_or_not_at_all(tmp_path):
    target = tmp_path / "checkpoint"
    with replaced_directory(target) as fresh:
        (pathlib.Path(fresh) / "weights").write_bytes(b"first")
    assert (target / "weights").read_bytes() == b"first"
    with pytest.raises(OSError), replaced_directory(target) as fresh:
        (pathlib.Path(fresh) / "weights").write_bytes(b"half of the second")
        raise OSError(28, "No space left on device")
    assert os.listdir(target) == ["weights"] and (target / "weights").read_bytes() == b"first"
    with replaced_directory(target) as fresh:
        (pathlib.Path(fresh) / "other").write_bytes(b"second")
    assert os.listdir(target) == ["other"]
    assert os.listdir(tmp_path) == ["checkpoint"]  # no new or old copy left beside it
