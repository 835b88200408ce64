"""The torch evaluator of the guided search gives the numpy evaluator's judgement."""

from __future__ import annotations

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from tessly_rl import PyTessly  # noqa: E402
from tessly_rl.agents.learned import NumpyNet  # noqa: E402
from tessly_rl.search import GuidedSearch, NetworkEvaluator  # noqa: E402
from tessly_rl.search.torch import TorchEvaluator  # noqa: E402
from tessly_rl.torch import TesslyNet, numpy_weights  # noqa: E402


def test_torch_and_numpy_evaluators_agree() -> None:
    torch.manual_seed(0)
    net = TesslyNet(conv_channels=8, conv_layers=2, value_hiddens=8)
    judged: dict[str, tuple[np.ndarray, np.ndarray]] = {}

    def recording(name: str, evaluator):  # type: ignore[no-untyped-def]
        def judge(leaves):  # type: ignore[no-untyped-def]
            answer = evaluator(leaves)
            judged.setdefault(name, answer)
            return answer

        return judge

    roots = [PyTessly() for _ in range(3)]
    a = GuidedSearch(4).run(roots, recording("torch", TorchEvaluator(net)))
    b = GuidedSearch(4).run(roots, recording("numpy", NetworkEvaluator(NumpyNet(numpy_weights(net)))))
    np.testing.assert_allclose(judged["torch"][0], judged["numpy"][0], rtol=1e-4, atol=1e-4)
    np.testing.assert_allclose(judged["torch"][1], judged["numpy"][1], rtol=1e-4, atol=1e-4)
    np.testing.assert_array_equal(a.action, b.action)
