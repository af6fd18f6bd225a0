"""Network-namespace lab for whole-engine and capture scenarios.

See netns.py (namespaces, veth pairs, commands inside them) and engine.py (the
engine process and its console lines)."""
