// make_demo_db (installed as qel-convert-notes-demo-db): writes a demo
// database in the form the conversion starts from.
//
//   make_demo_db [--replace] <path> [rows]     (rows: 3000 unless given)
//
// An existing file at <path> is left alone unless --replace is given; then
// it is replaced, together with its -wal, -shm and -journal files.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "db/error.h"
#include "demo_db.h"

namespace {

// Turns the command line into one call that fills a new database with generated notes. Arguments
// are checked in full before the disk is touched, then an existing target is refused or old files
// are removed, and only then are rows written. Exit status 2 means a bad command line, 1 an
// existing target or a database error.
constexpr long kMaxRows = 100000000;

void Usage(std::FILE* out, const char* program) {
  std::fprintf(out,
               "usage: %s [--replace] PATH [ROWS]\n"
               "Writes a SQLite database at PATH whose table notes holds ROWS demo notes\n"
               "(3000 unless given) as UTF-16 bytes in an IMAGE column, ready for\n"
               "qel-convert-notes. An existing PATH is replaced only with --replace.\n",
               program);
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = argv[0];
  bool replace = false;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      Usage(stdout, program);
      return 0;
    }
    if (arg == "--replace") {
      // Takes effect wherever it stands, even after the path, because options and positional
      // arguments are sorted in one pass.
      replace = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      std::fprintf(stderr, "%s: unknown option %s\n", program, argv[i]);
      Usage(stderr, program);
      return 2;
    } else {
      args.emplace_back(arg);
    }
  }
  if (args.empty() || args.size() > 2) {
    Usage(stderr, program);
    return 2;
  }
  const std::string& path = args[0];
  long rows = 3000;
  if (args.size() == 2) {
    char* end = nullptr;
    // strtol sets errno on overflow but never clears it, so an old value would look like a
    // failure.
    errno = 0;
    rows = std::strtol(args[1].c_str(), &end, 10);
    // An empty argument needs its own test, since end would already point at the terminator; "12x"
    // stops at the x.
    if (args[1].empty() || *end != '\0' || errno != 0 || rows < 0 || rows > kMaxRows) {
      std::fprintf(stderr, "%s: rows must be a whole number from 0 to %ld, not \"%s\"\n", program,
                   kMaxRows, args[1].c_str());
      return 2;
    }
  }
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link also counts as existing.
  if (!replace && std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    std::fprintf(stderr, "%s: %s exists and is left as it is; --replace replaces it\n", program,
                 path.c_str());
    return 1;
  }
  // Runs without --replace too: SQLite could apply a leftover journal or WAL to the new database.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::filesystem::remove(path + suffix, ec);
  }
  try {
    const auto notes = qel::demo::DemoNotes(static_cast<int>(std::min(rows, 5000L)));
    qel::demo::CreateNotesDatabaseWith(path, rows, [&](std::int64_t i) {
      // Copies a note so the shared set stays unchanged. With 5000 notes, i = 5000 reuses index 0
      // but gets note_id 5001, keeping ids unique.
      qel::demo::Note n = notes[static_cast<std::size_t>(i % static_cast<long>(notes.size()))];
      n.note_id = i + 1;
      return n;
    });
  } catch (const qel::db::Error& e) {
    std::fprintf(stderr, "%s: %s\n", program, e.Description().c_str());
    return 1;
  }
  std::printf("%s: %ld notes\n", path.c_str(), rows);
  return 0;
}
