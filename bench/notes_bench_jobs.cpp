/*
 * Times whole runs of the converter under lists of options and prints the figures as Markdown
 * tables beside their targets. RunJobsCase makes the data, puts it back before each run and has
 * Convert start the program as a child process, which leaves its messages in a file that Convert
 * searches for figures. PrintJobsTable works later on the collected results and picks runs out by
 * their option text, so a text changed in OptionsOf must be changed in those lookups too. On the
 * T-SQL server the order is make, then a reset before each run, then clean.
 */
#include "notes_bench_jobs.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "notes_bench_embedded.h"
#include "notes_bench_relay.h"
#include "notes_bench_tds.h"

namespace notes_bench {

namespace {

// Splits at whitespace and knows no quoting, so an option value with a space in it would become
// two arguments; " --stats", as built for the empty option text, gives the one word --stats.
std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Runs qel-convert-notes `command` with the options `args` and the connection
// string `cs`; its standard output is thrown away, its standard error kept
// in `err`. The exit status; the wall time and the peak memory in `run`.
int RunProgram(const std::vector<std::string>& command, const std::string& args,
               const std::string& cs, const fs::path& err, JobsRun& run) {
  std::vector<std::string> argv_text = command;
  for (const std::string& w : Words(args)) argv_text.push_back(w);
  // The connection string goes in whole rather than through Words, so that spaces in it do not
  // split it.
  argv_text.insert(argv_text.end(), {"-c", cs});
  std::fflush(nullptr);
  const Clock::time_point start = Clock::now();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(null, STDOUT_FILENO);
    dup2(e, STDERR_FILENO);
    std::vector<char*> argv;
    static char program[] = QEL_CLI_PROGRAM;
    argv.push_back(program);
    for (const std::string& a : argv_text) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program, argv.data());
    // Reached when execv fails. _exit leaves without running the parent's exit handlers in the
    // child, and 127 comes back as the exit status, so that Convert throws.
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  // wait4 gives the usage of this one child; getrusage for children would give the largest peak of
  // any child so far. Linux counts ru_maxrss in KiB, so 51200 becomes 50.0 MiB.
  wait4(pid, &status, 0, &usage);
  run.seconds = Seconds(start);
  run.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string Slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A run of convert with `args`; throws unless it converted. With `verify`,
// verify must then find no difference.
JobsRun Convert(const JobsCase& c, const std::string& args, const std::string& cs,
                const fs::path& dir, bool verify) {
  JobsRun run;
  run.args = args.empty() ? "(per row)" : args;
  const fs::path err = dir / "err.txt";
  // --stats is added for the program alone; run.args keeps the plain option text, by which the
  // table finds the run.
  const int status = RunProgram({"convert"}, args + " --stats", cs, err, run);
  const std::string text = Slurp(err);
  if (status != 0) {
    throw std::runtime_error(std::string(c.id) + ": convert " + args + " failed (" +
                             std::to_string(status) + "): " + text);
  }
  std::smatch m;
  // Both figures are optional: without a match stats stays empty and copy_seconds 0, and the run
  // still counts. A text such as "the copy 20000 rows in 1.25 s" gives 1.25.
  if (std::regex_search(text, m, std::regex("convert --stats: [^\n]*"))) run.stats = m[0];
  if (std::regex_search(text, m, std::regex("the copy [0-9]+ rows in ([0-9.]+) s"))) {
    run.copy_seconds = std::stod(m[1]);
  }
  // verify writes over err.txt, whose text from convert was already taken, and its time goes to
  // `v`, so the run's figures stay those of convert.
  if (verify) {
    JobsRun v;
    if (RunProgram({"verify"}, "", cs, err, v) != 0) {
      throw std::runtime_error(std::string(c.id) + ": verify after " + args + ": " + Slurp(err));
    }
  }
  std::fprintf(stderr, "%s: %-36s %8.3f s, copy %.3f s, peak %.1f MiB\n", c.id, run.args.c_str(),
               run.seconds, run.copy_seconds, run.peak_mib);
  return run;
}

// The options tried on each kind of case.
std::vector<std::string> OptionsOf(const JobsCase& c) {
  // The empty text is the run row by row, the base of the speed-ups. The memory kind leaves it
  // out, so its table shows "-" in that column.
  switch (c.kind) {
    case JobsKind::kTds:
      if (c.delay_us > 0) {
        return {"",
                "--batch-size 100",
                "--batch-size 500",
                "--batch-size auto",
                "--jobs 4 --batch-size 100",
                "--jobs 8 --batch-size 100",
                "--jobs 8 --batch-size 500",
                "--jobs 16 --batch-size 100",
                "--jobs 8",
                "--jobs 16"};
      }
      return {"",
              "--batch-size 50",
              "--batch-size 100",
              "--batch-size 250",
              "--batch-size auto",
              "--jobs 4 --batch-size 50",
              "--jobs 8 --batch-size 50",
              "--jobs 8 --batch-size 100",
              "--jobs 12 --batch-size 50",
              "--jobs 4",
              "--jobs 8",
              "--jobs 12",
              "--online --batch-size 100",
              "--online",
              "--online --jobs 8"};
    case JobsKind::kEmbedded:
      return {"",
              "--batch-size 1000",
              "--batch-size 5000",
              "--batch-size auto",
              "--jobs 4 --batch-size 1000",
              "--jobs 4"};
    case JobsKind::kMemory:
      return {"--batch-size 100", "--jobs 4 --batch-size 100", "--jobs 4"};
  }
  return {};
}

}  // namespace

JobsResult RunJobsCase(const JobsCase& c, const fs::path& dir) {
  fs::create_directories(dir);
  JobsResult r{&c, {}, 0};
  const std::vector<std::string> options = OptionsOf(c);
  if (c.kind == JobsKind::kEmbedded) {
    const fs::path source = dir / "source.db";
    std::fprintf(stderr, "%s: making %lld rows...\n", c.id, static_cast<long long>(c.rows));
    RunStep({"--make", source.string(), std::to_string(c.rows), std::to_string(c.body_bytes)});
    const fs::path db = dir / "run.db";
    for (std::size_t i = 0; i < options.size(); ++i) {
      // copy_file refuses a target that exists, so the last run's converted file goes first and
      // the next run starts from unconverted rows. verify follows a single one of the runs, the
      // plain "--jobs 4".
      fs::remove(db);
      fs::copy_file(source, db);
      r.runs.push_back(Convert(c, options[i], SqliteConnectionString(db.string()), dir,
                               options[i] == "--jobs 4"));
    }
    fs::remove(db);
    fs::copy_file(source, db);
    r.set_based_s = RunStep({"--set-based", db.string()}).Number("seconds");
    fs::remove_all(dir);
    return r;
  }
  std::fprintf(stderr, "%s: making %lld rows of %zu bytes on the T-SQL server...\n", c.id,
               static_cast<long long>(c.rows), c.body_bytes);
  RunStep({"--tds-make", std::to_string(c.rows), std::to_string(c.body_bytes)});
  // Declared outside the branch because the relay must live as long as `cs`, which names its port,
  // is in use.
  std::optional<DelayRelay> relay;
  std::string cs = TdsAdoString();
  if (c.delay_us > 0) {
    relay.emplace(std::stoi(Env("TDS_PORT")), std::chrono::microseconds(c.delay_us));
    const std::string port = Env("TDS_PORT");
    // TDS_PORT names the relay just while the connection string is built. It is then put back, so
    // that the reset, set-based and clean steps below find the server's own port and run without
    // the delay.
    setenv("TDS_PORT", std::to_string(relay->port()).c_str(), 1);
    cs = TdsAdoString();
    setenv("TDS_PORT", port.c_str(), 1);
  }
  bool verified = false;
  for (const std::string& o : options) {
    RunStep({"--tds-reset"});
    // One verify a case, after the first options with --jobs: on loopback that is the sixth run,
    // "--jobs 4 --batch-size 50".
    const bool verify = !verified && o.find("--jobs") != std::string::npos;
    r.runs.push_back(Convert(c, o, cs, dir, verify));
    verified = verified || verify;
  }
  RunStep({"--tds-reset"});
  if (c.kind == JobsKind::kTds) r.set_based_s = RunStep({"--tds-set-based"}).Number("seconds");
  RunStep({"--tds-clean"});
  return r;
}

namespace {

// The match is exact, so "--jobs 8" does not find "--jobs 8 --batch-size 50". The pointer leads
// into r.runs and holds as long as that vector is unchanged; null means the case had no such run.
const JobsRun* Find(const JobsResult& r, const std::string& args) {
  for (const JobsRun& run : r.runs) {
    if (run.args == args) return &run;
  }
  return nullptr;
}

// The fastest run whose options match `pred`.
template <class Pred>
const JobsRun* Best(const JobsResult& r, Pred pred) {
  const JobsRun* best = nullptr;
  for (const JobsRun& run : r.runs) {
    if (pred(run.args) && (best == nullptr || run.seconds < best->seconds)) best = &run;
  }
  return best;
}

bool Has(const std::string& args, const char* word) { return args.find(word) != std::string::npos; }

void Target(const char* what, double value, const char* op, double goal, const char* kind) {
  // The unrounded value is compared, so 1.104 against a goal of 1.10 prints as 1.10 and yet is not
  // met. An operator other than ">=" counts as "<=".
  const bool met = std::string(op) == ">=" ? value >= goal : value <= goal;
  std::printf("| %s | %.2f | %s %.2f (%s) | %s |\n", what, value, op, goal, kind,
              met ? "met" : "NOT met");
}

}  // namespace

void PrintJobsTable(const std::vector<JobsResult>& results) {
  if (results.empty()) return;
  for (const JobsResult& r : results) {
    std::printf("\n%s: whole runs of qel-convert-notes convert\n\n", r.c->label);
    std::printf("| Options | Run (s) | Copy (s) | Peak (MiB) | Per row / run |\n");
    std::printf("|---|---:|---:|---:|---:|\n");
    const JobsRun* per_row = Find(r, "(per row)");
    for (const JobsRun& run : r.runs) {
      // The speed-up is cut to five characters, not rounded: 12.5 becomes "12.500000" and prints
      // as 12.50x. The temporary string lives until printf returns.
      std::printf("| %s | %.3f | %.3f | %.1f | %s |\n", run.args.c_str(), run.seconds,
                  run.copy_seconds, run.peak_mib,
                  per_row
                      ? (std::to_string(per_row->seconds / run.seconds).substr(0, 5) + "x").c_str()
                      : "-");
    }
    if (r.set_based_s > 0) {
      std::printf("| the engine's own set-based job | %.3f | | | |\n", r.set_based_s);
    }
    std::printf("\n| Figure | Value | Target | |\n|---|---:|---|---|\n");
    // The run row by row takes part here as well, so per row / best cannot fall below 1.
    const JobsRun* best = Best(r, [](const std::string& a) { return !Has(a, "--online"); });
    const JobsRun* best_fixed_one = Best(r, [](const std::string& a) {
      return Has(a, "--batch-size") && !Has(a, "auto") && !Has(a, "--jobs") && !Has(a, "--online");
    });
    const JobsRun* auto_one = Find(r, "--batch-size auto");
    if (r.c->kind == JobsKind::kTds && per_row != nullptr && best != nullptr) {
      const bool relay = r.c->delay_us > 0;
      Target(("per row / best (" + best->args + ")").c_str(), per_row->seconds / best->seconds,
             ">=", relay ? 15 : 6, "must");
      Target("per row / best, aim", per_row->seconds / best->seconds, ">=", relay ? 30 : 10, "aim");
      if (!relay && r.set_based_s > 0) {
        Target("best run / set-based job", best->seconds / r.set_based_s, "<=", 3, "aim");
        if (best->copy_seconds > 0) {
          std::printf("| best run's copy / set-based job | %.2f | (the copy alone) | |\n",
                      best->copy_seconds / r.set_based_s);
        }
      }
      if (auto_one != nullptr && best_fixed_one != nullptr) {
        Target(("--batch-size auto / best fixed size (" + best_fixed_one->args + ")").c_str(),
               auto_one->seconds / best_fixed_one->seconds, "<=", 1.10, "must");
      }
      const int jobs = relay ? 8 : 8;
      const JobsRun* jobs_auto = Find(r, "--jobs " + std::to_string(jobs));
      const JobsRun* jobs_fixed = Best(r, [&](const std::string& a) {
        // rfind from position 0 is a test for a prefix: it takes "--jobs 8 --batch-size 50" and
        // leaves out "--jobs 8" and "--online --jobs 8".
        return a.rfind("--jobs " + std::to_string(jobs) + " --batch-size", 0) == 0;
      });
      if (jobs_auto != nullptr && jobs_fixed != nullptr) {
        Target(("--jobs 8 (auto) / --jobs 8 best fixed (" + jobs_fixed->args + ")").c_str(),
               jobs_auto->seconds / jobs_fixed->seconds, "<=", 1.10, "must");
      }
      const JobsRun* online = Find(r, "--online");
      const JobsRun* online_100 = Find(r, "--online --batch-size 100");
      if (online != nullptr && online_100 != nullptr) {
        Target("--online (default) / --online --batch-size 100",
               online->seconds / online_100->seconds, "<=", 1.0, "must");
      }
    }
    if (r.c->kind == JobsKind::kEmbedded && best != nullptr && r.set_based_s > 0) {
      Target(("best (" + best->args + ") / set-based job").c_str(), best->seconds / r.set_based_s,
             "<=", 2.0, "must");
      Target("best / set-based job, aim", best->seconds / r.set_based_s, "<=", 1.3, "aim");
      if (auto_one != nullptr && best_fixed_one != nullptr) {
        Target(("--batch-size auto / best fixed size (" + best_fixed_one->args + ")").c_str(),
               auto_one->seconds / best_fixed_one->seconds, "<=", 1.10, "must");
      }
    }
    if (r.c->kind == JobsKind::kMemory) {
      for (const JobsRun& run : r.runs) {
        std::printf("| peak memory, %s | %.1f MiB | (reported) | |\n", run.args.c_str(),
                    run.peak_mib);
      }
    }
    std::printf("\nWhere the time went (--stats):\n\n");
    for (const JobsRun& run : r.runs) {
      if (!run.stats.empty() && Has(run.args, "--jobs")) {
        std::printf("- %s: %s\n", run.args.c_str(), run.stats.c_str());
      }
    }
  }
}

}  // namespace notes_bench
