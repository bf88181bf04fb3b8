import os


def get_version_path(py_file_path: str) -> str:
    return os.path.normpath(os.path.join(os.path.dirname(py_file_path), "_version.txt"))


version_file_path = get_version_path(__file__)
with open(version_file_path, "r") as f:
    __version__ = f.readline()
