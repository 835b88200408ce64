"""The torch core: the exact masked distribution, the network's shapes and its mapping
onto the action grid, observation splitting and checkpoints. Skipped without torch."""

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from tessly_rl import PyTessly, SelfPlayBatch  # noqa: E402
from tessly_rl.observation import CHANNELS  # noqa: E402
from tessly_rl.torch import LegalCategorical, TesslyNet, load_checkpoint, save_checkpoint, split_observation  # noqa: E402

N = PyTessly.num_actions


def masked_case(seed, rows=4, legal_per_row=(1, 3, 7, 40)):
    """Logits (rows, 36400) and a mask with the given numbers of legal entries."""
    gen = torch.Generator().manual_seed(seed)
    logits = torch.randn(rows, N, generator=gen) * 3
    mask = torch.zeros(rows, N, dtype=torch.bool)
    for r, k in enumerate(legal_per_row):
        mask[r, torch.randperm(N, generator=gen)[:k]] = True
    return logits, mask


def reference(logits, mask):
    return torch.distributions.Categorical(logits=logits.masked_fill(~mask, float("-inf")))


@pytest.mark.parametrize("dtype", [torch.bool, torch.uint8, torch.int8])
def test_matches_torch_categorical(dtype):
    logits, mask = masked_case(0)
    other_logits = logits + torch.randn(logits.shape, generator=torch.Generator().manual_seed(1))
    dist = LegalCategorical(logits, mask.to(dtype))
    ref = reference(logits, mask)
    legal = [torch.nonzero(m).flatten() for m in mask]
    actions = torch.stack([row[-1] for row in legal])
    torch.testing.assert_close(dist.log_prob(actions), ref.log_prob(actions))
    torch.testing.assert_close(dist.entropy(), ref.entropy())
    torch.testing.assert_close(dist.probs, ref.probs)
    other_ref = reference(other_logits, mask)
    kl_ref = torch.stack(
        [(ref.probs[r, legal[r]] * (ref.logits[r, legal[r]] - other_ref.logits[r, legal[r]])).sum() for r in range(4)]
    )
    torch.testing.assert_close(dist.kl(LegalCategorical(other_logits, mask.to(dtype))), kl_ref)
    assert torch.equal(dist.mode(), ref.probs.argmax(dim=1))
    # An illegal action has probability 0.
    illegal = torch.tensor([int(torch.nonzero(~m).flatten()[0]) for m in mask])
    assert torch.isneginf(dist.log_prob(illegal)).all()


def test_samples_only_legal_actions_with_the_right_frequencies():
    logits, mask = masked_case(2, rows=3, legal_per_row=(1, 5, 300))
    logits[:, :] = logits.clamp(-2, 2)
    dist = LegalCategorical(logits, mask)
    gen = torch.Generator().manual_seed(3)
    draws = torch.stack([dist.sample(gen) for _ in range(4000)])
    assert mask.gather(1, draws.T).all()
    # Frequencies follow the probabilities (row 1: five actions, 4000 draws).
    counts = torch.bincount(draws[:, 1], minlength=N).float() / len(draws)
    assert (counts - dist.probs[1]).abs().max() < 0.04
    # The same generator state gives the same draws.
    assert torch.equal(dist.sample(torch.Generator().manual_seed(9)), dist.sample(torch.Generator().manual_seed(9)))


def test_single_legal_and_empty_rows_stay_finite():
    logits, mask = masked_case(4, rows=3, legal_per_row=(1, 0, 2))
    logits.requires_grad_(True)
    only = int(torch.nonzero(mask[0]).flatten()[0])
    dist = LegalCategorical(logits, mask)
    assert dist.log_prob(torch.tensor([only, 5, 0]))[:2].tolist() == [0.0, 0.0]
    assert dist.entropy()[:2].tolist() == [0.0, 0.0]
    assert dist.sample()[:2].tolist() == [only, 0] and dist.mode()[:2].tolist() == [only, 0]
    assert dist.probs[1].sum() == 0
    legal2 = torch.nonzero(mask[2]).flatten()
    loss = -dist.log_prob(torch.tensor([only, 0, int(legal2[0])])).sum() - dist.entropy().sum()
    loss.backward()
    assert torch.isfinite(logits.grad).all()
    # Only row 2's two legal logits get a gradient; the empty row and illegal entries none.
    assert set(map(tuple, torch.nonzero(logits.grad).tolist())) == {(2, int(a)) for a in legal2}


