// qv_rows: a table-valued function over rows held in the program's memory,
// so one INSERT ... SELECT can store a whole batch. The rows come from a
// RowSource bound to the function's one argument with Stmt::BindRows.
#include <sqlite3.h>

#include "internal/store/store.h"

namespace qv::store {

namespace {

// Binding and reading must use the same type string; on a mismatch sqlite3_value_pointer returns
// null and the table appears empty.
constexpr const char* kPointerType = "qv_rows";

struct Table {
  sqlite3_vtab base{};
};

// base must stay the first member, since SQLite hands back its address and the callbacks cast that
// to Cursor. src is borrowed and must outlive the reading.
struct Cursor {
  sqlite3_vtab_cursor base{};
  const RowSource* src = nullptr;
  size_t row = 0;
};

int connect(sqlite3* db, void*, int, const char* const*, sqlite3_vtab** out, char**) {
  // Generic columns c0..c15 and the hidden argument column.
  int rc = sqlite3_declare_vtab(db,
                                "CREATE TABLE x(c0, c1, c2, c3, c4, c5, c6, c7, c8, c9, c10, c11, c12, c13, c14, "
                                "c15, src HIDDEN)");
  if (rc != SQLITE_OK) return rc;
  // Allocated with SQLite's allocator because disconnect releases it with sqlite3_free.
  auto* t = static_cast<Table*>(sqlite3_malloc(sizeof(Table)));
  if (!t) return SQLITE_NOMEM;
  *t = Table{};
  *out = &t->base;
  return SQLITE_OK;
}

int disconnect(sqlite3_vtab* v) {
  sqlite3_free(v);
  return SQLITE_OK;
}

// Looks for an equality on the hidden src column, whose index follows the generic columns and so
// must equal kRowSourceColumns.
int bestIndex(sqlite3_vtab*, sqlite3_index_info* info) {
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& c = info->aConstraint[i];
    if (c.iColumn != kRowSourceColumns || c.op != SQLITE_INDEX_CONSTRAINT_EQ) continue;
    // Rejects a plan in which the source is not yet known, so SQLite tries another.
    if (!c.usable) return SQLITE_CONSTRAINT;
    info->aConstraintUsage[i].argvIndex = 1;
    // Asks SQLite not to recheck the equality, as column reports src as NULL and the comparison
    // would fail.
    info->aConstraintUsage[i].omit = 1;
    info->idxNum = 1;
    info->estimatedCost = 1;
    info->estimatedRows = 1000;
    return SQLITE_OK;
  }
  info->idxNum = 0;  // no source: no rows
  info->estimatedCost = 1e9;
  return SQLITE_OK;
}

int open(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
  auto* c = new (std::nothrow) Cursor();
  if (!c) return SQLITE_NOMEM;
  *out = &c->base;
  return SQLITE_OK;
}

int close(sqlite3_vtab_cursor* cur) {
  delete reinterpret_cast<Cursor*>(cur);
  return SQLITE_OK;
}

// Starts a scan at row 0; without a source argument src is null and eof ends it at once.
int filter(sqlite3_vtab_cursor* cur, int idxNum, const char*, int argc, sqlite3_value** argv) {
  auto* c = reinterpret_cast<Cursor*>(cur);
  c->row = 0;
  c->src = idxNum == 1 && argc == 1 ? static_cast<const RowSource*>(sqlite3_value_pointer(argv[0], kPointerType))
                                    : nullptr;
  return SQLITE_OK;
}

int next(sqlite3_vtab_cursor* cur) {
  ++reinterpret_cast<Cursor*>(cur)->row;
  return SQLITE_OK;
}

int eof(sqlite3_vtab_cursor* cur) {
  auto* c = reinterpret_cast<Cursor*>(cur);
  return !c->src || c->row >= c->src->Rows();
}

// SQLite calls this only while eof is false, so src is not null here.
int column(sqlite3_vtab_cursor* cur, sqlite3_context* ctx, int col) {
  auto* c = reinterpret_cast<Cursor*>(cur);
  if (col < 0 || col >= kRowSourceColumns) {
    sqlite3_result_null(ctx);
    return SQLITE_OK;
  }
  Cell out(ctx);
  c->src->Column(c->row, col, out);
  return SQLITE_OK;
}

int rowid(sqlite3_vtab_cursor* cur, sqlite_int64* id) {
  *id = static_cast<sqlite_int64>(reinterpret_cast<Cursor*>(cur)->row) + 1;
  return SQLITE_OK;
}

const sqlite3_module kModule = {
    /* iVersion */ 0,
    /* xCreate */ nullptr,  // eponymous only
    connect,
    bestIndex,
    disconnect,
    /* xDestroy */ nullptr,
    open,
    close,
    filter,
    next,
    eof,
    column,
    rowid,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

// No copy is made: the bytes must stay valid while SQLite uses the value. TextCopy suits
// short-lived text.
void Cell::Text(std::string_view v) {
  sqlite3_result_text64(ctx_, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
}

void Cell::TextCopy(std::string_view v) {
  sqlite3_result_text64(ctx_, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void Cell::Int(int64_t v) { sqlite3_result_int64(ctx_, v); }

// No destructor is passed, so ownership stays with the caller. The const_cast only satisfies the C
// signature.
void Stmt::BindRows(int pos, const RowSource* src) {
  sqlite3_bind_pointer(st_, pos, const_cast<RowSource*>(src), kPointerType, nullptr);
}

int registerRows(sqlite3* db) { return sqlite3_create_module_v2(db, "qv_rows", &kModule, nullptr, nullptr); }

}  // namespace qv::store
