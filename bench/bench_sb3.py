"""Learner steps/s of MaskablePPO with `TesslyPolicy` against sb3-contrib's
`MultiInputPolicy`, on the same `SB3VecEnv(16, observation="compact")` and with the same
MaskablePPO settings, in one run. The project's route keeps the rollout's masks as bools
(`tessly_rl.sb3.MaskDictRolloutBuffer`); sb3-contrib's own buffer keeps them as float32,
and `MultiInputPolicy` runs with both.

A learner step is one env step of the learner, rollout and training included: the figure
is timesteps / wall time of ``model.learn`` after one warm-up rollout and update. Each
policy runs at every torch thread count given.

    pip install torch==2.13.0 && pip install ".[sb3]"
    python bench/bench_sb3.py [--timesteps 4096] [--threads 1,4]
"""

from __future__ import annotations

import argparse
import time
from typing import Any

import torch
from sb3_contrib import MaskablePPO
from torch import Tensor, nn

from tessly_rl.sb3 import MaskDictRolloutBuffer, SB3VecEnv, TesslyPolicy


class _NoNetwork(nn.Module):
    """Logits that are one learned bias per action and a value from the constants alone:
    what is left is the cost of SB3, the env and the distribution."""

    def __init__(self) -> None:
        super().__init__()
        self.bias = nn.Parameter(torch.zeros(36_400))
        self.value = nn.Linear(88, 1)

    def forward(self, board: Tensor, constants: Tensor) -> tuple[Tensor, Tensor]:
        return self.bias.expand(board.shape[0], -1), self.value(constants).squeeze(1)


class NoNetworkPolicy(TesslyPolicy):
    def __init__(self, *args: object, **kwargs: object) -> None:
        super().__init__(*args, **kwargs)
        self.net = _NoNetwork()
        self.optimizer = self.optimizer_class(self.parameters(), lr=3e-4, **self.optimizer_kwargs)


# The MaskablePPO settings of the README recipe: 1,024 steps per rollout, 8 updates of 256.
SETTINGS = {"n_steps": 64, "batch_size": 256, "n_epochs": 2, "seed": 0, "verbose": 0}
# Each run: the policy, its keyword arguments, and whether the rollout keeps bool masks.
POLICIES: dict[str, tuple[Any, dict[str, Any], bool]] = {
    "TesslyPolicy": (TesslyPolicy, {}, True),
    "TesslyPolicy 16x2": (TesslyPolicy, {"conv_channels": 16, "conv_layers": 2}, True),
    "MultiInputPolicy": ("MultiInputPolicy", {"net_arch": [64]}, False),
    "MultiInput, bools": ("MultiInputPolicy", {"net_arch": [64]}, True),
    "no network": (NoNetworkPolicy, {}, True),
    "no network, floats": (NoNetworkPolicy, {}, False),
}


def learner_steps_per_second(policy: str, threads: int, timesteps: int, num_envs: int) -> float:
    torch.set_num_threads(threads)
    env = SB3VecEnv(num_envs, opponents="random", observation="compact")
    policy_class, policy_kwargs, bool_masks = POLICIES[policy]
    buffer = {"rollout_buffer_class": MaskDictRolloutBuffer} if bool_masks else {}
    model = MaskablePPO(policy_class, env, policy_kwargs=policy_kwargs, **buffer, **SETTINGS)
    rollout = SETTINGS["n_steps"] * num_envs
    model.learn(total_timesteps=rollout)  # warm-up: one rollout and one update
    start = time.perf_counter()
    model.learn(total_timesteps=timesteps, reset_num_timesteps=False)
    elapsed = time.perf_counter() - start
    steps = model.num_timesteps - rollout
    env.close()
    return steps / elapsed


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--timesteps", type=int, default=4096, help="timed learner steps per policy (default: 4096)")
    parser.add_argument("--threads", default="1,4", help="torch thread counts, comma-separated (default: 1,4)")
    parser.add_argument("--num-envs", type=int, default=16)
    args = parser.parse_args()
    threads = [int(t) for t in args.threads.split(",")]

    results: dict[tuple[str, int], float] = {}
    for count in threads:
        for policy in POLICIES:
            rate = learner_steps_per_second(policy, count, args.timesteps, args.num_envs)
            results[policy, count] = rate
            print(f"{policy:17} {count:2} torch threads: {rate:8.1f} learner steps/s", flush=True)
    print()
    print("| torch threads | TesslyPolicy (32 x 3) | ratio | TesslyPolicy 16 x 2 | ratio | MultiInputPolicy |")
    print("|---|---|---|---|---|---|")
    for count in threads:
        ours, small = results["TesslyPolicy", count], results["TesslyPolicy 16x2", count]
        theirs = results["MultiInputPolicy", count]
        print(
            f"| {count} | {ours:,.0f} | {ours / theirs:.1f}x | {small:,.0f} | {small / theirs:.1f}x | {theirs:,.1f} |"
        )
    floor = ", ".join(f"{results['no network', count]:,.0f} ({count} threads)" for count in threads)
    floats = ", ".join(f"{results['no network, floats', count]:,.0f}" for count in threads)
    print(f"\nthe same loop without a network (a bias over the logits): {floor} learner steps/s")
    print(f"  with sb3-contrib's float32 masks instead: {floats}")
    bools = ", ".join(f"{results['MultiInput, bools', count]:,.1f}" for count in threads)
    print(f"MultiInputPolicy with bool masks: {bools} learner steps/s")
    best_ours = max(results[p, c] for p, c in results if p == "TesslyPolicy")  # the default network
    best_theirs = max(results[p, c] for p, c in results if p == "MultiInputPolicy")
    ratio = best_ours / best_theirs
    print(f"\nbest against best: {best_ours:,.0f} against {best_theirs:,.1f} learner steps/s ({ratio:.1f}x)")


if __name__ == "__main__":
    main()
