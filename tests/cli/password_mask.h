// What the password-mask tests share: the program run with its output going
// to files, and the check that an output shows a password in no form.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cli_process.h"
#include "support/test_support.h"

namespace qel::test {

inline std::string LowerText(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

inline std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the program with standard output and standard error going to files
// of `dir` (where --timestamps stamps each line), killed after two minutes.
inline CliRun RunToFiles(const std::vector<std::string>& args, const TempDir& dir) {
  const auto quoted = [](const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  };
  const std::string out = dir.File("stdout.txt"), err = dir.File("stderr.txt");
  std::string command = "timeout -s KILL 120 " + quoted(QEL_CLI_PROGRAM);
  for (const std::string& a : args) command += " " + quoted(a);
  command += " >" + quoted(out) + " 2>" + quoted(err);
  const int status = std::system(command.c_str());
  CliRun run;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = FileText(out);
  run.err = FileText(err);
  return run;
}

// The output shows the mask, and the password in no case, not even the
// first 8 characters of it.
inline void ExpectMasked(const CliRun& run, const std::string& password) {
  const std::string all = LowerText(run.out + "\n" + run.err);
  EXPECT_NE(all.find("****"), std::string::npos) << "no masked error shown:\n" << all;
  EXPECT_EQ(all.find(LowerText(password)), std::string::npos) << all;
  EXPECT_EQ(all.find(LowerText(password.substr(0, 8))), std::string::npos) << all;
}

}  // namespace qel::test