def test_gradients_match_the_dense_reference():
    logits, mask = masked_case(5, rows=2, legal_per_row=(6, 30))
    ours = logits.clone().requires_grad_(True)
    theirs = logits.clone().requires_grad_(True)
    actions = torch.stack([torch.nonzero(m).flatten()[2] for m in mask])
    (LegalCategorical(ours, mask).log_prob(actions).sum() + LegalCategorical(ours, mask).entropy().sum()).backward()
    ref = reference(theirs, mask)
    (ref.log_prob(actions).sum() + ref.entropy().sum()).backward()
    torch.testing.assert_close(ours.grad, torch.nan_to_num(theirs.grad))


def test_kl_refuses_another_mask():
    logits, mask = masked_case(6)
    _, other_mask = masked_case(7)
    with pytest.raises(ValueError, match="same legal actions"):
        LegalCategorical(logits, mask).kl(LegalCategorical(logits, other_mask))


def test_net_shapes_and_action_grid_mapping():
    net = TesslyNet(conv_channels=8, conv_layers=2, value_hiddens=16)
    board = torch.randint(0, 2, (3, 20, 20, 12), dtype=torch.uint8)
    constants = torch.rand(3, 88)
    logits, value = net(board, constants)
    assert logits.shape == (3, N) and logits.dtype == torch.float32
    assert value.shape == (3,) and value.dtype == torch.float32
    # Logit (o, r, c) is policy-head channel o at cell (r, c): index o * 400 + r * 20 + c.
    head = net.policy_head(net.features(board, constants))
    for o, r, c in [(0, 0, 0), (5, 3, 17), (90, 19, 19), (47, 12, 0)]:
        assert logits[1, o * 400 + r * 20 + c] == head[1, o, r, c]
    with pytest.raises(ValueError, match="conv_layers"):
        TesslyNet(conv_layers=0)


def test_split_observation_compact_and_full_agree():
    games = []
    for compact in (False, True):
        batch = SelfPlayBatch(3, observation="compact" if compact else "full")
        state = batch.reset(seed=11)
        for _ in range(9):
            state = batch.step(np.argmax(state.legal_action_mask, axis=1))
        games.append(state.observation)
    full, compact = games
    board_full, constants_full = split_observation(full)
    board_compact, constants_compact = split_observation(compact)
    assert torch.equal(board_full, board_compact) and board_full.dtype == torch.uint8
    assert torch.equal(constants_full, constants_compact) and constants_full.shape == (3, 88)
    # Constants are the pieces flags, then the done flags, in the planes' channel order.
    assert torch.equal(constants_full[:, :84], torch.from_numpy(full[:, 5, 7, CHANNELS["pieces"]]).float())
    assert torch.equal(constants_full[:, 84:], torch.from_numpy(full[:, 0, 0, CHANNELS["done"]]).float())
    one_board, one_constants = split_observation(full[0])
    assert one_board.shape == (1, 20, 20, 12) and torch.equal(one_constants[0], constants_full[0])
    with pytest.raises(ValueError, match="full planes"):
        split_observation(np.zeros((2, 20, 20, 99), np.uint8))


def test_checkpoint_round_trip(tmp_path):
    net = TesslyNet(conv_channels=4, conv_layers=3, value_hiddens=8)
    path = tmp_path / "net.pt"
    save_checkpoint(path, net, step=12, note="x")
    loaded, meta = load_checkpoint(path)
    assert meta == {"step": 12, "note": "x"} and loaded.hyper == net.hyper
    board = torch.randint(0, 2, (2, 20, 20, 12), dtype=torch.uint8)
    constants = torch.rand(2, 88)
    for a, b in zip(net(board, constants), loaded(board, constants)):
        assert torch.equal(a, b)
    assert [p.name for p in tmp_path.iterdir()] == ["net.pt"]  # no temporary file left
    (tmp_path / "junk.pt").write_bytes(b"not a checkpoint")
    with pytest.raises(ValueError, match="not a torch checkpoint archive"):
        load_checkpoint(tmp_path / "junk.pt")
