/*
 * Turns the command line of a notes-conversion tool into a checked Options value, obtains the
 * connection string that value points to, and builds the help text. ParseCommandLine scans the
 * arguments with getopt_long, hands values to small parsers and plain words to Positional, and
 * then checks that the options fit the command and each other. ReadConnectionString works from the
 * finished Options, so it has to come after the parse. HelpText needs only a command and joins
 * fixed blocks of text. Bad input of every kind checked here leaves as a thrown UsageError, and
 * the scan uses getopt's global variables, so two parses must not run at the same time.
 */
#include "cli/options.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#include "cli/prompt.h"
#include "engine/kept_schema.h"

namespace qel::cli {

namespace {

// Matches the whole word and its case: "convert" is a command, "Convert" and "conv" give kNone.
// Positional turns that kNone into an error. A new command needs a line here, a case in HelpText,
// and its name in kCommands and in the two messages that list the commands.
Command CommandNamed(std::string_view name) {
  if (name == "convert") return Command::kConvert;
  if (name == "check") return Command::kCheck;
  if (name == "verify") return Command::kVerify;
  if (name == "revert") return Command::kRevert;
  if (name == "finish") return Command::kFinish;
  return Command::kNone;
}

// An argument as a message may show it: of an option only its name (the
// text up to '=', or "-x" of a short one), and of any other argument only
// its place, since it may be a connection string or a password.
std::string Shown(std::string_view arg, int position) {
  // The fallback for whatever must not be repeated: the place is the index in argv, so in "convert
  // Server=db" the second word is shown as "argument 2".
  const std::string place = "argument " + std::to_string(position);
  if (arg.substr(0, 2) == "--") {
    // Cuts at the first '=' so that the value never reaches the message: "--passwrd=abc" is shown
    // as "--passwrd=...". Without an '=' find gives npos and the whole argument is the name.
    const std::string_view name = arg.substr(0, arg.find('='));
    // A text that starts with two dashes may still be no option. One longer than 40 characters, or
    // with a character that no option name has, is shown by its place only.
    if (name.size() > 40 ||
        name.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                               "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-") != std::string_view::npos) {
      return place;
    }
    return std::string(name) + (name.size() < arg.size() ? "=..." : "");
  }
  // Only the letter is kept, since a short option may carry its value in the same argument:
  // "-cSECRET" becomes "-c...". A lone "-" is too short for this and is shown by its place. The
  // cast is needed because isalnum is undefined for negative char values, which bytes above 127
  // can be.
  if (arg.size() >= 2 && arg[0] == '-' && std::isalnum(static_cast<unsigned char>(arg[1]))) {
    return std::string(arg.substr(0, 2)) + (arg.size() > 2 ? "..." : "");
  }
  return place;
}

// The command, or an argument out of place.
void Positional(Options& o, std::string_view arg, int position) {
  // One command is taken, wherever it stands among the options; a second plain word is refused
  // even when it repeats the first. kNone doubles as the mark that no command has been seen yet.
  if (o.command != Command::kNone) {
    throw UsageError{"unexpected " + Shown(arg, position) +
                     " (a connection string goes after -c or into --connection-file)"};
  }
  o.command = CommandNamed(arg);
  if (o.command == Command::kNone) {
    throw UsageError{"unknown command in " + Shown(arg, position) +
                     " (the commands are convert, check, verify, revert and finish)"};
  }
}

// Takes off one line end at most, "\n", "\r\n" or a lone "\r": "abc\r\n" becomes "abc", while
// "abc\n\n" keeps its first "\n". The order matters, as the '\r' of a "\r\n" is last only once the
// '\n' is gone. Blanks are left alone, and an empty string stays empty.
void DropLineEnd(std::string& s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  if (!s.empty() && s.back() == '\r') s.pop_back();
}

// All of `fd`, up to kMaxConnectionBytes; more is an error, so that a
// device without end (/dev/zero) cannot fill the memory.
std::string ReadBounded(int fd, const std::string& what) {
  // The descriptor stays the caller's: it is not closed here, neither at the end nor on an error.
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    // A signal that arrives before any byte was read is no failure, so the read is simply tried
    // again. This test must come before the general one for n < 0.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw UsageError{"cannot read " + what + ": " + std::strerror(errno)};
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
    // Tested after each append, so the text passes the limit by one buffer (4096 bytes) at most
    // before the error. Input of exactly kMaxConnectionBytes is still accepted.
    if (text.size() > kMaxConnectionBytes) {
      throw UsageError{"cannot read " + what + ": it holds more than " +
                       std::to_string(kMaxConnectionBytes / 1024) + " KiB, the most that is read"};
    }
  }
}

// A whole number from `least` to `most` for `option`: decimal digits only,
// no sign, blank or other base.
std::int64_t Count(const char* option, const char* text, std::int64_t most,
                   std::int64_t least = 1) {
  const std::string_view t(text);
  std::int64_t n = 0;
  // Ten digits at most keep the sum far inside 64 bits (9999999999 at the highest), so the loop
  // needs no overflow test. Leading zeros count towards the ten: "007" gives 7, but eleven zeros
  // are refused.
  bool ok = !t.empty() && t.size() <= 10;
  for (const char c : t) {
    if (c < '0' || c > '9') ok = false;
    // Stops adding up at the first bad character: for "12a" n stays 12, and ok, now false, refuses
    // it below whatever the range is.
    if (ok) n = n * 10 + (c - '0');
  }
  // Malformed and out-of-range values share one message, which states the limits that this option
  // was called with.
  if (!ok || n < least || n > most) {
    throw UsageError{std::string(option) + " takes a whole number from " + std::to_string(least) +
                     " to " + std::to_string(most)};
  }
  return n;
}

