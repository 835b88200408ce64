"""A trained network's weights and their numpy forward pass, without torch.

`NumpyNet` runs the forward pass of a `TesslyNet` from its arrays (``policy.npz`` as the
trainer writes it, `tessly_rl.torch.export_numpy`, or the weights shipped in the package,
`shipped_weights`) on a thread count of its own: in numpy, or in torch where torch is
installed for batches of more than `AUTO_NUMPY_ROWS` (`BACKENDS`; on one core of a Zen 5
VM a move at batch 1 took 0.66-1.05 ms in numpy, its 3 x 3 convolutions in Winograd's
F(2 x 2, 3 x 3), as OpenBLAS ran its AVX-512 or AVX2 kernels, and 1.1 ms in torch; a
position of a large batch 0.55-0.92 ms in numpy and 0.63 ms in torch, which also scales
over threads). Weight files are checked
whole before a network exists: a regular file within a size limit, an archive whose
declared sizes stay within bounds before anything is inflated, exactly the arrays of the
network its hyper-parameters describe, each of its shape, of floating point and finite.
Any fault is one ValueError naming the file and the fault. `choose_actions` picks legal
actions from a network's logits. The agents that play networks are in
`tessly_rl.agents.learned`; the trainer's checkpoints (``.pt``) are read there, with torch.
"""

from __future__ import annotations

import contextlib
import importlib.util
import math
import os
import stat
import threading
import zipfile
import zlib
from collections.abc import Callable, Iterator, Mapping
from concurrent.futures import ThreadPoolExecutor
from importlib import resources
from typing import IO, Any

import numpy as np
from threadpoolctl import ThreadpoolController  # type: ignore[import-untyped]  # no type information

from ._network_shape import check_hyper, weight_shapes
from .facts import BOARD_SIZE, NUM_ACTIONS

SHIPPED_WEIGHTS = "learned.npz"

# The temperature of a sampled choice (`choose_actions`).
OPENING_TEMPERATURE = 1.0

# The bounds of a weight file or checkpoint on disk and of its arrays inflated, as the
# archive's directory declares them.
MAX_FILE_BYTES = 512 << 20
MAX_ARRAY_BYTES = 512 << 20


def _names(names: list[str]) -> str:
    return ", ".join(names[:5]) + (f" and {len(names) - 5} more" if len(names) > 5 else "")


def checked_weights(arrays: Mapping[str, Any]) -> tuple[dict[str, int], dict[str, np.ndarray]]:
    """The hyper-parameters and float32 weights of the arrays of `numpy_weights`, checked
    whole: the hyper-parameters (`check_hyper`), exactly the arrays of that network, each
    of its shape, of floating point and finite. ValueError naming the first fault."""
    hyper: dict[str, Any] = {}
    for key, value in arrays.items():
        if not key.startswith("hyper."):
            continue
        scalar = np.asarray(value)
        if scalar.shape != () or scalar.dtype.kind not in "iu":
            raise ValueError(f"{key} must be a whole number, got a {scalar.dtype} array of shape {scalar.shape}")
        hyper[key[len("hyper.") :]] = int(scalar)
    hyper = check_hyper(hyper)
    shapes = weight_shapes(hyper)
    given = {key for key in arrays if not key.startswith("hyper.")}
    missing = [name for name in shapes if name not in given]
    if missing:
        raise ValueError(f"missing {_names(missing)}")
    unknown = sorted(given - set(shapes))
    if unknown:
        raise ValueError(f"arrays this network does not have: {_names(unknown)}")
    weights: dict[str, np.ndarray] = {}
    for name, shape in shapes.items():
        value = np.asarray(arrays[name])
        if value.dtype.kind != "f":
            raise ValueError(f"{name} is {value.dtype}, not floating point")
        if value.shape != shape:
            raise ValueError(f"{name} has shape {value.shape}, not {shape}")
        weight = np.ascontiguousarray(value, np.float32)
        if not np.isfinite(weight).all():
            raise ValueError(f"{name} holds values that are not finite (as float32)")
        weights[name] = weight
    return hyper, weights


def _kind(mode: int) -> str:
    if stat.S_ISDIR(mode):
        return "a directory"
    if stat.S_ISFIFO(mode):
        return "a FIFO"
    if stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
        return "a device"
    if stat.S_ISSOCK(mode):
        return "a socket"
    return "not a regular file"


