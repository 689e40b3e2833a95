// The writer of the online tests on the T-SQL server (online_writer_tds, a
// process of its own that inserts, updates and deletes rows of notes until
// told to stop and keeps its own record of what each row must hold), the
// notes they start from, and notes read back by the writer's own reading.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/tds_server.h"
#include "support/test_support.h"
#include "tds_sql.h"

namespace qel::test {

// notes with `rows` rows, its bodies in an IMAGE column (NULL, empty and
// long ones, of more than one piece, among short ones), once the tables
// `drop_first` (what an earlier case left) and the conversion's are gone.
void MakeWriterNotes(TdsSql& sql, std::int64_t rows, const std::vector<std::string>& drop_first);

// What the writer says at its end, or its reading of notes (`rows` only).
struct TdsWriterRecord {
  std::int64_t writes = -1, refused = -1, converted = -1;
  double longest_wait_ms = 0;
  std::map<std::int64_t, std::string> rows;
};

// notes as the server holds it, read by the writer in the form of its
// record.
std::map<std::int64_t, std::string> DumpNotes(const TdsServer& server, const TempDir& dir);

// The writer process at `rate` writes a second, its choices drawn from
// `seed`, from its start until Stop; killed if it is not stopped.
// `until_converted`: it ends by itself once notes is converted.
class TdsWriterProcess {
 public:
  TdsWriterProcess(const TdsServer& server, const TempDir& dir, unsigned seed, int rate,
                   bool until_converted = false);
  ~TdsWriterProcess();
  TdsWriterProcess(const TdsWriterProcess&) = delete;
  TdsWriterProcess& operator=(const TdsWriterProcess&) = delete;

  // Tells it to stop, waits up to 180 s for its end (a failure unless it
  // ends well), and reads its record.
  TdsWriterRecord Stop();

 private:
  std::string record_, stop_;
  pid_t pid_ = -1;
};

}  // namespace qel::test
