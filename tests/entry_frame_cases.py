"""The child side of the tests of the globals that a traceback entry's frame
is made from (tests/test_tracebacks.py and the import kinds of the
reliability legs): keys that collide with the names the host's frame creation
reads, and what a failure raised.

Apart from tests/traceback_cases.py: the out-of-memory sweep there counts the
host's allocations, which shift with whatever the child has imported."""
from vocabulary import describe


class CollidingKey:
    """A key that hashes like the str `name` and equals nothing but itself;
    with `raises` set its comparison raises LookupError. `compared` counts
    its comparisons."""

    def __init__(self, name):
        self.name, self.raises, self.compared = name, False, 0

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        self.compared += 1
        if self.raises:
            raise LookupError("compared with %r" % (other,))
        return self is other


def plant(namespace, key):
    """Puts key into the dict where a look-up of key.name meets it first:
    the name is taken out, the key put in its slot, the name put back."""
    value = namespace.pop(key.name)
    namespace[key] = None
    namespace[key.name] = value


def raised(fn, *args):
    """What calling fn raised, described with its context."""
    try:
        fn(*args)
    except BaseException as exc:
        return describe(exc, context=True)
    return "no failure"


# ---------------------------------------------------------------------------
# The scenario of tests/test_tracebacks.py: failed imports (open is replaced
# by one that changes the importing module's globals and fails) and failed
# calls, after each change of the globals; every outcome as raised() gives it,
# a colliding key's with its count of comparisons.

def attempt():
    import tav.version  # noqa: F401


def failed_import(change):
    import builtins
    import sys
    real_open = builtins.open

    def changing_open(*args):
        change(sys.modules["tav.version"].__dict__)
        raise PermissionError(13, "Permission denied")

    builtins.open = changing_open
    try:
        return raised(attempt)
    finally:
        builtins.open = real_open


def name_deleted(namespace):
    del namespace["__name__"]


def colliding(target, raises, where):
    key = CollidingKey(target)

    def change(namespace):
        plant(namespace, key)
        key.raises, key.compared = raises, 0

    outcome = where(change)
    key.raises = False
    return {"outcome": outcome, "compared": key.compared}


def globals_read():
    results = {}
    module = {}

    def failed_call(change):
        change(module["m"].__dict__)
        return raised(module["m"].get_version_path)

    for name, where in (("failed_import", failed_import), ("failed_call", failed_call)):
        if where is failed_call:
            import tav.version as m
            module["m"] = m
            dunder_name = m.__name__
        results["%s, __name__ deleted" % name] = where(name_deleted)
        if where is failed_call:
            m.__dict__["__name__"] = dunder_name
        for target in ("__builtins__", "__name__"):
            for raises in (False, True):
                results["%s, %s colliding%s" % (name, target, ", raises" * raises)] = (
                    colliding(target, raises, where))
                if where is failed_call:
                    del m.__dict__[next(k for k in m.__dict__ if isinstance(k, CollidingKey))]
    return results
