#include "cli/convert_command.h"

#include <unistd.h>

#include <chrono>
#include <memory>

#include "cli/exit_status.h"
#include "cli/interrupt.h"
#include "cli/phase_watch.h"
#include "cli/tables.h"
#include "conversion/messages.h"
#include "conversion/qeldb_global.h"
#include "conversion/qeldb_notes_support.h"
#include "db/error.h"

namespace qel::cli {

namespace {

std::string InterruptedNote(int sig, std::int64_t stored, bool table_created) {
  const std::string by = "Stopped by " + StopSignalName(sig);
  if (!table_created) return by + " before anything was changed.";
  return by + ": new_notes holds " + std::to_string(stored) +
         " rows and notes is unchanged. convert --resume continues the copy; or drop new_notes "
         "(DROP TABLE new_notes) or rename it before the next run.";
}

// The result of a table whose NoteText is already wide text.
constexpr std::int32_t kAlreadyText = 1;

// The closing line: the rows copied, the time of the whole run and the rate.
std::string Summary(std::int64_t rows, std::chrono::steady_clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const auto rate = static_cast<std::int64_t>(seconds > 0 ? rows / seconds + 0.5 : 0);
  return "convert: " + std::to_string(rows) + " rows copied in " + LiveLine::Duration(seconds) +
         " (" + std::to_string(rate) + " rows/s)";
}

}  // namespace

int RunConvert(const std::string& connection_string, Console& console, bool quiet) {
  const auto start = std::chrono::steady_clock::now();
  ConsoleWindowSystem window_system(console);
  auto counter = std::make_shared<StoreCounter>();
  LiveLine& live = console.live();

  db::ErrInfo Err;
  std::unique_ptr<db::Connection> oConnection;
  live.Phase("opening the connection");
  Err.Run([&] { oConnection = OpenInterruptible(connection_string, counter); });
  if (Err.Number() != 0) {
    live.Close();
    window_system.MsgBox(kCouldNotOpenConnection + Err.Description(), kMsgBoxExclamation);
    return kExitUsage;
  }
  // A server that does not act on a cancel: the run ends there, with the
  // state of the database as far as it is known.
  SetEndOfUnansweredCancel([&](int sig, bool creating) {
    live.Close();
    console.LastNote(
        creating ? "Stopped by " + StopSignalName(sig) +
                       " while the creation of new_notes waited on a lock of another session: "
                       "the server may still create new_notes when that lock is let go. Drop "
                       "new_notes (DROP TABLE new_notes) if it is there before the next run."
                 : InterruptedNote(sig, counter->stored,
                                   counter->table_created || counter->target_requested));
    _exit(kExitStoppedBySignal + sig);
  });
  // What the new notes will not have, said before anything changes.
  // (Unless a stop came meanwhile: the run then changes nothing.)
  for (const LeftBehind& l : WhatStaysBehind(*oConnection))
    if (!InterruptRequested()) console.Box(l.message, kMsgBoxExclamation);
  if (live.enabled()) {
    auto watch = std::make_shared<PhaseWatch>(live);
    oConnection->Wrap([&](std::unique_ptr<db::ConnectionImpl> inner) {
      return WatchPhases(std::move(inner), watch);
    });
    console.SetTotal(CountRows(*oConnection, qeldbGlobal::kCurrentTable));
  }

  qeldbNotesSupport service(window_system);
  service.OnStatus([&](const std::string& text) { console.Status(text); });
  std::int32_t result = 0;
  int interrupted = 0;
  Err.Run([&] {
    try {
      result = service.ConvertRecordsetToText(*oConnection);
    } catch (const Interrupted& e) {
      interrupted = e.signal();
    }
  });
  SetEndOfUnansweredCancel(nullptr);
  live.Close();
  if (interrupted != 0) {
    // Stopped before the table creation returned nothing was created; from
    // then on, the table exists.
    console.LastNote(InterruptedNote(interrupted, counter->stored,
                                     counter->table_created || counter->target_requested));
    return kExitStoppedBySignal + interrupted;
  }
  if (Err.Number() != 0) {
    window_system.MsgBox(kConversionFailed + Err.Description(), kMsgBoxExclamation);
    result = kResultOfFailedConversion;
  }
  console.Result(kCompletedConversion + std::to_string(result));
  if (result == kAlreadyText && Err.Number() == 0) {
    console.Note(std::string("NoteText of notes is already text (NTEXT): nothing was changed."));
  } else if (!quiet && counter->target_requested && Err.Number() == 0) {
    console.Note(Summary(counter->stored, std::chrono::steady_clock::now() - start));
  }
  oConnection.reset();
  if (InterruptRequested()) {
    const std::string name = StopSignalName(StopSignal());
    console.LastNote(counter->target_requested
                         ? name + " came after the copy; the table swap was let finish."
                         : name + " came too late to stop the run; it went to its end.");
  }
  return result == kResultOfFailedConversion ? kExitFailed : kExitOk;
}

}  // namespace qel::cli
