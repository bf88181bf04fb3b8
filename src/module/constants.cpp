// The literals behind the module's constant objects, and their creation.
#include "module/constants.h"
#include "module/body.h"

// Turns a compile-time table of literals into Python objects that stay in this array. The table
// and the Constant enum expand the same TAV_CONSTANTS list, so an index names the same entry in
// both. constants_init must succeed before constant() is relied on.
PyObject *constants[CONST_COUNT];

namespace {

enum class LiteralKind : uint8_t { Interned, Bytes };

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

// Read at compile time only, into the pool below: a table of pointers would
// cost the loader a relocation per entry at every import.
constexpr Literal literals[CONST_COUNT] = {
#define TAV_CONSTANT_LITERAL(name, literal) literal,
    TAV_CONSTANTS(TAV_CONSTANT_LITERAL)
#undef TAV_CONSTANT_LITERAL
};

constexpr size_t pool_size() noexcept {
  size_t size = 0;
  for (const Literal &literal : literals) size += static_cast<size_t>(literal.length) + 1;
  return size;
}
static_assert(pool_size() <= UINT16_MAX, "the literals outgrow their offsets");

// Every literal's bytes in one block, each followed by a NUL, and where each
// starts.
struct PooledLiteral {
  uint16_t offset;
  uint16_t length;
  LiteralKind kind;
};
struct LiteralPool {
  char bytes[pool_size()];
  PooledLiteral entries[CONST_COUNT];
};

constexpr LiteralPool make_pool() noexcept {
  LiteralPool pool{};
  size_t used = 0;
  for (int i = 0; i < CONST_COUNT; i++) {
    const Literal &literal = literals[i];
    pool.entries[i] = {static_cast<uint16_t>(used), static_cast<uint16_t>(literal.length),
                       literal.kind};
    for (Py_ssize_t j = 0; j < literal.length; j++) pool.bytes[used + j] = literal.text[j];
    used += static_cast<size_t>(literal.length) + 1;
  }
  return pool;
}

constexpr LiteralPool pool = make_pool();

PyObject *make_constant(const PooledLiteral &literal) noexcept {
  const char *text = pool.bytes + literal.offset;
  switch (literal.kind) {
    case LiteralKind::Bytes: return PyBytes_FromStringAndSize(text, literal.length);
    case LiteralKind::Interned: return PyUnicode_InternFromString(text);
  }
  return nullptr;
}

}  // namespace

int constants_init() noexcept {
  for (int i = 0; i < CONST_COUNT; i++) {
    if (constants[i] != nullptr) continue;  // made by an earlier attempt
    Ref made = Ref::steal(make_constant(pool.entries[i]));
    // Hashed once, so no look-up hashes later.
    if (!made || (PyUnicode_Check(made.get()) && PyObject_Hash(made.get()) == -1)) return -1;
    constants[i] = made.release();
  }
  return 0;
}
