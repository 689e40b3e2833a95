#include "cli/online_statements.h"

#include "cli/online_command.h"
#include "conversion/qeldb_global.h"
#include "conversion/qeldb_statements.h"
#include "db/stored_rows.h"

namespace qel::cli {

namespace {

using namespace qeldbGlobal;

std::string DropTrigger(const char* name) { return std::string("DROP TRIGGER ") + name; }

std::vector<std::string> EmbeddedCapture() {
  const std::string log = std::string("INSERT INTO ") + kChangeTable + "(NoteID) VALUES ";
  return {
      std::string("CREATE TABLE ") + kChangeTable +
          " (Seq INTEGER PRIMARY KEY AUTOINCREMENT, NoteID INTEGER)",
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
std::vector<std::string> ServerCapture() {
  const std::string log =
      std::string("INSERT INTO ") + kChangeTable + " (NoteID) SELECT " + kNoteID + " FROM ";
  auto trigger = [&](const char* name, const char* event, const std::string& body) {
    return std::string("CREATE TRIGGER ") + name + " ON " + kCurrentTable + " AFTER " + event +
           " AS BEGIN SET NOCOUNT ON; " + body + "; END";
  };
  return {
      std::string("CREATE TABLE ") + kChangeTable +
          " (Seq BIGINT IDENTITY(1,1) PRIMARY KEY, NoteID INT)",
      trigger(kChangeTriggers[0], "INSERT", log + "inserted"),
      trigger(kChangeTriggers[1], "UPDATE",
              log + "deleted UNION ALL SELECT " + kNoteID + " FROM inserted"),
      trigger(kChangeTriggers[2], "DELETE", log + "deleted"),
  };
}

std::vector<std::string> AllButFirstRemoval() {
  std::vector<std::string> s = RemoveCaptureList();
  s.erase(s.begin());
  return s;
}

OnlineStatements Embedded() {
  return {
      EmbeddedCapture(),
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
      [](const db::Error&) { return true; },
  };
}

// SQL Server honours the table hints of the SELECT (an exclusive table lock
// held to the end of the transaction); the test server (PostgreSQL with
// Babelfish) ignores them. The DROP TRIGGER, the first removal of the
// capture, takes an exclusive lock on notes on both (a schema-modification
// lock; PostgreSQL's ACCESS EXCLUSIVE), within the bound of SET LOCK_TIMEOUT.
OnlineStatements Server() {
  return {
      ServerCapture(),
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

}  // namespace qel::cli
