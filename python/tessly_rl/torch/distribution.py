"""An exact categorical distribution over the legal actions of each row only.

The policy's logits cover all 36,400 actions, of which some 50 to 1,000 are legal in a
position. Everything here works on the legal entries alone: they are gathered into a
padded (rows, most legal actions of any row) block, with -inf in the padding, and the
softmax, sampling, log-probabilities and entropy are taken there. Illegal actions get
probability exactly 0, are never sampled, and nothing exponentiates the whole row.
"""

from __future__ import annotations

import torch
from torch import Tensor


class LegalCategorical:
    """A categorical distribution over the legal actions of each row of `logits`.

    ``logits`` is (B, 36400) (any float type; differentiable), and the legal actions are
    either ``mask`` (B, 36400) bool, uint8 or int8, nonzero where the action is legal, or
    ``actions``, each row's legal indices in ascending order (B, W) of any integer type
    (the batch's ``legal_actions`` output), with ``counts`` (B,), the legal entries of
    each row; without counts, a row's list ends at its first -1 (or fills the row).
    Both give the same distribution, bit for bit: the same log-probabilities, entropies
    and, for a generator's seed, samples. From the lists nothing scans the 36,400 columns.
    A row without any legal action (a seat that is done) is well defined and inert:
    `sample` and `mode` give action 0, `log_prob` and `entropy` give 0 and it adds
    nothing to gradients.
    """

    def __init__(
        self,
        logits: Tensor,
        mask: Tensor | None = None,
        *,
        actions: Tensor | None = None,
        counts: Tensor | None = None,
    ) -> None:
        if (mask is None) == (actions is None):
            raise ValueError("LegalCategorical takes either mask or actions, not both or neither")
        if actions is not None:
            self._from_lists(logits, actions, counts)
            return
        assert mask is not None
        if logits.dim() != 2 or mask.shape != logits.shape:
            raise ValueError(
                f"logits and mask must both be (batch, actions), got {tuple(logits.shape)} and {tuple(mask.shape)}"
            )
        legal = mask if mask.dtype == torch.bool else mask != 0
        rows, columns = legal.nonzero(as_tuple=True)
        batch = logits.shape[0]
        counts = torch.bincount(rows, minlength=batch)
        width = max(int(counts.max()) if batch else 0, 1)
        # Position of every legal entry within its row: its rank among the row's nonzeros,
        # which torch.nonzero lists row by row in ascending column order.
        starts = torch.zeros(batch + 1, dtype=torch.long, device=logits.device)
        starts[1:] = counts.cumsum(0)
        slot = torch.arange(rows.numel(), device=logits.device) - starts[rows]
        index = torch.zeros(batch, width, dtype=torch.long, device=logits.device)
        index[rows, slot] = columns
        valid = torch.zeros(batch, width, dtype=torch.bool, device=logits.device)
        valid[rows, slot] = True
        self._setup(logits, index, valid, counts)

    def _from_lists(self, logits: Tensor, actions: Tensor, counts: Tensor | None) -> None:
        if logits.dim() != 2 or actions.dim() != 2 or actions.shape[0] != logits.shape[0]:
            raise ValueError(
                f"logits must be (batch, actions) and the lists (batch, width), got {tuple(logits.shape)} "
                f"and {tuple(actions.shape)}"
            )
        if actions.dtype.is_floating_point or actions.dtype == torch.bool:
            raise ValueError(f"legal action lists must be integers, not {actions.dtype}")
        actions = actions.to(logits.device)
        if counts is None:
            # The first -1 ends a row's list; a row without one is full.
            ended = actions < 0
            first = ended.int().argmax(dim=1)
            counts = torch.where(ended.any(dim=1), first, torch.full_like(first, actions.shape[1])).long()
        else:
            counts = counts.to(device=logits.device, dtype=torch.long).reshape(-1)
            if counts.shape[0] != actions.shape[0]:
                raise ValueError(f"counts must be ({actions.shape[0]},), got {tuple(counts.shape)}")
        batch = logits.shape[0]
        most = int(counts.max()) if batch else 0
        if most > actions.shape[1] or (batch and int(counts.min()) < 0):
            raise ValueError(f"counts must be in 0..{actions.shape[1]}, the lists' width")
        # The mask's layout exactly: as wide as the longest row, 0 in the padding.
        width = max(most, 1)
        slots = torch.arange(width, device=logits.device)
        valid = slots[None, :] < counts[:, None]
        head = actions[:, :width]
        if head.shape[1] < width:  # lists of width 0: one column of padding
            head = torch.zeros(batch, width, dtype=torch.long, device=logits.device)
        # A copy in int64 (what gather takes), the padding cleared in place.
        index = head.to(torch.long, copy=True).masked_fill_(~valid, 0)
        if index.numel():
            low, high = torch.aminmax(index)
            if int(low) < 0 or int(high) >= logits.shape[1]:
                raise ValueError(f"legal action lists hold an index outside 0..{logits.shape[1] - 1}")
        self._setup(logits, index, valid, counts)

    def _setup(self, logits: Tensor, index: Tensor, valid: Tensor, counts: Tensor) -> None:
        self.empty = counts == 0
        any_empty = bool(self.empty.any())
        # An empty row gets one stand-in entry of logit 0 at action 0, so that its
        # log-softmax stays finite; its results are then set to the documented values.
        if any_empty:
            valid[:, 0] |= self.empty
        self.index = index  # (B, width) action of each slot; 0 in the padding
        self.valid = valid  # (B, width) slot holds a legal action (or the stand-in)
        self.counts = counts
        self._padding = ~valid
        # gather makes a new tensor whose backward does not read it: it is filled in place.
        gathered = logits.gather(1, index)
        if any_empty:
            gathered.masked_fill_(self.empty[:, None], 0.0)
        self.legal_logits = gathered.masked_fill_(self._padding, float("-inf"))
        self.log_probs = torch.log_softmax(self.legal_logits, dim=1)  # -inf in the padding
        self._finite: Tensor | None = None
        self._shape = logits.shape

    @property
    def _finite_log_probs(self) -> Tensor:
        """The log-probabilities with 0 in the padding (made at the first use): products and
        differences over it stay finite, and so do their gradients (0 * -inf would poison
        the backward pass with NaN)."""
        if self._finite is None:
            self._finite = self.log_probs.masked_fill(self._padding, 0.0)
        return self._finite

    @property
    def legal_probs(self) -> Tensor:
        """(B, width) probabilities of the gathered legal actions, 0 in the padding."""
        return self.log_probs.exp()

    def sample(self, generator: torch.Generator | None = None) -> Tensor:
        """One action per row, drawn with the distribution's probabilities (LongTensor[B])."""
        with torch.no_grad():
            probs = self.legal_probs.float()
            slots = torch.multinomial(probs, 1, generator=generator).squeeze(1)
            return self.index.gather(1, slots[:, None]).squeeze(1)

    def mode(self) -> Tensor:
        """The likeliest legal action of each row (LongTensor[B])."""
        with torch.no_grad():
            return self.index.gather(1, self.legal_logits.argmax(dim=1, keepdim=True)).squeeze(1)

    def log_prob(self, actions: Tensor) -> Tensor:
        """Log-probability of one action per row; -inf for an illegal action, 0 in an empty row."""
        actions = actions.long().reshape(-1, 1)
        hit = (self.index == actions) & self.valid
        found = hit.any(dim=1)
        picked = torch.where(hit, self.log_probs, torch.zeros_like(self.log_probs)).sum(dim=1)
        picked = torch.where(found, picked, torch.full_like(picked, float("-inf")))
        return torch.where(self.empty, torch.zeros_like(picked), picked)

    def entropy(self) -> Tensor:
        """Entropy of each row's distribution (0 for an empty row)."""
        return -(self.legal_probs * self._finite_log_probs).sum(dim=1)

    def kl(self, other: LegalCategorical) -> Tensor:
        """KL(self || other) per row; both must be over the same mask."""
        if self.index.shape != other.index.shape or not torch.equal(self.index, other.index):
            raise ValueError("kl needs two distributions over the same legal actions")
        return (self.legal_probs * (self._finite_log_probs - other._finite_log_probs)).sum(dim=1)

    @property
    def probs(self) -> Tensor:
        """Dense (B, 36400) probabilities, 0 on illegal actions: for tests and inspection."""
        dense = torch.zeros(self._shape, dtype=self.log_probs.dtype, device=self.log_probs.device)
        probs = torch.where(self.empty[:, None], torch.zeros_like(self.log_probs), self.legal_probs)
        # scatter_add: the padding points at action 0 with probability 0 and adds nothing.
        return dense.scatter_add(1, self.index, probs)
