// make_demo_db: writes a demo database in the form the conversion starts from.
//
//   make_demo_db <path> [rows]     (rows: 3000 unless given)
//
// An existing file at <path> is replaced, together with its -wal and -shm files.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "db/error.h"
#include "demo_db.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s <path> [rows]\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  const long rows = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 3000;
  if (rows < 0 || rows > 100000000) {
    std::fprintf(stderr, "%s: rows must be between 0 and 100000000\n", argv[0]);
    return 2;
  }
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::filesystem::remove(path + suffix, ec);
  }
  try {
    const auto notes = qel::demo::DemoNotes(static_cast<int>(std::min(rows, 5000L)));
    qel::demo::CreateNotesDatabaseWith(path, rows, [&](std::int64_t i) {
      qel::demo::Note n = notes[static_cast<std::size_t>(i % static_cast<long>(notes.size()))];
      n.note_id = i + 1;
      return n;
    });
  } catch (const qel::db::Error& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.Description().c_str());
    return 1;
  }
  std::printf("%s: %ld notes\n", path.c_str(), rows);
  return 0;
}
