"""The child side of the tests of the globals that a traceback entry's frame
is made from (tests/test_tracebacks.py and the import kinds of the
reliability legs): keys that collide with the names the host's frame creation
reads, and what a failure raised.

Apart from tests/traceback_cases.py: the out-of-memory sweep there counts the
host's allocations, which shift with whatever the child has imported."""
from vocabulary import module_entries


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
    """What calling fn raised: [type, message, the module's entries, the same
    of its __context__ or None]."""
    try:
        fn(*args)
    except BaseException as exc:
        context = exc.__context__
        return [type(exc).__name__, str(exc), module_entries(exc),
                None if context is None else raised_view(context)]
    return "no failure"


def raised_view(exc):
    return [type(exc).__name__, str(exc), module_entries(exc), None]
