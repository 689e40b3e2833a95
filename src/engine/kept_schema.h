// convert --keep-schema: the whole definition of "notes" read from the
// engine's catalog, and what makes the converted table have it again. The
// new table is created with every column of notes, in order, with its type,
// NULL-ability, default, collation and identity (only NoteText takes the
// text type); every column is copied; and after the renames the converted
// notes gets, in the transaction of the swap, the indexes, triggers and
// permissions that notes had, and the foreign keys of other tables that
// pointed at notes point at it again, checked against their rows.
//
// Where a name must be unique in the whole database or schema (a trigger or
// a constraint on a server, a trigger on the embedded engine), old_notes
// keeps it, and the converted table's object takes the name with
// kRenamedSuffix, numbered where the database holds that too (FreeNames of
// kept_schema_engines.h; told in `renamed`). Index names are a table's own on
// both engines and are kept, but for one whose name the server keeps with
// the table's it was made on and another table holds so.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "conversion/window_system.h"
#include "db/adodb.h"
#include "engine/catalog.h"

namespace qel::engine {

// The type NoteText becomes: NTEXT, as a plain convert makes it, or
// NVARCHAR(MAX) (--text-type nvarchar-max).
enum class TextType { kNText, kNVarCharMax };

// "NTEXT" or "NVARCHAR(MAX)" as the engine of `conn` takes it in a CREATE
// TABLE (the embedded engine takes a size in words only as a quoted name).
std::string TextTypeSql(TextType type, db::Connection& conn);

inline constexpr char kRenamedSuffix[] = "_converted";

// One thing the converted notes gets again after the renames, told as
// `what` ("the index ix_author (Author DESC, ClassID)"), of the kind check
// reports it under (LeftBehind::kind).
struct KeptStep {
  std::string kind;
  std::string what;
  std::vector<std::string> statements;
  // Statements composed when the step is taken, from what the database
  // holds then (the identity's last value); run after `statements`.
  std::function<std::vector<std::string>(db::Connection&)> compose = {};
  // An index's: the name it is made under.
  std::string name = "";
};

// One thing of the definition of the table read, as check tells it: its
// kind (as LeftBehind's), the name it goes by (or its column's), in words,
// and the statements that give it to the converted notes after a plain
// convert, from the catalog (none where the engine cannot add it to a table
// that exists: convert --keep-schema carries it).
struct KeptItem {
  std::string kind, object, what;
  std::vector<std::string> suggested;
  // Another name it is matched by: a unique index's, "unique (columns)".
  std::string alias = "";
};

// A name that the converted table's object could not keep.
struct Renamed {
  std::string what, from, to;
};

struct KeptSchema {
  // CREATE TABLE new_notes with every column and the table's constraints.
  std::string create;
  // The columns copied by value, in order: every column but NoteText.
  std::vector<std::string> copied;
  // Sent on each session that stores rows into new_notes before its first
  // row, and after its last (identity values kept as they are).
  std::vector<std::string> copy_begin, copy_end;
  // Around the two renames, in the swap's transaction.
  std::vector<std::string> before_renames, after_renames;
  // The three indexes a convert makes (NoteID, ClassID, Time_stamp) made after the
  // renames: all three, but one whose name an index of notes has.
  std::vector<const char*> conversion_indexes;
  // Said of one of them left out, or one that repeats an index or the
  // primary key of notes.
  std::vector<std::string> conversion_index_notes;
  // The indexes of notes, made on new_notes before the renames (a server
  // may keep an index under a name made of its table's: one made on notes
  // after the rename would meet the old one's).
  std::vector<KeptStep> indexes;
  // After the renames and the indexes, in order.
  std::vector<KeptStep> after_swap;
  // Statements whose rows tell a foreign key that the converted notes does
  // not satisfy (none where the engine checks the key as it is created).
  std::vector<std::string> key_checks;
  std::vector<Renamed> renamed;
  // What --keep-schema cannot give back, kinds as LeftBehind's.
  std::vector<LeftBehind> cannot_carry;
  // Everything of the definition but the four columns, one item a thing.
  std::vector<KeptItem> items;
};

// Reads the definition of notes (which must be there, unconverted) and
// composes what keeps it. Throws db::Error when the catalog cannot be read.
// `table`: the table read (old_notes, to tell what a converted notes lacks);
// the statements are for notes and new_notes all the same.
KeptSchema ReadKeptSchema(db::Connection& conn, TextType type, const std::string& table = "notes");

// The items of `old_notes` that `notes` has not (matched by kind and name,
// a name the converted table's object took being its own).
std::vector<KeptItem> MissingItems(const KeptSchema& old_notes, const KeptSchema& notes);

// The renames, the conversion's indexes that are made and what keeps the
// definition, in the transaction at hand. A step that fails throws
// db::Error, its description naming the step.
// `on_new_notes`: the names of the indexes new_notes has already (built
// ahead of an online cut-over), which are not made again.
void RenameAndKeep(db::Connection& conn, const KeptSchema& kept,
                   const std::vector<std::string>* on_new_notes = nullptr);

// The swap of a whole copy with the definition kept, in one transaction:
// the result as SwapTablesAndIndex gives it (0, or -1 once the failure was
// told in a box, everything rolled back).
std::int32_t SwapKeepingSchema(db::Connection& conn, WindowSystem& window_system,
                               const KeptSchema& kept);

// The names each object of the converted notes has, as told to the user.
std::vector<std::string> RenamedLines(const KeptSchema& kept);

// The kinds of `cannot_carry`, for --leave-behind.
inline constexpr const char* kCannotCarryKinds[] = {
    "computed_column", "column_type", "self_reference", "partitioned", "notes_is_view", "trigger"};

}  // namespace qel::engine
