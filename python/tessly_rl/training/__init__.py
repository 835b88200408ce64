"""Training, for whoever trains or rates a policy network: the trainer behind
``tessly-rl train`` (`trainer`, extra "train", with torch), that command's options (`cli`),
and the seat-balanced strength of a batched policy (`evaluation`). Nothing is imported
here, so that reaching `evaluation` needs no torch."""
