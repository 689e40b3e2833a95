// Ctrl-C during convert: the signal handler only raises a flag; a wrapper
// around the provider's connection acts on it at the next point where the
// conversion can stop cleanly, by throwing Interrupted:
//  - when a recordset is about to be opened (before notes is read, and
//    before the first row of new_notes is stored);
//  - when a row has been stored, after the provider's Update has returned.
// Statements (the table creation and the table swap) are never stopped: the
// swap then runs to its end.
#pragma once

#include <csignal>
#include <cstdint>
#include <memory>
#include <string_view>

#include "db/adodb.h"
#include "db/error.h"
#include "db/provider.h"

namespace qel::cli {

// Number of the error that ends a conversion stopped by Ctrl-C.
inline constexpr std::int64_t kInterruptedNumber = 130;

class Interrupted : public db::Error {
 public:
  Interrupted() : db::Error(kInterruptedNumber, "Stopped by Ctrl-C") {}
};

// Installs the SIGINT handler that raises the flag.
void CatchInterrupt();
bool InterruptRequested();

// What the wrapper saw of the copy: whether a recordset for adding rows
// was asked for (the new table exists by then), and the rows stored.
struct StoreCounter {
  bool target_requested = false;
  std::int64_t stored = 0;
};

// Opens `connection_string` as Connection::Open does, wrapped so that it
// stops at Ctrl-C as described above and counts stored rows in `counter`.
std::unique_ptr<db::Connection> OpenInterruptible(std::string_view connection_string,
                                                  std::shared_ptr<StoreCounter> counter);

}  // namespace qel::cli
