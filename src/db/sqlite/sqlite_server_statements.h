// Statements the server understands and the engine does not: sp_rename and
// its refusals, CREATE INDEX with index names unique per table, and the
// server's numbers and words for the refusals the embedded provider imitates.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel::db::sqlite {

constexpr std::int64_t kServerObjectExists = 2714;

// The server's refusal of a CREATE TABLE whose name is taken, in place of the
// engine's "table x already exists"; returns for any other error.
void ThrowServerWordsForExistingTable(sqlite3* db);

// Numbers and texts the server gives for the refusals this provider imitates.
constexpr std::int64_t kServerObjectNotFound = 15248;
constexpr std::int64_t kServerNameInUse = 15335;
constexpr std::int64_t kServerIndexExists = 1913;
constexpr std::int64_t kServerSyntax = 102;

struct RenameCall {
  std::string objname;
  std::string newname;
};

// Recognises "[EXEC[UTE]] sp_rename" with named or positional arguments.
// Returns nullopt when the text is not a call of sp_rename at all.
std::optional<RenameCall> ParseRename(std::string_view sql);

struct CreateIndex {
  bool unique = false;
  std::string name;
  std::string table;
  std::string rest;  // from the table's column list to the end
};

std::optional<CreateIndex> ParseCreateIndex(std::string_view sql);

// "SELECT COUNT(*) AS <name> FROM <table>" as a recordset's source: the one
// statement the embedded provider takes there, answered with the engine's
// own count. Nullopt for any other text.
struct CountRows {
  std::string column;
  std::string table;
};
std::optional<CountRows> ParseCountRows(std::string_view source);

}  // namespace qel::db::sqlite
