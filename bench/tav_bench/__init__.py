"""The benchmark's parts: laying out the subjects, measuring calls, imports,
memory and size, and reporting the figures against their targets.
bench/run.py runs them; each child/ file is what a measuring process runs."""
