#include "engine/change_log.h"

#include <algorithm>
#include <optional>

#include "conversion/qeldb_global.h"
#include "engine/resume_plan.h"

namespace qel::engine {

using namespace qeldbGlobal;

Changes ReadChanges(db::Connection& conn, const char* table) {
  Changes c;
  db::Recordset rs;
  rs.Open(std::string("SELECT Seq, NoteID FROM ") + table + " ORDER BY Seq", conn,
          db::adOpenForwardOnly, db::adLockReadOnly);
  for (; !rs.Eof(); rs.MoveNext()) {
    const std::optional<std::int64_t> id = WholeNoteId(rs.Fields(kNoteID).GetValue());
    if (!id) {
      ++c.odd;
      continue;
    }
    const std::int64_t seq = rs.Fields("Seq").GetValue().AsInteger();
    if (!c.runs.empty() && c.runs.back().second + 1 == seq) {
      c.runs.back().second = seq;
    } else {
      c.runs.emplace_back(seq, seq);
    }
    ++c.entries;
    c.ids.push_back(*id);
  }
  rs.Close();
  std::sort(c.ids.begin(), c.ids.end());
  c.ids.erase(std::unique(c.ids.begin(), c.ids.end()), c.ids.end());
  return c;
}

std::vector<std::string> DeleteEntriesRead(const Changes& c, const char* table) {
  constexpr std::size_t kRunsPerDelete = 200;
  std::vector<std::string> statements;
  for (std::size_t at = 0; at < c.runs.size(); at += kRunsPerDelete) {
    std::string where;
    for (std::size_t i = at; i < std::min(c.runs.size(), at + kRunsPerDelete); ++i) {
      where += std::string(where.empty() ? "" : " OR ") + "Seq BETWEEN " +
               std::to_string(c.runs[i].first) + " AND " + std::to_string(c.runs[i].second);
    }
    statements.push_back(std::string("DELETE FROM ") + table + " WHERE " + where);
  }
  return statements;
}

}  // namespace qel::engine
