// The command line as getopt_long reads it: the options, their values in
// every form, and the words of each usage error, which never repeat a
// value.
#include "cli/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace qel::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Parses `args` after the program's name; the UsageError's message, or "".
std::string Parse(std::vector<std::string> args, Options* out = nullptr) {
  // The program's name goes in first because getopt_long starts reading at argv[1]. It also fixes
  // the numbers in the messages: in {"check", "--", X}, X is argv[3], hence "unexpected argument
  // 3".
  args.insert(args.begin(), "qel-convert-notes");
  // The pointers lead into the strings of `args`, so `args` must not grow or move from here on.
  // getopt_long may reorder the pointers, which leaves the strings themselves where they are.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  // As for main, argv ends in a null pointer that argc does not count, so the count passed below
  // is args.size() and not argv.size().
  argv.push_back(nullptr);
  try {
    // The tests call this many times in one process, while getopt_long keeps its position in
    // globals. Each call therefore has to start its scan afresh, or a later case would be read
    // from the middle.
    const Options o = ParseCommandLine(static_cast<int>(args.size()), argv.data());
    // A parse that fails leaves *out as the previous one filled it. That is why the tests ASSERT
    // on the message before they look at the options.
    if (out != nullptr) *out = o;
  } catch (const UsageError& e) {
    // Only a UsageError becomes a message; another exception passes through to the test and fails
    // it.
    return e.message;
  }
  // "" stands for "taken", so a UsageError with an empty message could not be told from success.
  return "";
}

// One Options serves all the parses here. Each success replaces it whole, so a flag set by one
// command line must be back at its default after the next, as quiet is after verify.
TEST(CommandLineOptions, ReadsEveryFormOfEachOption) {
  Options o;
  // An option may stand before the command as well as after it, and the value of -c may be joined
  // to the letter: -cPROVIDER gives PROVIDER.
  ASSERT_EQ(Parse({"--timestamps", "convert", "--quiet", "-cPROVIDER"}, &o), "");
  EXPECT_EQ(o.command, Command::kConvert);
  EXPECT_TRUE(o.quiet);
  EXPECT_TRUE(o.timestamps);
  EXPECT_FALSE(o.json);
  EXPECT_TRUE(o.has_connection);
  EXPECT_EQ(o.connection, "PROVIDER");

  // The long form with the value after an equals sign; the file's name is stored, and
  // has_connection stays false because no string was given.
  ASSERT_EQ(Parse({"verify", "--json", "--connection-file=cs.txt"}, &o), "");
  EXPECT_EQ(o.command, Command::kVerify);
  EXPECT_TRUE(o.json);
  EXPECT_FALSE(o.quiet);
  EXPECT_FALSE(o.has_connection);
  EXPECT_EQ(o.connection_file, "cs.txt");

  // A value that looks like an option is still the value.
  ASSERT_EQ(Parse({"check", "-c", "--json"}, &o), "");
  // -c requires a value, so getopt_long takes the next argument whatever it begins with. --json is
  // then used up as the value, and o.json must stay false.
  EXPECT_EQ(o.connection, "--json");
  EXPECT_FALSE(o.json);
  ASSERT_EQ(Parse({"check", "-c", "-"}, &o), "");
  EXPECT_EQ(o.connection, "-");
  // Short options together.
  ASSERT_EQ(Parse({"-hV"}, &o), "");
  // No command is given here and yet there is no error, whereas {"--quiet"} alone is refused with
  // "no command given": help and version lift the need for one.
  EXPECT_TRUE(o.help && o.version);
  // convert's batches and rate; without them, the dialog's run.
  ASSERT_EQ(Parse({"convert"}, &o), "");
  // One row a batch and no rate are the defaults. The 0 of max_rate can only mean "not given",
  // since --max-rate 0 is refused.
  EXPECT_EQ(o.batch_size, 1);
  EXPECT_EQ(o.max_rate, 0);
  // 100000 is the largest size taken; 100001 is among the refused cases further down. The two
  // options also cover both ways of giving a value, apart and after an equals sign.
  ASSERT_EQ(Parse({"convert", "--batch-size", "100000", "--max-rate=250"}, &o), "");
  EXPECT_EQ(o.batch_size, 100000);
  EXPECT_EQ(o.max_rate, 250);
  // A resume takes them too.
  ASSERT_EQ(Parse({"convert", "--resume", "--batch-size", "50", "--max-rate", "900"}, &o), "");
  EXPECT_TRUE(o.resume);
  EXPECT_EQ(o.batch_size, 50);
  EXPECT_EQ(o.max_rate, 900);
  // And --online, which tells a size given from none.
  ASSERT_EQ(Parse({"convert", "--online", "--resume", "--batch-size", "1", "--max-rate", "70"}, &o),
            "");
  // The size given here equals the default of 1, so batch_size alone could not show that it was
  // typed; only batch_size_given does.
  EXPECT_TRUE(o.online && o.batch_size_given);
  EXPECT_EQ(o.batch_size, 1);
  EXPECT_EQ(o.max_rate, 70);
  ASSERT_EQ(Parse({"convert", "--online"}, &o), "");
  EXPECT_FALSE(o.batch_size_given);
  // --jobs, --batch-size auto and --stats; without them, none of them.
  EXPECT_EQ(o.jobs, 0);
  // Still the result of the plain convert --online parsed above.
  EXPECT_FALSE(o.batch_size_auto || o.stats);
  ASSERT_EQ(Parse({"convert", "--jobs", "64", "--batch-size", "auto", "--stats"}, &o), "");
  EXPECT_EQ(o.jobs, 64);
  // auto counts as a size given, so batch_size_given and batch_size_auto are both set. 64 is the
  // top of the range of --jobs.
  EXPECT_TRUE(o.batch_size_auto && o.batch_size_given && o.stats);
  ASSERT_EQ(Parse({"convert", "--resume", "--jobs=4"}, &o), "");
  EXPECT_EQ(o.jobs, 4);
  EXPECT_FALSE(o.batch_size_auto);
}

