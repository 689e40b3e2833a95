/*
 * Turns the arguments into an Options value and then finds the connection string. ParseCommandLine
 * checks the grammar and conflicting options; ReadConnectionString, called afterwards, picks the
 * source and does the reading. Both report bad input by throwing UsageError, and messages about
 * rejected arguments pass through Shown so that they do not repeat a possible password.
 */
#include "cli/options.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string_view>

namespace qel::cli {

namespace {

// The match is exact and case-sensitive; kNone tells the parser that the word is no command.
Command CommandNamed(std::string_view name) {
  if (name == "convert") return Command::kConvert;
  if (name == "check") return Command::kCheck;
  if (name == "verify") return Command::kVerify;
  return Command::kNone;
}

// An argument as a message may show it: of an option only its name (the
// text up to '=', or "-x" of a short one), and of any other argument only
// its place, since it may be a connection string or a password.
std::string Shown(std::string_view arg, int position) {
  const std::string place = "argument " + std::to_string(position);
  // "--password=abc" is shown as "--password=...". A name that is too long or holds other
  // characters may be a misplaced secret, so only its place is given. Without '=', find returns
  // npos and substr takes the whole argument.
  if (arg.substr(0, 2) == "--") {
    const std::string_view name = arg.substr(0, arg.find('='));
    if (name.size() > 40 ||
        name.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                               "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-") != std::string_view::npos) {
      return place;
    }
    return std::string(name) + (name.size() < arg.size() ? "=..." : "");
  }
  // "-pSecret" is shown as "-p...". The cast is needed because std::isalnum is undefined for
  // negative char values.
  if (arg.size() >= 2 && arg[0] == '-' && std::isalnum(static_cast<unsigned char>(arg[1]))) {
    return std::string(arg.substr(0, 2)) + (arg.size() > 2 ? "..." : "");
  }
  return place;
}

// Removes at most one line end, "\n" or "\r\n", as editors and echo leave behind. Blanks and
// further line ends stay, because they may belong to the string.
void DropLineEnd(std::string& s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  if (!s.empty() && s.back() == '\r') s.pop_back();
}

}  // namespace

Options ParseCommandLine(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // The value of an option: after '=' in --name=value, or the next argument.
    auto value = [&](std::string_view name) -> std::string {
      // Only the first '=' separates name and value, so a connection string keeps its own:
      // "--connection=DSN=x" gives "DSN=x".
      const std::size_t eq = arg.find('=');
      if (arg.substr(0, 2) == "--" && eq != std::string_view::npos) {
        return std::string(arg.substr(eq + 1));
      }
      if (i + 1 >= argc) throw UsageError{std::string(name) + " needs a value"};
      // Advancing i consumes the value so that the loop does not parse it again. It is taken even
      // when it starts with '-', which is what makes "-c -" work.
      return argv[++i];
    };
    auto named = [&](std::string_view name) {
      // Requiring '=' right after the name keeps "--connection-file" from matching "--connection".
      return arg == name || (arg.substr(0, name.size() + 1) == std::string(name) + "=");
    };
    if (arg == "-h" || arg == "--help") {
      o.help = true;
    } else if (arg == "-V" || arg == "--version") {
      o.version = true;
    } else if (arg == "--json") {
      o.json = true;
    } else if (arg == "-c" || named("--connection")) {
      if (o.has_connection) throw UsageError{"the connection string is given twice"};
      o.connection = value("-c/--connection");
      // A separate flag records that the option was given, so an empty value still counts for the
      // duplicate and conflict checks.
      o.has_connection = true;
    } else if (named("--connection-file")) {
      if (o.has_connection_file) throw UsageError{"--connection-file is given twice"};
      o.connection_file = value("--connection-file");
      o.has_connection_file = true;
    } else if (arg.size() > 2 && arg[0] == '-' && arg[1] == 'c') {  // -cSTRING
      if (o.has_connection) throw UsageError{"the connection string is given twice"};
      // This branch must follow the exact test for "-c". "-c-" yields "-", which
      // ReadConnectionString treats as standard input, just like "-c -".
      o.connection = std::string(arg.substr(2));
      o.has_connection = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      // A lone "-" is too short for this branch and is handled as a command word below.
      throw UsageError{"unknown option " + Shown(arg, i)};
    } else if (o.command == Command::kNone) {
      // The first argument that is not an option names the command, so options may stand before or
      // after it.
      o.command = CommandNamed(arg);
      if (o.command == Command::kNone) {
        throw UsageError{"unknown command in " + Shown(arg, i) +
                         " (the commands are convert, check and verify)"};
      }
    } else {
      throw UsageError{"unexpected " + Shown(arg, i) +
                       " (a connection string goes after -c or into --connection-file)"};
    }
  }
  // Returning here lets --help and --version work without a command, but an argument rejected in
  // the loop has already thrown.
  if (o.help || o.version) return o;
  if (o.command == Command::kNone) throw UsageError{"no command given (convert, check or verify)"};
  if (o.json && o.command == Command::kConvert) {
    throw UsageError{"--json is for check and verify"};
  }
  if (o.has_connection && o.has_connection_file) {
    throw UsageError{"give the connection string either with -c or with --connection-file"};
  }
  // A missing connection string is not an error yet, since the environment may still supply it.
  return o;
}

