// An application that goes on writing notes during a convert --online: at a
// steady rate it inserts, updates and deletes rows of notes, each in a
// transaction of its own, and keeps its own record of what every row must
// hold. Before the cut-over it writes bodies as bytes; once notes holds
// text (old_notes exists), as the UTF-16LE reading of the same bytes, as an
// application changed for the new table does.
//
//   online_writer DB RECORD STOP SEED RATE
//
// Runs until the file STOP exists, then writes RECORD: a first line
// "writes W refused R converted C longest_wait_ms M copy_wait_ms K" (K: the
// longest wait of a write that found no old_notes, that is during the copy
// and the catch-up), then one line per row
// "NoteID ClassID Time_stamp BODY" (BODY hex, "." when empty, "-" for NULL). A write the
// engine refuses is counted, never retried. Gives up after five minutes.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "online_writer_common.h"

namespace {

using namespace qel::test::online_writer;

bool Converted(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE name = 'old_notes'", -1, &st, nullptr);
  const bool found = sqlite3_step(st) == SQLITE_ROW;
  sqlite3_finalize(st);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: online_writer DB RECORD STOP SEED RATE\n");
    return 2;
  }
  const char* stop = argv[3];
  std::mt19937 random(static_cast<unsigned>(std::atoi(argv[4])));
  const int rate = std::atoi(argv[5]);
  sqlite3* db = nullptr;
  if (sqlite3_open(argv[1], &db) != SQLITE_OK) return 2;
  sqlite3_busy_timeout(db, 120000);

  std::map<std::int64_t, Row> rows;
  {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT NoteID, ClassID, Time_stamp, NoteText FROM notes", -1, &st,
                       nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      Row r{sqlite3_column_int64(st, 1), sqlite3_column_double(st, 2), std::nullopt};
      if (sqlite3_column_type(st, 3) != SQLITE_NULL) {
        const void* p = sqlite3_column_blob(st, 3);
        r.body = std::string(static_cast<const char*>(p), sqlite3_column_bytes(st, 3));
      }
      rows[sqlite3_column_int64(st, 0)] = r;
    }
    sqlite3_finalize(st);
  }
  std::int64_t next_id = rows.empty() ? 1 : rows.rbegin()->first + 1;
  std::int64_t writes = 0, refused = 0, converted = 0;
  double longest_ms = 0, copy_ms = 0;
  const auto period = std::chrono::microseconds(1000000 / (rate > 0 ? rate : 1));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  auto next = std::chrono::steady_clock::now();
  while (!Exists(stop) && std::chrono::steady_clock::now() < give_up) {
    next += period;
    std::this_thread::sleep_until(next);
    const int op = std::uniform_int_distribution<int>(0, 9)(random);
    std::int64_t id;
    if (op < 3 || rows.empty()) {
      id = next_id++;
    } else {
      auto it = rows.lower_bound(
          std::uniform_int_distribution<std::int64_t>(rows.begin()->first, next_id)(random));
      if (it == rows.end()) it = rows.begin();
      id = it->first;
    }
    const bool remove = op >= 8 && rows.count(id) != 0;
    Row r{std::uniform_int_distribution<std::int64_t>(0, 9)(random),
          std::uniform_real_distribution<double>(40000, 50000)(random), std::nullopt};
    if (op != 5) r.body = Body(random);
    const auto asked = std::chrono::steady_clock::now();
    bool ok = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    const bool text = ok && Converted(db);
    sqlite3_stmt* st = nullptr;
    if (ok) {
      const char* sql = remove ? "DELETE FROM notes WHERE NoteID = ?1"
                        : rows.count(id)
                            ? "UPDATE notes SET ClassID = ?2, Time_stamp = ?3, NoteText = ?4 "
                              "WHERE NoteID = ?1"
                            : "INSERT INTO notes (NoteID, ClassID, Time_stamp, NoteText) "
                              "VALUES (?1, ?2, ?3, ?4)";
      ok = sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK;
    }
    if (ok) {
      sqlite3_bind_int64(st, 1, id);
      if (!remove) {
        sqlite3_bind_int64(st, 2, r.class_id);
        sqlite3_bind_double(st, 3, r.time_stamp);
        if (!r.body) {
          sqlite3_bind_null(st, 4);
        } else if (text) {
          sqlite3_bind_text16(st, 4, r.body->data(), static_cast<int>(r.body->size()),
                              SQLITE_TRANSIENT);
        } else {
          sqlite3_bind_blob(st, 4, r.body->data(), static_cast<int>(r.body->size()),
                            SQLITE_TRANSIENT);
        }
      }
      ok = sqlite3_step(st) == SQLITE_DONE;
    }
    sqlite3_finalize(st);
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    const double waited =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count();
    if (waited > longest_ms) longest_ms = waited;
    if (!text && converted == 0 && waited > copy_ms) copy_ms = waited;
    if (!ok) {
      std::fprintf(stderr, "online_writer: refused: %s\n", sqlite3_errmsg(db));
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      ++refused;
      continue;
    }
    ++writes;
    if (text) ++converted;
    if (remove) {
      rows.erase(id);
    } else {
      rows[id] = r;
    }
  }
  sqlite3_close(db);
  const std::string tmp = std::string(argv[2]) + ".part";
  std::FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return 2;
  std::fprintf(f,
               "writes %lld refused %lld converted %lld longest_wait_ms %.1f copy_wait_ms %.1f\n",
               static_cast<long long>(writes), static_cast<long long>(refused),
               static_cast<long long>(converted), longest_ms, copy_ms);
  Print(f, rows);
  std::fclose(f);
  std::rename(tmp.c_str(), argv[2]);
  return 0;
}