// Seconds written as plain decimal digits with at most three after a point
// (3, 0.5, 2.125), from 0.001 to 3600; no sign, blank, exponent or other
// base.
double Seconds(const char* option, const char* text) {
  const std::string_view t(text);
  const std::size_t point = t.find('.');
  // When there is no point, find gives npos and the whole text is taken: "3" has whole "3" and an
  // empty part, "2.125" has whole "2" and part "125".
  const std::string_view whole = t.substr(0, point);
  const std::string_view part = point == std::string_view::npos ? "" : t.substr(point + 1);
  // True for an empty text as well, which is why the test below asks separately that whole and
  // part are not empty.
  const auto digits = [](std::string_view d) {
    return d.find_first_not_of("0123456789") == std::string_view::npos;
  };
  // Stays at -1 when the form is wrong, so the range test below refuses bad forms and bad values
  // alike.
  double seconds = -1;
  // The form is checked before strtod, which by itself would also take "1e3", "0x10", " 3" or
  // "inf". ".5" fails for its empty whole, "3." for its empty part and "0.0001" for four digits
  // after the point.
  if (!whole.empty() && whole.size() <= 4 && digits(whole) &&
      (point == std::string_view::npos || (!part.empty() && part.size() <= 3 && digits(part)))) {
    seconds = std::strtod(std::string(t).c_str(), nullptr);
  }
  // Four digits let "9999" through the form test, so the upper limit is still needed here; "0" and
  // "0.000" fall below the lower one.
  if (!(seconds >= 0.001 && seconds <= 3600)) {
    throw UsageError{std::string(option) +
                     " takes a number of seconds from 0.001 to 3600, in plain digits with at "
                     "most three after the point (such as 3 or 0.5)"};
  }
  return seconds;
}

// The file of --postpone-cut-over: when it is there, a regular file (a
// directory or a device would hold the cut-over back for good), and its
// folder must be there (a file that can never be made never postpones).
void CheckPostponeFile(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a plain file is accepted. Any failure of stat, not
  // only a file that is absent, goes on to the test of the folder.
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      throw UsageError{"--postpone-cut-over " + path + ": " +
                       (S_ISDIR(st.st_mode) ? "is a directory" : "is not a regular file") +
                       "; it takes the name of a plain file, whose presence postpones the "
                       "cut-over"};
    }
    // A file that is already there is no error: the cut-over is then postponed from the start.
    return;
  }
  const std::size_t slash = path.find_last_of('/');
  // "stop" gives ".", "/stop" gives "/" (cutting at the slash would leave an empty name), and
  // "/run/qel/stop" gives "/run/qel".
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  struct stat fs {};
  if (::stat(folder.c_str(), &fs) != 0 || !S_ISDIR(fs.st_mode)) {
    throw UsageError{"--postpone-cut-over " + path + ": the folder " + folder +
                     " does not exist, so the file could never be made"};
  }
}

// --leave-behind's list: kinds of what --keep-schema cannot carry.
std::vector<std::string> Kinds(const char* list) {
  // Gets at least one entry before the function returns, since even an empty list is looked up as
  // one empty kind. ParseCommandLine relies on this when it reads a non-empty leave_behind as "the
  // option was given". A kind named twice is kept twice.
  std::vector<std::string> kinds;
  std::string_view rest(list);
  while (true) {
    const std::size_t comma = rest.find(',');
    // Without a comma this takes all that is left. Two commas in a row, or one at the end, give an
    // empty kind that is looked up like any other.
    const std::string kind(rest.substr(0, comma));
    if (std::find(std::begin(engine::kCannotCarryKinds), std::end(engine::kCannotCarryKinds),
                  kind) == std::end(engine::kCannotCarryKinds)) {
      // The names in the message come from the same table as the test, so a kind added to
      // kCannotCarryKinds is accepted and listed without a change here.
      std::string known;
      for (const char* k : engine::kCannotCarryKinds)
        known += (known.empty() ? "" : ", ") + std::string(k);
      throw UsageError{"--leave-behind takes kinds of what --keep-schema cannot carry (" + known +
                       "), not '" + kind + "'"};
    }
    kinds.push_back(kind);
    // Leaves after the last piece. It must come before remove_prefix, because npos + 1 is 0 and
    // the same piece would be read for ever.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return kinds;
}

}  // namespace

