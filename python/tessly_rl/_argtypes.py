"""Argument types of the command lines (``tessly-rl``, its ``train``, ``replay`` and ``play``).

Each one turns an argument's text into its value or raises `argparse.ArgumentTypeError`,
whose message argparse prints after the option's name ("argument --seed: '-1' is not a
whole number of 0 or more"). Only the standard library is imported here, so that a
command's ``--help`` and its refusals of bad values need nothing else.
"""

from __future__ import annotations

import argparse
import math
import os
from collections.abc import Callable


def refusal(text: str, what: str) -> argparse.ArgumentTypeError:
    """The error for `text` that is not `what` ("a positive whole number", ...)."""
    return argparse.ArgumentTypeError(f"{text!r} is not {what}")


def whole_numbers(what: str, least: int | None = None, most: int | None = None) -> Callable[[str], int]:
    """The type of whole numbers (as `int` reads them) in least..most, either end open
    when None; `what` names them in the refusal."""

    def whole_number(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise refusal(text, what) from None
        if (least is not None and value < least) or (most is not None and value > most):
            raise refusal(text, what)
        return value

    return whole_number


def numbers(
    what: str, least: float | None = None, most: float | None = None, *, above: bool = False
) -> Callable[[str], float]:
    """The type of finite numbers in least..most, either end open when None, and more than
    `least` itself when `above`; `what` names them in the refusal. NaN and the infinities
    are refused: no setting here has a use for them."""

    def number(text: str) -> float:
        try:
            value = float(text)
        except ValueError:
            raise refusal(text, what) from None
        too_low = least is not None and (value <= least if above else value < least)
        if not math.isfinite(value) or too_low or (most is not None and value > most):
            raise refusal(text, what)
        return value

    return number


def multiples(step: int, reason: str) -> Callable[[str], int]:
    """The type of positive whole numbers that are multiples of `step`; `reason` says why
    in the refusal of one that is not."""

    def multiple(text: str) -> int:
        value = positive(text)
        if value % step:
            raise argparse.ArgumentTypeError(f"{text!r} is not a multiple of {step} ({reason})")
        return value

    return multiple


positive = whole_numbers("a positive whole number", least=1)
seed = whole_numbers("a whole number of 0 or more", least=0)
port = whole_numbers("a port number (0..65535)", least=0, most=65535)
minutes = numbers("a number of minutes, 0 or more", least=0.0)
positive_minutes = numbers("a positive number of minutes", least=0.0, above=True)
positive_number = numbers("a positive number", least=0.0, above=True)
non_negative = numbers("a number of 0 or more", least=0.0)
fraction = numbers("a number from 0 to 1", least=0.0, most=1.0)


SWITCH_VALUES: dict[str, bool | None] = {"on": True, "off": False, "auto": None}


def switch(text: str) -> bool | None:
    """The type of a three-way setting: "on" (True), "off" (False) or "auto" (None: the
    program decides)."""
    key = text.lower()
    if key not in SWITCH_VALUES:
        raise refusal(text, "on, off or auto")
    return SWITCH_VALUES[key]


def names(text: str) -> tuple[str, ...]:
    """Comma-separated names, each stripped of surrounding blanks."""
    return tuple(name.strip() for name in text.split(","))


def existing_files(what: str) -> Callable[[str], str]:
    """The type of paths of existing files, `what` naming them in the refusal ("checkpoint")."""

    def existing_file(text: str) -> str:
        if not os.path.isfile(text):
            raise argparse.ArgumentTypeError(f"{text!r}: there is no such {what} file")
        return text

    return existing_file


def output_path(text: str) -> str:
    """A path where a file can be written: refused, while the arguments are parsed and so
    before any work, if it is a directory, its directory is missing, or either is not
    writable."""
    directory = os.path.dirname(os.path.abspath(text))
    if os.path.isdir(text):
        raise argparse.ArgumentTypeError(f"{text!r} is a directory")
    if not os.path.isdir(directory):
        raise argparse.ArgumentTypeError(f"{text!r}: there is no directory {directory!r}")
    if not os.access(directory, os.W_OK) or (os.path.exists(text) and not os.access(text, os.W_OK)):
        raise argparse.ArgumentTypeError(f"{text!r}: no permission to write there")
    return text
