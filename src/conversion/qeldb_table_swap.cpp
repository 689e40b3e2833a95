/*
 * Sends the swap statements in order from first_step, turning the first failure into a message box
 * and a result of -1.
 */
#include "conversion/qeldb_table_swap.h"

#include <string>

#include "conversion/qeldb_statements.h"

namespace qel {

std::int32_t SwapTablesAndIndex(db::Connection& oConnection, WindowSystem& window_system,
                                int first_step) {
  db::ErrInfo Err;  // resume-next: a failure is recorded, never thrown
  std::int32_t lFailed = 0;
  std::string strSQL;
  int at = 0;
  for (const SwapStep& step : kSwapSteps) {
    // The counter rises even for skipped steps: with first_step 2, both renames are passed over
    // and the NoteID index is sent first.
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