// Works in two passes: the loop judges each argument by itself, and the tests after it judge the
// combination, so the order of options and command on the line does not matter. The file of
// --connection-file is not opened here; only its name is kept.
Options ParseCommandLine(int argc, char** argv) {
  enum {
    // Starts at 256 so that no code can equal a character: getopt_long also returns 'h', 'V', 'c',
    // ':', '?' and the code 1 for a plain argument.
    kConnectionFile = 256,
    kBatchSize,
    kMaxRate,
    kCutOverTimeout,
    kPostponeCutOver,
    kServerTimeout,
    kLeaveBehind,
    kTextType,
    kJobs,
    kThrottleQuery,
    kPauseFile,
    kControlSocket,
    kMaxLogUsed,
    kMaxReplicaLag
  };
  // Plain ints because getopt_long stores through an int pointer. Such a switch comes back as code
  // 0, which no branch of the chain below handles; the values are copied into Options after the
  // scan.
  int json = 0, quiet = 0, timestamps = 0, resume = 0, online = 0, keep_schema = 0, stats = 0;
  int revertible = 0;
  // Remember that an option was written at all, which its value cannot tell: "--text-type ntext"
  // leaves nvarchar_max false, just as if it were absent, and must still be refused for check.
  bool text_type_given = false;
  bool timeout_given = false;
  bool steering_given = false;
  // Built anew on each call, since its flag pointers aim at this call's local variables. The order
  // counts too: index is a position in this table, and the search under '?' suggests the first
  // name that fits.
  const option kLong[] = {
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {"connection", required_argument, nullptr, 'c'},
      {"connection-file", required_argument, nullptr, kConnectionFile},
      {"json", no_argument, &json, 1},
      {"quiet", no_argument, &quiet, 1},
      {"timestamps", no_argument, &timestamps, 1},
      {"resume", no_argument, &resume, 1},
      {"batch-size", required_argument, nullptr, kBatchSize},
      {"max-rate", required_argument, nullptr, kMaxRate},
      {"jobs", required_argument, nullptr, kJobs},
      {"stats", no_argument, &stats, 1},
      {"online", no_argument, &online, 1},
      {"revertible", no_argument, &revertible, 1},
      {"cut-over-timeout", required_argument, nullptr, kCutOverTimeout},
      {"postpone-cut-over", required_argument, nullptr, kPostponeCutOver},
      {"server-timeout", required_argument, nullptr, kServerTimeout},
      {"keep-schema", no_argument, &keep_schema, 1},
      {"leave-behind", required_argument, nullptr, kLeaveBehind},
      {"text-type", required_argument, nullptr, kTextType},
      {"throttle-query", required_argument, nullptr, kThrottleQuery},
      {"pause-file", required_argument, nullptr, kPauseFile},
      {"control-socket", required_argument, nullptr, kControlSocket},
      {"max-log-used", required_argument, nullptr, kMaxLogUsed},
      {"max-replica-lag", required_argument, nullptr, kMaxReplicaLag},
      {nullptr, 0, nullptr, 0},
  };
  Options o;
  opterr = 0;  // the messages are the program's own
  optind = 0;  // a fresh scan, also for a second call
  // "-": every other argument comes back in its place, as code 1; ":": a
  // missing value comes back as ':'. `at` is the argument being read.
  // getopt_long takes any unambiguous beginning of a long option's name
  // (--on for --online); only whole names are, so that a word cut short
  // never turns on an option that was not meant.
  int index = -1;
  // index is reset before each call because getopt_long sets it only for a long option; an old
  // value would make the name test run on a short option or a plain word. at takes optind after
  // each round: for "convert --jobs 4 --json" it is 1, 2, then 4, as the value 4 is consumed with
  // its option.
  for (int at = 1, code;
       (index = -1, code = getopt_long(argc, argv, "-:hVc:", kLong, &index)) != -1; at = optind) {
    if (index >= 0 && at < argc) {
      const std::string_view arg(argv[at]);
      // For "--batch-size=500" the '=' is at 12, so 10 characters from place 2 give "batch-size",
      // equal to the table's name. "--batch=500" gives "batch", which getopt_long accepts as a
      // beginning but this test refuses.
      if (arg.substr(2, arg.find('=') - 2) != kLong[index].name) {  // npos - 2: to the end
        throw UsageError{"unknown option " + Shown(argv[at], at) + " (did you mean --" +
                         kLong[index].name + "? options are taken by their whole names only)"};
      }
    }
    if (code == 'h') {
      o.help = true;
    } else if (code == 'V') {
      o.version = true;
    } else if (code == 'c' || code == kConnectionFile) {
      const bool file = code == kConnectionFile;
      // Each of the two sources may be given once; the use of both together is refused after the
      // scan. The options that follow are not counted this way: a later one replaces the value of
      // an earlier one.
      if (file ? o.has_connection_file : o.has_connection) {
        throw UsageError{file ? "--connection-file is given twice"
                              : "the connection string is given twice"};
      }
      (file ? o.connection_file : o.connection) = optarg;
      (file ? o.has_connection_file : o.has_connection) = true;
    } else if (code == kBatchSize) {
      // Set on every use, so "--batch-size auto --batch-size 500" ends as a plain 500. With auto
      // the number 1 only fills the field, and batch_size_auto has to be asked first.
      o.batch_size_auto = std::string_view(optarg) == "auto";
      o.batch_size = o.batch_size_auto ? 1 : Count("--batch-size", optarg, kMaxBatchSize);
      o.batch_size_given = true;
    } else if (code == kJobs) {
      // Count refuses 0, so the test jobs > 0 further down can stand for "the option was given".
      // Its upper limit also makes the cast to int lossless.
      o.jobs = static_cast<int>(Count("--jobs", optarg, kMaxJobs));
    } else if (code == kMaxRate) {
      o.max_rate = Count("--max-rate", optarg, kMaxRowsPerSecond);
      o.max_rate_given = true;
    } else if (code == kServerTimeout) {
      // The one count that may be 0, which the help explains as no limit; the other counts start
      // at 1.
      o.server_timeout = Count("--server-timeout", optarg, kMaxServerTimeout, 0);
      o.server_timeout_given = true;
    } else if (code == kCutOverTimeout) {
      o.cut_over_timeout = Seconds("--cut-over-timeout", optarg);
      timeout_given = true;
    } else if (code == kThrottleQuery || code == kPauseFile || code == kControlSocket) {
      const char* name = code == kThrottleQuery ? "--throttle-query"
                         : code == kPauseFile   ? "--pause-file"
                                                : "--control-socket";
      // Both "--pause-file=" and a separate empty argument arrive here as an empty string, which
      // getopt_long counts as a value.
      if (*optarg == '\0') {
        throw UsageError{std::string(name) +
                         (code == kThrottleQuery ? " needs a query" : " needs a file name")};
      }
      (code == kThrottleQuery ? o.throttle_query
       : code == kPauseFile   ? o.pause_file
                              : o.control_socket) = optarg;
      steering_given = true;
    } else if (code == kMaxLogUsed) {
      // A percentage from 1 to 99: a limit of 100 could never be exceeded, so no wait would ever
      // come of it.
      o.max_log_used = Count("--max-log-used", optarg, 99);
      steering_given = true;
    } else if (code == kMaxReplicaLag) {
      o.max_replica_lag = Count("--max-replica-lag", optarg, kMostReplicaLag);
      steering_given = true;
    } else if (code == kPostponeCutOver) {
      // An empty name has to be refused here, because the tests after the scan read an empty
      // postpone_cut_over as "not given".
      if (*optarg == '\0') throw UsageError{"--postpone-cut-over needs a file name"};
      o.postpone_cut_over = optarg;
    } else if (code == kLeaveBehind) {
      o.leave_behind = Kinds(optarg);
    } else if (code == kTextType) {
      const std::string_view type(optarg);
      if (type != "ntext" && type != "nvarchar-max") {
        // at is the place of the option, not of its value: "convert --text-type text" reports
        // "argument 2".
        throw UsageError{"--text-type takes ntext or nvarchar-max, not " + Shown(optarg, at)};
      }
      o.nvarchar_max = type == "nvarchar-max";
      text_type_given = true;
    } else if (code == ':') {
      // Reached when the option is the last argument and has no value; "--jobs --json" instead
      // takes "--json" as the value, and Count refuses it. optopt holds the option's code from
      // kLong, 'c' for both -c and --connection. A new option with a value needs its line here, or
      // the message would name --connection-file.
      throw UsageError{std::string(optopt == 'c'                ? "-c/--connection"
                                   : optopt == kBatchSize       ? "--batch-size"
                                   : optopt == kMaxRate         ? "--max-rate"
                                   : optopt == kJobs            ? "--jobs"
                                   : optopt == kCutOverTimeout  ? "--cut-over-timeout"
                                   : optopt == kPostponeCutOver ? "--postpone-cut-over"
                                   : optopt == kServerTimeout   ? "--server-timeout"
                                   : optopt == kLeaveBehind     ? "--leave-behind"
                                   : optopt == kTextType        ? "--text-type"
                                   : optopt == kThrottleQuery   ? "--throttle-query"
                                   : optopt == kPauseFile       ? "--pause-file"
                                   : optopt == kControlSocket   ? "--control-socket"
                                   : optopt == kMaxLogUsed      ? "--max-log-used"
                                   : optopt == kMaxReplicaLag   ? "--max-replica-lag"
                                                                : "--connection-file") +
                       " needs a value"};
    } else if (code == '?') {
      // A beginning that --revertible made shared (--re: --resume and
      // --revertible) is answered as before, with the first of the names.
      const std::string_view arg(at < argc ? argv[at] : "");
      // Short options and a bare "--" have no name to compare and go to the general message.
      if (arg.size() > 2 && arg.substr(0, 2) == "--") {
        const std::string_view cut = arg.substr(2, arg.find('=') - 2);
        const char* first = nullptr;
        bool revertible_too = false;
        for (const option& l : kLong) {
          // Keeps the names that begin with what was typed, passing over the nameless entry that
          // ends the table. For "--re" these are resume and revertible, so first becomes "resume"
          // and the message suggests it.
          if (l.name == nullptr || std::string_view(l.name).substr(0, cut.size()) != cut) continue;
          if (std::string_view(l.name) == "revertible") {
            revertible_too = true;
          } else if (first == nullptr) {
            first = l.name;
          }
        }
        // Both are needed: a beginning shared by other names only, such as "--max", gets the
        // general message below without a suggestion.
        if (revertible_too && first != nullptr) {
          throw UsageError{"unknown option " + Shown(argv[at], at) + " (did you mean --" + first +
                           "? options are taken by their whole names only)"};
        }
      }
      // Also the end for a switch that was given a value: "--json=1" is reported as "--json=...".
      throw UsageError{"unknown option " + Shown(argv[at], at)};
    } else if (code == 1) {
      Positional(o, optarg, at);
    }
  }
  // Without a "--" optind equals argc here and nothing is left to do. After one, even a word that
  // starts with a dash is taken as a plain argument.
  for (int at = optind; at < argc; ++at) Positional(o, argv[at], at);  // after "--"
  o.json = json != 0;
  o.quiet = quiet != 0;
  o.timestamps = timestamps != 0;
  o.resume = resume != 0;
  o.online = online != 0;
  o.revertible = revertible != 0;
  o.keep_schema = keep_schema != 0;
  o.stats = stats != 0;
  // Leaves before the tests of combinations, so "--help" works without a command and "check
  // --online --help" is no error. command may therefore still be kNone, for which HelpText has a
  // text. An error met during the scan itself is thrown even when --help is present.
  if (o.help || o.version) return o;
  if (o.command == Command::kNone)
    throw UsageError{"no command given (convert, check, verify, revert or finish)"};
  if (o.json && o.command != Command::kCheck && o.command != Command::kVerify) {
    throw UsageError{"--json is for check and verify"};
  }
  if (o.resume && o.command != Command::kConvert) throw UsageError{"--resume is for convert"};
  // An option that a command does not use is refused whatever its value.
  if ((o.batch_size_given || o.max_rate_given) && o.command != Command::kConvert &&
      o.command != Command::kRevert) {
    throw UsageError{"--batch-size and --max-rate are for convert and revert"};
  }
  // Needed apart from the test above, which lets --batch-size through for revert without looking
  // at its value.
  if (o.batch_size_auto && o.command == Command::kRevert) {
    throw UsageError{"--batch-size auto is for convert; revert takes a number of rows"};
  }
  // When both are given to another command, the message names --jobs only.
  if ((o.jobs > 0 || o.stats) && o.command != Command::kConvert) {
    throw UsageError{std::string(o.jobs > 0 ? "--jobs" : "--stats") + " is for convert"};
  }
  if (o.online && o.command != Command::kConvert) throw UsageError{"--online is for convert"};
  if (steering_given && o.command != Command::kConvert) {
    throw UsageError{
        "--throttle-query, --pause-file, --control-socket, --max-log-used and --max-replica-lag "
        "are for convert"};
  }
  // Needs no test of the command: --online has just been refused for everything but convert, so
  // with it set the command is convert. The same holds for --online in the next test.
  if (o.revertible && !o.online) throw UsageError{"--revertible is for convert --online"};
  // These two belong to a cut-over, which convert --online and revert have. A plain convert is
  // refused as well, although its command is the right one.
  if (!o.online && o.command != Command::kRevert &&
      (timeout_given || !o.postpone_cut_over.empty())) {
    throw UsageError{std::string(timeout_given ? "--cut-over-timeout" : "--postpone-cut-over") +
                     " is for convert --online"};
  }
  if ((o.keep_schema || text_type_given) && o.command != Command::kConvert) {
    throw UsageError{std::string(o.keep_schema ? "--keep-schema" : "--text-type") +
                     " is for convert"};
  }
  // keep_schema was tied to convert just above, so this test covers the command too.
  if (!o.leave_behind.empty() && !o.keep_schema) {
    throw UsageError{"--leave-behind is for convert --keep-schema"};
  }
  // The one step of the parse that looks at the file system. It waits until the option is known to
  // suit the command, and it sees only the last name given.
  if (!o.postpone_cut_over.empty()) CheckPostponeFile(o.postpone_cut_over);
  if (o.has_connection && o.has_connection_file) {
    throw UsageError{"give the connection string either with -c or with --connection-file"};
  }
  return o;
}

