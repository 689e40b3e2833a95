// The command line of qel-convert-notes: subcommand, options, and where the
// connection string comes from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qel::cli {

enum class Command { kNone, kConvert, kCheck, kVerify, kRevert, kFinish };

struct Options {
  Command command = Command::kNone;
  bool help = false;
  bool version = false;
  bool json = false;
  bool quiet = false;             // no live progress line, no closing summary
  bool timestamps = false;        // each line into a file or pipe begins with the time
  bool resume = false;            // convert: finish a copy cut short
  bool online = false;            // convert: while applications write notes
  double cut_over_timeout = 3.0;  // convert --online: seconds the lock is waited for
  std::string postpone_cut_over;  // convert --online: no cut-over while it exists
  bool revertible = false;        // convert --online: the reverse capture at the cut-over
  // Where the connection string comes from; at most one of these is given.
  bool has_connection = false;  // -c STRING, or -c - for standard input
  std::string connection;
  bool has_connection_file = false;
  std::string connection_file;
  // convert: rows stored a batch at a time (1: each by itself, as the
  // dialog stores them), and at most so many rows a second (0: no limit).
  std::int64_t batch_size = 1;
  bool batch_size_given = false;
  std::int64_t max_rate = 0;
  bool max_rate_given = false;
  // convert --batch-size auto: the size found from the batches' timings.
  bool batch_size_auto = false;
  // convert --jobs N: the copy by N sessions at once (0: not given).
  int jobs = 0;
  // convert --stats: where the time went, said at the end.
  bool stats = false;
  // Any command: the longest wait for the server's answer to one request,
  // in seconds (0: no limit). Not given: kDefaultServerTimeout for the
  // requests of the copy and the reads, no limit for the statements that
  // may rightly run long (the table creation and swap, the indexes).
  std::int64_t server_timeout = 0;
  bool server_timeout_given = false;
  // convert --keep-schema: the converted table keeps the whole definition
  // of notes; --leave-behind: the kinds of what it cannot carry that the
  // run may go on without.
  bool keep_schema = false;
  std::vector<std::string> leave_behind;
  // convert --text-type nvarchar-max: NoteText becomes NVARCHAR(MAX).
  bool nvarchar_max = false;
  // convert: what pauses the copy and the catch-up, and steers them while
  // they run (engine/steering.h).
  std::string throttle_query;        // non-zero first column: wait
  std::string pause_file;            // while it exists: wait
  std::string control_socket;        // the commands' Unix socket
  std::int64_t max_log_used = 0;     // percent; 0: not given
  std::int64_t max_replica_lag = 0;  // seconds; 0: not given
};

// The largest --batch-size and --max-rate taken.
inline constexpr std::int64_t kMaxBatchSize = 100000;
inline constexpr std::int64_t kMaxRowsPerSecond = 1000000000;
// The most sessions of --jobs.
inline constexpr std::int64_t kMaxJobs = 64;
// --server-timeout: the default, and the largest taken (a day).
inline constexpr std::int64_t kDefaultServerTimeout = 600;
inline constexpr std::int64_t kMaxServerTimeout = 86400;
// --max-replica-lag: the largest taken (a day).
inline constexpr std::int64_t kMostReplicaLag = 86400;

// A command line that cannot be carried out; the message says why.
struct UsageError {
  std::string message;
};

// Throws UsageError.
Options ParseCommandLine(int argc, char** argv);

// The most that is read of a connection file or of standard input.
inline constexpr std::size_t kMaxConnectionBytes = 64 * 1024;

// The connection string from -c, --connection-file, standard input or
// QEL_CONNECTION, in that order of precedence (-c and --connection-file
// together are an error). Of a file or standard input, a leading UTF-8
// byte-order mark and one line end at the end are dropped, and at most
// kMaxConnectionBytes are read. With -c - on a terminal the string is asked
// for on standard error and read without echo. Throws UsageError when none
// is given or it cannot be read; the message never holds the string itself.
std::string ReadConnectionString(const Options& options);

// The text of --help: the program's (the commands, the options they share),
// or a command's own, with its options.
std::string HelpText(Command command = Command::kNone);

}  // namespace qel::cli
