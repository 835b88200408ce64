"""Seeded matches between named agents, for whoever compares agents: one match or a chunk
of them from a seed and an index (`tournament`), and the same matches as Ray tasks, locally
or on a cluster (`ray_tournament`, extra "rllib"). Nothing is imported here, so that the
local matches need no Ray."""
