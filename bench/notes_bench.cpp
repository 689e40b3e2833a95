// notes_bench: speed and memory of the whole conversion on the embedded engine,
// beside the engine's own set-based copy of the same data.
//
// For each case the program makes a "notes" table in a temporary directory and
// copies the file. One copy is converted by qeldbNotesSupport through the data
// access layer, exactly as the dialog runs it; the other by a hand-written
// script: the same CREATE TABLE, one INSERT INTO new_notes SELECT ... that
// decodes the bodies with the same UTF-16LE reader (db/utf16.h) registered as
// an SQL function, then the same two renames and three indexes. Both results
// are compared row by row, and one line of a markdown table is printed.
//
// Two memory cases go through the ODBC provider instead: one note on the same
// engine, reached through the driver manager and the SQLite3 ODBC driver, and
// the same copy made by the driver alone, so that the two peaks tell the
// driver's own share from ours.
//
// Every step (making the table, converting, the script) runs in a process of
// its own: this program started again with an internal mode argument. So the
// peak resident memory reported for a step belongs to that step alone; its
// baseline is the process's resident size just before the connection opens.
//
//   notes_bench [--all] [--repeat N] [--case ID]... [--dir DIR] [--keep] [--jobs-only]
//
// The cases of the copy's speed (notes_bench_jobs.h: --jobs, --batch-size
// auto, the read-ahead, on both engines and across the relay) run with
// --all, with --case, or alone with --jobs-only.
//
// The T-SQL case (tds-20k-2k) runs the conversion through FreeTDS against the
// server of the TDS_HOST, TDS_PORT, TDS_DB, TDS_USER and TDS_PASS variables,
// or else against the test server beside the project, started for the run.
// It drops and creates notes, new_notes, old_notes and qel_* tables there.
// Beside the conversion it times the same rows stored by one parameterised
// INSERT each (the single-row floor) and the server's own INSERT ... SELECT
// from a text twin of notes, counts the requests each sends (a preloaded
// library counts the messages written to the socket) and measures the peak
// memory of the driver alone making the provider's calls.
//
// The online cases (online-100k-200, online-tds-20k-2k) run convert --online
// of qel-convert-notes beside a writer process that inserts, updates and
// deletes notes at a steady rate: the run's time with and without it, the
// writer's rate against the writer alone, its longest waits and the time
// writers were held at the cut-over; notes must then hold the writer's
// record and verify find no difference.
//
// --all adds the long cases (1,000,000 rows and the 256 MB note); --repeat
// runs each conversion N times on fresh copies and reports the median time;
// --case picks cases by id (see kCases, kOdbcCases and kTdsCases in
// notes_bench_cases.h, kResumeCases in notes_bench_resume.h and kOnlineCases
// in notes_bench_online.h); --dir is where the databases go (default: the
// system's temporary directory); --keep leaves them there.
//
// Where things are: notes_bench_cases.* (the cases and the notes their tables
// hold), notes_bench_step.* (a step run in a process of its own, its time and
// peak memory), notes_bench_embedded.* (the cases on the embedded engine with
// its set-based copy, and those through the SQLite3 ODBC driver),
// notes_bench_tds.* (the T-SQL case with its single-row floor and set-based
// copy), notes_bench_resume.* (convert --resume after a cut),
// notes_bench_online.* (convert --online beside the writer) and
// notes_bench_report.* (the tables printed); this file holds the command
// line.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/error.h"
#include "notes_bench_cases.h"
#include "notes_bench_embedded.h"
#include "notes_bench_jobs.h"
#include "notes_bench_online.h"
#include "notes_bench_report.h"
#include "notes_bench_resume.h"
#include "notes_bench_step.h"
#include "notes_bench_tds.h"

namespace notes_bench {

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: notes_bench [--all] [--repeat N] [--case ID]... [--dir DIR] [--keep] "
               "[--jobs-only]\n"
               "case ids:");
  for (const Case& c : kCases) std::fprintf(stderr, " %s", c.id);
  for (const OdbcCase& c : kOdbcCases) std::fprintf(stderr, " %s", c.id);
  for (const TdsCase& c : kTdsCases) std::fprintf(stderr, " %s", c.id);
  for (const ResumeCase& c : kResumeCases) std::fprintf(stderr, " %s", c.id);
  for (const OnlineCase& c : kOnlineCases) std::fprintf(stderr, " %s", c.id);
  for (const JobsCase& c : kJobsCases) std::fprintf(stderr, " %s", c.id);
  std::fprintf(stderr, "\n");
  return 2;
}

