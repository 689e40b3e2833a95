/*
 * Composes the SQL text of a conversion from the shared table and column names, and lists the swap
 * steps in the order they are sent. Each step holds a function, so its text is built only when the
 * step runs.
 */
#include "conversion/qeldb_statements.h"

#include "conversion/qeldb_global.h"

namespace qel {

using namespace qeldbGlobal;

namespace {
constexpr char kCrLf[] = "\r\n";
}  // namespace

std::string CreateTableStatement() {
  std::string s;
  s += std::string("CREATE TABLE ") + kNewTable + "(" + kCrLf;
  s += std::string("    ") + kNoteID + " INT NOT NULL" + kCrLf;
  s += std::string(",   ") + kClassID + " INT NOT NULL" + kCrLf;
  s += std::string(",   ") + kTimeStamp + " FLOAT(53) NOT NULL" + kCrLf;
  s += std::string(",   ") + kNoteText + " NTEXT" + kCrLf;
  s += std::string(")") + kCrLf;
  return s;
}

std::string RenameStatement(const char* from, const char* to) {
  return std::string("sp_rename @objname='") + from + "',@newname='" + to + "'";
}

// The index is made on notes, so it reaches the converted table only after both renames.
std::string IndexStatement(const char* column) {
  return std::string("CREATE INDEX [") + column + "] ON " + kCurrentTable + "(" + column + ")" +
         kCrLf;
}

// The name notes must be freed before new_notes can take it. Positions matter: kRenameNewStep (1)
// and kFirstIndexStep (2) index this array.
const SwapStep kSwapSteps[5] = {
    {[] { return RenameStatement(kCurrentTable, kOldTable); }, "Rename Current To Old Failed: "},
    {[] { return RenameStatement(kNewTable, kCurrentTable); }, "Rename New to Current Failed: "},
    {[] { return IndexStatement(kNoteID); }, "Create Index on NoteID Failed: "},
    {[] { return IndexStatement(kClassID); }, "Create Index on Class ID Failed: "},
    {[] { return IndexStatement(kTimeStamp); }, "Create Index on TimeStamp Failed: "},
};

}  // namespace qel
