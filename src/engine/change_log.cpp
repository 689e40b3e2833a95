/*
 * Reads the entries of a change table and builds the SQL that copies, deletes and clears what they
 * name. ReadChanges condenses the entries into a Changes value: its ids are the kind of list
 * SelectsOf and DeleteRowsOf take, and its runs feed DeleteEntriesRead. The builders return
 * statements as text and leave running them to the caller. They cut long lists into batches, so
 * one call may give several statements.
 */
#include "engine/change_log.h"

#include <algorithm>
#include <optional>

#include "conversion/qeldb_global.h"
#include "db/connection_string.h"
#include "engine/resume_plan.h"
#include "engine/row_store.h"
#include "engine/stop.h"
#include "engine/throttle.h"

namespace qel::engine {

using namespace qeldbGlobal;

namespace {

// Whether an index of notes begins with NoteID.
bool NoteIdIndexed(db::Connection& conn) {
  try {
    std::unique_ptr<db::Recordset> rs =
        conn.OpenSchema(db::adSchemaIndexes, {db::Value::Text(kCurrentTable)});
    for (; !rs->Eof(); rs->MoveNext()) {
      const db::Value at = rs->Fields("ORDINAL_POSITION").GetValue();
      const db::Value column = rs->Fields("COLUMN_NAME").GetValue();
      // Position 1 is required because an index with NoteID further back does not help a range on
      // NoteID alone.
      if (at.kind() == db::Value::Kind::kInteger && at.AsInteger() == 1 &&
          column.kind() == db::Value::Kind::kText && db::EqualsNoCase(column.AsText(), kNoteID)) {
        return true;
      }
    }
  } catch (const Interrupted&) {
    // Passed on ahead of the general handler, so that a stop is not mistaken for an unreadable
    // catalog.
    throw;
  } catch (const db::Error&) {
    // Read by one range, as without an index.
  }
  return false;
}

}  // namespace

// Both ends are included, and `low` and `high` go into the statement unquoted, so they must
// already be valid SQL literals.
std::string SelectRange(const std::string& low, const std::string& high,
                        const std::vector<std::string>* columns) {
  return std::string("SELECT ") + CopiedColumnsList(columns) + " FROM " + kCurrentTable +
         " WHERE " + kNoteID + " BETWEEN " + low + " AND " + high;
}

std::vector<std::string> SelectsOf(db::Connection& conn, const std::vector<std::int64_t>& ids,
                                   bool near, const std::vector<std::string>* columns) {
  constexpr std::size_t kPerList = 500;
  constexpr std::int64_t kNear = 64;
  if (IsEmbedded(conn)) {
    // `near` is tested first, which spares the catalog read otherwise. The single range needs at
    // least one id, for front() and back().
    if (!near || !NoteIdIndexed(conn)) {
      return {SelectRange(std::to_string(ids.front()), std::to_string(ids.back()), columns)};
    }
    std::vector<std::string> selects;
    for (std::size_t at = 0; at < ids.size();) {
      // Ids 10, 50, 114, 200 have gaps of 40, 64 and 86, giving the ranges 10 to 114 and 200 to
      // 200. A range can also return rows whose NoteID is not in `ids`.
      std::size_t end = at + 1;
      while (end < ids.size() && ids[end] - ids[end - 1] <= kNear) ++end;
      selects.push_back(
          SelectRange(std::to_string(ids[at]), std::to_string(ids[end - 1]), columns) +
          " ORDER BY " + kNoteID);
      at = end;
    }
    return selects;
  }
  std::vector<std::string> selects;
  // 1200 ids give lists of 500, 500 and 200; no ids give no statement.
  for (std::size_t at = 0; at < ids.size(); at += kPerList) {
    std::string list;
    for (std::size_t i = at; i < std::min(ids.size(), at + kPerList); ++i) {
      list += (list.empty() ? "" : ",") + std::to_string(ids[i]);
    }
    selects.push_back(std::string("SELECT ") + CopiedColumnsList(columns) + " FROM " +
                      kCurrentTable + " WHERE " + kNoteID + " IN (" + list + ")");
  }
  return selects;
}

std::vector<std::string> DeleteRowsOf(const char* table, const std::vector<std::int64_t>& ids) {
  constexpr std::size_t kPerDelete = 500;
  std::vector<std::string> statements;
  for (std::size_t at = 0; at < ids.size(); at += kPerDelete) {
    std::string list;
    for (std::size_t i = at; i < std::min(ids.size(), at + kPerDelete); ++i) {
      list += (list.empty() ? "" : ",") + std::to_string(ids[i]);
    }
    statements.push_back(std::string("DELETE FROM ") + table + " WHERE " + kNoteID + " IN (" +
                         list + ")");
  }
  return statements;
}

Changes ReadChanges(db::Connection& conn, const char* table) {
  Changes c;
  db::Recordset rs;
  rs.Open(std::string("SELECT Seq, NoteID FROM ") + table + " ORDER BY Seq", conn,
          db::adOpenForwardOnly, db::adLockReadOnly);
  for (; !rs.Eof(); rs.MoveNext()) {
    const std::optional<std::int64_t> id = WholeNoteId(rs.Fields(kNoteID).GetValue());
    // Skipped before the runs are touched, so an odd entry splits them: with 8 odd, Seq 7, 8, 9
    // leave 7 to 7 and 9 to 9.
    if (!id) {
      ++c.odd;
      continue;
    }
    const std::int64_t seq = rs.Fields("Seq").GetValue().AsInteger();
    // Comparing with the last run alone is enough because the rows arrive in Seq order.
    if (!c.runs.empty() && c.runs.back().second + 1 == seq) {
      c.runs.back().second = seq;
    } else {
      c.runs.emplace_back(seq, seq);
    }
    ++c.entries;
    c.ids.push_back(*id);
  }
  rs.Close();
  // unique drops only adjacent duplicates, hence the sort first; `entries` still counts the
  // repeats.
  std::sort(c.ids.begin(), c.ids.end());
  c.ids.erase(std::unique(c.ids.begin(), c.ids.end()), c.ids.end());
  return c;
}

std::vector<std::string> DeleteEntriesRead(const Changes& c, const char* table) {
  constexpr std::size_t kRunsPerDelete = 200;
  std::vector<std::string> statements;
  // Runs (4,6) and (9,9) become "Seq BETWEEN 4 AND 6 OR Seq BETWEEN 9 AND 9", which leaves 7 and 8
  // in place.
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