def open_regular_file(path: str | os.PathLike[str], what: str = "network weights") -> IO[bytes]:
    """`path` opened for reading if it is a regular file of at most `MAX_FILE_BYTES`;
    ValueError otherwise. A FIFO, device or directory is refused from its status, before
    any open that could block; the open itself does not block (O_NONBLOCK) and is checked
    again, so a file swapped for a FIFO in between is refused too."""
    name = os.fspath(path)
    try:
        mode = os.stat(name).st_mode
    except OSError as error:
        raise ValueError(f"No {what} at {name!r}: {error.strerror}") from None
    if not stat.S_ISREG(mode):
        raise ValueError(f"Cannot read {what} from {name!r}: it is {_kind(mode)}, not a regular file")
    try:
        descriptor = os.open(name, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_BINARY", 0))
    except OSError as error:
        raise ValueError(f"Cannot read {what} from {name!r}: {error.strerror}") from None
    try:
        status = os.fstat(descriptor)
        if not stat.S_ISREG(status.st_mode):
            raise ValueError(f"Cannot read {what} from {name!r}: it is {_kind(status.st_mode)}, not a regular file")
        if status.st_size > MAX_FILE_BYTES:
            raise ValueError(
                f"Cannot read {what} from {name!r}: {status.st_size:,} bytes, more than {MAX_FILE_BYTES:,}"
            )
        return os.fdopen(descriptor, "rb")
    except BaseException:
        os.close(descriptor)
        raise


def check_archive(archive: zipfile.ZipFile) -> None:
    """Refuses (ValueError) an archive whose members would inflate to more than
    `MAX_ARRAY_BYTES` together, from the sizes its directory declares: nothing is inflated.
    Reading a member never yields more than its declared size, so the bound holds."""
    total = sum(member.file_size for member in archive.infolist())
    if total > MAX_ARRAY_BYTES:
        raise ValueError(f"its members would inflate to {total:,} bytes, more than {MAX_ARRAY_BYTES:,}")


def _read_member(archive: zipfile.ZipFile, member: zipfile.ZipInfo) -> np.ndarray:
    """One .npy member: its header read and checked (a numeric dtype, no more data than
    the member declares) before its data are read."""
    with archive.open(member) as stream:
        version = np.lib.format.read_magic(stream)
        if version == (1, 0):
            shape, fortran, dtype = np.lib.format.read_array_header_1_0(stream)
        elif version in ((2, 0), (3, 0)):
            shape, fortran, dtype = np.lib.format.read_array_header_2_0(stream)
        else:
            raise ValueError(f"unknown .npy format version {version}")
        if dtype.hasobject or dtype.kind not in "biuf":
            raise ValueError(f"of dtype {dtype}, not numbers")
        size = math.prod(shape) * dtype.itemsize
        if size > member.file_size:
            raise ValueError(f"declares {size:,} bytes of data in a member of {member.file_size:,}")
        data = stream.read(size)
        if len(data) != size:
            raise ValueError("truncated")
    return np.frombuffer(data, dtype).reshape(shape, order="F" if fortran else "C")


def read_arrays(file: IO[bytes]) -> dict[str, np.ndarray]:
    """The arrays of an .npz archive, read without pickles and within the bounds of
    `check_archive`; ValueError for anything else or a damaged archive."""
    try:
        archive = zipfile.ZipFile(file)
    except (zipfile.BadZipFile, EOFError, OSError) as error:
        raise ValueError(f"not an .npz archive ({error})") from None
    arrays: dict[str, np.ndarray] = {}
    with archive:
        check_archive(archive)
        for member in archive.infolist():
            if not member.filename.endswith(".npy") or member.is_dir():
                raise ValueError(f"its member {member.filename!r} is not an array")
            name = member.filename[: -len(".npy")]
            if name in arrays:
                raise ValueError(f"it holds {name!r} twice")
            try:
                arrays[name] = _read_member(archive, member)
            except (zipfile.BadZipFile, zlib.error, EOFError, OSError, ValueError, NotImplementedError) as error:
                raise ValueError(f"its array {name!r} cannot be read: {error}") from None
    return arrays


# OpenBLAS runs a large matrix product on all its threads, and on a busy machine those
# threads make one move many times slower. The forward pass sets the BLAS threads itself
# (threadpoolctl), one by default, with one product per layer for a chunk of positions.
_CONTROLLER: ThreadpoolController | None = None

# Positions that go through the network together (the heads), and the least a thread of
# a split batch takes.
FORWARD_CHUNK = 8
# Positions that go through the convolutions together: the fewer, the more of their
# working arrays (1.5 MB a position) stay in the caches from step to step. On one core of the Zen 5 VM, at batch 64,
# a position took 0.56 ms in chunks of 2 against 0.67 in chunks of 4 and 0.75 in chunks
# of 8 with OpenBLAS's AVX-512 kernels, and 0.97, 0.94 and 1.0 ms with its AVX2 ones.
FEATURES_CHUNK = 2

# Where a forward pass runs: "numpy", "torch", or "auto" (torch when it can be imported,
# else numpy, and numpy for batches of at most `AUTO_NUMPY_ROWS` positions either way).
# Both give the same outputs up to float rounding.
BACKENDS = ("auto", "numpy", "torch")
# The largest batch "auto" keeps in numpy. On one core of a 15-core EPYC, a position took
# 0.70-0.79 ms in numpy against 1.14-1.34 in torch at batches of 1 to 16 with OpenBLAS's
# own (AVX-512) kernels, and 1.05-1.21 against 1.24-1.32 with its AVX2 ones; at 256 torch
# took 0.63 ms against numpy's 0.55 and 0.92. A single move so never imports torch.
AUTO_NUMPY_ROWS = 16
# Positions per thread in one torch forward: on one core 16 at a time ran 0.61 ms a
# position against 0.66 for 8 and 1.16 for a whole batch of 256 at once (the layers'
# inputs fall out of the caches); on four, 64 at a time ran 0.18 ms against 0.33.
TORCH_CHUNK = 16
# The longest a forward pass waits for another thread's torch forward to finish.
TORCH_WAIT_SECONDS = 600.0
# torch's thread count is the process's; forward passes take turns so that each one sets
# it and puts it back without another in between.
_TORCH_LOCK = threading.Lock()


def check_backend(backend: str) -> str:
    """The backend a forward pass runs on for the choice `backend` (one of `BACKENDS`):
    "torch" for "auto" when torch can be found, else "numpy". ValueError for another
    choice, or for "torch" when torch is not installed."""
    if backend not in BACKENDS:
        raise ValueError(f"backend must be one of {', '.join(map(repr, BACKENDS))}, got {backend!r}")
    if backend == "numpy":
        return "numpy"
    found = importlib.util.find_spec("torch") is not None
    if backend == "torch" and not found:
        raise ValueError(
            "backend='torch' needs torch, which is not installed (pip install torch==2.13.0); "
            "use backend='numpy' or 'auto'"
        )
    return "torch" if found else "numpy"


@contextlib.contextmanager
def torch_threads(threads: int) -> Iterator[Any]:
    """A context in which torch runs on `threads` threads, the forward passes of other
    threads waiting (at most `TORCH_WAIT_SECONDS`); torch's previous thread count is put
    back after it. Yields the torch module."""
    import torch

    if not _TORCH_LOCK.acquire(timeout=TORCH_WAIT_SECONDS):
        raise RuntimeError(f"another thread's torch forward pass held torch for over {TORCH_WAIT_SECONDS:.0f} s")
    try:
        before = torch.get_num_threads()
        if before != threads:
            torch.set_num_threads(threads)
        try:
            yield torch
        finally:
            if torch.get_num_threads() != before:
                torch.set_num_threads(before)
    finally:
        _TORCH_LOCK.release()


def one_blas_thread() -> contextlib.AbstractContextManager[object]:
    """A context in which the BLAS libraries of the process use one thread."""
    return _blas_threads(1)


def _blas_threads(threads: int) -> contextlib.AbstractContextManager[object]:
    """A context in which the BLAS libraries of the process use `threads` threads."""
    global _CONTROLLER
    if _CONTROLLER is None:
        _CONTROLLER = ThreadpoolController()  # finds the loaded libraries once
    limit: contextlib.AbstractContextManager[object] = _CONTROLLER.limit(limits=threads, user_api="blas")
    return limit


# Winograd's minimal filtering F(2 x 2, 3 x 3): a 3 x 3 convolution over 4 x 4 input
# tiles at a stride of 2 gives each tile's 2 x 2 outputs from 16 elementwise products
# instead of 36, the 20 x 20 board exactly 10 x 10 tiles of the zero-padded 22 x 22 input.
# With d a tile and g a kernel, the tile's outputs are A^T [(G g G^T) * (B^T d B)] A; over
# channels the elementwise product becomes, for each of the 16 transformed entries, one
# product of the transformed tiles (tiles, C) by the transformed kernels (C, C_out): 2.25
# times fewer multiplications than the direct product of the shifted copies, with
# transforms of additions and subtractions only. The rows of B^T (and of G, and the
# columns of A^T with them) are in the order that lets the transforms below take
# neighbouring rows together:
#   B^T = [[1, 0, -1, 0], [0, 1, 0, -1], [0, 1, 1, 0], [0, 1, -1, 0]]
#   A^T = [[1, 0, 1, 1], [0, -1, 1, -1]]
_WINOGRAD_G = np.array([[1.0, 0.0, 0.0], [0.0, 0.0, 1.0], [0.5, 0.5, 0.5], [-0.5, 0.5, -0.5]])
# A^T m A as one product: the (4, 16) matrix whose row (p, q) takes output (p, q) of a tile
# from its 16 products in (column, row) order. One product by it ran two to four times as
# fast as the eight additions and subtractions.
_WINOGRAD_A = np.array([[1.0, 0.0, 1.0, 1.0], [0.0, -1.0, 1.0, -1.0]])
_WINOGRAD_AA = np.einsum("pa,qb->pqba", _WINOGRAD_A, _WINOGRAD_A).reshape(4, 16).astype(np.float32)
# Tiles a side of the board.
_TILES = BOARD_SIZE // 2
# A padded input is held as (2, 11, B, 2, 11, C), [s, h, b, r, k] the padded cell
# (2k + r, 2h + s): the even and odd rows and columns apart and the columns outermost, so
# that every operand of the transforms below is a run of 10 rows of a column (a tile's
# rows or columns are every other one from 0, 1, 2 or 3 on), or of whole columns.
_HALF = (BOARD_SIZE + 2) // 2


def _winograd_kernels(weight: np.ndarray, residual: bool = False) -> np.ndarray:
    """The (C_out, C_in, 3, 3) kernel as the 16 (C_in, C_out) matrices of
    `_winograd_conv3x3_relu`, G g G^T for every channel pair, in (column, row) order of
    the 4 x 4 transformed tile. With `residual` (C_in == C_out) the layer's input is added
    to its output through the kernel: an identity at the kernel's centre, no addition."""
    kernel = weight.astype(np.float64)
    if residual:
        kernel[:, :, 1, 1] += np.eye(kernel.shape[0])
    transformed = np.einsum("ak,bl,oikl->baio", _WINOGRAD_G, _WINOGRAD_G, kernel)
    return np.ascontiguousarray(transformed.reshape(16, kernel.shape[1], kernel.shape[0]), np.float32)


def _tile_outputs(cells: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The outputs of the tiles in C-contiguous (B, 20, 20, C) cells: for p = 0 and 1 a view
    whose [q, j, b, i] is the cell (2i + p, 2j + q), output (p, q) of tile (i, j)."""
    if not cells.flags.c_contiguous:
        raise ValueError("_tile_outputs needs C-contiguous cells")
    split = cells.reshape(cells.shape[0], _TILES, 2, _TILES, 2, cells.shape[3])
    return split[:, :, 0].transpose(3, 2, 0, 1, 4), split[:, :, 1].transpose(3, 2, 0, 1, 4)


def _padded_tile_outputs(padded: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """`_tile_outputs` of the inside of a padded (2, 11, B, 2, 11, C) input: the cell
    (2i + p, 2j + q) is there at [1 - q, j + q, b, 1 - p, i + p]."""
    ss, sh, sb, _, sk, sc = padded.strides
    shape = (2, _TILES, padded.shape[2], _TILES, padded.shape[5])
    strides = (sh - ss, sh, sb, sk, sc)
    as_strided = np.lib.stride_tricks.as_strided
    return (
        as_strided(padded[1:, :, :, 1, :], shape, strides, writeable=True),
        as_strided(padded[1:, :, :, 0, 1:], shape, strides, writeable=True),
    )


def _pad_into(padded: np.ndarray, cells: np.ndarray) -> None:
    """(B, 20, 20, C) cells into the inside of a padded (2, 11, B, 2, 11, C) input."""
    split = cells.reshape(cells.shape[0], _TILES, 2, _TILES, 2, cells.shape[3])
    for p in range(2):
        for q in range(2):
            inside = padded[1 - q, q : q + _TILES, :, 1 - p, p : p + _TILES]
            inside[...] = split[:, :, p, :, q].transpose(2, 0, 1, 3)


class _Scratch:
    """The arrays one thread's forward pass works in, for up to `capacity` positions, kept
    from call to call: allocated afresh (several MB for a chunk of positions) they would
    cost page faults in every layer. The padded inputs' borders stay zero: only their
    insides are written. The working arrays are flat, each call taking a contiguous array
    of the shape it needs from the start of one (`take`)."""

    def __init__(self, capacity: int, planes: int, channels: int) -> None:
        self.capacity = capacity
        self.board = np.zeros((2, _HALF, capacity, 2, _HALF, planes), np.float32)
        self.padded = [np.zeros((2, _HALF, capacity, 2, _HALF, channels), np.float32) for _ in range(2)]
        width, tiles = max(planes, channels), capacity * _TILES * _TILES
        self.flat = {
            "rows": np.empty(8 * _HALF * capacity * _TILES * width, np.float32),
            "tiles": np.empty(16 * tiles * width, np.float32),
            "products": np.empty(16 * tiles * channels, np.float32),
            "outputs": np.empty(4 * tiles * channels, np.float32),
            # ReLU as the maximum with an array of zeros: numpy's maximum with a scalar
            # runs several times slower.
            "zeros": np.zeros(2 * tiles * channels, np.float32),
        }
        self._outputs: dict[tuple[int, int], tuple[np.ndarray, np.ndarray]] = {}
        self._work: dict[tuple[int, int, int], tuple[np.ndarray, ...]] = {}

    def take(self, name: str, *shape: int) -> np.ndarray:
        return self.flat[name][: math.prod(shape)].reshape(shape)

    def work(self, n: int, c: int, c_out: int) -> tuple[np.ndarray, ...]:
        """The working arrays of `_winograd_conv3x3_relu` for n positions, C to C_out
        channels, made once: the transformed rows, the transformed tiles, their products
        by the kernels, the outputs and zeros of the shape of half of them."""
        work = self._work.get((n, c, c_out))
        if work is None:
            t = _TILES
            work = self._work[n, c, c_out] = (
                self.take("rows", 2, 4, _HALF, n, t, c),
                self.take("tiles", 4, 4, t, n, t, c),
                self.take("products", 16, t * n * t, c_out),
                self.take("outputs", 2, 2, t, n, t, c_out),
                self.take("zeros", 2, t, n, t, c_out),
            )
        return work

    def padded_outputs(self, which: int, n: int) -> tuple[np.ndarray, np.ndarray]:
        """`_padded_tile_outputs` of the first `n` positions of `padded[which]`, made once."""
        views = self._outputs.get((which, n))
        if views is None:
            views = self._outputs[which, n] = _padded_tile_outputs(self.padded[which][:, :, :n])
        return views


def _winograd_conv3x3_relu(
    padded: np.ndarray,
    kernels: np.ndarray,
    bias: np.ndarray,
    outputs: tuple[np.ndarray, np.ndarray],
    scratch: _Scratch,
) -> None:
    """ReLU of a 3 x 3 convolution of a zero-padded (2, 11, B, 2, 11, C) input by the
    `_winograd_kernels` `kernels` plus `bias` ((C_out,), or (B, 1, C_out) by position),
    written into the views `outputs` of `_tile_outputs` or `_padded_tile_outputs`.

    The transformed rows are held as (s, a, h, b, i, C), the tiles as (q, a, j, b, i, C):
    for tile (i, j), a and q index B^T over the rows and over the columns."""
    n, c, t = padded.shape[2], padded.shape[5], _TILES
    c_out = kernels.shape[2]
    rows, tiles, products, out, zeros = scratch.work(n, c, c_out)
    # B^T d, for tile row i from the padded rows 2i + k, k = 0..3, the even or odd rows
    # from i or i + 1 on: d0 - d2 and d1 - d3 at once, then d1 + d2 and d1 - d2.
    np.subtract(padded[:, :, :, :, :t], padded[:, :, :, :, 1:], out=rows[:, :2].transpose(0, 2, 3, 1, 4, 5))
    odd, even = padded[:, :, :, 1, :t], padded[:, :, :, 0, 1:]
    np.add(odd, even, out=rows[:, 2])
    np.subtract(odd, even, out=rows[:, 3])
    # (B^T d) B the same way over the columns 2j + k, whole columns at a time.
    np.subtract(rows[:, :, :t], rows[:, :, 1:], out=tiles[:2])
    odd, even = rows[1, :, :t], rows[0, :, 1:]
    np.add(odd, even, out=tiles[2])
    np.subtract(odd, even, out=tiles[3])
    np.matmul(tiles.reshape(16, t * n * t, c), kernels, out=products)
    # A constant added at the transformed entry (2, 2) reaches each of a tile's four
    # outputs once.
    central = products[10].reshape(t, n, t, c_out)
    central += bias
    # A^T m A, then the ReLU into the cells.
    np.matmul(_WINOGRAD_AA, products.reshape(16, -1), out=out.reshape(4, -1))
    np.maximum(out[0], zeros, out=outputs[0])
    np.maximum(out[1], zeros, out=outputs[1])


# Random numbers for choose_actions: one generator for every row, or a generator by row.
Draws = np.random.Generator | Callable[[int], np.random.Generator]


def choose_actions(
    logits: np.ndarray,
    mask: np.ndarray,
    rng: Draws | None = None,
    sample: np.ndarray | None = None,
    temperature: float = OPENING_TEMPERATURE,
) -> np.ndarray:
    """The action of every row of (B, 36400) logits among its legal actions (`mask`): the
    likeliest, its exact ties broken with `rng` (the lowest index without one); in the
    rows where `sample` is true (needs `rng`: a generator, or a function of the row that
    gives the row's generator), a draw from the policy's softmax at
    `temperature` over the legal actions. A row without a legal action gets 0. ValueError,
    choosing nothing, when a row's logits of legal actions are not all finite."""
    mask = np.asarray(mask, np.bool_)
    logits = np.asarray(logits)
    n = len(mask)
    # The legal entries alone, row by row in ascending action order: a position has a few
    # hundred of the 36,400, so nothing below touches the rest of the logits.
    rows, legal_actions = np.nonzero(mask)
    counts = np.bincount(rows, minlength=n)
    has = counts > 0
    legal = logits[rows, legal_actions]
    finite = np.isfinite(legal)
    if not finite.all():
        raise ValueError(
            f"The network's logits of legal actions are not finite (NaN or infinite) in "
            f"{np.unique(rows[~finite]).size} of {n} positions: its weights give no usable policy"
        )
    actions = np.zeros(n, np.int64)
    if not legal.size:
        return actions
    starts = np.cumsum(counts) - counts
    segments = starts[has]
    best = np.full(n, -np.inf, legal.dtype)
    best[has] = np.maximum.reduceat(legal, segments)
    ties = legal == best[rows]
    # The likeliest legal action, the lowest index among exact ties.
    first = np.minimum.reduceat(np.where(ties, np.arange(legal.size), legal.size), segments)
    actions[has] = legal_actions[first]
    if rng is None:
        return actions
    draws = rng if callable(rng) else (lambda row: rng)
    tied = np.zeros(n, np.int64)
    tied[has] = np.add.reduceat(ties.astype(np.int64), segments)
    sampled = np.zeros(n, np.bool_) if sample is None else np.asarray(sample, np.bool_) & has
    for row in np.flatnonzero(has & ~sampled & (tied > 1)).tolist():
        start, stop = starts[row], starts[row] + counts[row]
        actions[row] = draws(row).choice(legal_actions[start:stop][ties[start:stop]])
    for row in np.flatnonzero(sampled).tolist():
        start, stop = starts[row], starts[row] + counts[row]
        weights = np.exp((legal[start:stop].astype(np.float64) - float(best[row])) / temperature)
        cumulative = np.cumsum(weights)
        pick = int(np.searchsorted(cumulative, draws(row).random() * cumulative[-1], side="right"))
        actions[row] = legal_actions[start + min(pick, stop - start - 1)]
    return actions


class NumpyNet:
    """The forward pass of a `TesslyNet` from the arrays of `numpy_weights` (checked whole
    by `checked_weights`; ValueError for arrays of no such network), on `threads` threads
    (one by default: a move at batch 1 is fastest on one core), in numpy or torch as
    `backend` says (`check_backend`; "auto" takes torch when it is installed, for batches
    of more than `AUTO_NUMPY_ROWS` positions). ValueError for backend="torch" without
    torch.

    In numpy a batch of more than `FORWARD_CHUNK` positions is split over `threads` Python
    threads, each product on one BLAS thread (numpy releases the GIL while it multiplies);
    a smaller one runs its products on `threads` BLAS threads. In torch the whole batch
    goes through a copy of the network in chunks of `TORCH_CHUNK` positions a thread, with
    torch's threads set for the call and put back after it. The torch copy is built at the
    first forward pass (or at once for backend="torch"); should torch fail to import then,
    "auto" falls back to numpy."""

    def __init__(self, arrays: Mapping[str, Any], threads: int = 1, backend: str = "auto") -> None:
        self.threads = _checked_threads(threads)
        self.backend = check_backend(backend)
        self.auto = backend == "auto"
        try:
            self.hyper, self.w = checked_weights(arrays)
        except ValueError as error:
            raise ValueError(f"Not the weights of a tessly_rl network: {error}") from None
        self.layers = self.hyper["conv_layers"]
        self.value_outputs = self.hyper["value_outputs"]
        # The 1 x 1 policy head as a (91, C) matrix; the 3 x 3 convolutions as the kernels of
        # `_winograd_conv3x3_relu`, the residual blocks' additions in theirs. The biases are
        # read from `w` in each pass.
        self.heads = np.ascontiguousarray(self.w["policy_head.weight"][:, :, 0, 0])
        self.winograd = [_winograd_kernels(self.w["stem.weight"])] + [
            _winograd_kernels(self.w[f"blocks.{i}.weight"], residual=True) for i in range(self.layers - 1)
        ]
        self._local = threading.local()
        self._module: Any = None
        self._pools: dict[int, ThreadPoolExecutor] = {}
        self._build_lock = threading.Lock()
        if backend == "torch":
            try:
                self._torch_module()
            except (ImportError, OSError) as error:
                raise ValueError(f"backend='torch' needs torch, which cannot be imported: {error}") from None

    def __getstate__(self) -> dict[str, Any]:
        # The torch copy, thread pools and lock stay in their process; a copy builds its own.
        state = dict(self.__dict__)
        state.update(_module=None, _pools={}, _build_lock=None, _local=None)
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__dict__.update(state, _build_lock=threading.Lock(), _local=threading.local())

    @classmethod
    def load(cls, path: str | os.PathLike[str] | IO[bytes]) -> NumpyNet:
        """Reads the weights of a .npz file (a path or an open binary file), checked as
        `read_arrays` and `checked_weights` say; ValueError naming the file and the fault."""
        if isinstance(path, str | os.PathLike):
            with open_regular_file(path) as file:
                return cls._read(file, repr(os.fspath(path)))
        return cls._read(path, repr(getattr(path, "name", "the weights")))

    @classmethod
    def _read(cls, file: IO[bytes], name: str) -> NumpyNet:
        try:
            return cls(read_arrays(file))
        except ValueError as error:
            raise ValueError(f"Cannot read network weights from {name}: {error}") from None

    def arrays(self) -> dict[str, np.ndarray]:
        """The network's arrays, hyper-parameters included, as `numpy_weights` gives them:
        what another `NumpyNet` (another backend, say) is made from."""
        return {**{f"hyper.{key}": np.array(value) for key, value in self.hyper.items()}, **self.w}

    def features(self, board: np.ndarray, constants: np.ndarray) -> np.ndarray:
        """Channels-last features (B, 400, conv_channels), in numpy: `FEATURES_CHUNK`
        positions at a time through all the layers."""
        n = board.shape[0]
        out = np.empty((n, BOARD_SIZE, BOARD_SIZE, self.w["stem.bias"].shape[0]), np.float32)
        for start in range(0, n, FEATURES_CHUNK):
            stop = start + FEATURES_CHUNK
            self._features(board[start:stop], constants[start:stop], out[start:stop])
        return out.reshape(n, BOARD_SIZE * BOARD_SIZE, -1)

    def _features(self, board: np.ndarray, constants: np.ndarray, out: np.ndarray) -> None:
        """The features of at most `FEATURES_CHUNK` positions into `out` (B, 20, 20, C): each
        layer reads the zero-padded output of the one before it from this thread's
        `_Scratch`, the last one writes `out`."""
        w = self.w
        n = board.shape[0]
        scratch = getattr(self._local, "scratch", None)
        if scratch is None or scratch.capacity < n:
            scratch = self._local.scratch = _Scratch(n, w["stem.weight"].shape[1], w["stem.bias"].shape[0])
        # The stem's bias and the flags of the constants, both constant over the board.
        flags = constants.astype(np.float32) @ w["constants.weight"].T + (w["constants.bias"] + w["stem.bias"])
        x = scratch.board[:, :, :n]
        _pad_into(x, board.reshape(n, BOARD_SIZE, BOARD_SIZE, -1))
        for layer, kernels in enumerate(self.winograd):
            outputs = _tile_outputs(out) if layer == self.layers - 1 else scratch.padded_outputs(layer % 2, n)
            bias = flags[:, None, :] if layer == 0 else w[f"blocks.{layer - 1}.bias"]
            _winograd_conv3x3_relu(x, kernels, bias, outputs, scratch)
            x = scratch.padded[layer % 2][:, :, :n]

    def forward(
        self, board: np.ndarray, constants: np.ndarray, threads: int | None = None
    ) -> tuple[np.ndarray, np.ndarray]:
        """Logits (B, 36400) and values for boards (B, 20, 20, 12) and constants (B, 88): (B,)
        the mover's value with one value output, (B, 4) every seat's in the mover's frame
        with four. `threads` (the net's own by default) is this call's thread count."""
        threads = self.threads if threads is None else _checked_threads(threads)
        n = board.shape[0]
        if self.backend == "torch" and not (self.auto and n <= AUTO_NUMPY_ROWS):
            module = self._torch_module_or_none()
            if module is not None:
                return self._torch_forward(module, board, constants, threads)
        if threads == 1 or n <= FORWARD_CHUNK:
            with _blas_threads(threads):
                return self.forward_rows(board, constants)
        pool = self._pools.get(threads)
        if pool is None:
            pool = self._pools.setdefault(threads, ThreadPoolExecutor(threads, thread_name_prefix="tessly-forward"))
        step = max(FORWARD_CHUNK, -(-n // threads))
        with _blas_threads(1):
            parts = list(
                pool.map(lambda a: self.forward_rows(board[a : a + step], constants[a : a + step]), range(0, n, step))
            )
        return np.concatenate([p[0] for p in parts]), np.concatenate([p[1] for p in parts])

    def forward_rows(self, board: np.ndarray, constants: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """The numpy forward pass under whatever BLAS threads the caller set
        (`one_blas_thread`, say), whatever the backend: for callers that split rows over
        threads of their own."""
        n = board.shape[0]
        if n <= FORWARD_CHUNK:
            return self._forward(board, constants)
        logits = np.empty((n, NUM_ACTIONS), np.float32)
        values = np.empty((n, self.value_outputs) if self.value_outputs > 1 else n, np.float32)
        for start in range(0, n, FORWARD_CHUNK):
            stop = start + FORWARD_CHUNK
            logits[start:stop], values[start:stop] = self._forward(board[start:stop], constants[start:stop])
        return logits, values

    def _torch_module(self) -> Any:
        """The network as a torch module in evaluation mode, built once (ImportError
        without torch)."""
        with self._build_lock:
            if self._module is None:
                import torch

                from .torch.net import TesslyNet

                module = TesslyNet(**self.hyper)
                module.load_state_dict({name: torch.from_numpy(value.copy()) for name, value in self.w.items()})
                self._module = module.eval().requires_grad_(False)
            return self._module

    def _torch_module_or_none(self) -> Any:
        """The torch module, or None (and numpy from now on) when "auto" found torch but
        cannot import it."""
        try:
            return self._torch_module()
        except (ImportError, OSError):
            self.backend = "numpy"
            return None

    def _torch_forward(
        self, module: Any, board: np.ndarray, constants: np.ndarray, threads: int
    ) -> tuple[np.ndarray, np.ndarray]:
        n = board.shape[0]
        logits = np.empty((n, NUM_ACTIONS), np.float32)
        values = np.empty((n, self.value_outputs) if self.value_outputs > 1 else n, np.float32)
        # Writable, contiguous copies: torch refuses to share read-only memory.
        board = np.require(board, requirements=("C", "W"))
        constants = np.require(constants, requirements=("C", "W"))
        step = TORCH_CHUNK * threads
        with torch_threads(threads) as torch, torch.inference_mode():
            for start in range(0, n, step):
                stop = start + step
                logit, value = module(torch.from_numpy(board[start:stop]), torch.from_numpy(constants[start:stop]))
                logits[start:stop] = logit.numpy()
                values[start:stop] = value.numpy()
        return logits, values

    def _forward(self, board: np.ndarray, constants: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        w = self.w
        x = self.features(board, constants)
        n = x.shape[0]
        # The policy head's (91, C) matrix by each position's features turned (C, 400): the
        # logits come out in their (orientation, cell) order, no transposed copy.
        head = np.matmul(self.heads, x.transpose(0, 2, 1))
        head += w["policy_head.bias"][:, None]
        logits = head.reshape(n, NUM_ACTIONS)
        pooled = np.concatenate([x.mean(axis=1), x.max(axis=1)], axis=1)
        hidden = np.maximum(pooled @ w["value_hidden.weight"].T + w["value_hidden.bias"], 0.0)
        value: np.ndarray = hidden @ w["value_out.weight"].T + w["value_out.bias"]
        return logits, value[:, 0] if self.value_outputs == 1 else value

    def act(
        self,
        board: np.ndarray,
        constants: np.ndarray,
        mask: np.ndarray,
        rng: np.random.Generator | None = None,
        sample: np.ndarray | None = None,
    ) -> np.ndarray:
        """The action of every row among its legal ones, as `choose_actions` picks it."""
        logits, _ = self.forward(board, constants)
        return choose_actions(logits, mask, rng, sample)


def _checked_threads(threads: int) -> int:
    if isinstance(threads, bool) or not isinstance(threads, int) or not 1 <= threads <= 256:
        raise ValueError(f"threads must be a whole number in 1..256, got {threads!r}")
    return threads


def shipped_weights() -> NumpyNet:
    """The weights of the "learned" agent, shipped in the package."""
    with resources.files("tessly_rl").joinpath("data", SHIPPED_WEIGHTS).open("rb") as file:
        return NumpyNet.load(file)
