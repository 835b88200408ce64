"""Compatibility names for the seeded matches as Ray tasks, which now live in
`tessly_rl.matches.ray_tournament`; kept so that older imports still work."""

from ..matches.ray_tournament import (
    CONNECT_TIMEOUT,
    DEFAULT_TIMEOUT,
    RayTournamentError,
    check_reachable,
    chunk_bounds,
    init_ray,
    play_on_ray,
    probe_ray,
)

__all__ = [
    "CONNECT_TIMEOUT",
    "DEFAULT_TIMEOUT",
    "RayTournamentError",
    "check_reachable",
    "chunk_bounds",
    "init_ray",
    "play_on_ray",
    "probe_ray",
]