// Takes the first source present: the file, standard input for "-c -", the text of -c, then
// QEL_CONNECTION. The text of -c and the variable are returned exactly as they are; a byte-order
// mark and a line end are removed only from what was read or typed. The result can be empty, for
// example from an empty file.
std::string ReadConnectionString(const Options& o) {
  std::string text;
  if (o.has_connection_file) {
    const std::string what = "the connection file " + o.connection_file;
    // The name is used as it stands: "--connection-file -" opens a file called "-", not standard
    // input. O_CLOEXEC keeps the descriptor out of any program started by exec.
    const int fd = open(o.connection_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw UsageError{"cannot read " + what + ": " + std::strerror(errno)};
    struct stat st {};
    // Opening a directory for reading succeeds on POSIX systems and only the read would fail, so
    // this gives the clearer message. If fstat itself fails, the read below decides.
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      close(fd);
      throw UsageError{"cannot read " + what + ": it is a directory"};
    }
    // ReadBounded reports its errors by throwing and does not close the file, so the descriptor is
    // closed here before the same exception goes on.
    try {
      text = ReadBounded(fd, what);
    } catch (...) {
      close(fd);
      throw;
    }
    close(fd);
  } else if (o.has_connection && o.connection == "-") {
    // Only a terminal is prompted; a pipe or a redirected file is read to its end instead.
    // Standard input is not closed afterwards, as it was not opened here.
    if (isatty(STDIN_FILENO) == 1) {
      text = PromptWithoutEcho("Connection string (not shown): ", kMaxConnectionBytes);
    } else {
      text = ReadBounded(STDIN_FILENO, "the connection string on standard input");
    }
  } else if (o.has_connection) {
    return o.connection;
  } else if (const char* env = std::getenv("QEL_CONNECTION")) {
    return env;
  } else {
    throw UsageError{
        "no connection string: give --connection-file FILE, -c - (standard input), the "
        "QEL_CONNECTION variable or -c STRING"};
  }
  // compare shortens its range to the length of the text, so fewer than three bytes simply do not
  // match. Left in place, the mark would become part of the first keyword of the connection
  // string.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);  // a UTF-8 byte-order mark
  DropLineEnd(text);
  return text;
}