int Main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // The steps, started by the parent (and usable by hand, e.g. under a profiler).
  if (args.size() == 4 && args[0] == "--make") {
    return MakeStep(args[1], std::stoll(args[2]), std::stoull(args[3]));
  }
  if (args.size() == 3 && args[0] == "--make-odbc")
    return MakeOdbcStep(args[1], std::stoull(args[2]));
  if ((args.size() == 2 || args.size() == 3) && args[0] == "--convert") {
    return ConvertStep(SqliteConnectionString(args[1]), args.size() == 3 ? std::stoll(args[2]) : 1);
  }
  if (args.size() == 2 && args[0] == "--convert-odbc") {
    return ConvertStep(OdbcConnectionString(args[1]));
  }
  if (args.size() == 2 && args[0] == "--odbc-driver") return OdbcDriverStep(args[1]);
  if (args.size() == 2 && args[0] == "--set-based") return SetBasedStep(args[1]);
  if (args.size() == 3 && args[0] == "--tds-make") {
    return TdsMakeStep(std::stoll(args[1]), std::stoull(args[2]));
  }
  if (args.size() == 1 && args[0] == "--tds-reset") return TdsResetStep();
  if (args.size() == 1 && args[0] == "--tds-clean") return TdsCleanStep();
  if ((args.size() == 1 || args.size() == 2) && args[0] == "--tds-convert") {
    return ConvertStep(TdsAdoString(), args.size() == 2 ? std::stoll(args[1]) : 1);
  }
  if (args.size() == 3 && args[0] == "--tds-floor") {
    return TdsFloorStep(std::stoll(args[1]), std::stoull(args[2]));
  }
  if (args.size() == 4 && (args[0] == "--tds-param-array" || args[0] == "--tds-multi-row")) {
    return TdsBatchWaysStep(std::stoll(args[1]), std::stoull(args[2]), std::stoll(args[3]),
                            args[0] == "--tds-param-array");
  }
  if (args.size() == 1 && args[0] == "--tds-set-based") return TdsSetBasedStep();
  if (args.size() == 1 && args[0] == "--tds-driver") return TdsDriverStep();
  if (args.size() == 2 && args[0] == "--tds-compare") return TdsCompareStep(std::stoll(args[1]));
  if (args.size() == 2 && args[0] == "--tds-cut") return TdsCutStep(std::stoll(args[1]));
  if (args.size() == 7 && args[0] == "--online-writer") {
    return OnlineWriterStep(args[1], args[2], args[3], static_cast<unsigned>(std::stoul(args[4])),
                            std::stoi(args[5]), std::stoull(args[6]));
  }

  bool all = false, keep = false, jobs_only = false;
  int repeat = 1;
  std::vector<std::string> only;
  fs::path base = fs::temp_directory_path();
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--all") {
      all = true;
    } else if (a == "--keep") {
      keep = true;
    } else if (a == "--jobs-only") {
      jobs_only = true;
    } else if (a == "--repeat" && has_value) {
      repeat = std::max(1, std::stoi(args[++i]));
    } else if (a == "--case" && has_value) {
      only.push_back(args[++i]);
    } else if (a == "--dir" && has_value) {
      base = args[++i];
    } else {
      return Usage();
    }
  }
  for (const std::string& id : only) {
    if (std::none_of(std::begin(kCases), std::end(kCases),
                     [&](const Case& c) { return id == c.id; }) &&
        std::none_of(std::begin(kOdbcCases), std::end(kOdbcCases),
                     [&](const OdbcCase& c) { return id == c.id; }) &&
        std::none_of(std::begin(kTdsCases), std::end(kTdsCases),
                     [&](const TdsCase& c) { return id == c.id; }) &&
        std::none_of(std::begin(kResumeCases), std::end(kResumeCases),
                     [&](const ResumeCase& c) { return id == c.id; }) &&
        std::none_of(std::begin(kOnlineCases), std::end(kOnlineCases),
                     [&](const OnlineCase& c) { return id == c.id; }) &&
        std::none_of(std::begin(kJobsCases), std::end(kJobsCases),
                     [&](const JobsCase& c) { return id == c.id; })) {
      return Usage();
    }
  }

  std::string dir_template = (base / "notes_bench.XXXXXX").string();
  if (mkdtemp(dir_template.data()) == nullptr) {
    std::fprintf(stderr, "cannot make a directory under %s\n", base.c_str());
    return 1;
  }
  const fs::path work = dir_template;
  auto chosen = [&](const char* id, bool long_case) {
    return only.empty() ? all || !long_case : std::find(only.begin(), only.end(), id) != only.end();
  };
  std::vector<CaseResult> results;
  std::vector<OdbcResult> odbc_results;
  std::vector<TdsResult> tds_results;
  std::vector<ResumeResult> resume_results;
  std::vector<OnlineResult> online_results;
  std::vector<JobsResult> jobs_results;
  // --jobs-only: the cases of the copy's speed (notes_bench_jobs.h), no others.
  std::vector<const JobsCase*> jobs_cases;
  for (const JobsCase& c : kJobsCases) {
    const bool named = std::find(only.begin(), only.end(), c.id) != only.end();
    if (named || (only.empty() && (jobs_only || all))) jobs_cases.push_back(&c);
  }
  if (jobs_only && only.empty()) only.push_back("-");  // no case of the others
  // The T-SQL cases run against the server of the TDS_* variables, or else
  // against the test server beside the project, when it is there.
  const fs::path tds_server = QEL_TDS_SERVER_DIR;
  const bool tds_given = !Env("TDS_HOST").empty();
  const bool tds_available = tds_given || fs::exists(tds_server / "start");
  int rc = 0;
  try {
    for (const JobsCase* c : jobs_cases) {
      if (c->kind == JobsKind::kEmbedded) jobs_results.push_back(RunJobsCase(*c, work / c->id));
    }
    for (const Case& c : kCases) {
      if (chosen(c.id, c.long_case)) results.push_back(RunCase(c, work / c.id, repeat, keep));
    }
    for (const OdbcCase& c : kOdbcCases) {
      if (chosen(c.id, false)) odbc_results.push_back(RunOdbcCase(c, work / c.id, keep));
    }
    for (const ResumeCase& c : kResumeCases) {
      if (!c.tds && chosen(c.id, false)) {
        resume_results.push_back(RunResumeCase(c, work / c.id, repeat));
      }
    }
    for (const OnlineCase& c : kOnlineCases) {
      if (!c.tds && chosen(c.id, c.long_case)) {
        online_results.push_back(RunOnlineCase(c, work / c.id, repeat));
      }
    }
    std::vector<const TdsCase*> tds_cases;
    for (const TdsCase& c : kTdsCases) {
      if (only.empty() ? tds_available : chosen(c.id, false)) tds_cases.push_back(&c);
    }
    std::vector<const ResumeCase*> tds_resume_cases;
    for (const ResumeCase& c : kResumeCases) {
      if (c.tds && (only.empty() ? tds_available : chosen(c.id, false))) {
        tds_resume_cases.push_back(&c);
      }
    }
    std::vector<const OnlineCase*> tds_online_cases;
    for (const OnlineCase& c : kOnlineCases) {
      if (c.tds &&
          (only.empty() ? tds_available && (all || !c.long_case) : chosen(c.id, c.long_case))) {
        tds_online_cases.push_back(&c);
      }
    }
    const bool tds_jobs = std::any_of(jobs_cases.begin(), jobs_cases.end(), [](const JobsCase* c) {
      return c->kind != JobsKind::kEmbedded;
    });
    if (!tds_cases.empty() || !tds_resume_cases.empty() || !tds_online_cases.empty() ||
        (tds_jobs && tds_available)) {
      std::optional<StartedTdsServer> started;
      if (!tds_given) started.emplace(tds_server);
      for (const JobsCase* c : jobs_cases) {
        if (c->kind != JobsKind::kEmbedded) jobs_results.push_back(RunJobsCase(*c, work / c->id));
      }
      for (const TdsCase* c : tds_cases) {
        tds_results.push_back(RunTdsCase(*c, work / c->id, repeat));
      }
      for (const ResumeCase* c : tds_resume_cases) {
        resume_results.push_back(RunResumeCase(*c, work / c->id, repeat));
      }
      for (const OnlineCase* c : tds_online_cases) {
        online_results.push_back(RunOnlineCase(*c, work / c->id, repeat));
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "notes_bench: %s\n", e.what());
    rc = 1;
  }
  if (!keep) {
    std::error_code ec;
    fs::remove_all(work, ec);
  }
  PrintTable(results, repeat);
  PrintOdbcTable(odbc_results);
  PrintTdsTable(tds_results);
  PrintResumeTable(resume_results, repeat);
  PrintOnlineTable(online_results, repeat);
  PrintJobsTable(jobs_results);
  return rc;
}

}  // namespace

}  // namespace notes_bench

int main(int argc, char** argv) {
  try {
    return notes_bench::Main(argc, argv);
  } catch (const qel::db::Error& e) {
    std::fprintf(stderr, "notes_bench: %s (%lld)\n", e.Description().c_str(),
                 static_cast<long long>(e.Number()));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "notes_bench: %s\n", e.what());
  }
  return 1;
}
