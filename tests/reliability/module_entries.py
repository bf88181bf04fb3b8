"""The module's own traceback entries of an exception, shared by the path tables."""


def module_entries(exc):
    """(function label, line) of the module's own traceback entries, outermost first."""
    out = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == "tav/version":
            out.append((code.co_name, tb.tb_lineno))
        tb = tb.tb_next
    return tuple(out)