namespace {

// Used only for the help without a command; HelpText writes a usage line of its own for each
// command.
constexpr char kHeader[] = R"(Usage: qel-convert-notes COMMAND [OPTIONS]

Converts column NoteText of table notes from bytes (IMAGE) to Unicode text
(NTEXT) in place, as the dialog "Convert Notes Blob to Text" does, and checks
a database before and after.

)";
// One short entry for each command, closed by a blank line because the head of the options follows
// directly. The longer descriptions below are shown only with the help of their command.
constexpr char kCommands[] =
    R"(Commands (each with a help of its own: qel-convert-notes COMMAND --help):
  convert   The dialog's conversion from a shell: the same statements, texts
            and result; --batch-size, --max-rate and --jobs for big tables, --resume
            for a copy cut short, --online while applications write.
  check     Read-only: what a convert would do, and why it would stop.
  verify    Read-only: every row of notes compared with old_notes.
  revert    After convert --online --revertible: the byte table back as
            notes, with every write made since the cut-over.
  finish    Ends the revert window of convert --online --revertible.

)";
// The numbers in this text (5 s, 3 s, 10 times) are prose and follow no constant, so a change of
// behaviour has to be carried over by hand. Like kRevert and kFinish it ends without a blank line,
// which HelpText adds.
constexpr char kConvert[] =
    R"(  convert   The dialog's conversion: copies every row of notes into new_notes
            with NoteText as text, renames notes to old_notes and new_notes to
            notes, and indexes notes on NoteID, ClassID and Time_stamp.
            Status texts go to standard output, one a line; message boxes go
            to standard error ("error: " for a failure, "warning: " for
            another warning); the result,
            "Completed Conversion = N", is the last line on standard output.
            When standard error is a terminal, one live line there shows
            each phase while it runs, fitted to the terminal's width: the
            rows of notes counted (the total is counted once before the run
            with a read-only statement), the copy with N of the total, the
            rate and the time left, the two renames and each index. The
            "Processed N notes..." texts then stay off standard output when
            that is the same terminal. A run that copied ends with a summary
            on standard error: the rows, the time and the rate. On a table
            already converted, a line on standard error says that NoteText
            is already text and nothing was changed.
            Ctrl-C (or SIGTERM, SIGHUP, SIGQUIT) stops the copy after the
            row being stored (never inside it, unless the server has not
            answered it 5 s after the signal: a stalled link) and says how
            many rows new_notes holds: drop or rename
            new_notes before the next run, or finish it with --resume.
            Ctrl-C during the table swap (after the copy) lets the swap
            finish.
            --resume finishes a copy cut short (by a signal, a kill, a lost
            connection, a refused row since mended): only the rows that
            new_notes lacks are read and stored, each once; then the swap
            and the indexes as a convert does. It needs a NoteID that is
            never NULL and unique in notes, and a new_notes holding rows of
            notes only; otherwise it refuses and changes nothing. A table
            swap cut short is finished where it stopped. Without a
            new_notes it is a plain convert. With --batch-size and
            --max-rate it stores the missing rows as convert does with
            them: a kill loses at most the batch in flight, and the next
            --resume stores it again.
            --online converts while applications go on writing notes
            (on the embedded engine and on a server): triggers on notes record every NoteID
            inserted, updated or deleted into table qel_notes_changes; after
            the copy those rows are copied again in passes. The copy and
            the passes go in short transactions of --batch-size rows (auto
            when not given), each followed by a pause as long as it held
            the write lock, so that writers are not starved. The cut-over
            (last changes, renames, indexes, removal of the triggers and
            the change table) is one transaction, taken with a lock wait of
            --cut-over-timeout SECONDS (3 by default), tried up to 10 times.
            A kill leaves notes as it was, the capture running: --online
            --resume goes on. --postpone-cut-over FILE: no cut-over while
            FILE exists. Needs a unique, non-NULL NoteID.
            --keep-schema (with any of the above) makes new_notes from the
            whole definition of notes: every column in order, with its
            type, NULL-ability, default, collation and identity (only
            NoteText changes type), the key, unique and check constraints;
            every column is copied (identity values as they are). In the
            swap's one transaction the converted notes gets the indexes,
            triggers and permissions of notes, and the foreign keys of other
            tables that pointed at notes point at it, checked against their
            rows. A name the database holds once (a constraint's or
            trigger's on a server, a trigger's on the embedded engine) stays
            with old_notes; the converted table's takes "_converted", each
            told. What it cannot carry stops it before anything changes,
            unless --leave-behind names its kind. A failure in the swap
            undoes all of it: convert --resume --keep-schema swaps.
            --text-type nvarchar-max: NoteText becomes NVARCHAR(MAX), not
            NTEXT.
)";
// Ends without a blank line, as kVerify does: kReadOnlyLive follows both and brings the blank line
// itself.
constexpr char kCheck[] =
    R"(  check     Read-only: says what a convert would do and why it would stop:
            the type of NoteText, the rows and the bytes of the bodies,
            leftover new_notes or old_notes, values the copy would refuse,
            bodies that are not whole UTF-16, and a table swap that was cut
            short, with the statements that would finish it (not run).
            Everything of notes that a plain convert leaves behind comes
            with the statements that give it to the converted notes; once
            converted, check names what old_notes has and notes lacks.
)";
constexpr char kVerify[] =
    R"(  verify    Read-only: compares every row of notes with old_notes (the four
            columns; each text against the UTF-16LE reading of the original
            bytes) and reports rows compared, missing, extra and different,
            with the first NoteIDs of each. Memory does not grow with the
            table: rows are compared by per-row digests gathered in a fixed
            number of groups by NoteID; only groups that differ are read
            again, row by row.
)";
constexpr char kRevert[] =
    R"(  revert    After convert --online --revertible, whose cut-over started a
            reverse capture on the converted notes (the triggers
            qel_notes_revert_insert, _update, _delete and the tables
            qel_notes_revert_changes and qel_notes_revert_window): carries
            every row written since into old_notes, each text as the bytes
            of its UTF-16LE form (NULL stays NULL), in short transactions
            beside the writers, then in one transaction under the write lock
            (--cut-over-timeout, tried up to 10 times, --postpone-cut-over)
            carries the last ones, removes the reverse capture and swaps
            back: notes is the byte table again and the text table is kept
            as reverted_notes, without the three indexes the cut-over made
            (a later convert makes them again). Applications then write bytes
            again. A kill at any moment, then revert again: it completes.
            Refused, with nothing changed, when notes was altered since the
            cut-over or the reverse capture is not whole.
)";
constexpr char kFinish[] =
    R"(  finish    Ends the revert window of convert --online --revertible: removes
            the reverse capture (its triggers and tables); notes and
            old_notes stay as they are. A kill, then finish again: it
            completes.
)";
// The options that revert shares with convert, described anew because their meaning differs there:
// a batch size is a number only, as ParseCommandLine refuses "auto" for revert.
constexpr char kRevertOptions[] =
    R"(  --batch-size N          revert: the rows carried back a transaction (1000).
  --max-rate ROWS         revert: at most ROWS rows a second.
  --cut-over-timeout SECONDS
                          revert: the wait for the lock of the swap back (3).
  --postpone-cut-over FILE
                          revert: no swap back while FILE exists.
)";
constexpr char kReadOnlyLive[] =
    R"(  check and verify show what they read on a live line when standard error
  is a terminal, and end there with a summary: the rows, the time, the rate.

)";
constexpr char kOptionsHead[] =
    R"(Options (by their whole names only; numbers in plain decimal digits):
)";
// Limits and names are written out here, while the parser takes them from constants: "1 to 64"
// stands beside kMaxJobs, and the kinds of --leave-behind beside engine::kCannotCarryKinds. Change
// both together.
constexpr char kConvertOptions[] =
    R"(  --batch-size N          convert: store the rows N at a time, each batch in
                          one transaction (on a server with multi-row
                          INSERTs); 1, the default, stores each row by
                          itself as the dialog does. A batch is stored whole
                          or not at all: a kill loses at most the batch in
                          flight, never a stored row. It is stored early
                          once its bodies pass 1 MiB; a body over 256 KiB
                          goes by itself, streamed. --batch-size auto: the
                          size that stores the most rows a second, found
                          from the batches' own timings and followed as
                          the load changes (the default of --jobs and
                          --online).
  --max-rate ROWS         convert: at most ROWS rows a second, waiting
                          between batches (or rows), never inside one.
                          With --online: the transactions of the copy and
                          the catch-up; with --jobs, shared among them.
  --jobs N                convert (also --resume, --online): copy by N
                          sessions at once (1 to 64), each a range of
                          NoteIDs, each with its own connection and
                          transactions and reading ahead on another while
                          it stores. Each batch whole or not at all; a
                          refused row ends the others at their next row
                          with the count exact. The embedded engine (one
                          writer): notes read by one statement while the
                          same connection stores the batches.
  --stats                 convert: end with where the time went (the copy's
                          rate; reading, storing, waiting; the fixed phases).
  --resume                convert: finish a copy that was cut short; takes
                          --batch-size, --max-rate and --jobs.
  --online                convert: while applications write notes.
  --revertible            convert --online: the cut-over starts a reverse
                          capture, so that revert can give the byte table
                          back with every write made since (finish ends it).
  --cut-over-timeout SECONDS
                          convert --online: the wait for the lock (3).
  --postpone-cut-over FILE
                          convert --online: no cut-over while FILE exists.
  --keep-schema           convert: the converted notes keeps the whole
                          definition of notes; with --resume and --online.
  --leave-behind KIND,... convert --keep-schema: go on without what it cannot
                          carry, of these kinds: computed_column,
                          column_type, self_reference, partitioned,
                          notes_is_view, trigger.
  --text-type TYPE        convert: ntext (the default) or nvarchar-max.
  --pause-file FILE       convert: while FILE exists, the copy (and the
                          catch-up) waits after the batch in hand.
  --throttle-query SQL    convert: the same while SQL, run once a second on
                          a connection of its own, returns non-zero in its
                          first column, or fails (until it returns 0).
  --control-socket PATH   convert: a Unix socket (mode 0600, removed at the
                          end) that takes one command a connection: status,
                          pause, resume, max-rate N (0: no limit),
                          batch-size N, cut-over (a postponed cut-over).
  --max-log-used PERCENT  convert on SQL Server: waits while the log in use
                          (sys.dm_db_log_space_usage) is above PERCENT.
  --max-replica-lag SECONDS
                          convert on SQL Server: waits while a secondary
                          replica lags more than SECONDS. Both refused,
                          before anything is created, where the server
                          does not tell them.
)";
// Shown for check and verify only, the same two commands for which ParseCommandLine accepts
// --json.
constexpr char kReadOnlyOptions[] =
    R"(  --json                  check and verify: one JSON object on standard
                          output instead of the report.
)";
// The options that are tied to no command, so each help text includes this block. The 64 KiB and
// the 86400 are written by hand beside kMaxConnectionBytes and kMaxServerTimeout and have to
// follow them.
constexpr char kCommonOptions[] =
    R"(  --connection-file FILE  Read the connection string from FILE (best: a file
                          only you can read). At most 64 KiB is read; a
                          UTF-8 byte-order mark at the start is skipped.
  -c -                    Read the connection string from standard input
                          (at most 64 KiB). On a terminal it is asked for on
                          standard error and read without echo.
  -c, --connection STRING The connection string itself. Visible to other
                          users of the machine through the process list:
                          prefer the other ways for a string with a password.
  --server-timeout SECONDS
                          Any command, on a server: the longest wait for the
                          answer to one request (0 to 86400; 0: no limit);
                          a stalled link then fails the run. Not given: 600
                          for the reads and the copy, no limit for the
                          swap's renames and indexes. Through FreeTDS it
                          counts from the server's last bytes.
  --quiet                 No live line and no summary.
  --timestamps            Begin each line written to a file or a pipe (not
                          to a terminal) with the time in UTC, as in
                          2026-12-18T20:50:14.123Z, for logs.
  -h, --help              This text.
  -V, --version           The program's version.


)";
// Keep this in step with ReadConnectionString: the variable is asked last, so either option wins
// over it.
constexpr char kEnvironment[] = R"(Environment:
  QEL_CONNECTION          The connection string, when neither -c nor
                          --connection-file is given.
  TERM                    "dumb" or unset: the live line is redrawn with
                          carriage returns and blanks only, no escape
                          sequences.

)";
// The promise about the password is why the messages on misplaced or unknown arguments go through
// Shown, which leaves values out.
constexpr char kConnectionStrings[] =
    R"(Connection strings: Provider=SQLOLEDB;Data Source=host,port;Initial Catalog=db;
