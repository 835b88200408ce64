"""The command line, ``tessly-rl`` and ``python -m tessly_rl``: seeded matches between the
baseline and search agents (`command`), which hands ``replay`` and ``play`` to
`tessly_rl.viewer.cli` and ``train`` to `tessly_rl.training.cli`."""

from .command import (
    DEFAULT_AGENTS,
    EXIT_CLOSED_PIPE,
    EXIT_INTERRUPTED,
    add_match_options,
    build_parser,
    main,
    run_matches,
)

__all__ = [
    "DEFAULT_AGENTS",
    "EXIT_CLOSED_PIPE",
    "EXIT_INTERRUPTED",
    "add_match_options",
    "build_parser",
    "main",
    "run_matches",
]