// The sources are tried in a fixed order: file, standard input, the literal option, then the
// environment. The variable is consulted only when neither option was given.
std::string ReadConnectionString(const Options& o) {
  std::string text;
  if (o.has_connection_file) {
    // Binary mode leaves the bytes as they are; the line end is dealt with by DropLineEnd.
    std::ifstream in(o.connection_file, std::ios::binary);
    if (!in) {
      throw UsageError{"cannot read the connection file " + o.connection_file + ": " +
                       std::strerror(errno)};
    }
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) throw UsageError{"cannot read the connection file " + o.connection_file};
  } else if (o.has_connection && o.connection == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    if (std::cin.bad()) throw UsageError{"cannot read the connection string from standard input"};
  } else if (o.has_connection) {
    // A string from the option or the environment is returned unchanged; only the file and
    // standard input reach the trimming at the end.
    return o.connection;
  } else if (const char* env = std::getenv("QEL_CONNECTION")) {
    return env;
  } else {
    throw UsageError{
        "no connection string: give --connection-file FILE, -c - (standard input), the "
        "QEL_CONNECTION variable or -c STRING"};
  }
  DropLineEnd(text);
  return text;
}

std::string HelpText() {
  // The text begins right behind the opening parenthesis, so no blank line comes first, and it
  // ends with its own newline because main prints it with fputs. A closing parenthesis directly
  // followed by a double quote would end the raw literal early. The exit statuses are written out
  // by hand here and must be kept in step with the constants.
  return R"(Usage: qel-convert-notes COMMAND [OPTIONS]

Converts column NoteText of table notes from bytes (IMAGE) to Unicode text
(NTEXT) in place, as the dialog "Convert Notes Blob to Text" does, and checks
a database before and after.

Commands:
  convert   The dialog's conversion: copies every row of notes into new_notes
            with NoteText as text, renames notes to old_notes and new_notes to
            notes, and indexes notes on NoteID, ClassID and Time_stamp.
            Status texts go to standard output, one a line; message boxes go
            to standard error ("warning: " for a warning); the result,
            "Completed Conversion = N", is the last line on standard output.
            On a terminal the "Processed N notes..." lines become one line
            rewritten in place with N of the total, the rate and the time
            left; the total is counted once before the run with a read-only
            statement.
            Ctrl-C stops the copy after the row being stored (never inside
            it) and says how many rows new_notes holds: drop or rename
            new_notes before the next run. Ctrl-C during the table swap
            (after the copy) lets the swap finish.
  check     Read-only: says what a convert would do and why it would stop:
            the type of NoteText, the rows and the bytes of the bodies,
            leftover new_notes or old_notes, values the copy would refuse,
            bodies that are not whole UTF-16, and a table swap that was cut
            short, with the statements that would finish it (not run).
  verify    Read-only: compares every row of notes with old_notes (the four
            columns; each text against the UTF-16LE reading of the original
            bytes) and reports rows compared, missing, extra and different,
            with the first NoteIDs of each. Memory does not grow with the
            table: rows are compared by per-row digests gathered in a fixed
            number of groups by NoteID; only groups that differ are read
            again, row by row.

Options:
  --connection-file FILE  Read the connection string from FILE (best: a file
                          only you can read).
  -c -                    Read the connection string from standard input.
  -c, --connection STRING The connection string itself. Visible to other
                          users of the machine through the process list:
                          prefer the other ways for a string with a password.
  --json                  check and verify: one JSON object on standard
                          output instead of the report.
  -h, --help              This text.
  -V, --version           The program's version.

Environment:
  QEL_CONNECTION          The connection string, when neither -c nor
                          --connection-file is given.

Connection strings: Provider=SQLOLEDB;Data Source=host,port;Initial Catalog=db;
User ID=user;Password=... for SQL Server (or an ODBC DSN=/Driver= string), and
Provider=SQLite;Data Source=FILE for the embedded engine. No output, log or
error ever shows the password.

Exit status:
  0    convert: the database ends converted (result 0 or 1); check: a convert
       would run to the end, or there is nothing to do; verify: no difference.
  1    convert: the conversion failed (result -1 or an error); check: a
       convert would stop, or the database needs attention; verify: rows
       differ, or the tables could not be compared.
  2    Usage error, or the connection could not be opened.
  130  convert stopped by Ctrl-C.

The conversion takes no lock: stop the applications that write to notes
before a convert, and run verify afterwards.
)";
}

}  // namespace qel::cli