User ID=user;Password=... for SQL Server (or an ODBC DSN=/Driver= string), and
Provider=SQLite;Data Source=FILE for the embedded engine. No output, log or
error ever shows the password.

)";
// The codes for signals follow the shell's rule of 128 plus the signal's number: SIGINT is 2 and
// gives 130, SIGTERM 15 gives 143, SIGHUP 1 gives 129 and SIGQUIT 3 gives 131.
constexpr char kExitStatus[] = R"(Exit status:
  0    convert: the database ends converted (result 0 or 1); check: a convert
       would run to the end, or there is nothing to do; verify: no difference.
  1    convert: the conversion failed (result -1 or an error); check: a
       convert would stop, or the database needs attention; verify: rows
       differ, or the tables could not be compared.
  2    Usage error, or the connection could not be opened.
  3    convert without batches: converted (result 0), but notes changed
       during the copy (old_notes and notes hold different numbers of rows).
  130  convert stopped by Ctrl-C (SIGINT); 143 by SIGTERM, 129 by SIGHUP,
       131 by SIGQUIT. No signal leaves a core dump.

)";
constexpr char kTail[] =
    R"(A plain convert does not hold applications off: stop the applications that
write to notes before a convert (or use convert --online), and run verify
afterwards. One convert at a time runs on a database: a second one refuses
at once, naming the run in progress.
)";

}  // namespace

