#include "engine/inspector.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "conversion/qeldb_global.h"
#include "conversion/qeldb_statements.h"
#include "db/connection_string.h"
#include "db/utf16.h"
#include "engine/kept_schema.h"
#include "engine/reverse_statements.h"
#include "engine/reverter.h"
#include "engine/run_lock.h"
#include "engine/server_signals.h"
#include "engine/streamer_statements.h"
#include "engine/throttle.h"

namespace qel::engine {

using namespace qeldbGlobal;

const char* StateName(TablesState s) {
  switch (s) {
    case TablesState::kReady:
      return "ready";
    case TablesState::kConverted:
      return "converted";
    case TablesState::kBlocked:
      return "blocked";
    case TablesState::kSwapAtRenames:
      return "swap_cut_short_between_renames";
    case TablesState::kSwapAtIndexes:
      return "swap_cut_short_during_indexes";
    case TablesState::kCopyCutShort:
      return "copy_cut_short";
    case TablesState::kOnlineCutShort:
      return "online_cut_short";
  }
  return "";
}

std::string RowsText(const std::optional<std::int64_t>& n) {
  return n ? std::to_string(*n) + " rows" : "rows not countable";
}

// NoteID as a resume needs it, in words.
std::string NoteIdWords(const NoteIds& n) {
  return NamesEachRow(n) ? "NoteID is never NULL and each value comes once" : NoteIdFaults(n);
}

namespace {

using namespace qeldbGlobal;

constexpr std::size_t kFirstRows = 10;
const char* const kIndexedColumns[] = {kNoteID, kClassID, kTimeStamp};

// The conversion's own index statement, as a line to print (without its
// line end).
std::string CreateIndex(const char* column) {
  std::string s = IndexStatement(column);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

TableState Probe(db::Connection& conn, const char* table) {
  TableState t;
  std::unique_ptr<db::Recordset> rs = OpenForReading(conn, table, t.why_absent);
  if (!rs) {
    std::string why_not;
    const std::optional<std::string> type = ObjectType(conn, table, why_not);
    t.unreadable = type && !type->empty();
    return t;
  }
  t.exists = true;
  for (const char* column : {kNoteID, kClassID, kTimeStamp, kNoteText}) {
    try {
      const int type = rs->Fields(column).Type();
      if (std::string_view(column) == kNoteText) t.note_text_type = type;
    } catch (const db::Error&) {
      t.missing_columns.emplace_back(column);
    }
  }
  rs.reset();
  if (t.note_text_type) t.note_text_type_name = NoteTextTypeName(conn, table, *t.note_text_type);
  t.rows = CountRows(conn, table);
  return t;
}

// Whether bytes arriving in pieces are whole UTF-16LE: an even length, and
// every surrogate in a pair.
class Utf16Check {
 public:
  void Append(const db::Bytes& b) {
    bytes_ += b.size();
    units_.Append(b.data(), b.size(), scratch_);
    for (char16_t u : scratch_) Unit(u);
    scratch_.clear();
  }
  void Finish() {
    if (high_) lone_ = true;
  }
  bool odd() const { return bytes_ % 2 != 0; }
  bool lone() const { return lone_; }

 private:
  void Unit(char16_t u) {
    const bool is_high = u >= 0xD800 && u <= 0xDBFF;
    const bool is_low = u >= 0xDC00 && u <= 0xDFFF;
    if (high_) {
      high_ = false;
      if (is_low) return;
      lone_ = true;
    }
    if (is_high) {
      high_ = true;
    } else if (is_low) {
      lone_ = true;
    }
  }
  db::Utf16LeUnits units_;
  std::u16string scratch_;
  std::uint64_t bytes_ = 0;
  bool high_ = false;
  bool lone_ = false;
};

NotesScan ScanNotes(db::Connection& conn, bool bytes) {
  NotesScan s;
  std::string why_not;
  std::unique_ptr<db::Recordset> rs = OpenForReading(conn, kCurrentTable, why_not);
  if (!rs) throw db::Error(0, why_not);
  auto unstorable = [&](const NoteKey& key, const char* column, db::Value value) {
    if (s.unstorable++ < static_cast<std::int64_t>(kFirstRows)) {
      s.first_unstorable.push_back({s.rows, key, column, std::move(value)});
    }
  };
  for (; !rs->Eof(); rs->MoveNext()) {
    ++s.rows;
    const db::Value id = rs->Fields(kNoteID).GetValue();
    const NoteKey key = KeyOf(id);
    AddNoteId(s.note_ids, id);
    bool refused = false;
    for (const PlainColumn& t : kNewNotesPlainColumns) {
      db::Value v = rs->Fields(t.column).GetValue();
      if (v.IsNull()) {
        if (refused) continue;
        refused = true;
        ++s.refused;
        if (s.first_refused.size() < kFirstRows)
          s.first_refused.push_back({s.rows, key, t.column, {}});
      } else if (!conn.StoresValue(t.type, v)) {
        unstorable(key, t.column, std::move(v));
      }
    }
    Utf16Check utf16;
    bool taken = true;
    const bool has_body = ReadBody(rs->Fields(kNoteText), [&](const db::Value& piece) {
      if (piece.kind() == db::Value::Kind::kBinary) {
        s.body_bytes += static_cast<std::int64_t>(piece.AsBinary().size());
        if (bytes) utf16.Append(piece.AsBinary());
      } else if (piece.kind() == db::Value::Kind::kText) {
        s.body_bytes += static_cast<std::int64_t>(piece.AsText().size());
      } else if (taken) {
        // A number: the copy appends pieces of text or bytes only.
        taken = false;
        unstorable(key, kNoteText, piece);
      }
    });
    if (!has_body || !bytes) continue;
    utf16.Finish();
    if (utf16.odd() && s.odd++ < static_cast<std::int64_t>(kFirstRows)) s.first_odd.push_back(key);
    if (utf16.lone() && s.lone++ < static_cast<std::int64_t>(kFirstRows)) {
      s.first_lone.push_back(key);
    }
  }
  FinishNoteIds(s.note_ids);
  return s;
}

std::string KeyList(const std::vector<NoteKey>& keys, std::int64_t count) {
  std::string s;
  for (const NoteKey& k : keys) s += (s.empty() ? "" : ", ") + k.ToString();
  if (count > static_cast<std::int64_t>(keys.size())) s += ", ...";
  return s;
}

void Block(Inspection& r, std::string kind, std::string message) {
  if (r.state == TablesState::kReady) r.state = TablesState::kBlocked;
  r.findings.push_back({std::move(kind), std::move(message)});
}

// Whether new_notes has columns beyond the four: a copy that convert
// --keep-schema began, which a resume takes up only with the option.
bool KeptShape(db::Connection& conn) {
  try {
    const std::vector<std::string> columns = ColumnNames(conn, kNewTable);
    return !std::all_of(columns.begin(), columns.end(), IsConversionColumn);
  } catch (const db::Error&) {
    return false;
  }
}

// A new_notes beside an unconverted notes: a copy cut short, which convert
// --resume finishes when NoteID names each row and new_notes holds rows of
// notes only; otherwise a plain stop.
void ExamineNewNotes(db::Connection& conn, Inspection& r) {
  const NoteIds& notes = r.scan->note_ids;
  std::string why_not;
  if (r.new_notes.note_text_type != db::adLongVarWChar) {
    why_not = "its NoteText is not NTEXT, so it is not a copy that convert began";
  } else if (!r.old_notes.exists && !NamesEachRow(notes)) {
    why_not = "in notes, " + NoteIdWords(notes);
  } else if (!r.old_notes.exists) {
    const ResumePlan plan = PlanResume(notes.ids, ReadNoteIds(conn, kNewTable).ids, kResumeSpans);
    if (plan.extra > 0) {
      std::string ids;
      for (const std::int64_t id : plan.first_extra)
        ids += (ids.empty() ? "" : ", ") + std::to_string(id);
      why_not = "new_notes holds rows that are not rows of notes, or a row twice (NoteID " + ids +
                (plan.extra > static_cast<std::int64_t>(plan.first_extra.size()) ? ", ..." : "") +
                "; " + std::to_string(plan.extra) + " in all)";
    } else {
      r.resume_notes = static_cast<std::int64_t>(plan.ids.size());
      r.resume_copied = plan.present_count;
      r.resume_missing = plan.missing;
      if (r.state == TablesState::kReady) r.state = TablesState::kCopyCutShort;
      r.findings.push_back(
          {"copy_cut_short",
           "A copy was cut short: notes holds " + std::to_string(*r.resume_notes) +
               " rows, new_notes " + std::to_string(*r.resume_copied) + " of them, and " +
               std::to_string(*r.resume_missing) +
               " are missing from new_notes. A plain convert would stop at the table creation "
               "(Create Table Failed); convert --resume" +
               std::string(KeptShape(conn) ? " --keep-schema" : "") +
               " copies the missing rows only, then swaps and indexes the tables."});
      return;
    }
  } else {
    why_not = "old_notes exists";
  }
  Block(r, "new_notes_exists",
        "new_notes exists (" + RowsText(r.new_notes.rows) +
            "): a convert would stop at the table creation (Create Table Failed), and convert "
            "--resume cannot finish it: " +
            why_not + ". Drop it, or rename it to keep its rows, before converting.");
  r.suggested.push_back(std::string("DROP TABLE ") + kNewTable);
}

// Whether the database takes writes: a convert's first write fails where it
// does not, so that stops a convert as any other stop does.
void NoteWriteAccess(Inspection& r) {
  const WriteAccess& w = r.write_access;
  if (w.answer == WriteAccess::Answer::kNo) {
    Block(r, "not_writable",
          "The database does not take writes: " + w.why +
              ". A convert would fail at its first write, with nothing changed.");
  } else if (w.answer == WriteAccess::Answer::kUnknown) {
    r.findings.push_back(
        {"write_access_unknown", "Whether the database takes writes could not be told (" + w.why +
                                     "): a convert creates, fills and renames tables."});
  }
}

// Part of the capture of convert --online, without the rest: left by hand
// or by a failure of someone else's making (the online run creates and
// drops it whole, each time in one transaction).
void ExaminePartialCapture(db::Connection& conn, const Capture& capture, Inspection& r) {
  std::vector<std::string> missing;
  for (const char* t : kChangeTriggers) {
    if (std::find(capture.triggers.begin(), capture.triggers.end(), t) == capture.triggers.end()) {
      missing.emplace_back(t);
    }
  }
  auto list = [](const std::vector<std::string>& names) {
    std::string s;
    for (const std::string& n : names) s += (s.empty() ? "" : ", ") + n;
    return s;
  };
  auto triggers = [&](const std::vector<std::string>& names) {
    return std::string(names.size() == 1 ? "the trigger " : "the triggers ") + list(names);
  };
  std::string there, consequence;
  if (capture.change_table) {
    there = std::string("its change table ") + kChangeTable + " (" +
            RowsText(Probe(conn, kChangeTable).rows) + ")" +
            (capture.triggers.empty() ? std::string()
                                      : " and " + triggers(capture.triggers) + " on notes") +
            ", but not " + triggers(missing);
    consequence =
        "Changes to notes made without those triggers were not recorded, so a copy in new_notes "
        "may lack them, and convert --online --resume cannot finish it (its cut-over drops all "
        "three triggers).";
  } else {
    there = triggers(capture.triggers) + " on notes, but not its change table " + kChangeTable;
    consequence =
        "The triggers fire on every write to notes and fail without their change table: "
        "applications cannot write notes while they are there.";
  }
  Block(
      r, "online_capture_partial",
      "Part of the capture of an online conversion is there: " + there + ". " + consequence +
          " If an online conversion is starting or cutting over right now, run check again in "
          "a moment. Otherwise, while no convert runs, the statements below take what is left "
          "away" +
          (r.new_notes.exists ? std::string(", with new_notes (") + RowsText(r.new_notes.rows) + ")"
                              : std::string()) +
          "; a convert can start afresh after them.");
  for (const std::string& t : capture.triggers) r.suggested.push_back("DROP TRIGGER " + t);
  if (capture.change_table) r.suggested.push_back(std::string("DROP TABLE ") + kChangeTable);
  if (r.new_notes.exists) r.suggested.push_back(std::string("DROP TABLE ") + kNewTable);
}

// The capture of convert --online: a run to take up, or one that is not
// whole (true: nothing more to examine); a table of its name that is not
// ours is a finding.
bool ExamineCapture(db::Connection& conn, Inspection& r) {
  // The capture of convert --online (its change table and the triggers on
  // notes): a run under way, or cut short before its cut-over (which removes
  // it), notes as it was. A table of the change table's name that is not
  // ours is the application's.
  Capture capture;
  try {
    capture = FindCapture(conn);
  } catch (const db::Error&) {
    // No catalog: the change table is taken for ours when it can be read.
    capture.state = Probe(conn, kChangeTable).exists ? CaptureState::kWhole : CaptureState::kNone;
  }
  if (capture.state == CaptureState::kPartial) {
    ExaminePartialCapture(conn, capture, r);
    return true;
  }
  if (capture.state == CaptureState::kForeign) {
    const std::string columns = TextList(capture.foreign_columns,
                                         static_cast<std::int64_t>(capture.foreign_columns.size()));
    r.findings.push_back(
        {"change_table_name_taken",
         std::string("There is a table or view named ") + kChangeTable +
             " that is not the change table of an online conversion (" +
             (columns.empty() ? std::string("it has no columns") : "its columns: " + columns) +
             "; the online conversion's has Seq and NoteID): a convert leaves it alone, but "
             "convert --online needs that name for its change table. Rename it before an online "
             "conversion."});
  }
  if (capture.state == CaptureState::kWhole) {
    const TableState changes = Probe(conn, kChangeTable);
    r.state = TablesState::kOnlineCutShort;
    r.findings.push_back(
        {"online_cut_short",
         std::string("An online conversion is under way or was cut short: its change table ") +
             kChangeTable + " (" + RowsText(changes.rows) +
             ") and its triggers on notes record every change to notes, and new_notes holds " +
             RowsText(r.new_notes.rows) +
             " of the copy; notes is unconverted. convert --online --resume goes on with it. "
             "To give it up instead, while no convert runs, the statements below take the "
             "triggers, the change table and new_notes away."});
    for (const std::string& statement : RemoveCaptureList()) r.suggested.push_back(statement);
    if (r.new_notes.exists) r.suggested.push_back(std::string("DROP TABLE ") + kNewTable);
    NoteWriteAccess(r);
    return true;
  }
  return false;
}

// No table notes: a swap cut short between its renames, old_notes to
// rename back, a rename that may still be under way, or nothing.
void ExamineMissingNotes(db::Connection& conn, Inspection& r) {
  if (r.new_notes.exists && r.old_notes.exists &&
      r.new_notes.note_text_type == db::adLongVarWChar) {
    r.state = TablesState::kSwapAtRenames;
    r.findings.push_back(
        {"swap_cut_short_between_renames",
         "The table swap was cut short between its two renames: notes is missing, old_notes "
         "holds the original rows (" +
             RowsText(r.old_notes.rows) + ") and new_notes the converted copy (" +
             RowsText(r.new_notes.rows) +
             "). A convert would fail at once. The statements below finish the swap."});
    r.finish.push_back(RenameStatement(kNewTable, kCurrentTable));
    for (const char* c : kIndexedColumns) r.finish.push_back(CreateIndex(c));
    NoteWriteAccess(r);
    return;
  }
  if (r.old_notes.exists) {
    Block(r, "notes_missing",
          "There is no table notes, but old_notes holds " + RowsText(r.old_notes.rows) +
              ": a convert would fail at once (" + r.notes.why_absent +
              "). Renaming old_notes back to notes restores the table as it was before a "
              "conversion.");
    r.suggested.push_back(RenameStatement(kOldTable, kCurrentTable));
    return;
  }
  if (!r.new_notes.exists && !r.new_notes.unreadable && !r.old_notes.unreadable &&
      !IsEmbedded(conn)) {
    // A server may show none of the three for a moment while it finishes
    // a rename of a session that was stopped; the embedded engine renames
    // each table in a transaction of its own, always one of them there.
    Block(r, "rename_may_be_in_progress",
          "None of the tables notes, new_notes and old_notes is in the catalog. A table swap "
          "may be under way: when a convert is stopped during a rename, the server can take a "
          "moment to finish that rename (sp_rename). Run check again in a moment. If it still "
          "finds none of them, this database has no table notes: a convert would fail at once "
          "(" +
              r.notes.why_absent + ").");
    return;
  }
  Block(r, "notes_missing",
        "There is no table notes: a convert would fail at once (" + r.notes.why_absent + ").");
}

// What old_notes has that the converted notes lacks (a plain convert
// carries only the four columns and three indexes), each with the
// statements that give it to notes. Nothing where the catalog cannot say.
void StillMissing(db::Connection& conn, Inspection& r) {
  std::vector<KeptItem> missing;
  try {
    missing = MissingItems(ReadKeptSchema(conn, TextType::kNText, kOldTable),
                           ReadKeptSchema(conn, TextType::kNText, kCurrentTable));
  } catch (const db::Error&) {
    return;
  }
  for (const KeptItem& item : missing) {
    r.findings.push_back(
        {"still_missing",
         "old_notes has " + item.what + ", the converted notes has not" +
             (item.suggested.empty()
                  ? std::string(": this engine cannot add it to a table that exists (convert "
                                "--keep-schema carries it).")
                  : std::string(": the statements below give it to notes.")),
         item.suggested});
  }
}

// The statements of `kept` that give a converted notes what `l` names.
std::vector<std::string> StatementsFor(const LeftBehind& l, const KeptSchema& kept) {
  std::vector<std::string> out;
  const std::string kind = l.kind == "unique_index_on_note_id" ? "index" : l.kind;
  for (const KeptItem& item : kept.items) {
    if (item.kind != kind) continue;
    if (kind != "extra_columns" && !l.object.empty() && !db::EqualsNoCase(item.object, l.object)) {
      continue;
    }
    out.insert(out.end(), item.suggested.begin(), item.suggested.end());
  }
  return out;
}

// NoteText already text: converted, or a swap cut short during its
// indexes.
void ExamineConverted(db::Connection& conn, Inspection& r) {
  r.state = TablesState::kConverted;
  if (r.old_notes.exists) {
    r.indexes = IndexNames(conn, kCurrentTable, r.indexes_why_not);
    std::vector<const char*> missing;
    if (r.indexes) {
      for (const char* c : kIndexedColumns) {
        if (!HasIndex(*r.indexes, c)) missing.push_back(c);
      }
    }
    if (!missing.empty()) {
      r.state = TablesState::kSwapAtIndexes;
      std::string names;
      for (const char* c : missing) names += (names.empty() ? "" : ", ") + std::string(c);
      r.findings.push_back(
          {"swap_cut_short_during_indexes",
           "The table swap was cut short during the indexes: notes is converted and old_notes "
           "is there, but notes has no index " +
               names +
               ". A convert would report it converted (result 1) and never build them. The "
               "statements below finish the swap."});
      for (const char* c : missing) r.finish.push_back(CreateIndex(c));
      NoteWriteAccess(r);
    } else if (!r.indexes) {
      r.findings.push_back({"indexes_unknown",
                            "NoteText is already text; the indexes of notes could not be "
                            "read (" +
                                r.indexes_why_not +
                                "). If notes lacks its indexes on NoteID, ClassID and "
                                "Time_stamp, the statements below build them."});
      for (const char* c : kIndexedColumns) r.suggested.push_back(CreateIndex(c));
    } else {
      r.findings.push_back({"converted",
                            "NoteText is already text and the swap is complete: nothing to "
                            "do. verify compares notes with old_notes."});
      StillMissing(conn, r);
    }
  } else {
    r.findings.push_back(
        {"converted", "NoteText is already text: a convert has nothing to do (result 1)."});
  }
  if (r.new_notes.exists) {
    r.findings.push_back({"new_notes_left_over", "new_notes is left over (" +
                                                     RowsText(r.new_notes.rows) +
                                                     "); a convert does not touch it."});
  }
}

// Not converted yet: what the copy and the swap would meet.
void ExamineUnconverted(db::Connection& conn, Inspection& r, int type) {
  if (!r.notes.missing_columns.empty()) {
    std::string names;
    for (const std::string& c : r.notes.missing_columns) names += (names.empty() ? "" : ", ") + c;
    Block(r, "missing_columns",
          "notes has no column " + names + ": the copy would fail at the first row.");
    return;
  }
  const bool bytes = db::IsByteType(type);
  std::string why_not;
  if (ObjectType(conn, kCurrentTable, why_not) == std::optional<std::string>("VIEW") &&
      !conn.RenamesViews()) {
    Block(r, "notes_is_view",
          "notes is a view, and this engine renames tables only: a convert would copy every row "
          "into new_notes and then stop at the first rename (Rename Current To Old Failed). "
          "Make notes a table before converting.");
  }
  if (r.old_notes.exists) {
    Block(r, "old_notes_exists",
          "old_notes exists (" + RowsText(r.old_notes.rows) +
              "): a convert would copy every row and then stop at the first rename (Rename "
              "Current To Old Failed), leaving the copy in new_notes. Rename old_notes (or drop "
              "it) before converting.");
    r.suggested.push_back(RenameStatement(kOldTable, "old_notes_before"));
  }
  r.scan = ScanNotes(conn, bytes);
  const NotesScan& s = *r.scan;
  if (r.new_notes.exists) ExamineNewNotes(conn, r);
  if (s.refused > 0) {
    const Refused& f = s.first_refused.front();
    Block(r, "refused_values",
          std::to_string(s.refused) +
              " rows hold NULL in NoteID, ClassID or Time_stamp, which "
              "new_notes does not allow: the copy would stop at row " +
              std::to_string(f.row) + " (NoteID " + f.note_id.ToString() + ", NULL " + f.column +
              "), with the rows before it left in new_notes.");
  }
  if (s.unstorable > 0) {
    const Refused& f = s.first_unstorable.front();
    Block(r, "unstorable_values",
          std::to_string(s.unstorable) +
              " values are not taken by new_notes' columns (NoteID and ClassID INT, Time_stamp "
              "FLOAT, NoteText text): the copy would stop at row " +
              std::to_string(f.row) + " (NoteID " + f.note_id.ToString() + ": " + f.column + " " +
              ValueText(f.value) + "), with the rows before it left in new_notes.");
  }
  if (s.note_ids.not_whole > 0 || s.note_ids.repeated > 0) {
    r.findings.push_back(
        {"note_id_not_unique", "In notes, " + NoteIdWords(s.note_ids) +
                                   ": a convert copies such rows, but a copy that is cut short "
                                   "cannot be resumed (convert --resume needs a NoteID that names "
                                   "each row)."});
  }
  if (s.odd > 0) {
    r.findings.push_back({"odd_length_bodies",
                          std::to_string(s.odd) + " bodies have an odd number of bytes (NoteID " +
                              KeyList(s.first_odd, s.odd) +
                              "): the last byte becomes a character of its own."});
  }
  if (s.lone > 0) {
    r.findings.push_back({"lone_surrogates", std::to_string(s.lone) +
                                                 " bodies hold a surrogate without its partner "
                                                 "(NoteID " +
                                                 KeyList(s.first_lone, s.lone) +
                                                 "): it is kept as it is."});
  }
  NoteWriteAccess(r);
  if (r.state == TablesState::kReady) {
    r.findings.insert(r.findings.begin(),
                      {"ready", "A convert would copy " + std::to_string(s.rows) +
                                    " rows into new_notes and swap the tables."});
  }
  // What the new notes would not have: said, never blocking, each with the
  // statements that give it to the converted notes afterwards.
  std::optional<KeptSchema> kept;
  try {
    kept = ReadKeptSchema(conn, TextType::kNText);
  } catch (const db::Error&) {
    // The findings say what the catalog could not tell.
  }
  for (LeftBehind& l : WhatStaysBehind(conn)) {
    std::vector<std::string> statements =
        kept ? StatementsFor(l, *kept) : std::vector<std::string>{};
    r.findings.push_back({std::move(l.kind), std::move(l.message), std::move(statements)});
  }  // What convert --keep-schema would not carry, said before a run refuses.
  if (kept) {
    for (const LeftBehind& l : kept->cannot_carry) {
      r.findings.push_back(
          {"keep_schema_cannot_carry", l.message +
                                           " convert --keep-schema stops before anything changes "
                                           "unless --leave-behind " +
                                           l.kind + " is given."});
    }
  }
}

Inspection Examine(db::Connection& conn) {
  Inspection r;
  r.write_access = TestWriteAccess(conn);
  r.notes = Probe(conn, kCurrentTable);
  r.new_notes = Probe(conn, kNewTable);
  r.old_notes = Probe(conn, kOldTable);
  if (r.notes.unreadable) {
    Block(r, "notes_unreadable",
          "notes cannot be read: a convert would fail at once (" + r.notes.why_absent + ").");
  } else if (ExamineCapture(conn, r)) {
    // an online run to take up, or a capture that is not whole
  } else if (!r.notes.exists) {
    ExamineMissingNotes(conn, r);
  } else if (!r.notes.note_text_type) {
    Block(r, "no_note_text", "notes has no column NoteText: a convert would fail at once.");
  } else if (*r.notes.note_text_type == db::adLongVarWChar) {
    ExamineConverted(conn, r);
  } else {
    ExamineUnconverted(conn, r, *r.notes.note_text_type);
  }
  return r;
}

// A row of new_notes beside its body (its columns and the engine's own
// bytes), and an entry of each of its three indexes.
constexpr std::int64_t kRowBytes = 64;
constexpr std::int64_t kIndexEntryBytes = 3 * 32;

std::string Size(std::int64_t bytes) {
  constexpr std::int64_t kKiB = 1024, kMiB = kKiB << 10, kGiB = kMiB << 10;
  if (bytes < kMiB) return std::to_string((bytes + kKiB - 1) / kKiB) + " KiB";
  const std::int64_t unit = bytes < kGiB ? kMiB : kGiB;
  const std::int64_t tenths = (bytes * 10 + unit - 1) / unit;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) +
         (unit == kMiB ? " MiB" : " GiB");
}

SpaceFacts EstimateSpace(db::Connection& conn, const NotesScan& scan) {
  SpaceFacts f;
  // The bodies keep their bytes as text (UTF-16 both ways).
  f.data_bytes = scan.body_bytes + scan.rows * (kRowBytes + kIndexEntryBytes);
  const std::optional<LogFacts> log = ReadLogFacts(conn);
  if (log) {
    f.server = true;
    f.recovery_model = log->recovery_model;
    f.log_reuse_wait = log->log_reuse_wait;
    f.log_used_percent = log->log_used_percent;
    // Every row stored is logged, with its body, and so are the indexes.
    f.log_bytes = f.data_bytes + f.data_bytes / 5;
    f.advice.push_back("The copy needs about " + Size(f.data_bytes) +
                       " more in the data files, and writes about " + Size(f.log_bytes) +
                       " to the log.");
    if (f.recovery_model == "FULL" || f.recovery_model == "BULK_LOGGED") {
      f.advice.push_back(
          "Recovery model " + f.recovery_model +
          ": the log keeps all of it until a log backup. Take log backups during the run (every "
          "few minutes), or give the log room for all of it, and give convert --max-log-used "
          "PERCENT so that the copy waits while the log is fuller than that (on SQL Server; "
          "--throttle-query for a signal of your own).");
    } else if (!f.recovery_model.empty()) {
      f.advice.push_back("Recovery model " + f.recovery_model +
                         ": the log is reused after each checkpoint; a copy with --batch-size "
                         "holds at most a batch in it at a time.");
    }
    if (!f.log_reuse_wait.empty() && f.log_reuse_wait != "NOTHING") {
      f.advice.push_back("The reuse of the log waits now for " + f.log_reuse_wait +
                         (f.log_reuse_wait == "LOG_BACKUP" ? ": take a log backup before the run."
                                                           : ": see to it before the run."));
    }
    return f;
  }
  const std::optional<std::string> file = EmbeddedFile(conn);
  if (file) f.free_bytes = FreeBytesBeside(*file);
  // The embedded engine rewrites its file as it copies: notes and new_notes
  // side by side until old_notes is dropped.
  // The free space itself is in the JSON only: it changes from one moment
  // to the next, the report says whether it is enough.
  const bool short_of_room = f.free_bytes && *f.free_bytes < f.data_bytes + f.data_bytes / 10;
  f.advice.push_back("The copy needs about " + Size(f.data_bytes) + " more in the database file" +
                     (!f.free_bytes ? std::string(".")
                      : short_of_room
                          ? ", and its file system has only " + Size(*f.free_bytes) +
                                " free: free some space there before the run (the copy would "
                                "fail when the disk is full, leaving notes as it is)."
                          : "; its file system has room for it."));
  return f;
}

// The revert window of convert --online --revertible (reverter.h), and the
// text table that a revert kept.
void TellRevertWindow(db::Connection& conn, Inspection& r) {
  try {
    const RevertWindow w = FindRevertWindow(conn);
    if (w.Whole()) {
      r.findings.push_back(
          {"revert_window_open",
           "A revert window is open since " + (w.since.empty() ? "the cut-over" : w.since) +
               " (convert --online --revertible): the triggers " + kRevertTriggers[0] + ", " +
               kRevertTriggers[1] + " and " + kRevertTriggers[2] + " on notes record every " +
               "write into " + kRevertChangeTable + ", which holds " +
               (w.changes ? std::to_string(*w.changes) : std::string("an unknown number of")) +
               " changes. revert gives the byte table back as notes with every write made "
               "since (the text table then kept as " +
               kRevertedTable +
               "); finish ends the window, leaving notes and old_notes as they are."});
    } else if (w.Any()) {
      std::string there;
      for (const std::string& t : w.triggers) there += (there.empty() ? "" : ", ") + t;
      if (w.change_table) there += (there.empty() ? "" : ", ") + std::string(kRevertChangeTable);
      if (w.window_table) there += (there.empty() ? "" : ", ") + std::string(kRevertWindowTable);
      r.findings.push_back(
          {"revert_window_partial",
           "Part of the reverse capture of convert --online --revertible is there (" + there +
               ") without the rest: writes since may not have been recorded, so revert refuses. "
               "finish removes what is left."});
    }
    if (TableExists(conn, kRevertedTable)) {
      r.findings.push_back(
          {"reverted_notes",
           std::string(kRevertedTable) +
               " is the text table that revert took out of the way when it gave the byte table "
               "back as notes; nothing of this program uses it. Drop it (DROP TABLE " +
               kRevertedTable +
               ") once it is no longer wanted; a later revert needs the name "
               "free."});
    }
  } catch (const db::Error&) {
    // The rest of the report says what could not be read.
  }
}

}  // namespace

Inspection Inspect(db::Connection& conn) {
  Inspection r;
  try {
    r = Examine(conn);
  } catch (const db::Error& e) {
    Block(r, "read_failed", "Reading notes failed: " + e.Description());
  }
  if (r.scan && r.state != TablesState::kConverted) {
    try {
      r.space = EstimateSpace(conn, *r.scan);
    } catch (const db::Error&) {
      // The room is told where it can be read; it never blocks.
    }
  }
  TellRevertWindow(conn, r);
  // A run that holds the lock of one run at a time: a convert now would be
  // refused, and what was read may change under it.
  db::RunLock run;
  try {
    run = conn.RunInProgress();
  } catch (const db::Error&) {
    run.state = db::RunLock::State::kNone;  // no such lock to ask of
  }
  if (run.state == db::RunLock::State::kHeld) {
    r.state = TablesState::kBlocked;
    r.findings.insert(
        r.findings.begin(),
        {"run_in_progress", "A run is in progress on this database: " + HolderText(run.holder) +
                                ". A convert now would be refused, and what follows may change "
                                "under it: run check again once it has ended."});
  }
  return r;
}

}  // namespace qel::engine
