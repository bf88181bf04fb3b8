// The literals behind the module's constant objects, and their creation.
#include "module/constants.h"

PyObject *constants[CONST_COUNT];

namespace {

enum class LiteralKind { Interned, Text, Bytes };

struct Literal {
  const char *text;
  Py_ssize_t length;
  LiteralKind kind;
};

template <size_t N>
constexpr Literal interned(const char (&text)[N]) { return {text, N - 1, LiteralKind::Interned}; }
template <size_t N>
constexpr Literal text(const char (&text)[N]) { return {text, N - 1, LiteralKind::Text}; }
template <size_t N>
constexpr Literal bytes(const char (&text)[N]) { return {text, N - 1, LiteralKind::Bytes}; }

// In the order of enum Constant.
constexpr Literal literals[CONST_COUNT] = {
    interned("os"),
    interned("path"),
    interned("dirname"),
    interned("join"),
    interned("normpath"),
    interned("py_file_path"),
    interned("return"),
    interned("str"),
    interned("get_version_path"),
    interned("tav.version"),
    text("_version.txt"),
    text("tav/version"),
    text("The argument check is stricter than PEP 484 asks: instances of subclasses of "
         "built-in types are refused. Passing such instances needs a build with argument "
         "typing from annotations switched off."),
    text(""),
    interned("__file__"),
    interned("version_file_path"),
    interned("f"),
    interned("__version__"),
    interned("__test__"),
    interned("open"),
    interned("r"),
    interned("readline"),
    interned("__enter__"),
    interned("__exit__"),
    // Line table of get_version_path's 18 code units: 3 on line 4, 15 on line
    // 5 (entries without columns: 0x80 | 13 << 3 | units - 1, line delta).
    bytes("\xea\x00\xef\x02\xee\x00"),
};

PyObject *make_constant(const Literal &literal) noexcept {
  switch (literal.kind) {
    case LiteralKind::Bytes: return PyBytes_FromStringAndSize(literal.text, literal.length);
    case LiteralKind::Interned: return PyUnicode_InternFromString(literal.text);
    case LiteralKind::Text: return PyUnicode_FromStringAndSize(literal.text, literal.length);
  }
  return nullptr;
}

}  // namespace

int constants_init() noexcept {
  for (int i = 0; i < CONST_COUNT; i++) {
    if (constants[i] != nullptr) continue;  // made by an earlier attempt
    Ref made = Ref::steal(make_constant(literals[i]));
    // Hashed once, so no look-up hashes later.
    if (!made || (PyUnicode_Check(made.get()) && PyObject_Hash(made.get()) == -1)) return -1;
    constants[i] = made.release();
  }
  return 0;
}
