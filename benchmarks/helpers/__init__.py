"""What the benchmark scripts share: the user settings of every run configuration (configs), the generator
benchmarks' run configuration (generation), the saliency benchmarks' configuration, stand-in logger and printed
lines (saliency), and the resident-memory probe (memory). The scripts run as `python benchmarks/bench_x.py`,
with benchmarks/ on the module path, and import these as `helpers.<name>`."""