TEST(CommandLineOptions, OnlineOptionsBelongToConvertOnline) {
  Options o;
  ASSERT_EQ(Parse({"convert", "--online", "--cut-over-timeout", "0.5", "--postpone-cut-over=p",
                   "--resume", "-cX"},
                  &o),
            "");
  EXPECT_TRUE(o.online && o.resume);
  // 0.5 has an exact binary form, as does the default 3.0 below, so comparing the doubles with
  // EXPECT_EQ is sound.
  EXPECT_EQ(o.cut_over_timeout, 0.5);
  EXPECT_EQ(o.postpone_cut_over, "p");
  ASSERT_EQ(Parse({"convert", "--online", "-cX"}, &o), "");
  // With --online alone the cut-over timeout is 3 seconds, and an empty name means that no
  // postpone file was asked for.
  EXPECT_EQ(o.cut_over_timeout, 3.0);
  EXPECT_EQ(o.postpone_cut_over, "");
  // Each pair holds the arguments and a part of the message they must bring. "2s" is refused for
  // what follows the digit, and 0 for lying below 0.001. The last two rows end at the option
  // itself, so that its value is missing.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"check", "--online", "-cX"}, "--online is for convert"},
      {{"convert", "--cut-over-timeout", "2", "-cX"}, "--cut-over-timeout is for convert --online"},
      {{"convert", "--postpone-cut-over", "f", "-cX"},
       "--postpone-cut-over is for convert --online"},
      {{"convert", "--online", "--cut-over-timeout", "0", "-cX"}, "from 0.001 to 3600"},
      {{"convert", "--online", "--cut-over-timeout", "2s", "-cX"}, "from 0.001 to 3600"},
      {{"convert", "--online", "--cut-over-timeout"}, "--cut-over-timeout needs a value"},
      {{"convert", "--online", "--postpone-cut-over"}, "--postpone-cut-over needs a value"},
  };
  for (const auto& [args, says] : cases) {
    // The trace names the row that failed, and EXPECT rather than ASSERT lets the rows after it
    // run.
    SCOPED_TRACE(says);
    EXPECT_THAT(Parse(args), HasSubstr(says));
  }
}

