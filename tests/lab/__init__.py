"""Network-namespace lab for whole-engine and capture scenarios.

netns.py: Lab (namespaces with unique names, veth pairs with offloads off,
bridges; always removed), Namespace (run and popen inside it), wait_until.
engine.py: EngineProcess (the engine and its console lines) and LabProgram (a
tests/<sub>/lab_*.cpp helper driven over stdin/stdout, with its stderr kept
for sanitizer checks).
frames.py: raw Ethernet frames: frame() builds one; send(), flood() and
Sniffer put them on and watch them on an interface inside a namespace."""
