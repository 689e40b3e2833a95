/*
 * Wraps a database connection so that the live line names a phase for the work asked of it, while
 * the work itself goes on to the wrapped connection. A request for a recordset is first sorted
 * into a use, which picks the label and decides what the returned recordset does with the rows and
 * values passing through it. The connection and its recordsets share one PhaseWatch: a row count
 * learnt by one recordset becomes the total shown when the same table is read later, and the
 * number of open adding recordsets tells whether a read belongs to the copy.
 */
#include "cli/phase_watch.h"

#include <optional>
#include <utility>

#include "conversion/qeldb_global.h"
#include "conversion/qeldb_statements.h"
#include "db/adodb.h"
#include "db/connection_string.h"

namespace qel::cli {

namespace {

using namespace qeldbGlobal;

bool StartsNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && db::EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

// The table after FROM in a SELECT, or the source itself when it is a name.
std::string TableOf(std::string_view source) {
  if (!StartsNoCase(source, "SELECT ")) return std::string(source);
  // The offset found in the lower-case copy is used on the original, so the two must have the same
  // length. "SELECT NoteID FROM notes WHERE ..." gives "notes", in the case it was written in.
  const std::string lower = db::LowerAscii(source);
  const std::size_t from = lower.find(" from ");
  if (from == std::string::npos) return "a query";
  const std::string_view rest = source.substr(from + 6);
  return std::string(rest.substr(0, rest.find_first_of(" \r\n")));
}

// kRead counts rows as they pass, kCount takes the value fetched as the table's total, kAdd keeps
// the adding count raised while it is open, and kCopyRead leaves the line and the totals alone.
enum class Use { kRead, kCount, kAdd, kCopyRead };

class WatchedRecordset : public db::RecordsetWrapper {
 public:
  // The phase is taken at construction, so OpenRecordset must set the label before it builds this
  // object; the rows are then reported against that phase.
  WatchedRecordset(std::unique_ptr<db::RecordsetImpl> inner, Use use, std::string table,
                   std::shared_ptr<PhaseWatch> watch)
      : RecordsetWrapper(std::move(inner)),
        use_(use),
        table_(std::move(table)),
        watch_(std::move(watch)),
        phase_(watch_->live.phase()) {
    // Reached only after the inner open has succeeded, so a refused open leaves the count as it
    // was. The destructor takes it back, and with copying deleted that happens once.
    if (use_ == Use::kAdd) ++watch_->adding;
  }
  ~WatchedRecordset() override {
    if (use_ == Use::kAdd) --watch_->adding;
  }
  WatchedRecordset(const WatchedRecordset&) = delete;
  WatchedRecordset& operator=(const WatchedRecordset&) = delete;

  bool Eof() override {
    const bool eof = target().Eof();
    // A total is stored only when the end is reached: a read given up halfway leaves the earlier
    // total, and an empty recordset stores 0.
    if (eof && use_ == Use::kRead) watch_->totals[table_] = rows_;
    return eof;
  }
  void MoveNext() override {
    // Moves first, so a move that throws is not counted.
    target().MoveNext();
    if (use_ != Use::kRead) return;
    ++rows_;
    ++watch_->rows_read;
    watch_->live.Rows(phase_, rows_);
  }
  db::Value GetValue(int index) override {
    db::Value v = target().GetValue(index);
    if (use_ == Use::kCount && v.kind() == db::Value::Kind::kInteger) {
      watch_->totals[table_] = v.AsInteger();
    }
    return v;
  }

 private:
  Use use_;
  std::string table_;
  std::shared_ptr<PhaseWatch> watch_;
  int phase_;
  std::int64_t rows_ = 0;
};

class WatchedConnection : public db::ConnectionWrapper {
 public:
  WatchedConnection(std::unique_ptr<db::ConnectionImpl> inner, std::shared_ptr<PhaseWatch> watch)
      : ConnectionWrapper(std::move(inner)), watch_(std::move(watch)) {}