TEST(CommandLineOptions, RevertibleBelongsToConvertOnlineAndRevertTakesTheCutOverOptions) {
  Options o;
  ASSERT_EQ(Parse({"convert", "--online", "--revertible", "-cX"}, &o), "");
  EXPECT_TRUE(o.online && o.revertible);
  ASSERT_EQ(Parse({"convert", "--online", "--resume", "--revertible", "-cX"}, &o), "");
  EXPECT_TRUE(o.resume && o.revertible);
  // revert takes the cut-over options without --online, which it would refuse, and takes a batch
  // size and a rate as convert does.
  ASSERT_EQ(Parse({"revert", "--cut-over-timeout", "0.5", "--postpone-cut-over=p", "--batch-size",
                   "7", "--max-rate", "100", "--quiet", "-cX"},
                  &o),
            "");
  EXPECT_EQ(o.command, Command::kRevert);
  EXPECT_EQ(o.cut_over_timeout, 0.5);
  EXPECT_EQ(o.postpone_cut_over, "p");
  EXPECT_EQ(o.batch_size, 7);
  EXPECT_EQ(o.max_rate, 100);
  ASSERT_EQ(Parse({"finish", "--timestamps", "-cX"}, &o), "");
  EXPECT_EQ(o.command, Command::kFinish);
  // The refusals are checked per command: finish takes neither the cut-over nor the batch options
  // that revert takes, and revert takes a number for --batch-size but not auto.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"convert", "--revertible", "-cX"}, "--revertible is for convert --online"},
      {{"revert", "--online", "-cX"}, "--online is for convert"},
      {{"finish", "--cut-over-timeout", "2", "-cX"}, "--cut-over-timeout is for convert --online"},
      {{"finish", "--batch-size", "2", "-cX"}, "--batch-size and --max-rate are for convert"},
      {{"revert", "--batch-size", "auto", "-cX"}, "--batch-size auto is for convert"},
      {{"revert", "--json", "-cX"}, "--json is for check and verify"},
  };
  for (const auto& [args, says] : cases) {
    SCOPED_TRACE(says);
    EXPECT_THAT(Parse(args), HasSubstr(says));
  }
}

TEST(CommandLineOptions, KeepSchemaAndTextTypeBelongToConvert) {
  Options o;
  ASSERT_EQ(Parse({"convert", "--keep-schema", "--leave-behind", "computed_column,trigger",
                   "--text-type", "nvarchar-max", "--online", "-cX"},
                  &o),
            "");
  EXPECT_TRUE(o.keep_schema && o.nvarchar_max);
  // The list is split at the commas and keeps the order in which it was typed.
  EXPECT_EQ(o.leave_behind, (std::vector<std::string>{"computed_column", "trigger"}));
  // ntext spelled out gives the same result as no --text-type at all: nvarchar_max stays false.
  ASSERT_EQ(Parse({"convert", "--text-type", "ntext", "-cX"}, &o), "");
  EXPECT_FALSE(o.keep_schema || o.nvarchar_max);
  // "trigger," splits into "trigger" and an empty name, and the empty one is refused, hence "not
  // ''". The type names are matched by case, so NVARCHAR is not taken.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"check", "--keep-schema", "-cX"}, "--keep-schema is for convert"},
      {{"verify", "--text-type", "ntext", "-cX"}, "--text-type is for convert"},
      {{"convert", "--leave-behind", "trigger", "-cX"},
       "--leave-behind is for convert --keep-schema"},
      {{"convert", "--keep-schema", "--leave-behind", "index", "-cX"}, "not 'index'"},
      {{"convert", "--keep-schema", "--leave-behind", "trigger,", "-cX"}, "not ''"},
      {{"convert", "--text-type", "NVARCHAR", "-cX"}, "--text-type takes ntext or nvarchar-max"},
      {{"convert", "--text-type"}, "--text-type needs a value"},
  };
  for (const auto& [args, says] : cases) {
    SCOPED_TRACE(says);
    EXPECT_THAT(Parse(args), HasSubstr(says));
  }
}

