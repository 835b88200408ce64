"""The numpy forward pass's 3 x 3 convolutions and ReLU (Winograd's F(2 x 2, 3 x 3))
against a direct convolution, and its working arrays kept from call to call."""

import numpy as np
import pytest

from tessly_rl.network import (
    NumpyNet,
    _pad_into,
    _padded_tile_outputs,
    _Scratch,
    _winograd_conv3x3_relu,
    _winograd_kernels,
    shipped_weights,
)


def direct_conv3x3(x, weight, bias):
    """(B, 20, 20, C) by a (C_out, C, 3, 3) kernel, zero padding, in float64, tap by tap."""
    padded = np.pad(x.astype(np.float64), ((0, 0), (1, 1), (1, 1), (0, 0)))
    out = np.zeros((*x.shape[:3], weight.shape[0]))
    for ky in range(3):
        for kx in range(3):
            out += padded[:, ky : ky + 20, kx : kx + 20] @ weight[:, :, ky, kx].T.astype(np.float64)
    return out + bias


@pytest.mark.parametrize(
    ("batch", "c_in", "c_out", "residual", "by_position"),
    [(1, 64, 64, True, False), (5, 64, 64, True, False), (1, 12, 64, False, True), (5, 12, 8, False, True)],
)
def test_winograd_convolution_equals_the_direct_one(batch, c_in, c_out, residual, by_position):
    rng = np.random.default_rng(batch * 100 + c_in)
    x = rng.standard_normal((batch, 20, 20, c_in)).astype(np.float32)
    weight = rng.normal(0, 0.3, (c_out, c_in, 3, 3)).astype(np.float32)
    bias = rng.standard_normal((batch, 1, c_out) if by_position else c_out).astype(np.float32)
    expected = np.maximum(direct_conv3x3(x, weight, bias[:, None] if by_position else bias) + (x if residual else 0), 0)
    padded = np.zeros((2, 11, batch, 2, 11, c_in), np.float32)
    _pad_into(padded, x)
    # The output goes into the inside of a padded input, as between layers, whose border
    # must stay as it was.
    out = np.full((2, 11, batch, 2, 11, c_out), 7.0, np.float32)
    scratch = _Scratch(8, c_in, max(c_in, c_out))
    _winograd_conv3x3_relu(padded, _winograd_kernels(weight, residual), bias, _padded_tile_outputs(out), scratch)
    # [s, h, b, r, k] is the padded cell (2k + r, 2h + s).
    cells = out.transpose(2, 4, 3, 1, 0, 5).reshape(batch, 22, 22, c_out)
    np.testing.assert_allclose(cells[:, 1:-1, 1:-1], expected, rtol=0, atol=2e-5 * np.abs(expected).max())
    border = np.ones((22, 22), bool)
    border[1:-1, 1:-1] = False
    assert (cells[:, border] == 7.0).all()


def test_working_arrays_serve_batches_of_any_size_in_turn():
    # One net and its kept working arrays through batches of 1, 8, 3 and 13 in turn, each
    # equal to a new net's pass; an earlier result is not overwritten by a later pass.
    rng = np.random.default_rng(3)
    boards = rng.integers(0, 2, (13, 20, 20, 12), dtype=np.uint8)
    constants = rng.integers(0, 2, (13, 88), dtype=np.uint8)
    arrays = shipped_weights().arrays()
    net = NumpyNet(arrays, backend="numpy")
    first = net.features(boards[:1], constants[:1])
    kept = first.copy()
    for size in (1, 8, 3, 13):
        logits, values = net.forward(boards[:size], constants[:size])
        fresh_logits, fresh_values = NumpyNet(arrays, backend="numpy").forward(boards[:size], constants[:size])
        np.testing.assert_allclose(logits, fresh_logits, rtol=1e-5, atol=1e-5)
        np.testing.assert_allclose(values, fresh_values, rtol=1e-5, atol=1e-5)
    assert np.array_equal(first, kept)


def test_forward_equals_a_direct_float64_pass_of_the_network():
    # The whole numpy pass (layers, padding between them, heads) against the network
    # written out directly, for the shipped weights at a batch of one chunk and a part.
    rng = np.random.default_rng(8)
    boards = rng.integers(0, 2, (3, 20, 20, 12), dtype=np.uint8)
    constants = rng.integers(0, 2, (3, 88), dtype=np.uint8)
    net = NumpyNet(shipped_weights().arrays(), backend="numpy")
    w = {name: value.astype(np.float64) for name, value in net.w.items()}
    flags = constants @ w["constants.weight"].T + w["constants.bias"]
    x = np.maximum(direct_conv3x3(boards, w["stem.weight"], w["stem.bias"]) + flags[:, None, None, :], 0)
    for i in range(net.layers - 1):
        x = np.maximum(x + direct_conv3x3(x, w[f"blocks.{i}.weight"], w[f"blocks.{i}.bias"]), 0)
    cells = x.reshape(3, 400, -1)
    logits = (cells @ w["policy_head.weight"][:, :, 0, 0].T + w["policy_head.bias"]).transpose(0, 2, 1).reshape(3, -1)
    pooled = np.concatenate([cells.mean(axis=1), cells.max(axis=1)], axis=1)
    hidden = np.maximum(pooled @ w["value_hidden.weight"].T + w["value_hidden.bias"], 0)
    values = hidden @ w["value_out.weight"].T + w["value_out.bias"]
    got_logits, got_values = net.forward(boards, constants)
    np.testing.assert_allclose(got_logits, logits, rtol=1e-4, atol=1e-4)
    np.testing.assert_allclose(got_values, values[:, 0] if net.value_outputs == 1 else values, rtol=1e-4, atol=1e-4)