// Builds the part that depends on the command first and then adds the blocks common to all.
// ParseCommandLine fills the command also when --help is present, so "convert --help" can get the
// long text and "--help" alone the short one.
std::string HelpText(Command command) {
  std::string text;
  // Has no default on purpose of the result: a command without a case would get the common blocks
  // only, with no usage line and no options.
  switch (command) {
    case Command::kNone:
      // The first block is made a std::string because two character arrays cannot be joined with
      // '+'. The other cases start the same way.
      text = std::string(kHeader) + kCommands + kOptionsHead + kCommonOptions;
      break;
    case Command::kConvert:
      text = std::string("Usage: qel-convert-notes convert [OPTIONS]\n\n") + kConvert + "\n" +
             kOptionsHead + kConvertOptions + kCommonOptions;
      break;
    // The two read-only commands have the same layout and options and differ in their name and
    // description only.
    case Command::kCheck:
    case Command::kVerify:
      text = std::string("Usage: qel-convert-notes ") +
             (command == Command::kCheck ? "check" : "verify") + " [OPTIONS]\n\n" +
             (command == Command::kCheck ? kCheck : kVerify) + kReadOnlyLive + kOptionsHead +
             kReadOnlyOptions + kCommonOptions;
      break;
    case Command::kRevert:
      text = std::string("Usage: qel-convert-notes revert [OPTIONS]\n\n") + kRevert + "\n" +
             kOptionsHead + kRevertOptions + kCommonOptions;
      break;
    case Command::kFinish:
      text = std::string("Usage: qel-convert-notes finish [OPTIONS]\n\n") + kFinish + "\n" +
             kOptionsHead + kCommonOptions;
      break;
  }
  // Environment, connection strings, exit status and closing advice end every help text, in this
  // order. Each block but the last closes with a blank line of its own, so nothing is put between
  // them.
  return text + kEnvironment + kConnectionStrings + kExitStatus + kTail;
}

}  // namespace qel::cli