TEST(CommandLineOptions, SteeringOptionsBelongToConvert) {
  Options o;
  // The query holds a space but is a single argument, as it would be after the shell has removed
  // the quotes.
  ASSERT_EQ(Parse({"convert", "--online", "--pause-file", "p", "--throttle-query=SELECT 1",
                   "--control-socket", "s", "--max-log-used", "80", "--max-replica-lag=30", "-cX"},
                  &o),
            "");
  EXPECT_EQ(o.pause_file, "p");
  EXPECT_EQ(o.throttle_query, "SELECT 1");
  EXPECT_EQ(o.control_socket, "s");
  EXPECT_EQ(o.max_log_used, 80);
  EXPECT_EQ(o.max_replica_lag, 30);
  ASSERT_EQ(Parse({"convert", "--resume", "--batch-size", "5", "--pause-file", "p", "-cX"}, &o),
            "");
  // 0 lies outside the accepted range of 1 to 99, so it can stand for "no limit given".
  EXPECT_EQ(o.max_log_used, 0);
  // An empty value and a missing one are told apart: "--pause-file=" does carry a value, an empty
  // one, and is asked for a file name, while --control-socket as the last argument "needs a
  // value". The numbers 0, 100 and 86401 lie just outside their ranges.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"check", "--pause-file", "p", "-cX"}, "are for convert"},
      {{"verify", "--control-socket", "s", "-cX"}, "are for convert"},
      {{"check", "--max-log-used", "50", "-cX"}, "are for convert"},
      {{"convert", "--max-log-used", "0", "-cX"},
       "--max-log-used takes a whole number from 1 to 99"},
      {{"convert", "--max-log-used", "100", "-cX"}, "--max-log-used takes a whole number"},
      {{"convert", "--max-replica-lag", "86401", "-cX"},
       "--max-replica-lag takes a whole number from 1 to 86400"},
      {{"convert", "--throttle-query", "", "-cX"}, "--throttle-query needs a query"},
      {{"convert", "--pause-file="}, "--pause-file needs a file name"},
      {{"convert", "--control-socket"}, "--control-socket needs a value"},
      {{"convert", "--throttle-query"}, "--throttle-query needs a value"},
  };
  for (const auto& [args, says] : cases) {
    SCOPED_TRACE(says);
    EXPECT_THAT(Parse(args), HasSubstr(says));
  }
}

