"""Compatibility names for the seeded matches, which now live in
`tessly_rl.matches.tournament`; kept so that older imports still work."""

from ..matches.tournament import match_seeds, outcomes, play_chunk, play_seeded_match

__all__ = ["match_seeds", "outcomes", "play_chunk", "play_seeded_match"]
