// Read-only looks at the tables of the conversion, through the data-access
// layer only: recordsets opened read-only, on a table's name or (where the
// provider takes one) a SELECT statement, and the engine's catalog through
// Connection::OpenSchema. Nothing here writes or creates anything.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conversion/qeldb_global.h"
#include "db/adodb.h"
#include "engine/resume_plan.h"

namespace qel::engine {

// A value of the catalog as text: its text, "" for anything else.
std::string TextOf(const db::Value& v);

// Whether `column` is one of the four columns of the conversion (NoteID,
// ClassID, Time_stamp, NoteText), in any case.
bool IsConversionColumn(std::string_view column);

// The names of the columns of `table`, in order, as the catalog gives them.
// Throws db::Error when the catalog cannot be read.
std::vector<std::string> ColumnNames(db::Connection& conn, const char* table);

// A read-only recordset on `table`, or null with the engine's reason in
// `why_not` (a missing table, above all).
std::unique_ptr<db::Recordset> OpenForReading(db::Connection& conn, std::string_view table,
                                              std::string& why_not);

// The number of rows of `table`: by SELECT COUNT(*) where the provider takes
// a statement, otherwise by moving through the rows without reading their
// bodies. Nullopt when the table cannot be read.
std::optional<std::int64_t> CountRows(db::Connection& conn, std::string_view table);

// Names of the indexes on `table`, from the engine's catalog. Nullopt, with
// the reason in `why_not`, when no catalog could be read.
std::optional<std::vector<std::string>> IndexNames(db::Connection& conn, std::string_view table,
                                                   std::string& why_not);

// True when `names` (as IndexNames gives them) hold an index called `index`.
bool HasIndex(const std::vector<std::string>& names, std::string_view index);

// What the catalog calls `table`: "TABLE", "VIEW", or "" when there is no
// such object. Nullopt, with the reason in `why_not`, when no catalog could
// be read.
std::optional<std::string> ObjectType(db::Connection& conn, std::string_view table,
                                      std::string& why_not);

// One thing of "notes" that the table a convert puts in its place does not
// have: what it is (`kind`) and, in a sentence, what the user must recreate
// afterwards.
struct LeftBehind {
  std::string kind;
  std::string message;
  // The name of the thing (an index's, a trigger's, a column's, a grantee
  // and permission), where the catalog gives one.
  std::string object = "";
};

// What a convert of the unconverted "notes" would leave behind on
// "old_notes", as the catalog shows it: a primary key or a unique index on
// NoteID, other indexes than the three it makes, triggers, defaults, check
// constraints, identity columns, foreign keys of notes and those that point
// at it, permissions, and columns beyond the four, whose values stay in
// old_notes only. A view named notes (on an engine that renames views) is one
// such thing. Nothing when notes is missing, has no NoteText or is already
// converted (a convert then changes nothing); one
// "catalog_unknown" entry when the catalog cannot be read.
std::vector<LeftBehind> WhatStaysBehind(db::Connection& conn);

// What the database holds of the capture of convert --online: its change
// table (kChangeTable of online_command.h) and the three triggers on notes
// that fill it (kChangeTriggers), told from other things of those names by
// their definition.
enum class CaptureState {
  kNone,     // no object named as the change table, none of the triggers
  kWhole,    // the change table, with its two columns Seq and NoteID (whole
             // numbers), and all three triggers on notes
  kPartial,  // some of that: the change table without all three triggers,
             // or some of the triggers without the change table
  kForeign,  // a table (or view) named as the change table that is not ours:
             // other columns; whatever triggers of our names notes has
};

struct Capture {
  CaptureState state = CaptureState::kNone;
  // A table of the change table's name with the change table's columns.
  bool change_table = false;
  // Those of kChangeTriggers that notes has, in kChangeTriggers' order.
  std::vector<std::string> triggers;
  // kForeign: the columns of the object of the change table's name, as the
  // catalog gives them (none for an object without columns).
  std::vector<std::string> foreign_columns;
};

// Reads the catalog only. Throws db::Error, with the catalog's reason, when
// it cannot be read.
Capture FindCapture(db::Connection& conn);

// What the catalog holds under the name of a table of ours, `table`: nothing,
// our table (a table whose columns are `columns`, in any order and case;
// a column named Seq a whole number), or another object (`ours` false; its
// columns as the catalog gives them). Throws as FindCapture does.
struct OwnTable {
  bool present = false;
  bool ours = false;
  std::vector<std::string> columns;
};
OwnTable FindOwnTable(db::Connection& conn, const char* table,
                      const std::vector<std::string>& columns);

// Whether the database takes the writes of a convert, told without writing
// anything: on the embedded engine, whether this process may write the
// database file, its journal files beside it and create files in its folder
// (a read-only mount, a file or a folder of someone else); on a server, by
// the login's permissions (HAS_PERMS_BY_NAME: CREATE TABLE in the database,
// ALTER and INSERT on the default schema, ALTER on notes where notes is
// there) and the database's updateability.
struct WriteAccess {
  enum class Answer { kYes, kNo, kUnknown };
  Answer answer = Answer::kUnknown;
  // kNo: why not, a sentence's part ("the file system that holds it is
  // mounted read-only"); kUnknown: why it could not be told.
  std::string why;
};
WriteAccess TestWriteAccess(db::Connection& conn);

// A column's Field.Type as a reader knows it: "IMAGE", "NTEXT", ...
std::string TypeName(int ado_type);

// The type of `table`'s NoteText as a reader knows it: TypeName(ado_type),
// but "NVARCHAR(MAX)" for wide long text that the catalog declares as
// NVARCHAR (which a recordset reports as NTEXT is reported). TypeName when the
// catalog cannot be read.
std::string NoteTextTypeName(db::Connection& conn, const char* table, int ado_type);

// The plain columns of new_notes, each with the type the conversion creates
// it with (Connection::StoresValue tells what it takes).
struct PlainColumn {
  const char* column;
  int type;
};
inline constexpr PlainColumn kNewNotesPlainColumns[] = {{qeldbGlobal::kNoteID, db::adInteger},
                                                        {qeldbGlobal::kClassID, db::adInteger},
                                                        {qeldbGlobal::kTimeStamp, db::adDouble}};

// The number of the error when the catalog cannot be read.
inline constexpr std::int64_t kCatalogUnread = 1;

// Whether the catalog holds `table`; throws db::Error (kCatalogUnread) when
// it cannot be read.
bool TableExists(db::Connection& conn, const char* table);

// The plain columns of notes read at once (NoteID ascending), as new_notes
// would take them: the NoteIDs, and the rows that new_notes would refuse (a
// NULL ClassID or Time_stamp, a value its column does not take), in words.
struct PlainColumnsScan {
  NoteIds note_ids;
  std::string refused;
};

PlainColumnsScan ScanPlainColumns(db::Connection& conn);

}  // namespace qel::engine
