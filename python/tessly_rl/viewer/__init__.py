"""Watching and playing matches in a browser: the replay viewer (one self-contained HTML
file per record) and the local play server."""

from .replay import replay_data, replay_html, write_replay_html

__all__ = ["replay_data", "replay_html", "write_replay_html"]
