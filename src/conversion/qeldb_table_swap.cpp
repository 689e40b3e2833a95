#include "conversion/qeldb_table_swap.h"

#include <string>

#include "conversion/qeldb_global.h"
#include "conversion/qeldb_statements.h"

namespace qel {

namespace {

using namespace qeldbGlobal;

// The steps of the table swap, in order, with the prefix of each one's
// failure message.
struct SwapStep {
  std::string (*statement)();
  const char* failure_prefix;
};
constexpr SwapStep kSwapSteps[] = {
    {[] { return RenameStatement(kCurrentTable, kOldTable); }, "Rename Current To Old Failed: "},
    {[] { return RenameStatement(kNewTable, kCurrentTable); }, "Rename New to Current Failed: "},
    {[] { return IndexStatement(kNoteID); }, "Create Index on NoteID Failed: "},
    {[] { return IndexStatement(kClassID); }, "Create Index on Class ID Failed: "},
    {[] { return IndexStatement(kTimeStamp); }, "Create Index on TimeStamp Failed: "},
};

}  // namespace

std::int32_t SwapTablesAndIndex(db::Connection& oConnection, WindowSystem& window_system,
                                int first_step) {
  db::ErrInfo Err;  // resume-next: a failure is recorded, never thrown
  std::int32_t lFailed = 0;
  std::string strSQL;
  int at = 0;
  for (const SwapStep& step : kSwapSteps) {
    if (at++ < first_step || lFailed != 0) continue;
    Err.Run([&] { strSQL = step.statement(); });
    Err.Clear();
    Err.Run([&] { oConnection.Execute(strSQL, db::adExecuteNoRecords); });
    if (Err.Number() != 0) {
      Err.Run([&] {
        window_system.MsgBox(step.failure_prefix + Err.Description(), kMsgBoxExclamation);
      });
      lFailed = -1;
    }
  }
  return lFailed;
}

}  // namespace qel
