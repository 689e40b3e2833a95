/*
 * Recognises a few server statements token by token, and translates engine wording into the
 * server's. The parsers return nullopt for text of another form, but ParseRename throws the
 * server's errors once it has seen sp_rename. Two functions work on the engine's own text instead:
 * one rewrites an error message, the other strips a suffix from an index name.
 */
#include "db/sqlite/sqlite_server_statements.h"

#include <cctype>
#include <utility>

#include "db/connection_string.h"
#include "db/error.h"
#include "db/sqlite/sqlite_provider.h"
#include "db/sqlite/sqlite_tsql_scanner.h"

namespace qel::db::sqlite {

void ThrowServerWordsForExistingTable(sqlite3* db) {
  constexpr std::string_view kPrefix = "table ", kSuffix = " already exists";
  // SQLite keeps this message only for the latest call on the connection, so another call made
  // before this one could replace it.
  const std::string_view text = sqlite3_errmsg(db);
  // The length test demands at least one character of name. Without it the 20 characters of "table
  // already exists" would match both prefix and suffix by sharing a space.
  if (text.size() <= kPrefix.size() + kSuffix.size() || text.substr(0, kPrefix.size()) != kPrefix ||
      text.substr(text.size() - kSuffix.size()) != kSuffix) {
    return;
  }
  std::string_view name =
      text.substr(kPrefix.size(), text.size() - kPrefix.size() - kSuffix.size());
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
    name = name.substr(1, name.size() - 2);
  throw Error(kServerObjectExists,
              "There is already an object named '" + std::string(name) + "' in the database.");
}

std::optional<RenameCall> ParseRename(std::string_view sql) {
  Scanner sc(sql);
  // Word matches whole words, so EXEC does not match the start of EXECUTE and the longer form
  // needs its own try. Both may be absent.
  if (!sc.Word("EXEC")) sc.Word("EXECUTE");
  if (!sc.Word("sp_rename") && !sc.Word("dbo.sp_rename")) return std::nullopt;
  std::optional<std::string> args[3];
  int position = 0;
  for (int n = 0; n < 3 && !sc.AtEnd(); ++n) {
    // A missing comma only ends the loop: a closing semicolon is taken below, and other text fails
    // the AtEnd test there.
    if (n > 0 && !sc.Char(',')) break;
    int slot = position;
    sc.SkipBlanks();
    if (sc.Char('@')) {
      if (sc.Word("objname")) {
        slot = 0;
      } else if (sc.Word("newname")) {
        slot = 1;
      } else if (sc.Word("objtype")) {
        slot = 2;
      } else {
        throw Error(kServerSyntax, "sp_rename: unknown parameter.");
      }
      if (!sc.Char('=')) throw Error(kServerSyntax, "Incorrect syntax near '@'.");
    }
    std::optional<std::string> v = sc.String();
    if (!v) throw Error(kServerSyntax, "Incorrect syntax near 'sp_rename'.");
    args[slot] = std::move(v);
    position = slot + 1;
  }
  sc.Char(';');
  if (!sc.AtEnd()) throw Error(kServerSyntax, "Incorrect syntax near 'sp_rename'.");
  if (!args[0] || !args[1]) {
    throw Error(201,
                "Procedure or function 'sp_rename' expects parameters '@objname' and "
                "'@newname', which were not supplied.");
  }
  if (args[2] && !EqualsNoCase(*args[2], "OBJECT")) {
    throw Error(kServerObjectNotFound,
                "Either the parameter @objname is ambiguous or the claimed @objtype (" + *args[2] +
                    ") is wrong.");
  }
  return RenameCall{std::move(*args[0]), std::move(*args[1])};
}

std::optional<CreateIndex> ParseCreateIndex(std::string_view sql) {
  Scanner sc(sql);
  if (!sc.Word("CREATE")) return std::nullopt;
  CreateIndex ci;
  ci.unique = sc.Word("UNIQUE");
  // Either word is read and dropped; CreateIndex has no field for it.
  if (!sc.Word("CLUSTERED")) sc.Word("NONCLUSTERED");
  if (!sc.Word("INDEX")) return std::nullopt;
  std::optional<std::string> name = sc.Name();
  if (!name || !sc.Word("ON")) return std::nullopt;
  std::optional<std::string> table = sc.Name();
  if (!table) return std::nullopt;
  ci.name = std::move(*name);
  ci.table = std::move(*table);
  // The remainder is copied unparsed, so the column list is not checked here.
  ci.rest = std::string(sc.Rest());
  return ci;
}

std::optional<CountRows> ParseCountRows(std::string_view source) {
  Scanner sc(source);
  if (!sc.Word("SELECT") || !sc.Word("COUNT") || !sc.Char('(') || !sc.Char('*') || !sc.Char(')') ||
      !sc.Word("AS")) {
    return std::nullopt;
  }
  std::optional<std::string> column = sc.Name();
  if (!column || !sc.Word("FROM")) return std::nullopt;
  std::optional<std::string> table = sc.Name();
  if (!table) return std::nullopt;
  sc.Char(';');
  if (!sc.AtEnd()) return std::nullopt;
  return CountRows{std::move(*column), std::move(*table)};
}

}  // namespace qel::db::sqlite

namespace qel::db {

// Removes a last tilde followed only by digits: ix~12 gives ix, and a~1~2 gives a~1. A name such
// as ix, ix~ or ix~b comes back unchanged.
std::string SqliteLogicalIndexName(const std::string& engine_name) {
  const std::size_t tilde = engine_name.rfind('~');
  if (tilde == std::string::npos || tilde + 1 == engine_name.size()) return engine_name;
  for (std::size_t i = tilde + 1; i < engine_name.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(engine_name[i]))) return engine_name;
  }
  return engine_name.substr(0, tilde);
}

}  // namespace qel::db
