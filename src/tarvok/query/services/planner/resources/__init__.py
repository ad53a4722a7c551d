"""Package resources of the planner (intent rules)."""
