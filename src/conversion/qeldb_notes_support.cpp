#include "conversion/qeldb_notes_support.h"

#include <limits>
#include <memory>
#include <string>

#include "conversion/qeldb_global.h"
#include "conversion/qeldb_statements.h"
#include "conversion/qeldb_table_swap.h"

namespace qel {

namespace {

using namespace qeldbGlobal;

std::int32_t RaiseCounter(std::int32_t counter) {
  if (counter == std::numeric_limits<std::int32_t>::max()) {
    throw db::Error(db::errc::kOverflow, "Overflow");
  }
  return counter + 1;
}

}  // namespace

std::int32_t qeldbNotesSupport::ConvertRecordsetToText(db::Connection& oConnection) {
  db::ErrInfo Err;       // error information of the resume-next phases
  std::int32_t lFailed;  // failure flag: 0, or -1 once a step of the swap failed
  std::string strSQL;    // the statement built most recently
  std::unique_ptr<db::Recordset> oSource;
  std::unique_ptr<db::Recordset> oTarget;

  // 1. Start (propagating).
  lFailed = 0;
  RaiseStatus("Starting Conversion");

  // 2. Schema check (propagating): a wide-text NoteText is already converted.
  oSource = std::make_unique<db::Recordset>();
  oSource->Open(kCurrentTable, oConnection, db::adOpenDynamic, db::adLockReadOnly,
                db::adCmdUnspecified);
  if (oSource->Fields(kNoteText).Type() == db::adLongVarWChar) {
    oSource->Close();
    oSource.reset();
    return 1;
  }

  // 3. Table creation (resume-next).
  Err.Run([&] { strSQL = CreateTableStatement(); });
  Err.Clear();
  Err.Run([&] { oConnection.Execute(strSQL, db::adExecuteNoRecords); });
  if (Err.Number() != 0) {
    Err.Run([&] {
      window_system_.MsgBox("Create Table Failed: " + Err.Description(), kMsgBoxExclamation);
    });
    Err.Run([&] { oSource->Close(); });
    oSource.reset();
    return -1;
  }

  // 4. Row copy (propagating): every row, the body one piece at a time, each
  // row stored by its own Update.
  oTarget = std::make_unique<db::Recordset>();
  oTarget->Open(kNewTable, oConnection, db::adOpenDynamic, db::adLockOptimistic,
                db::adCmdUnspecified);
  std::int32_t lCount = row_counter_start_;
  while (!oSource->Eof()) {
    oTarget->AddNew();
    for (const char* column : {kNoteID, kClassID, kTimeStamp}) {
      oTarget->Fields(column).SetValue(oSource->Fields(column));
    }
    db::Value vPiece = oSource->Fields(kNoteText).GetChunk(kChunkSize);
    while (!vPiece.IsNull()) {
      oTarget->Fields(kNoteText).AppendChunk(vPiece);
      vPiece = oSource->Fields(kNoteText).GetChunk(kChunkSize);
    }
    oTarget->Update();
    lCount = RaiseCounter(lCount);
    if (lCount % kProgressEvery == 0) {
      RaiseStatus("Processed " + std::to_string(lCount) + " notes...");
    }
    oSource->MoveNext();
  }
  oTarget->Close();
  oTarget.reset();
  oSource->Close();
  oSource.reset();

  // 5. Table swap (resume-next): after the first failed step the rest is skipped.
  lFailed = SwapTablesAndIndex(oConnection, window_system_);

  // 6. Finish (propagating).
  RaiseStatus("Completed Conversion (" + std::to_string(lFailed) + ")");
  return lFailed;
}

}  // namespace qel