  void Execute(std::string_view command_text) override {
    watch_->live.Phase(StatementPhase(command_text));
    target().Execute(command_text);
  }

  // Whole rows read by one statement (verify on the embedded engine): shown
  // as a recordset's reading of the table is.
  std::optional<std::vector<int>> ReadStoredRows(
      std::string_view table, const std::vector<std::string>& columns,
      const std::function<void(const std::vector<db::Value>&)>& row) override {
    // Without a callback the call goes straight through: the lambda below would otherwise hide
    // that `row` is empty and then call it.
    if (!row) return target().ReadStoredRows(table, columns, row);
    const std::string name(table);
    std::optional<std::int64_t> total;
    if (const auto it = watch_->totals.find(name); it != watch_->totals.end()) total = it->second;
    watch_->live.Phase("reading " + name, total);
    const int phase = watch_->live.phase();
    std::int64_t rows = 0;
    auto found = target().ReadStoredRows(table, columns, [&](const std::vector<db::Value>& v) {
      row(v);
      ++rows;
      ++watch_->rows_read;
      watch_->live.Rows(phase, rows);
    });
    // With no result the earlier total stays in place.
    if (found) watch_->totals[name] = rows;
    return found;
  }

  std::unique_ptr<db::RecordsetImpl> OpenRecordset(std::string_view source, int cursor_type,
                                                   int lock_type) override {
    const std::string table = TableOf(source);
    Use use = Use::kRead;
    std::optional<std::int64_t> total;
    // The order of these tests matters: any lock but read-only means adding, a count is recognised
    // before a copy read, and a copy read before the read that stands in for a refused count.
    if (lock_type != db::adLockReadOnly) {
      use = Use::kAdd;
      watch_->live.Phase(table == kNewTable ? "copying notes into new_notes"
                                            : "adding rows to " + table);
    } else if (StartsNoCase(source, "SELECT COUNT(")) {
      use = Use::kCount;
      watch_->live.Phase("counting the rows of " + table);
    } else if (watch_->reads_in_copy && watch_->adding > 0) {
      use = Use::kCopyRead;
    } else if (watch_->counting == table) {
      // Cleared at once, so only this read is labelled a count. After a refused count of notes,
      // the next read of notes shows as counting and its end stores the total, which a later read
      // then shows.
      watch_->counting.clear();
      watch_->live.Phase("counting the rows of " + table);
    } else {
      if (const auto it = watch_->totals.find(table); it != watch_->totals.end()) {
        total = it->second;
      }
      watch_->live.Phase("reading " + table, total);
    }
    try {
      return std::make_unique<WatchedRecordset>(
          target().OpenRecordset(source, cursor_type, lock_type), use, table, watch_);
    } catch (...) {
      if (use == Use::kCount) watch_->counting = table;
      throw;
    }
  }

 private:
  std::shared_ptr<PhaseWatch> watch_;
};

}  // namespace

std::string StatementPhase(std::string_view statement) {
  // The whole text is compared with what the conversion's own builders return, so a statement that
  // differs in one character gets the general label at the end.
  if (statement == CreateTableStatement()) return "creating new_notes";
  if (statement == RenameStatement(kCurrentTable, kOldTable)) return "renaming notes to old_notes";
  if (statement == RenameStatement(kNewTable, kCurrentTable)) return "renaming new_notes to notes";
  for (const char* column : {kNoteID, kClassID, kTimeStamp}) {
    if (statement == IndexStatement(column)) return std::string("indexing notes on ") + column;
  }
  return "running a statement";
}

std::unique_ptr<db::ConnectionImpl> WatchPhases(std::unique_ptr<db::ConnectionImpl> inner,
                                                std::shared_ptr<PhaseWatch> watch) {
  return std::make_unique<WatchedConnection>(std::move(inner), std::move(watch));
}

}  // namespace qel::cli
