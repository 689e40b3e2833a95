// qel-convert-notes: the conversion of the dialog, and its checks, from a
// shell. Built without Qt, on the conversion service and the data access.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "cli/check_command.h"
#include "cli/console.h"
#include "cli/convert_command.h"
#include "cli/exit_status.h"
#include "cli/json.h"
#include "cli/options.h"
#include "cli/report_text.h"
#include "cli/verify_command.h"
#include "conversion/messages.h"
#include "conversion/version.h"
#include "db/adodb.h"

namespace {

using namespace qel::cli;

// check and verify: a plain connection, no box texts of the dialog's.
int RunReadOnly(const Options& o, const std::string& connection_string) {
  const char* name = o.command == Command::kCheck ? "check" : "verify";
  qel::db::Connection conn;
  conn.SetMode(qel::db::adModeRead);
  try {
    conn.Open(connection_string);
  } catch (const qel::db::Error& e) {
    if (o.json) {
      JsonWriter j;
      j.BeginObject().Key("command").String(name).Key("ok").Bool(false);
      j.Key("error").String(qel::kCouldNotOpenConnection + e.Description()).EndObject();
      std::printf("%s\n", j.text().c_str());
    }
    std::fprintf(stderr, "error: %s%s\n", qel::kCouldNotOpenConnection,
                 ReportText(e.Description()).c_str());
    return kExitUsage;
  }
  return o.command == Command::kCheck ? RunCheck(conn, o.json, stdout)
                                      : RunVerify(conn, o.json, stdout, stderr);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string connection_string;
  try {
    o = ParseCommandLine(argc, argv);
    if (o.help) {
      std::fputs(HelpText().c_str(), stdout);
      return kExitOk;
    }
    if (o.version) {
      std::printf("qel-convert-notes %s\n", qel::kVersion);
      return kExitOk;
    }
    connection_string = ReadConnectionString(o);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "qel-convert-notes: %s\nTry 'qel-convert-notes --help'.\n",
                 e.message.c_str());
    return kExitUsage;
  }
  if (o.command == Command::kConvert) {
    const bool terminal = isatty(STDOUT_FILENO) == 1;
    Console console(stdout, stderr, terminal);
    return RunConvert(connection_string, console, terminal);
  }
  return RunReadOnly(o, connection_string);
}
