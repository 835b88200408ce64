"""A fast four-player polyomino placement game for reinforcement-learning research."""

from ._tessly import PyObservation, PyTessly

__all__ = ["PyObservation", "PyTessly"]
