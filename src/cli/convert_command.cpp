#include "cli/convert_command.h"

#include <memory>

#include "cli/exit_status.h"
#include "cli/interrupt.h"
#include "cli/tables.h"
#include "conversion/messages.h"
#include "conversion/qeldb_global.h"
#include "conversion/qeldb_notes_support.h"
#include "db/error.h"

namespace qel::cli {

namespace {

std::string InterruptedNote(std::int64_t stored, bool table_created) {
  if (!table_created) return "Stopped by Ctrl-C before anything was changed.";
  return "Stopped by Ctrl-C: new_notes holds " + std::to_string(stored) +
         " rows and notes is unchanged. Drop new_notes (DROP TABLE new_notes) or rename it "
         "before the next run.";
}

}  // namespace

int RunConvert(const std::string& connection_string, Console& console, bool count_total) {
  ConsoleWindowSystem window_system(console);
  CatchInterrupt();
  auto counter = std::make_shared<StoreCounter>();

  db::ErrInfo Err;
  std::unique_ptr<db::Connection> oConnection;
  Err.Run([&] { oConnection = OpenInterruptible(connection_string, counter); });
  if (Err.Number() != 0) {
    window_system.MsgBox(kCouldNotOpenConnection + Err.Description(), kMsgBoxExclamation);
    return kExitUsage;
  }
  // What the new notes will not have, said before anything changes.
  for (const LeftBehind& l : WhatStaysBehind(*oConnection))
    console.Box(l.message, kMsgBoxExclamation);
  if (count_total) console.SetTotal(CountRows(*oConnection, qeldbGlobal::kCurrentTable));

  qeldbNotesSupport service(window_system);
  service.OnStatus([&](const std::string& text) { console.Status(text); });
  std::int32_t result = 0;
  bool interrupted = false;
  Err.Run([&] {
    try {
      result = service.ConvertRecordsetToText(*oConnection);
    } catch (const Interrupted&) {
      interrupted = true;
    }
  });
  if (interrupted) {
    // Stopped at the opening of notes nothing was created; from the opening
    // of new_notes on, the table exists.
    console.Note(InterruptedNote(counter->stored, counter->target_requested));
    return kExitInterrupted;
  }
  if (Err.Number() != 0) {
    window_system.MsgBox(kConversionFailed + Err.Description(), kMsgBoxExclamation);
    result = kResultOfFailedConversion;
  }
  console.Result(kCompletedConversion + std::to_string(result));
  oConnection.reset();
  if (InterruptRequested()) {
    console.Note(counter->target_requested
                     ? "Ctrl-C came after the copy; the table swap was let finish."
                     : "Ctrl-C came too late to stop the run; it went to its end.");
  }
  return result == kResultOfFailedConversion ? kExitFailed : kExitOk;
}

}  // namespace qel::cli
