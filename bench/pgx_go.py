"""pgx's go 19x19 on this CPU, for bench_batch.py's B4: steps/s of a jitted, vmapped
batch of 1,024 games with random legal actions chosen inside the jitted step. Needs an
interpreter with pgx (and so jax) installed; prints the rate as its last word.

Run: python bench/pgx_go.py [--batch N] [--calls N] [--quick]
"""

import argparse
import statistics
import time

import jax
import jax.numpy as jnp
import pgx


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--batch", type=int, default=1024)
    parser.add_argument("--calls", type=int, default=50)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    calls = 5 if args.quick else args.calls
    env = pgx.make("go_19x19")
    init = jax.jit(jax.vmap(env.init))

    @jax.jit
    def step(state, key):
        keys = jax.random.split(key, args.batch)
        logits = jnp.log(state.legal_action_mask.astype(jnp.float32))
        actions = jax.vmap(jax.random.categorical)(keys, logits)
        return jax.vmap(env.step)(state, actions)

    key = jax.random.PRNGKey(0)
    state = init(jax.random.split(key, args.batch))
    state = step(state, key)  # compiles
    jax.block_until_ready(state)
    rates = []
    for r in range(5):
        start = time.perf_counter()
        for c in range(calls):
            state = step(state, jax.random.fold_in(key, r * calls + c))
        jax.block_until_ready(state)
        rates.append(args.batch * calls / (time.perf_counter() - start))
    print(f"pgx go 19x19 steps/s {statistics.median(rates):.0f}")


if __name__ == "__main__":
    main()
