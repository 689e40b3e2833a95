// The statements the conversion sends, composed from the schema names: the
// creation of the new table, the two renames of the swap and the three
// indexes. The service sends them; the headless program's check prints those
// that would finish a swap cut short.
#pragma once

#include <string>

namespace qel {

// CREATE TABLE for the new table: the three plain columns as they were, the
// note body as NTEXT. Six lines, each ending in CR LF.
std::string CreateTableStatement();

// "sp_rename @objname='from',@newname='to'", with no line end.
std::string RenameStatement(const char* from, const char* to);

// "CREATE INDEX [column] ON notes(column)" and CR LF.
std::string IndexStatement(const char* column);

// The steps of the table swap, in order, with the prefix of each one's
// failure message.
struct SwapStep {
  std::string (*statement)();
  const char* failure_prefix;
};
extern const SwapStep kSwapSteps[5];

}  // namespace qel
