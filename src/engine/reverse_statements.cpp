/*
 * Builds the SQL that sets up, locks and takes down the recording of writes to notes, in one
 * dialect for the embedded engine and one for the server. Nothing is executed here: the functions
 * return texts, to be run in the order given on one connection. The trigger names are used by
 * place: insert, update, delete.
 */
#include "engine/reverse_statements.h"

#include "conversion/qeldb_global.h"
#include "conversion/qeldb_statements.h"

namespace qel::engine {

namespace {

using namespace qeldbGlobal;

// Makes a string literal: each quote in `s` is doubled so that it cannot end the literal early,
// and it's becomes 'it''s'.
std::string Quoted(const std::string& s) {
  std::string q = "'";
  for (const char c : s) q += c == '\'' ? std::string("''") : std::string(1, c);
  return q + "'";
}

std::string WindowTable(const char* text_type) {
  return std::string("CREATE TABLE ") + kRevertWindowTable + " (Since " + text_type +
         ", NotesColumns " + text_type + ")";
}

}  // namespace

std::vector<std::string> ReverseCaptureStatements(OnlineEngine engine,
                                                  const std::string& note_id_type,
                                                  const std::string& since,
                                                  const std::string& columns) {
  std::vector<std::string> s;
  const std::string log = std::string("INSERT INTO ") + kRevertChangeTable + " (NoteID) ";
  if (engine == OnlineEngine::kEmbedded) {
    s.push_back(std::string("CREATE TABLE ") + kRevertChangeTable +
                " (Seq INTEGER PRIMARY KEY, NoteID)");
    s.push_back(std::string("CREATE TRIGGER ") + kRevertTriggers[0] + " AFTER INSERT ON " +
                kCurrentTable + " BEGIN " + log + "VALUES (NEW.NoteID); END");
    // Both NoteIDs are recorded, because an update may change the NoteID itself: from 4 to 9, the
    // row 4 has to go from old_notes and the row 9 has to come.
    s.push_back(std::string("CREATE TRIGGER ") + kRevertTriggers[1] + " AFTER UPDATE ON " +
                kCurrentTable + " BEGIN " + log + "VALUES (OLD.NoteID); " + log +
                "VALUES (NEW.NoteID); END");
    s.push_back(std::string("CREATE TRIGGER ") + kRevertTriggers[2] + " AFTER DELETE ON " +
                kCurrentTable + " BEGIN " + log + "VALUES (OLD.NoteID); END");
    s.push_back(WindowTable("TEXT"));
  } else {
    const std::string from = log + "SELECT " + kNoteID + " FROM ";
    auto trigger = [&](const char* name, const char* event, const std::string& body) {
      // These triggers run once a statement, not once a row, so their bodies select from inserted
      // and deleted. NOCOUNT ON keeps their inserts from adding row counts to the writer's
      // results.
      return std::string("CREATE TRIGGER ") + name + " ON " + kCurrentTable + " AFTER " + event +
             " AS BEGIN SET NOCOUNT ON; " + body + "; END";
    };
    s.push_back(std::string("CREATE TABLE ") + kRevertChangeTable +
                " (Seq BIGINT IDENTITY(1,1) PRIMARY KEY, NoteID " + note_id_type + ")");
    s.push_back(trigger(kRevertTriggers[0], "INSERT", from + "inserted"));
    s.push_back(trigger(kRevertTriggers[1], "UPDATE",
                        from + "deleted UNION ALL SELECT " + kNoteID + " FROM inserted"));
    s.push_back(trigger(kRevertTriggers[2], "DELETE", from + "deleted"));
    s.push_back(WindowTable("NVARCHAR(4000)"));
  }
  s.push_back(std::string("INSERT INTO ") + kRevertWindowTable + " (Since, NotesColumns) VALUES (" +
              Quoted(since) + ", " + Quoted(columns) + ")");
  return s;
}

std::vector<std::string> RemoveReverseCapture(const std::vector<std::string>& triggers,
                                              bool change_table, bool window_table) {
  // The triggers go first, so that at no step does one stand whose change table is gone.
  std::vector<std::string> s;
  for (const std::string& t : triggers) s.push_back("DROP TRIGGER " + t);
  if (change_table) s.push_back(std::string("DROP TABLE ") + kRevertChangeTable);
  if (window_table) s.push_back(std::string("DROP TABLE ") + kRevertWindowTable);
  return s;
}

std::vector<std::string> ReverseLock(OnlineEngine engine, long timeout_ms) {
  if (engine == OnlineEngine::kEmbedded) return {"BEGIN IMMEDIATE"};
  // The SELECT returns no row; it is there for its hints, which ask for an exclusive table lock
  // kept to the end of the transaction. The timeout is set before it so that the wait is bounded.
  // A rollback brings the dropped trigger back.
  return {
      "SET LOCK_TIMEOUT " + std::to_string(timeout_ms),
      "BEGIN TRANSACTION",
      std::string("SELECT TOP (0) 1 FROM ") + kCurrentTable + " WITH (TABLOCKX, HOLDLOCK)",
      std::string("DROP TRIGGER ") + kRevertTriggers[0],
  };
}

// The rename is left uncommitted: the caller has to roll back, also after an error, or old_notes
// would keep the trial name.
std::vector<std::string> ReverseWarmUp(OnlineEngine engine) {
  if (engine == OnlineEngine::kEmbedded) return {};
  // old_notes renamed and back: no other session uses it.
  return {"BEGIN TRANSACTION", RenameStatement(kOldTable, "qel_old_notes_warm_up")};
}

std::string DropIndexStatement(OnlineEngine engine, const std::string& name, const char* table) {
  if (engine == OnlineEngine::kEmbedded) return "DROP INDEX [" + name + "]";
  return "DROP INDEX [" + name + "] ON " + table;
}

}  // namespace qel::engine
