/*
 * Turns a comparison of notes with old_notes into a report and an exit status. ReadAndCompare does
 * the reading and matching; its result, or the message of the error it threw, is then written
 * either as one JSON object or as lines of text. Both forms draw on the same counts and the same
 * reason for notes not being a converted table, and both take the exit status from Clean(), so
 * scripts and readers get the same verdict.
 */
#include "cli/verify_command.h"

#include <algorithm>
#include <array>
#include <functional>
#include <string>

#include "cli/json.h"
#include "cli/report_text.h"
#include "conversion/qeldb_global.h"
#include "engine/catalog.h"
#include "engine/comparer.h"
#include "engine/outcome.h"

namespace qel::cli {

using namespace engine;

namespace {

using namespace qeldbGlobal;

// What makes notes other than a converted table, in a sentence; "" for none.
std::string NotConverted(const VerifyReport& r) {
  // The unknown kind must be tested before the comparison with "table", which an empty kind would
  // also fail, leaving a sentence with no kind in it.
  if (r.notes_kind.empty()) {
    return "The catalog does not say what notes is: it cannot be told to be a table.";
  }
  if (r.notes_kind != "table") {
    return "notes is a " + r.notes_kind + ", not a table: it is not the converted copy.";
  }
  // The type arrays follow the column order NoteID, ClassID, Time_stamp, NoteText, so index 3 is
  // the body.
  if (!IsWideText(r.new_types[3])) {
    return "NoteText of notes is " + TypeName(r.new_types[3]) +
           ", not wide text: notes is not converted.";
  }
  return "";
}

// Joins the kept keys with commas. The count may exceed the keys kept: with a count of 12 and 10
// keys, the list ends in ", ..." to show that it is partial.
std::string IdList(const DifferenceKind& k) {
  std::string s;
  for (const NoteKey& key : k.first) s += (s.empty() ? "" : ", ") + key.ToString();
  if (k.count > static_cast<std::int64_t>(k.first.size())) s += ", ...";
  return s;
}

void WriteKind(JsonWriter& j, const char* name, const DifferenceKind& k) {
  j.Key(name).BeginObject().Key("count").Int(k.count).Key("first_note_ids").BeginArray();
  for (const NoteKey& key : k.first) {
    // A key keeps its kind in the JSON: null for a Null NoteID, a number for an integer, and a
    // string for the rest, so 7 and "7" stay distinct.
    if (key.kind == NoteKey::Kind::kNull) {
      j.Null();
    } else if (key.kind == NoteKey::Kind::kInteger) {
      j.Int(key.id);
    } else {
      j.String(key.text);
    }
  }
  j.EndArray().EndObject();
}

}  // namespace

int RunVerify(db::Connection& conn, bool json, std::FILE* out, std::FILE* err) {
  VerifyReport r;
  std::string failure;
  try {
    r = ReadAndCompare(conn);
  } catch (const TableError& e) {
    failure = e.message;
  } catch (const db::Error& e) {
    failure = "reading the tables failed: " + e.Description();
  }
  // A failed read leaves r without a usable result, so nothing from it is reported. With json the
  // error goes to out as an object, and the plain error line goes to err in both modes.
  if (!failure.empty()) {
    if (json) {
      JsonWriter j;
      j.BeginObject().Key("command").String("verify").Key("ok").Bool(false);
      j.Key("error").String(failure).EndObject();
      std::fprintf(out, "%s\n", j.text().c_str());
    }
    std::fprintf(err, "error: %s\n", ReportLines(failure).c_str());
    return kExitFailed;
  }
  const Comparison& c = r.c;
  // Extra rows are not subtracted because they are not among the rows of old_notes. With 100 old
  // rows, 2 missing, 3 different and 5 extra, 95 match. While not_itemised is above 0 the counts
  // are lower bounds, which makes this figure an upper bound.
  const std::int64_t matching = c.old_rows - c.missing.count - c.different.count;
  const std::string not_converted = NotConverted(r);
  if (json) {
    JsonWriter j;
    j.BeginObject().Key("command").String("verify").Key("ok").Bool(r.Clean());
    j.Key("notes_rows").Int(c.new_rows).Key("old_notes_rows").Int(c.old_rows);
    j.Key("notes_kind").String(r.notes_kind.empty() ? "unknown" : r.notes_kind);
    j.Key("notes_note_text_type").String(TypeName(r.new_types[3]));
    j.Key("old_notes_note_text_type").String(TypeName(r.old_types[3]));
    j.Key("notes_converted").Bool(r.Converted());
    // The key is present only when there is a reason to give; notes_converted is written either
    // way.
    if (!not_converted.empty()) j.Key("not_converted").String(not_converted);
    j.Key("compared").Int(c.old_rows).Key("matching").Int(matching);
    WriteKind(j, "missing", c.missing);
    WriteKind(j, "extra", c.extra);
    WriteKind(j, "different", c.different);
    j.Key("not_itemised_rows").Int(c.not_itemised).Key("passes").Int(c.passes);
    j.EndObject();
    std::fprintf(out, "%s\n", j.text().c_str());
    return r.Clean() ? kExitOk : kExitFailed;
  }
  std::fprintf(out, "old_notes: %lld rows (NoteText %s); notes: %lld rows (NoteText %s)\n",
               static_cast<long long>(c.old_rows), TypeName(r.old_types[3]).c_str(),
               static_cast<long long>(c.new_rows), TypeName(r.new_types[3]).c_str());
  if (!not_converted.empty()) std::fprintf(out, "%s\n", ReportText(not_converted).c_str());
  std::fprintf(out, "Rows compared: %lld\n", static_cast<long long>(c.old_rows));
  const struct {
    const char* label;
    // A reference avoids copying the kept keys; it stays valid because r outlives the loop.
    const DifferenceKind& kind;
  } kinds[] = {
      {"Missing from notes", c.missing}, {"Extra in notes", c.extra}, {"Different", c.different}};
  for (const auto& k : kinds) {
    std::fprintf(out, "%s: %lld", k.label, static_cast<long long>(k.kind.count));
    if (k.kind.count > 0) std::fprintf(out, " (NoteID %s)", ReportText(IdList(k.kind)).c_str());
    std::fprintf(out, "\n");
  }
  if (c.not_itemised > 0) {
    std::fprintf(out,
                 "Not itemised: %lld rows in groups that differ, more than the passes of verify "
                 "examine; the counts above are lower bounds\n",
                 static_cast<long long>(c.not_itemised));
  }
  if (r.Clean()) {
    std::fprintf(out, "No difference: every row of old_notes is in notes, with its text.\n");
  } else {
    std::fprintf(out, "notes differs from old_notes.\n");
    // The advice assumes a finished conversion and rows named above, so it is left out when notes
    // is not converted or when the only differences are rows not itemised.
    if (r.Converted() && c.missing.count + c.different.count + c.extra.count > 0) {
      // What to do next, once the rows are named.
      std::fprintf(
          out,
          "Next: rows missing from notes or different there are most often rows that an "
          "application wrote to notes during a plain convert (they are in old_notes only); "
          "rows extra in notes were written to the converted table since. Carry the missing "
          "and different rows from old_notes into notes by hand, or rename the tables back "
          "(notes to another name, old_notes to notes) and convert again with --online, "
          "which carries the writes made during the run.\n");
    }
  }
  return r.Clean() ? kExitOk : kExitFailed;
}

}  // namespace qel::cli
