/*
 * Builds test notes by formula from a row index, and kills a run of the program once its copy has
 * stored enough rows.
 */
#include "killed_run.h"

#include <signal.h>

#include <optional>

#include "cli_process.h"
#include "online_waits.h"
#include "support/test_support.h"

namespace qel::test {

demo::Note KilledRunRow(std::int64_t i, bool shuffled, std::int64_t rows) {
  // 7919 is prime, so ids stay distinct for i below rows unless rows is a multiple of it; with 100
  // rows, i = 1 gives 20.
  const std::int64_t id = shuffled ? (i * 7919) % rows + 1 : i + 1;
  std::optional<db::Bytes> body;
  if (i % 50 != 3) {
    std::string text = "note " + std::to_string(id) + " caf\xc3\xa9 \xe4\xbc\x9a";
    if (i % 97 == 0) text += std::string(9000, 'x');  // more than one piece
    body = demo::Utf16Le(text);
  }
  return {id, i % 5, 40000.0 + static_cast<double>(i), body};
}

std::int64_t StoredRows(const std::string& path) { return RowsIn(path, "new_notes"); }

bool KilledAt(const std::string& path, std::vector<std::string> args, std::int64_t kill_at) {
  args.insert(args.end(), {"-c", SqliteConnectionString(path)});
  CliProcess program(args);
  if (kill_at > 0) WaitForNewNotesRows(path, kill_at, program.pid());
  kill(program.pid(), SIGKILL);
  const CliRun run = program.Wait();
  // A run that ended before the signal keeps its own exit status, and a finished swap leaves
  // old_notes: both give false.
  return run.status == 128 + SIGKILL &&
         Inspect(path).Tables() == (std::vector<std::string>{"new_notes", "notes"});
}

}  // namespace qel::test
