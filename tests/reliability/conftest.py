"""The reliability legs need builds and interpreters of their own (the debug
interpreter, the sanitizer runtime): each file here belongs to one run of the
suite (the table of tests/runs.py), which a leg chooses with
--runs; a plain run of the suite leaves them out."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
