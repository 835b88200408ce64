"""The environments, for whoever trains on the game: PettingZoo's AEC (`aec`) and parallel
(`parallel`) APIs with their global state (`global_state`), one learner
against three opponents in Gymnasium (`single_agent`), and many games stepped in one
native call, as a Gymnasium vector environment (`vector`) or with every seat chosen by the
caller (`selfplay`), on one base (`_batched`) and its output arrays (`_batch_outputs`).

`tessly_rl` hands out their classes (`env`, `raw_env`, `parallel_env`, `SingleAgentEnv`, `VectorEnv`,
`SelfPlayBatch`); this package imports none of them, so that each needs only its own extra.
"""
