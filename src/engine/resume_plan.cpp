/*
 * Sorts NoteIDs into kinds, then merges two ascending lists of them to find the rows still to
 * copy. AddNoteId puts each value with the NULLs, the whole numbers or the rest, and FinishNoteIds
 * puts the whole numbers in order and looks for repeats. PlanResume walks both lists once and
 * relies on that order, as ResumePlan::Find does. The missing rows end up as a bounded number of
 * NoteID ranges.
 */
#include "engine/resume_plan.h"

#include <algorithm>
#include <cmath>

#include "conversion/qeldb_global.h"
#include "engine/note_rows.h"

namespace qel::engine {

std::optional<std::int64_t> WholeNoteId(const db::Value& v) {
  if (v.kind() == db::Value::Kind::kInteger) return v.AsInteger();
  if (v.kind() == db::Value::Kind::kReal) {
    const double d = v.AsReal();
    // The upper bound is exclusive because 2^63 does not fit an int64 while -2^63 does. The test
    // has to come before the cast, which is undefined for a value out of range.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 &&
        d < 9223372036854775808.0) {
      return static_cast<std::int64_t>(d);
    }
  }
  return std::nullopt;
}

NoteIds ReadNoteIds(db::Connection& conn, const char* table) {
  using qeldbGlobal::kNoteID;
  NoteIds out;
  db::Recordset rs;
  rs.Open(std::string("SELECT ") + kNoteID + " FROM " + table + " ORDER BY " + kNoteID, conn,
          db::adOpenForwardOnly, db::adLockReadOnly);
  for (; !rs.Eof(); rs.MoveNext()) AddNoteId(out, rs.Fields(kNoteID).GetValue());
  rs.Close();
  FinishNoteIds(out);
  return out;
}

void AddNoteId(NoteIds& ids, const db::Value& v) {
  if (v.IsNull()) {
    ++ids.nulls;
  } else if (const std::optional<std::int64_t> id = WholeNoteId(v)) {
    ids.ids.push_back(*id);
  } else if (ids.not_whole++ < static_cast<std::int64_t>(kFirstNamed)) {
    ids.first_not_whole.push_back(ValueText(v));
  }
}

void FinishNoteIds(NoteIds& ids) {
  // The engine's order is kept when it is the numbers' order; a mix of kinds
  // may come otherwise.
  if (!std::is_sorted(ids.ids.begin(), ids.ids.end())) std::sort(ids.ids.begin(), ids.ids.end());
  FindRepeats(ids);
}

void FindRepeats(NoteIds& n) {
  n.repeated = 0;
  n.first_repeated.clear();
  for (std::size_t i = 1; i < n.ids.size(); ++i) {
    // A value is counted at its second place and not again: for 4, 4, 4 only i = 1 passes, since i
    // = 2 finds the same value two places back.
    if (n.ids[i] != n.ids[i - 1] || (i >= 2 && n.ids[i - 2] == n.ids[i])) continue;
    if (n.repeated++ < static_cast<std::int64_t>(kFirstNamed)) n.first_repeated.push_back(n.ids[i]);
  }
}

std::optional<std::size_t> ResumePlan::Find(std::int64_t id) const {
  const auto it = std::lower_bound(ids.begin(), ids.end(), id);
  if (it == ids.end() || *it != id) return std::nullopt;
  return static_cast<std::size_t>(it - ids.begin());
}

