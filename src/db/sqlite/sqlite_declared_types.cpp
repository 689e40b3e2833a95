// Field.Type of the embedded provider: the numbers a server provider reports
// for the declared column types (SqliteDeclaredTypeToAdo, sqlite_provider.h).

#include <cctype>
#include <string>

#include "db/adodb.h"
#include "db/sqlite/sqlite_engine.h"
#include "db/sqlite/sqlite_provider.h"

namespace qel::db {

using sqlite::Upper;

// Splits the declaration at its first parenthesis into an upper-cased name and its arguments, then
// looks the name up whole. "nvarchar(max)" becomes NVARCHAR and MAX, hence adLongVarWChar;
// "nvarchar(50)" stays adVarWChar.
int SqliteDeclaredTypeToAdo(std::string_view declared) {
  std::string t = Upper(declared);
  std::string args;
  if (const std::size_t paren = t.find('('); paren != std::string::npos) {
    const std::size_t close = t.find(')', paren);
    // Must run before the resize below, which cuts the arguments off. Without a closing
    // parenthesis, the rest of the text is the arguments.
    args = t.substr(paren + 1, close == std::string::npos ? std::string::npos : close - paren - 1);
    t.resize(paren);
  }
  auto trim = [](std::string& s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.erase(0, 1);
  };
  // A declaration such as "VARCHAR ( max )" leaves blanks on both parts, and either would defeat
  // the exact comparisons.
  trim(t);
  trim(args);
  const bool max = args == "MAX";
  struct Entry {
    const char* name;
    int type;
  };
  // Names are compared whole, so the order of entries does not matter. REAL is adDouble because
  // the engine stores every real in eight bytes.
  static constexpr Entry kTypes[] = {
      {"NTEXT", adLongVarWChar},    {"NVARCHAR", adVarWChar},
      {"NCHAR", adWChar},           {"IMAGE", adLongVarBinary},
      {"BLOB", adLongVarBinary},    {"VARBINARY", adVarBinary},
      {"BINARY", adBinary},         {"TEXT", adLongVarChar},
      {"VARCHAR", adVarChar},       {"CHAR", adChar},
      {"INT", adInteger},           {"INTEGER", adInteger},
      {"SMALLINT", adSmallInt},     {"TINYINT", adUnsignedTinyInt},
      {"BIGINT", adBigInt},         {"FLOAT", adDouble},
      {"REAL", adDouble},           {"DOUBLE", adDouble},
      {"DATETIME", adDBTimeStamp},  {"BIT", adBoolean},
      {"DECIMAL", adNumeric},       {"NUMERIC", adNumeric},
      {"UNIQUEIDENTIFIER", adGUID},
  };
  for (const Entry& e : kTypes) {
    if (t != e.name) continue;
    // MAX changes only these three types; the length in any other declaration is ignored.
    if (max && e.type == adVarWChar) return adLongVarWChar;
    if (max && e.type == adVarBinary) return adLongVarBinary;
    if (max && e.type == adVarChar) return adLongVarChar;
    return e.type;
  }
  // Also the answer for an empty declaration.
  return adVariant;
}

}  // namespace qel::db
