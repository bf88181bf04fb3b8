"""gdb's side of test_hit_windows.py, run as
  gdb -nx -batch -x hit_windows_gdb.py --args PYTHON -c ... SCENARIO PARAMS
with TAV_WINDOWS_PLAN naming a plan of PLANS and TAV_WINDOWS_SOURCE the src/
folder the module was built from. It stops the child's marked calls
(hit_windows_cases.py) at source lines found by their text, so that they
survive edits, and makes what another thread would do there happen: in the
stopped thread (act), or by a parked writer thread run alone (hit). What it
did goes to stdout as "@@GDB@@ EVENT" lines; the child's exit status is the
last one."""
import os

import gdb

SOURCE = os.environ["TAV_WINDOWS_SOURCE"]
PLAN = os.environ["TAV_WINDOWS_PLAN"]
EVENT = "@@GDB@@ "
MARK = "/@gdb/"
CASES = "hit_windows_cases"


def line_of(file, text):
    """"FILE:LINE" of the one line of src/FILE that holds `text`."""
    with open(os.path.join(SOURCE, file)) as source:
        lines = [n for n, line in enumerate(source, 1) if text in line]
    if len(lines) != 1:
        raise gdb.GdbError("%r is on %d lines of %s" % (text, len(lines), file))
    return "%s:%d" % (os.path.basename(file), lines[0])


def next_line(spec):
    file, line = spec.rsplit(":", 1)
    return "%s:%d" % (file, int(line) + 1)


# The lines. A window is where a hit is stopped: (line, the function that the
# inlined read is called from or None for any, the inlined function whose run
# ends the window or None).
ENTRY = line_of("body/path_function.cpp", "PyObject *values[parameter_count] = {nullptr};")
# read_cached_module_global (from get_module_global): the cache's stamp
# checked, before the value's read.
GLOBAL_VALUE_READ = (line_of("lookup/lookup.h",
                             "PyObject *found = load_acquire(&cache.dict_cached_value);"),
                     "get_module_global", "load_acquire")
# read_cached_module_global (from get_module_global): the value read and the
# cache's stamp checked again, before the value's reference is taken.
GLOBAL_REFERENCE = (line_of("lookup/lookup.h", "if (found == nullptr) return CacheRead::Absent;"),
                    "get_module_global", "take_reference_unless_freed")
# cached_module_attribute (the first, from take_cached_os_path): the dict and
# stamp read, before the value's read.
ATTRIBUTE_VALUE_READ = (line_of("lookup/lookup.h",
                                "? load_acquire(&cache.value) : nullptr;"), None, "load_acquire")
# get_module_global_searching: the globals held, before their stamp is read.
GLOBALS_STAMP_READ = (line_of("lookup/lookup.cpp", "DictLock lock(globals.get());"), None, None)
# The searches' stores: a writer is parked at one and runs past it.
GLOBAL_STORE = line_of("lookup/lookup.cpp",
                       "lookup_cache_store(cache, globals.get(), stamp, found.get());")
ATTRIBUTE_STORE = line_of("lookup/lookup.cpp", "lookup_cache_store(cache, dict, stamp, found.get());")

# Each plan: the window of its act or hit step, and where its writer parks.
PLANS = {
    "reused-block": {"window": GLOBAL_REFERENCE},
    "replaced-globals": {"window": GLOBALS_STAMP_READ},
    "stamp-changed": {"window": GLOBAL_VALUE_READ, "park": GLOBAL_STORE},
    "attribute-written": {"window": ATTRIBUTE_VALUE_READ, "park": ATTRIBUTE_STORE},
}

armed = {}  # thread number: the step its marked call is at
stops = []  # what the stop handler saw, for the loop to act on
exit_status = [None]


def event(text):
    print(EVENT + text, flush=True)


def marked_step(frame):
    """The step that get_version_path's argument marks, else None."""
    if int(frame.read_var("nargs")) < 1:
        return None
    arg = frame.read_var("args")[0]
    ascii_object = gdb.lookup_type("PyASCIIObject")
    head = arg.cast(ascii_object.pointer()).dereference()
    length = int(head["length"])
    if length > 200:
        return None
    data = gdb.selected_inferior().read_memory(int(arg) + ascii_object.sizeof, length)
    text = bytes(data).decode("latin-1")
    return text[len(MARK):].split("/")[0] if text.startswith(MARK) else None


class Entry(gdb.Breakpoint):
    """get_version_path's entry: arms the calling thread for a marked call."""

    def stop(self):
        step = marked_step(gdb.newest_frame())
        if step is None:
            return False
        thread = gdb.selected_thread().num
        if step == "release":
            return True  # the loop lets every thread run
        armed[thread] = step
        event("marked %s (thread %d)" % (step, thread))
        return False