TEST(CommandLineOptions, UsageErrorsNameTheArgumentNotItsValue) {
  // Put wherever a message might echo what was typed: as an option's value, joined to a short
  // option, as the command and as a stray argument.
  const std::string secret = "Password=S3cret";
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  // -c and --connection count as one option, so giving both is giving it twice. A bundle such as
  // -Vx... is named by its first letter alone, because the rest may be a value. 99999999999 does
  // not fit in 32 bits and must be refused, not wrapped into the range.
  const Case cases[] = {
      {{"check", "-c"}, "-c/--connection needs a value"},
      {{"check", "--connection"}, "-c/--connection needs a value"},
      {{"check", "--connection-file"}, "--connection-file needs a value"},
      {{"check", "-c", "a", "--connection=" + secret}, "the connection string is given twice"},
      {{"check", "--connection-file", "a", "--connection-file=b"},
       "--connection-file is given twice"},
      {{"check", "--json=" + secret}, "unknown option --json=..."},
      {{"check", "--conn=" + secret}, "unknown option --conn=..."},  // ambiguous
      {{"check", "--connection-f=" + secret}, "unknown option --connection-f=..."},
      {{"check", "-x" + secret}, "unknown option -x..."},
      {{"check", "-Vx" + secret}, "unknown option -V..."},
      {{secret}, "unknown command in argument 1"},
      {{"check", "--", secret}, "unexpected argument 3"},
      {{"--quiet", "check", "verify"}, "unexpected argument 3"},
      {{"--quiet"}, "no command given"},
      {{"convert", "--batch-size"}, "--batch-size needs a value"},
      {{"convert", "--max-rate"}, "--max-rate needs a value"},
      {{"convert", "--batch-size", "0"}, "--batch-size takes a whole number from 1 to 100000"},
      {{"convert", "--batch-size=100001"}, "--batch-size takes a whole number from 1 to 100000"},
      {{"convert", "--batch-size", "-5"}, "--batch-size takes a whole number"},
      {{"convert", "--batch-size", "1e3"}, "--batch-size takes a whole number"},
      {{"convert", "--max-rate", "0"}, "--max-rate takes a whole number from 1 to 1000000000"},
      {{"convert", "--max-rate", "99999999999"}, "--max-rate takes a whole number"},
      {{"check", "--batch-size", "10"}, "--batch-size and --max-rate are for convert"},
      {{"verify", "--max-rate", "10"}, "--batch-size and --max-rate are for convert"},
      {{"convert", "--jobs"}, "--jobs needs a value"},
      {{"convert", "--jobs", "0"}, "--jobs takes a whole number from 1 to 64"},
      {{"convert", "--jobs", "65"}, "--jobs takes a whole number from 1 to 64"},
      {{"convert", "--batch-size", "Auto"}, "--batch-size takes a whole number"},
      {{"check", "--jobs", "2"}, "--jobs is for convert"},
      {{"verify", "--stats"}, "--stats is for convert"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    const std::string message = Parse(c.args);
    EXPECT_THAT(message, HasSubstr(c.says));
    // Looks for the password alone, so that a message quoting only a part of the argument fails
    // too.
    EXPECT_THAT(message, Not(HasSubstr("S3cret")));
  }
}

// Each option by its whole name only; numbers in plain digits within their
// range; an option refused by a command that does not use it whatever its
// value; a --postpone-cut-over that could never postpone, or never end.
TEST(CommandLineOptions, RefusesCutNamesOddNumbersAndOptionsOfOtherCommands) {
  // A real folder is needed, since --postpone-cut-over is checked against the file system while
  // the command line is parsed. The result of mkdir is not looked at: a folder left by an earlier
  // run serves as well.
  const std::string dir = ::testing::TempDir() + "postpone_dir";
  ::mkdir(dir.c_str(), 0700);
  const std::string plain = dir + "/plain";
  // Creates the file empty; only its being a regular file matters to the case that names it.
  std::fclose(std::fopen(plain.c_str(), "w"));
  struct Case {
    std::vector<std::string> args;
    std::string says;  // "" when taken
  };
  // getopt_long by itself accepts an unambiguous beginning of a long name, so the parser has to
  // refuse --onlin on its own account. Likewise strtod would read 1e-300, 0x10, " 3", "+3", inf
  // and nan, so the form of the digits must be checked and not just the range. Rows such as check
  // --batch-size 1 give the default value itself: the refusal must rest on the option being
  // present, not on its value differing.
  const Case cases[] = {
      // Whole names only: an unambiguous beginning is no longer taken.
      {{"convert", "--on", "-cX"}, "unknown option --on (did you mean --online?"},
      {{"convert", "--onlin", "-cX"}, "unknown option --onlin (did you mean --online?"},
      {{"convert", "--re", "-cX"}, "unknown option --re (did you mean --resume?"},
      {{"convert", "--batch=5", "-cX"}, "unknown option --batch=..."},
      {{"check", "--connection-f", "f.txt"}, "unknown option --connection-f"},
      {{"check", "--qu", "-cX"}, "unknown option --qu"},
      {{"convert", "--online", "--resume", "-cX"}, ""},
      // Seconds in plain decimal digits, from 0.001 to 3600.
      {{"convert", "--online", "--cut-over-timeout", "1e-300", "-cX"}, "from 0.001 to 3600"},
      {{"convert", "--online", "--cut-over-timeout", "0x10", "-cX"}, "from 0.001 to 3600"},
      {{"convert", "--online", "--cut-over-timeout", " 3", "-cX"}, "from 0.001 to 3600"},
      {{"convert", "--online", "--cut-over-timeout", "3 ", "-cX"}, "from 0.001 to 3600"},
      {{"convert", "--online", "--cut-over-timeout", "+3", "-cX"}, "from 0.001 to 3600"},
      {{"convert", "--online", "--cut-over-timeout", "inf", "-cX"}, "from 0.001 to 3600"},
      {{"convert", "--online", "--cut-over-timeout", "nan", "-cX"}, "from 0.001 to 3600"},
      {{"convert", "--online", "--cut-over-timeout", "3.", "-cX"}, "from 0.001 to 3600"},
      {{"convert", "--online", "--cut-over-timeout", ".5", "-cX"}, "from 0.001 to 3600"},
      {{"convert", "--online", "--cut-over-timeout", "0.0001", "-cX"}, "from 0.001 to 3600"},
      {{"convert", "--online", "--cut-over-timeout", "3600.001", "-cX"}, "from 0.001 to 3600"},
      {{"convert", "--online", "--cut-over-timeout", "0.001", "-cX"}, ""},
      {{"convert", "--online", "--cut-over-timeout", "3600", "-cX"}, ""},
      {{"convert", "--online", "--cut-over-timeout", "2.5", "-cX"}, ""},
      {{"convert", "--server-timeout", "0x10", "-cX"}, "from 0 to 86400"},
      {{"convert", "--server-timeout", " 3", "-cX"}, "from 0 to 86400"},
      {{"convert", "--server-timeout", "86401", "-cX"}, "from 0 to 86400"},
      {{"convert", "--server-timeout", "1.5", "-cX"}, "from 0 to 86400"},
      {{"convert", "--server-timeout"}, "--server-timeout needs a value"},
      {{"convert", "--server-timeout", "0", "-cX"}, ""},
      {{"check", "--server-timeout", "30", "-cX"}, ""},
      {{"verify", "--server-timeout=86400", "-cX"}, ""},
      // An option of convert, refused elsewhere whatever its value.
      {{"check", "--batch-size", "1", "-cX"}, "--batch-size and --max-rate are for convert"},
      {{"check", "--batch-size", "5", "-cX"}, "--batch-size and --max-rate are for convert"},
      {{"verify", "--max-rate", "1", "-cX"}, "--batch-size and --max-rate are for convert"},
      {{"check", "--resume", "-cX"}, "--resume is for convert"},
      {{"convert", "--json", "-cX"}, "--json is for check and verify"},
      {{"convert", "--cut-over-timeout", "3", "-cX"}, "is for convert --online"},
      // --postpone-cut-over: a plain file, or one that can be made.
      {{"convert", "--online", "--postpone-cut-over", dir, "-cX"}, "is a directory"},
      {{"convert", "--online", "--postpone-cut-over", "/dev/null", "-cX"}, "is not a regular file"},
      {{"convert", "--online", "--postpone-cut-over", dir + "/missing/p", "-cX"},
       "the folder " + dir + "/missing does not exist"},
      {{"convert", "--online", "--postpone-cut-over", plain, "-cX"}, ""},
      {{"convert", "--online", "--postpone-cut-over", dir + "/not-yet", "-cX"}, ""},
  };
  for (const Case& c : cases) {
    // Many rows expect the same words, so the trace shows the arguments instead. The brackets make
    // a stray space visible, as in [ 3] and [3 ].
    std::string line;
    for (const std::string& a : c.args) line += "[" + a + "] ";
    SCOPED_TRACE(line);
    const std::string message = Parse(c.args);
    // An accepted row needs its own comparison, because HasSubstr("") would match every message,
    // errors included.
    if (c.says.empty()) {
      EXPECT_EQ(message, "");
    } else {
      EXPECT_THAT(message, HasSubstr(c.says));
    }
  }
  Options o;
  ASSERT_EQ(Parse({"check", "-cX"}, &o), "");
  // 0 is a valid --server-timeout, so the number cannot also mean "not given"; a separate flag
  // tells the two apart.
  EXPECT_FALSE(o.server_timeout_given);
  ASSERT_EQ(Parse({"convert", "--server-timeout", "45", "-cX"}, &o), "");
  EXPECT_TRUE(o.server_timeout_given);
  EXPECT_EQ(o.server_timeout, 45);
  // The file goes before its folder, since rmdir removes only an empty one.
  std::remove(plain.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace qel::cli
