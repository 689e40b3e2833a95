/*
 * Composes the conversion's SQL as plain text from the schema names in qeldbGlobal; names go in
 * unescaped, so they must hold no quote or bracket.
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
  // Each right-hand side begins with a std::string because + cannot join two C strings; the pieces
  // after it are then appended in turn.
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

std::string IndexStatement(const char* column) {
  return std::string("CREATE INDEX [") + column + "] ON " + kCurrentTable + "(" + column + ")" +
         kCrLf;
}

}  // namespace qel
