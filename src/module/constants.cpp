// The literals behind the module's constant objects, and their creation.
#include "module/constants.h"
#include "module/body.h"

PyObject *constants[CONST_COUNT];

namespace {

enum class LiteralKind { Interned, Bytes };

struct Literal {
  const char *text;
  Py_ssize_t length;
  LiteralKind kind;
};

template <size_t N>
constexpr Literal interned(const char (&text)[N]) { return {text, N - 1, LiteralKind::Interned}; }
constexpr Literal bytes(const LineTable &table) {
  return {table.bytes, table.length, LiteralKind::Bytes};
}

constexpr LineTable function_line_table = host_line_table(line_def, function_code_lines);

constexpr Literal literals[CONST_COUNT] = {
#define TAV_CONSTANT_LITERAL(name, literal) literal,
    TAV_CONSTANTS(TAV_CONSTANT_LITERAL)
#undef TAV_CONSTANT_LITERAL
};

PyObject *make_constant(const Literal &literal) noexcept {
  switch (literal.kind) {
    case LiteralKind::Bytes: return PyBytes_FromStringAndSize(literal.text, literal.length);
    case LiteralKind::Interned: return PyUnicode_InternFromString(literal.text);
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
