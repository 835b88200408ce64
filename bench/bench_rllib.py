"""RLlib PPO against three greedy agents, the learner at a random seat: the share of the
sampled env steps that are the learner's, and learner steps/s, with the greedy seats
played by RLlib (frozen `BaselineRLModule`s that RLlib samples like any module) and with
them played inside the env (``ppo_config(opponents="greedy")``), in one run. Then the
time of the action distribution's part of a PPO update (log-probabilities, entropy and
KL, forward and backward) on one minibatch: a dense masked categorical over all 36,400
logits against `LegalActionCategorical`.

    pip install torch==2.13.0 && pip install ".[rllib]"
    python bench/bench_rllib.py [--iterations 3] [--train-batch-size 1024]
"""

from __future__ import annotations

import argparse
import os
import statistics
import time

os.environ.setdefault("RAY_USAGE_STATS_ENABLED", "0")

import ray
import torch
from ray.rllib.algorithms.ppo import PPOConfig
from ray.rllib.core.rl_module.multi_rl_module import MultiRLModuleSpec
from ray.rllib.core.rl_module.rl_module import RLModuleSpec
from ray.rllib.utils.torch_utils import FLOAT_MIN

from tessly_rl.rllib import SHARED_POLICY, AgainstBaseline, BaselineRLModule, TesslyTorchRLModule, ppo_config
from tessly_rl.rllib.module import LegalActionCategorical


def baselines_in_rllib(**kwargs: int) -> PPOConfig:
    """The same PPO, but the greedy seats are RLlib agents mapped to a frozen module."""
    config = ppo_config(evaluation_interval=None, **kwargs)
    specs = {
        SHARED_POLICY: RLModuleSpec(module_class=TesslyTorchRLModule, model_config={}),
        "greedy": RLModuleSpec(module_class=BaselineRLModule, model_config={"agent": "greedy"}),
    }
    return config.multi_agent(
        policies=set(specs),
        policy_mapping_fn=AgainstBaseline(SHARED_POLICY, "greedy"),
        policies_to_train=[SHARED_POLICY],
    ).rl_module(rl_module_spec=MultiRLModuleSpec(rl_module_specs=specs))


def run(config: PPOConfig, iterations: int) -> tuple[float, float, float]:
    """(learner share of env steps, learner steps/s, env steps/s) over the iterations after
    the first (a warm-up)."""
    algo = config.build_algo()
    try:
        algo.train()
        env_steps = learner_steps = 0
        start = time.perf_counter()
        for _ in range(iterations):
            result = algo.train()
            env_steps += int(result["env_runners"]["num_env_steps_sampled"])
            learner_steps += int(result["env_runners"]["num_module_steps_sampled"][SHARED_POLICY])
        elapsed = time.perf_counter() - start
    finally:
        algo.stop()
    return learner_steps / env_steps, learner_steps / elapsed, env_steps / elapsed


def distribution_update_ms(dense: bool, batch: int, repeats: int = 10) -> float:
    gen = torch.Generator().manual_seed(0)
    mask = torch.rand(batch, 36_400, generator=gen) < 250 / 36_400
    raw = torch.randn(batch, 36_400, generator=gen)
    actions = torch.stack([torch.nonzero(row)[0, 0] for row in mask])
    times = []
    for _ in range(repeats + 2):
        logits = raw.clone().requires_grad_(True)
        start = time.perf_counter()
        masked = logits.masked_fill(~mask, FLOAT_MIN)
        if dense:
            dist = torch.distributions.Categorical(logits=masked)
            old = torch.distributions.Categorical(logits=masked.detach())
            loss = (
                dist.log_prob(actions).sum() + dist.entropy().sum() + torch.distributions.kl_divergence(old, dist).sum()
            )
        else:
            legal = LegalActionCategorical(logits=masked)
            before = LegalActionCategorical(logits=masked.detach())
            loss = legal.logp(actions).sum() + legal.entropy().sum() + before.kl(legal).sum()
        loss.backward()
        times.append(time.perf_counter() - start)
    return statistics.median(times[2:]) * 1000


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--iterations", type=int, default=3, help="timed iterations per setting (default: 3)")
    parser.add_argument("--train-batch-size", type=int, default=1024)
    parser.add_argument("--minibatch-size", type=int, default=256)
    args = parser.parse_args()
    settings = {
        "env_runners": 1,
        "train_batch_size": args.train_batch_size,
        "minibatch_size": args.minibatch_size,
        "num_epochs": 1,
    }
    ray.init(num_cpus=4, include_dashboard=False, log_to_driver=False)
    rows = {
        "greedy seats as RLlib modules": run(baselines_in_rllib(**settings), args.iterations),
        "greedy seats inside the env": run(
            ppo_config(opponents="greedy", evaluation_interval=None, **settings), args.iterations
        ),
    }
    ray.shutdown()
    print("| Greedy seats | Learner share of env steps | Learner steps/s | Env steps/s |")
    print("|---|---|---|---|")
    for name, (share, learner, env) in rows.items():
        print(f"| {name} | {share:.0%} | {learner:,.0f} | {env:,.0f} |")
    torch.set_num_threads(1)
    dense = distribution_update_ms(True, args.minibatch_size)
    legal = distribution_update_ms(False, args.minibatch_size)
    print(
        f"\ndistribution part of an update on {args.minibatch_size} rows (1 torch thread): dense masked "
        f"{dense:.1f} ms, LegalActionCategorical {legal:.1f} ms ({dense / legal:.1f} times faster)"
    )


if __name__ == "__main__":
    main()
