/*
 * Prints what Inspect finds out about the database, as one JSON object or as lines of text, and
 * turns it into an exit status. RunCheck calls Inspect once and keeps the result constant; the
 * helpers above it only format parts of that result, so both forms rest on the same findings.
 * Parts that an inspection may lack, such as the scan or the space facts, are left out of the
 * output. Statements that would change tables are printed as text and not run here.
 */
#include "cli/check_command.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "cli/json.h"
#include "cli/report_text.h"
#include "conversion/qeldb_global.h"
#include "engine/inspector.h"
#include "engine/note_rows.h"
#include "engine/outcome.h"

namespace qel::cli {

using namespace engine;

namespace {

using namespace qeldbGlobal;

// An absent table gets only exists: false, without the other two keys. For a table that exists,
// null stands for a row count or a NoteText type that is not known.
void WriteTable(JsonWriter& j, const char* name, const TableState& t) {
  j.Key(name).BeginObject().Key("exists").Bool(t.exists);
  if (t.exists) {
    j.Key("rows");
    t.rows ? j.Int(*t.rows) : j.Null();
    j.Key("note_text_type");
    t.note_text_type ? j.String(t.note_text_type_name) : j.Null();
  }
  j.EndObject();
}

// The count is passed apart from the list, which holds only the first ids: a reader must take the
// total from count, not from the length of the array.
void WriteIds(JsonWriter& j, const char* name, std::int64_t count,
              const std::vector<NoteKey>& ids) {
  j.Key(name).BeginObject().Key("count").Int(count).Key("first_note_ids").BeginArray();
  for (const NoteKey& k : ids) {
    // One array can mix numbers, nulls and strings, so that a NoteID that is neither an integer
    // nor NULL keeps its text.
    k.kind == NoteKey::Kind::kInteger ? j.Int(k.id)
    : k.kind == NoteKey::Kind::kNull  ? j.Null()
                                      : j.String(k.text);
  }
  j.EndArray().EndObject();
}

void WriteRefused(JsonWriter& j, const char* name, std::int64_t count,
                  const std::vector<Refused>& first) {
  j.Key(name).BeginObject().Key("count").Int(count).Key("first").BeginArray();
  for (const Refused& f : first) {
    // The row number locates the entry here, since a NoteID that is not an integer is written as
    // null.
    j.BeginObject().Key("row").Int(f.row).Key("note_id");
    f.note_id.kind == NoteKey::Kind::kInteger ? j.Int(f.note_id.id) : j.Null();
    j.Key("column").String(f.column).Key("value").String(ValueText(f.value)).EndObject();
  }
  j.EndArray().EndObject();
}

std::string Json(const Inspection& r, bool ok) {
  JsonWriter j;
  j.BeginObject().Key("command").String("check").Key("ok").Bool(ok);
  j.Key("state").String(StateName(r.state));
  j.Key("tables").BeginObject();
  WriteTable(j, kCurrentTable, r.notes);
  WriteTable(j, kNewTable, r.new_notes);
  WriteTable(j, kOldTable, r.old_notes);
  j.EndObject();
  if (r.scan) {
    const NotesScan& s = *r.scan;
    j.Key("rows").Int(s.rows).Key("body_bytes").Int(s.body_bytes);
    WriteRefused(j, "refused_rows", s.refused, s.first_refused);
    WriteRefused(j, "unstorable_rows", s.unstorable, s.first_unstorable);
    WriteIds(j, "odd_length_bodies", s.odd, s.first_odd);
    WriteIds(j, "lone_surrogate_bodies", s.lone, s.first_lone);
    const NoteIds& n = s.note_ids;
    j.Key("note_id").BeginObject().Key("names_each_row").Bool(NamesEachRow(n));
    j.Key("nulls").Int(n.nulls).Key("not_whole").Int(n.not_whole);
    j.Key("repeated").BeginObject().Key("count").Int(n.repeated).Key("first_note_ids").BeginArray();
    for (const std::int64_t id : n.first_repeated) j.Int(id);
    j.EndArray().EndObject().EndObject();
  }
  // Only resume_notes is tested, so an Inspection that sets it must set resume_copied and
  // resume_missing as well.
  if (r.resume_notes) {
    j.Key("resume").BeginObject().Key("rows_in_notes").Int(*r.resume_notes);
    j.Key("rows_in_new_notes").Int(*r.resume_copied).Key("missing").Int(*r.resume_missing);
    j.EndObject();
  }
  if (r.space) {
    const SpaceFacts& f = *r.space;
    j.Key("space").BeginObject().Key("data_bytes").Int(f.data_bytes);
    // A server reports on its log, another database on its free bytes; the data size and the
    // advice are written for both.
    if (f.server) {
      j.Key("log_bytes").Int(f.log_bytes);
      j.Key("recovery_model").String(f.recovery_model);
      j.Key("log_reuse_wait").String(f.log_reuse_wait);
      j.Key("log_used_percent");
      // Adding 0.5 before the cast rounds to the nearest whole percent: 41.6 becomes 42.1 and is
      // written as 42, 41.4 becomes 41.9 and is written as 41.
      f.log_used_percent ? j.Int(static_cast<std::int64_t>(*f.log_used_percent + 0.5)) : j.Null();
    } else {
      j.Key("free_bytes");
      f.free_bytes ? j.Int(*f.free_bytes) : j.Null();
    }
    j.Key("advice").BeginArray();
    for (const std::string& a : f.advice) j.String(a);
    j.EndArray().EndObject();
  }
  // The three lists from here on are written even when empty, so a reader can rely on their keys,
  // unlike those of the scan, resume and space parts.
  j.Key("findings").BeginArray();
  for (const Finding& f : r.findings) {
    j.BeginObject().Key("kind").String(f.kind).Key("message").String(f.message);
    j.Key("suggested_statements").BeginArray();
    for (const std::string& s : f.statements) j.String(s);
    j.EndArray().EndObject();
  }
  j.EndArray();
  j.Key("finish_statements").BeginArray();
  for (const std::string& s : r.finish) j.String(s);
  j.EndArray();
  j.Key("suggested_statements").BeginArray();
  for (const std::string& s : r.suggested) j.String(s);
  j.EndArray();
  j.EndObject();
  return j.text();
}

// Unreadable is tested before exists, so a table that cannot be read is not reported as absent.
std::string Describe(const char* name, const TableState& t) {
  if (t.unreadable) return std::string(name) + ": cannot be read";
  if (!t.exists) return std::string(name) + ": absent";
  std::string s = std::string(name) + ": " + RowsText(t.rows);
  if (t.note_text_type) s += ", NoteText " + t.note_text_type_name;
  return s;
}

}  // namespace

int RunCheck(db::Connection& conn, bool json, std::FILE* out) {
  const Inspection r = Inspect(conn);
  // A database that is already converted counts as a success, like one that is ready; any other
  // state gives kExitFailed, in both output forms.
  const bool ok = r.state == TablesState::kReady || r.state == TablesState::kConverted;
  if (json) {
    std::fprintf(out, "%s\n", Json(r, ok).c_str());
    return ok ? kExitOk : kExitFailed;
  }
  for (const auto& [name, t] :
       {std::pair{kCurrentTable, &r.notes}, std::pair{kNewTable, &r.new_notes},
        std::pair{kOldTable, &r.old_notes}}) {
    std::fprintf(out, "%s\n", ReportText(Describe(name, *t)).c_str());
  }
  if (r.scan) {
    // The casts match %lld, since std::int64_t is long rather than long long on some platforms.
    std::fprintf(out, "Bodies: %lld bytes in %lld rows\n",
                 static_cast<long long>(r.scan->body_bytes), static_cast<long long>(r.scan->rows));
    for (const Refused& f : r.scan->first_refused) {
      std::fprintf(out, "Refused: row %lld (NoteID %s): NULL %s\n", static_cast<long long>(f.row),
                   ReportText(f.note_id.ToString()).c_str(), ReportText(f.column).c_str());
    }
    for (const Refused& f : r.scan->first_unstorable) {
      std::fprintf(out, "Refused: row %lld (NoteID %s): %s %s\n", static_cast<long long>(f.row),
                   ReportText(f.note_id.ToString()).c_str(), ReportText(f.column).c_str(),
                   ReportText(ValueText(f.value)).c_str());
    }
  }
  if (r.scan) std::fprintf(out, "%s\n", ReportText(NoteIdWords(r.scan->note_ids)).c_str());
  if (r.space && r.space->server) {
    std::string log = "Log: recovery model " + r.space->recovery_model + ", reuse waits for " +
                      r.space->log_reuse_wait;
    if (r.space->log_used_percent) {
      log += ", " + std::to_string(static_cast<int>(*r.space->log_used_percent + 0.5)) + "% used";
    }
    std::fprintf(out, "%s\n", ReportText(log).c_str());
  }
  if (r.space) {
    for (const std::string& a : r.space->advice) {
      std::fprintf(out, "Space: %s\n", ReportText(a).c_str());
    }
  }
  for (const Finding& f : r.findings) {
    std::fprintf(out, "%s\n", ReportText(f.message).c_str());
    // Without this, a finding that has no statements would still get the heading below.
    if (f.statements.empty()) continue;
    std::fprintf(out, "  On the converted notes (not run by check):\n");
    for (const std::string& s : f.statements) {
      std::fprintf(out, "    %s\n", ReportText(s).c_str());
    }
  }
  if (!r.finish.empty()) {
    std::fprintf(out, "To finish the swap (not run by check):\n");
    for (const std::string& s : r.finish) std::fprintf(out, "    %s\n", s.c_str());
  }
  if (!r.suggested.empty()) {
    std::fprintf(out, "Statements that would do it (not run by check):\n");
    for (const std::string& s : r.suggested) std::fprintf(out, "    %s\n", s.c_str());
  }
  std::fprintf(out, "State: %s\n", StateName(r.state));
  return ok ? kExitOk : kExitFailed;
}

}  // namespace qel::cli
