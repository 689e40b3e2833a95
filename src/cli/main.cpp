// qel-convert-notes: the conversion of the dialog, and its checks, from a
// shell. Built without Qt, on the conversion service and the data access.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "cli/check_command.h"
#include "cli/console.h"
#include "cli/interrupt.h"
#include "cli/json.h"
#include "cli/live_line.h"
#include "cli/options.h"
#include "cli/phase_watch.h"
#include "cli/report_text.h"
#include "cli/verify_command.h"
#include "conversion/messages.h"
#include "conversion/version.h"
#include "db/adodb.h"
#include "engine/migrator.h"
#include "engine/outcome.h"
#include "engine/reverter.h"
#include "engine/stop.h"

namespace {

using namespace qel::cli;
using namespace qel::engine;

// Standard output and standard error as the commands write them: the live
// line on standard error when that is a terminal, kept clear of both
// streams' lines; the time before each line that goes to a file or a pipe.
struct Output {
  explicit Output(const Options& o)
      : live(STDERR_FILENO, isatty(STDERR_FILENO) == 1 && !o.quiet, TerminalTakesEscapes()),
        out_shares_live_line(live.enabled() && SameTerminal(STDOUT_FILENO, STDERR_FILENO)) {
    // convert writes while it runs; check and verify report when they have read.
    const LiveLineAtWrite at_write = o.command == Command::kConvert || o.command == Command::kRevert
                                         ? LiveLineAtWrite::kKeep
                                         : LiveLineAtWrite::kEnd;
    // A report into a pipe may reach the same terminal (through cat, a
    // pager): the live line is ended before its first line.
    const bool out_ends_live_line = live.enabled() && at_write == LiveLineAtWrite::kEnd;
    out = OpenLineStream(STDOUT_FILENO, o.timestamps && isatty(STDOUT_FILENO) != 1,
                         out_shares_live_line || out_ends_live_line ? &live : nullptr, at_write);
    err = OpenLineStream(STDERR_FILENO, o.timestamps && isatty(STDERR_FILENO) != 1,
                         live.enabled() ? &live : nullptr, at_write);
    if (out == nullptr) out = stdout;
    if (err == nullptr) err = stderr;
    // A log (--timestamps, standard error into a file or a pipe): the phases,
    // the totals and the progress as lines of their own.
    if (o.timestamps && !o.quiet && isatty(STDERR_FILENO) != 1) {
      live.LogTo([this](const std::string& line) {
        std::fprintf(err, "progress: %s\n", line.c_str());
        std::fflush(err);
      });
    }
  }
  ~Output() {
    live.Close();
    if (out != stdout) std::fclose(out);
    if (err != stderr) std::fclose(err);
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  LiveLine live;
  bool out_shares_live_line;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// check and verify: a plain connection, no box texts of the dialog's.
int RunReadOnly(const Options& o, const std::string& connection_string, Output& io) {
  const auto start = std::chrono::steady_clock::now();
  const char* name = o.command == Command::kCheck ? "check" : "verify";
  qel::db::Connection conn;
  conn.SetMode(qel::db::adModeRead);
  io.live.Phase("opening the connection");
  try {
    conn.Open(connection_string);
  } catch (const qel::db::Error& e) {
    io.live.Close();
    if (o.json) {
      JsonWriter j;
      j.BeginObject().Key("command").String(name).Key("ok").Bool(false);
      j.Key("error").String(qel::kCouldNotOpenConnection + e.Description()).EndObject();
      std::fprintf(io.out, "%s\n", j.text().c_str());
    }
    std::fprintf(io.err, "error: %s%s\n", qel::kCouldNotOpenConnection,
                 ReportLines(e.Description()).c_str());
    return kExitUsage;
  }
  // Reads only: none may wait on the server for good.
  conn.impl().SetServerTimeout(
      static_cast<int>(o.server_timeout_given ? o.server_timeout : kDefaultServerTimeout));
  auto watch = std::make_shared<PhaseWatch>(io.live);
  if (io.live.enabled()) {
    conn.Wrap([&](std::unique_ptr<qel::db::ConnectionImpl> inner) {
      return WatchPhases(std::move(inner), watch);
    });
  }
  const bool shown = io.live.enabled();
  const int status = o.command == Command::kCheck ? RunCheck(conn, o.json, io.out)
                                                  : RunVerify(conn, o.json, io.out, io.err);
  io.live.Close();
  std::fflush(io.out);
  if (shown) {
    // On a terminal only: in a pipe, standard error holds nothing but errors.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto rate = static_cast<long long>(
        seconds > 0 ? static_cast<double>(watch->rows_read) / seconds + 0.5 : 0);
    std::fprintf(io.err, "%s: %lld rows read in %s (%lld rows/s)\n", name,
                 static_cast<long long>(watch->rows_read), LiveLine::Duration(seconds).c_str(),
                 rate);
  }
  return status;
}

// Before anything else, ahead of main and of every library's initializer: a
// stop signal sent as the program starts waits until the command has said
// what it does, and no core dump can show the connection string.
void FirstThing(int, char**, char**) {
  HoldStopSignals();
  KeepMemoryOutOfCoreDumps();
}

}  // namespace

__attribute__((section(".preinit_array"),
               used)) static void (*const kFirstThing)(int, char**, char**) = FirstThing;

int main(int argc, char** argv) {
  Options o;
  std::string connection_string;
  try {
    o = ParseCommandLine(argc, argv);
    if (o.help) {
      std::fputs(HelpText(o.command).c_str(), stdout);
      return kExitOk;
    }
    if (o.version) {
      std::printf("qel-convert-notes %s\n", qel::kVersion);
      return kExitOk;
    }
    if (o.command == Command::kConvert || o.command == Command::kRevert ||
        o.command == Command::kFinish) {
      CatchStopSignals();
    } else {
      ReleaseStopSignals();
    }
    connection_string = ReadConnectionString(o);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "qel-convert-notes: %s\nTry 'qel-convert-notes --help'.\n",
                 e.message.c_str());
    return kExitUsage;
  }
  Output io(o);
  if (o.command == Command::kConvert) {
    // Not given: a limit for the copy's requests, whose answers come in
    // moments, none for the swap's statements (an index on a big table).
    const int timeout = static_cast<int>(o.server_timeout);
    SetServerTimeouts(o.server_timeout_given ? timeout : static_cast<int>(kDefaultServerTimeout),
                      o.server_timeout_given ? timeout : 0);
    Console console(io.out, io.err, io.live, io.out_shares_live_line);
    console.SetQuietOnTerminal(o.quiet && isatty(STDOUT_FILENO) == 1);
    const SteeringOptions steering{o.throttle_query, o.pause_file, o.control_socket,
                                   static_cast<int>(o.max_log_used),
                                   static_cast<int>(o.max_replica_lag)};
    const std::int64_t batch_size = o.batch_size_auto ? qel::engine::kAutoBatchSize : o.batch_size;
    ConvertOptions options;
    options.batch_size = batch_size;
    options.max_rate = o.max_rate;
    options.jobs = o.jobs;
    options.stats = o.stats;
    options.keep_schema = o.keep_schema;
    options.leave_behind = o.leave_behind;
    options.nvarchar_max = o.nvarchar_max;
    options.steering = steering;
    OnlineOptions online;
    online.resume = o.resume;
    online.cut_over_timeout = o.cut_over_timeout;
    online.postpone_file = o.postpone_cut_over;
    online.batch_size = o.batch_size_given ? batch_size : 0;
    online.max_rate = o.max_rate;
    online.keep_schema = o.keep_schema;
    online.leave_behind = o.leave_behind;
    online.nvarchar_max = o.nvarchar_max;
    online.jobs = o.jobs;
    online.stats = o.stats;
    online.steering = steering;
    online.revertible = o.revertible;
    const int status = o.online   ? Online(connection_string, console, o.quiet, online)
                       : o.resume ? Resume(connection_string, console, o.quiet, options)
                                  : Convert(connection_string, console, o.quiet, options);
    // A closed standard output (a pipe whose reader left) did not stop the run.
    if (status < kExitStoppedBySignal && (std::fflush(io.out) != 0 || std::ferror(io.out))) {
      console.Note(
          "Standard output was closed before the end of the run; its last lines were "
          "not written.");
    }
    return status;
  }
  if (o.command == Command::kRevert || o.command == Command::kFinish) {
    const int timeout = static_cast<int>(o.server_timeout);
    SetServerTimeouts(o.server_timeout_given ? timeout : static_cast<int>(kDefaultServerTimeout),
                      o.server_timeout_given ? timeout : 0);
    Console console(io.out, io.err, io.live, io.out_shares_live_line);
    console.SetQuietOnTerminal(o.quiet && isatty(STDOUT_FILENO) == 1);
    if (o.command == Command::kFinish) return Finish(connection_string, console, o.quiet);
    RevertOptions options;
    options.cut_over_timeout = o.cut_over_timeout;
    options.postpone_file = o.postpone_cut_over;
    options.batch_size = o.batch_size_given ? o.batch_size : 0;
    options.max_rate = o.max_rate;
    return Revert(connection_string, console, o.quiet, options);
  }
  return RunReadOnly(o, connection_string, io);
}
