#include "engine/streamer_statements.h"

#include <cctype>
#include <cstdlib>

#include "conversion/qeldb_global.h"
#include "conversion/qeldb_statements.h"
#include "db/stored_rows.h"
#include "engine/stop.h"

namespace qel::engine {

namespace {

using namespace qeldbGlobal;

// The embedded engine's primary result codes of a lock not had.
constexpr std::int64_t kSqliteBusy = 5, kSqliteInterrupt = 9;

std::string DropTrigger(const char* name) { return std::string("DROP TRIGGER ") + name; }

// The embedded engine keeps any value in a column without a type, as it
// came. Seq is the row's own key: a new entry takes one above the highest
// there, and the catch-up deletes the entries it read in ascending runs, so
// the entries not yet read are never among those deleted (no
// AUTOINCREMENT, which would leave a table sqlite_sequence behind for good).
std::vector<std::string> EmbeddedCapture(const std::string&) {
  const std::string log = std::string("INSERT INTO ") + kChangeTable + "(NoteID) VALUES ";
  return {
      std::string("CREATE TABLE ") + kChangeTable + " (Seq INTEGER PRIMARY KEY, NoteID)",
      std::string("CREATE TRIGGER ") + kChangeTriggers[0] + " AFTER INSERT ON " + kCurrentTable +
          " BEGIN " + log + "(NEW.NoteID); END",
      std::string("CREATE TRIGGER ") + kChangeTriggers[1] + " AFTER UPDATE ON " + kCurrentTable +
          " BEGIN " + log + "(OLD.NoteID); " + log + "(NEW.NoteID); END",
      std::string("CREATE TRIGGER ") + kChangeTriggers[2] + " AFTER DELETE ON " + kCurrentTable +
          " BEGIN " + log + "(OLD.NoteID); END",
  };
}

// The server's triggers read the rows a statement changed from `inserted`
// and `deleted`, and count no rows of their own (SET NOCOUNT ON), so that an
// application sees the counts it saw before.
std::vector<std::string> ServerCapture(const std::string& note_id_type) {
  const std::string log =
      std::string("INSERT INTO ") + kChangeTable + " (NoteID) SELECT " + kNoteID + " FROM ";
  auto trigger = [&](const char* name, const char* event, const std::string& body) {
    return std::string("CREATE TRIGGER ") + name + " ON " + kCurrentTable + " AFTER " + event +
           " AS BEGIN SET NOCOUNT ON; " + body + "; END";
  };
  return {
      std::string("CREATE TABLE ") + kChangeTable +
          " (Seq BIGINT IDENTITY(1,1) PRIMARY KEY, NoteID " + note_id_type + ")",
      trigger(kChangeTriggers[0], "INSERT", log + "inserted"),
      trigger(kChangeTriggers[1], "UPDATE",
              log + "deleted UNION ALL SELECT " + kNoteID + " FROM inserted"),
      trigger(kChangeTriggers[2], "DELETE", log + "deleted"),
  };
}

std::optional<std::string> AnyType(db::Connection&, std::string&) { return std::string(); }

// Every whole-number type in BIGINT; a decimal type as it is; a float as
// FLOAT. Anything else is no NoteID an online run can carry.
std::optional<std::string> ServerNoteIdType(db::Connection& conn, std::string& why_not) {
  db::Recordset rs;
  rs.Open(std::string("SELECT DATA_TYPE, NUMERIC_PRECISION, NUMERIC_SCALE FROM "
                      "INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = '") +
              kCurrentTable + "' AND COLUMN_NAME = '" + kNoteID +
              "' AND TABLE_SCHEMA = SCHEMA_NAME()",
          conn, db::adOpenForwardOnly, db::adLockReadOnly);
  if (rs.Eof()) {
    rs.Close();
    why_not = "the type of notes.NoteID could not be read from INFORMATION_SCHEMA.COLUMNS";
    return std::nullopt;
  }
  std::string type;
  const db::Value name = rs.Fields("DATA_TYPE").GetValue();
  for (const char c : name.kind() == db::Value::Kind::kText ? name.AsText() : std::string()) {
    type += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  auto number = [](const db::Value& v) -> std::optional<std::int64_t> {
    if (v.kind() == db::Value::Kind::kInteger) return v.AsInteger();
    if (v.kind() == db::Value::Kind::kText) return std::atoll(v.AsText().c_str());
    return std::nullopt;
  };
  const std::optional<std::int64_t> precision = number(rs.Fields("NUMERIC_PRECISION").GetValue());
  const std::optional<std::int64_t> scale = number(rs.Fields("NUMERIC_SCALE").GetValue());
  rs.Close();
  if (type == "tinyint" || type == "smallint" || type == "int" || type == "bigint") return "BIGINT";
  if (type == "float" || type == "real") return "FLOAT";
  if ((type == "decimal" || type == "numeric") && precision && scale) {
    return "NUMERIC(" + std::to_string(*precision) + ", " + std::to_string(*scale) + ")";
  }
  why_not = "notes.NoteID is of type " + type + ", not a number";
  return std::nullopt;
}

}  // namespace

std::vector<std::string> RemoveCaptureList() {
  std::vector<std::string> s;
  for (const char* trigger : kChangeTriggers) s.push_back(DropTrigger(trigger));
  s.push_back(std::string("DROP TABLE ") + kChangeTable);
  return s;
}

namespace {

std::vector<std::string> AllButFirstRemoval() {
  std::vector<std::string> s = RemoveCaptureList();
  s.erase(s.begin());
  return s;
}

OnlineStatements Embedded() {
  return {
      AnyType,
      EmbeddedCapture,
      nullptr,
      "BEGIN TRANSACTION",
      "COMMIT",
      "ROLLBACK",
      // The engine's write lock on the whole database; the wait is bounded by
      // the cut-over's timer.
      [](long) { return std::vector<std::string>{"BEGIN IMMEDIATE"}; },
      false,
      {},
      {},
      RemoveCaptureList(),
      // The engine's busy lock (its wait given up, or stopped by the
      // cut-over's timer); anything else (a database file replaced, a
      // disk gone) is no lock that a later attempt may have.
      [](const db::Error& e) {
        const std::int64_t primary = e.Number() & 0xFF;
        return primary == kSqliteBusy || primary == kSqliteInterrupt;
      },
  };
}

// SQL Server honours the table hints of the SELECT (an exclusive table lock
// held to the end of the transaction); the test server (PostgreSQL with
// Babelfish) ignores them. The DROP TRIGGER, the first removal of the
// capture, takes an exclusive lock on notes on both (a schema-modification
// lock; PostgreSQL's ACCESS EXCLUSIVE), within the bound of SET LOCK_TIMEOUT.
OnlineStatements Server() {
  return {
      ServerNoteIdType,
      ServerCapture,
      [](long timeout_ms) { return "SET LOCK_TIMEOUT " + std::to_string(timeout_ms); },
      "BEGIN TRANSACTION",
      "COMMIT TRANSACTION",
      "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION",
      [](long timeout_ms) {
        return std::vector<std::string>{
            "SET LOCK_TIMEOUT " + std::to_string(timeout_ms),
            "BEGIN TRANSACTION",
            std::string("SELECT TOP (0) 1 FROM ") + kCurrentTable + " WITH (TABLOCKX, HOLDLOCK)",
            DropTrigger(kChangeTriggers[0]),
        };
      },
      true,
      {"SET LOCK_TIMEOUT -1"},
      // new_notes renamed and back: no other session uses it.
      {"BEGIN TRANSACTION", RenameStatement(kNewTable, "qel_new_notes_warm_up")},
      AllButFirstRemoval(),
      // SQL Server's error 1222; the test server's text (under a number of its
      // own); a wait stopped by the cut-over's timer.
      [](const db::Error& e) {
        const std::string& d = e.Description();
        return e.Number() == 1222 || d.find("lock timeout") != std::string::npos ||
               d.find("Lock request time out") != std::string::npos ||
               d.find("cancel") != std::string::npos;
      },
  };
}

}  // namespace

OnlineEngine EngineOf(db::Connection& conn) {
  return db::ReadStoredRows(conn, "sqlite_master", {"name"}, nullptr) ? OnlineEngine::kEmbedded
                                                                      : OnlineEngine::kServer;
}

const OnlineStatements& StatementsFor(OnlineEngine engine) {
  static const OnlineStatements embedded = Embedded(), server = Server();
  return engine == OnlineEngine::kEmbedded ? embedded : server;
}

void Rollback(db::Connection& conn, const OnlineStatements& sql) {
  db::ErrInfo Err;
  Err.Run([&] { conn.Execute(sql.rollback, db::adExecuteNoRecords); });
}

void EndLockBound(db::Connection& conn, const OnlineStatements& sql) {
  for (const std::string& s : sql.end_of_bound) conn.Execute(s, db::adExecuteNoRecords);
}

void WarmUp(db::Connection& conn, const OnlineStatements& sql) {
  if (sql.warm_up.empty()) return;
  try {
    for (const std::string& s : sql.warm_up) conn.Execute(s, db::adExecuteNoRecords);
  } catch (const Interrupted&) {
    Rollback(conn, sql);
    throw;
  } catch (const db::Error&) {
    // Only time is at stake.
  }
  Rollback(conn, sql);
}

}  // namespace qel::engine