ResumePlan PlanResume(std::vector<std::int64_t> notes_ids,
                      const std::vector<std::int64_t>& new_notes_ids, std::size_t max_spans) {
  ResumePlan p;
  p.ids = std::move(notes_ids);
  p.present.assign(p.ids.size(), false);
  std::size_t at = 0;
  std::int64_t last_extra = 0;
  auto extra = [&](std::int64_t id) {
    // The ids come ascending, so comparing with the last one is enough to count a repeated id
    // once. Testing p.extra keeps a first extra id of 0 from matching the initial last_extra.
    if (p.extra > 0 && last_extra == id) return;
    last_extra = id;
    if (p.extra++ < static_cast<std::int64_t>(kFirstNamed)) p.first_extra.push_back(id);
  };
  for (const std::int64_t id : new_notes_ids) {
    while (at < p.ids.size() && p.ids[at] < id) ++at;
    if (at < p.ids.size() && p.ids[at] == id) {
      // `at` stays where it is after a match, so a second copy of the same id meets the same place
      // and finds it present.
      if (p.present[at]) {
        extra(id);  // held twice
      } else {
        p.present[at] = true;
        ++p.present_count;
      }
    } else {
      extra(id);
    }
  }
  p.missing = static_cast<std::int64_t>(p.ids.size()) - p.present_count;

  // Runs of missing rows, as places in `ids`.
  struct Run {
    std::size_t first, last;
  };
  std::vector<Run> runs;
  for (std::size_t i = 0; i < p.ids.size(); ++i) {
    if (p.present[i]) continue;
    if (!runs.empty() && runs.back().last + 1 == i) {
      runs.back().last = i;
    } else {
      runs.push_back({i, i});
    }
  }
  // With 0 the loop below would join as many gaps as there are runs, one more than exist.
  if (max_spans == 0) max_spans = 1;
  if (runs.size() > max_spans) {
    // Join across the smallest gaps (present rows between two runs).
    std::vector<std::size_t> gaps(runs.size() - 1);
    for (std::size_t g = 0; g < gaps.size(); ++g) gaps[g] = g;
    // The present rows between two runs: places 2 to 3 and 7 to 7 give 7 - 3 - 1 = 3.
    auto width = [&](std::size_t g) { return runs[g + 1].first - runs[g].last - 1; };
    std::stable_sort(gaps.begin(), gaps.end(),
                     [&](std::size_t a, std::size_t b) { return width(a) < width(b); });
    std::vector<bool> joined(runs.size() - 1, false);
    // Each join takes away one run, so 10 runs and 8 spans join the 2 narrowest gaps.
    for (std::size_t k = 0; k < runs.size() - max_spans; ++k) joined[gaps[k]] = true;
    std::vector<Run> spans;
    for (std::size_t r = 0; r < runs.size(); ++r) {
      if (r > 0 && joined[r - 1]) {
        spans.back().last = runs[r].last;
      } else {
        spans.push_back(runs[r]);
      }
    }
    runs = std::move(spans);
  }
  for (const Run& r : runs) p.spans.push_back({p.ids[r.first], p.ids[r.last]});
  return p;
}

std::string IdList(const std::vector<std::int64_t>& ids, std::int64_t count) {
  std::string s;
  for (const std::int64_t id : ids) s += (s.empty() ? "" : ", ") + std::to_string(id);
  if (count > static_cast<std::int64_t>(ids.size())) s += ", ...";
  return s;
}

std::string TextList(const std::vector<std::string>& values, std::int64_t count) {
  std::string s;
  for (const std::string& v : values) s += (s.empty() ? "" : ", ") + v;
  if (count > static_cast<std::int64_t>(values.size())) s += ", ...";
  return s;
}

std::string NoteIdFaults(const NoteIds& notes) {
  std::string parts;
  if (notes.nulls > 0) parts += std::to_string(notes.nulls) + " rows have a NULL NoteID";
  if (notes.not_whole > 0) {
    parts += (parts.empty() ? "" : "; ") + std::to_string(notes.not_whole) +
             " NoteIDs are not whole numbers (" + TextList(notes.first_not_whole, notes.not_whole) +
             ")";
  }
  if (notes.repeated > 0) {
    parts += (parts.empty() ? "" : "; ") + std::to_string(notes.repeated) +
             " NoteIDs come more than once (" + IdList(notes.first_repeated, notes.repeated) + ")";
  }
  return parts;
}

}  // namespace qel::engine