class Window(gdb.Breakpoint):
    """A line that stops the armed thread: the first time its marked call
    passes it (from `caller`, for a line of an inlined read), before the
    inlined `closing` (the step that the window ends with) has run."""

    def __init__(self, spec, steps, caller=None, closing=None):
        super().__init__(spec, internal=True)
        self.steps, self.caller, self.closing = steps, caller, closing

    def stop(self):
        thread = gdb.selected_thread().num
        if armed.get(thread) not in self.steps:
            return False
        if self.caller is not None:
            frame = gdb.newest_frame()
            while frame.type() == gdb.INLINE_FRAME:
                frame = frame.older()
            if frame.name() != self.caller:
                return False
        del armed[thread]
        if self.closing is not None and ran_just_before(gdb.newest_frame(), self.closing):
            event("window missed: %s ran before the stop at %s" % (self.closing, self.location))
            return False
        return True


def ran_just_before(frame, callee):
    """Whether the code just before the frame's stop is `callee`'s (inlined).
    gcc may place the first instruction of a line that calls an inlined
    function after the callee's body: a stop there would come too late."""
    block = gdb.block_for_pc(frame.pc() - 1)
    while block is not None and block.function is not None:
        name = block.function.name.replace("(anonymous namespace)::", "")
        if name.split("(")[0].split("<")[0].split("::")[-1] == callee:
            return True
        if block.function == frame.function():
            break
        block = block.superblock
    return False


def on_stop(stop):
    stops.append(stop)


def on_exit(exited):
    exit_status[0] = getattr(exited, "exit_code", None)


def call_cases(function):
    """Calls hit_windows_cases.FUNCTION() in the selected thread, through the
    C API, with the other threads stopped; reports a failure (and prints
    the exception)."""
    mode = gdb.parameter("scheduler-locking")
    gdb.execute("set scheduler-locking on")
    try:
        call_cases_alone(function)
    finally:
        gdb.execute("set scheduler-locking %s" % mode)


def call_cases_alone(function):
    def call(text):
        value = gdb.parse_and_eval(text)
        return None if value.type.code == gdb.TYPE_CODE_VOID else int(value)
    module = call('((void *(*)(const char *))PyImport_ImportModule)("%s")' % CASES)
    result = 0
    if module:
        callable_ = call('((void *(*)(void *, const char *))PyObject_GetAttrString)'
                         '((void *)%d, "%s")' % (module, function))
        if callable_:
            result = call("((void *(*)(void *))PyObject_CallNoArgs)((void *)%d)" % callable_)
            call("((void (*)(void *))Py_DecRef)((void *)%d)" % callable_)
        call("((void (*)(void *))Py_DecRef)((void *)%d)" % module)
    if not result:
        call("((void (*)(void))PyErr_Print)()")
        event("%s failed" % function)
        return
    call("((void (*)(void *))Py_DecRef)((void *)%d)" % result)
    event("%s done" % function)


def run_alone(thread):
    """Selects `thread`; only it runs when execution goes on."""
    gdb.execute("set scheduler-locking on")
    thread.switch()


def thread_numbered(number):
    return next(t for t in gdb.selected_inferior().threads() if t.num == number)


class State:
    parked = None  # the writer's thread number


def handle(stop, plan):
    """Acts on one stop of the child."""
    if isinstance(stop, gdb.SignalEvent):
        event("signal %s" % stop.stop_signal)
        gdb.execute("thread apply all bt 30")
        gdb.execute("kill")
        return False
    thread = gdb.selected_thread()
    spots = set(getattr(stop, "breakpoints", ()))
    if entry in spots:  # a marked call that stops at once: park or release
        step = marked_step(gdb.newest_frame())
        if step == "release":
            gdb.execute("set scheduler-locking off")
            event("released")
        return True
    if park in spots:
        State.parked = thread.num
        event("parked (thread %d)" % thread.num)
        call_cases("parked")
        run_alone(thread_numbered(1))  # the main thread
        return True
    if window in spots:
        event("window (thread %d)" % thread.num)
        if State.parked is None:
            call_cases("act")
            return True
        # The parked writer makes its store, alone; then the hit goes on, alone.
        writer = thread_numbered(State.parked)
        run_alone(writer)
        after = gdb.Breakpoint(next_line(plan["park"]), temporary=True, internal=True)
        after.thread = writer.num
        gdb.execute("continue")
        if not stops or after.is_valid():
            event("the writer did not get past its store")
            return False
        stops.clear()
        event("stored (thread %d)" % writer.num)
        run_alone(thread)
        return True
    return True


gdb.execute("set pagination off")
gdb.execute("set confirm off")
gdb.execute("set breakpoint pending on")
gdb.execute("set print thread-events off")
gdb.execute("set print inferior-events off")
gdb.execute("set unwindonsignal on")
plan = PLANS[PLAN]
entry = Entry(ENTRY, internal=True)
window = Window(plan["window"][0], ("act", "hit"), *plan["window"][1:])
park = Window(plan["park"], ("park",)) if "park" in plan else None
gdb.events.stop.connect(on_stop)
gdb.events.exited.connect(on_exit)
gdb.execute("run")
while exit_status[0] is None:
    if stops:
        if not handle(stops.pop(0), plan):
            break
    stops.clear()
    if exit_status[0] is not None:
        break
    gdb.execute("continue")
event("exit %s" % exit_status[0])
