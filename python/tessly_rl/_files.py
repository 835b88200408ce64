"""Writing files whole or not at all.

Every file the package writes goes through `atomic_write` (or `atomic_file` for writers that
want a file object, such as an image encoder or ``torch.save``): the data goes to a temporary
file in the target's directory, is flushed to disk, and only then renamed over the target.
A failed write (a full disk, a file-size limit, an exception from the encoder, Ctrl-C) leaves
the target as it was, whether it held an older file or did not exist. `replaced_directory`
does the same for a writer that fills a whole directory (a trainer's checkpoint).
"""

from __future__ import annotations

import contextlib
import errno
import os
import shutil
import stat
import tempfile
from collections.abc import Iterator
from typing import BinaryIO

__all__ = ["atomic_file", "atomic_write", "replaced_directory"]

# Errors of os.link on file systems without hard links; an exclusive write then reserves the
# name with O_EXCL instead.
_NO_LINKS = frozenset({errno.EPERM, errno.EOPNOTSUPP, errno.ENOTSUP, errno.EMLINK, errno.ENOSYS})


def atomic_write(path: str | os.PathLike[str], data: bytes | str, *, exclusive: bool = False) -> None:
    """Writes `data` (text is encoded as UTF-8) to `path` as one step: readers see the old
    file or the whole new one, never a part. With `exclusive`, FileExistsError if `path`
    exists (checked when the new file is put in place, so two writers never both win)."""
    payload = data.encode("utf-8") if isinstance(data, str) else bytes(data)
    with atomic_file(path, exclusive=exclusive) as file:
        file.write(payload)


@contextlib.contextmanager
def atomic_file(path: str | os.PathLike[str], *, exclusive: bool = False) -> Iterator[BinaryIO]:
    """A binary file to write; once the block ends without an exception it replaces `path`
    (see `atomic_write`). An exception in the block, or a failure to flush, sync or rename,
    removes the temporary file and leaves `path` untouched."""
    target = os.fspath(path)
    if os.path.islink(target):  # write through a symbolic link, as open() would
        target = os.path.realpath(target)
    directory, name = os.path.split(os.path.abspath(target))
    if exclusive and os.path.lexists(target):
        raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), target)
    if _is_special(target):
        # A device or a pipe (/dev/null, /dev/stdout, a FIFO) is written in place: renaming
        # a regular file over it would replace the device, not write to it.
        with open(target, "wb") as device:
            yield device
        return
    descriptor, temporary = tempfile.mkstemp(prefix=f".{name}.", suffix=".tmp", dir=directory)
    try:
        with os.fdopen(descriptor, "wb") as file:
            yield file
            file.flush()
            if hasattr(os, "fchmod"):
                os.fchmod(file.fileno(), _mode_for(target))
            os.fsync(file.fileno())
        if exclusive:
            _place_new(temporary, target)
        else:
            os.replace(temporary, target)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temporary)
        raise
    _sync_directory(directory)


@contextlib.contextmanager
def replaced_directory(path: str | os.PathLike[str]) -> Iterator[str]:
    """A new, empty directory beside `path` to fill; once the block ends without an
    exception it takes the place of `path` (the older directory is removed). An exception
    in the block removes the new directory and leaves `path` untouched. The swap is two
    renames: should the process die between them, the older directory is still there
    beside `path`, under the name ``.NAME.old-*``."""
    target = os.path.abspath(os.fspath(path))
    parent, name = os.path.split(target)
    fresh = tempfile.mkdtemp(prefix=f".{name}.new-", dir=parent)
    try:
        yield fresh
        _sync_tree(fresh)
    except BaseException:
        shutil.rmtree(fresh, ignore_errors=True)
        raise
    if not os.path.lexists(target):
        os.replace(fresh, target)
        _sync_directory(parent)
        return
    older = tempfile.mkdtemp(prefix=f".{name}.old-", dir=parent)
    os.rmdir(older)  # only the unused name is wanted
    os.replace(target, older)
    try:
        os.replace(fresh, target)
    except BaseException:
        os.replace(older, target)
        shutil.rmtree(fresh, ignore_errors=True)
        raise
    _sync_directory(parent)
    if os.path.isdir(older) and not os.path.islink(older):
        shutil.rmtree(older, ignore_errors=True)
    else:
        os.unlink(older)


def _sync_tree(directory: str) -> None:
    """Flushes every file under `directory`, and the directories themselves, to disk."""
    for folder, _, files in os.walk(directory):
        for file in files:
            descriptor = os.open(os.path.join(folder, file), os.O_RDONLY)
            try:
                os.fsync(descriptor)
            finally:
                os.close(descriptor)
        _sync_directory(folder)


def _is_special(target: str) -> bool:
    try:
        return not stat.S_ISREG(os.stat(target).st_mode)
    except OSError:  # missing (or unreadable: the write then reports why)
        return False


def _mode_for(target: str) -> int:
    """The permissions the written file gets: those of the file it replaces, or those that
    open() would give a new file (0o666 less the umask) rather than mkstemp's 0o600."""
    try:
        return stat.S_IMODE(os.stat(target).st_mode)
    except FileNotFoundError:
        umask = os.umask(0)
        os.umask(umask)
        return 0o666 & ~umask


def _place_new(temporary: str, target: str) -> None:
    """Moves `temporary` to `target` unless `target` exists (FileExistsError then)."""
    try:
        os.link(temporary, target)
    except OSError as error:
        if error.errno not in _NO_LINKS:
            raise
        # No hard links here: reserve the name, then rename over the empty reservation.
        os.close(os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
        os.replace(temporary, target)
    else:
        os.unlink(temporary)


def _sync_directory(directory: str) -> None:
    """Flushes the rename to disk; a platform or file system that can't sync a directory
    loses nothing but that guarantee."""
    try:
        descriptor = os.open(directory, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(descriptor)
    except OSError:
        pass
    finally:
        os.close(descriptor)
