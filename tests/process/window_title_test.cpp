// The title that the window system shows for the program's dialog: the real
// program on a virtual X display, its window's name as the X server holds it.
// (The toolkit appends an application display name on the window system's
// side only, so the title must be read there.)
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace qel {
namespace {

std::string Output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf;
  for (std::size_t n; (n = fread(buf.data(), 1, buf.size(), p)) > 0;) out.append(buf.data(), n);
  pclose(p);
  return out;
}

TEST(WindowTitle, IsTheDialogsTitleAloneOnTheWindowSystem) {
  if (std::system("command -v xvfb-run >/dev/null && command -v xwininfo >/dev/null") != 0) {
    if (std::getenv("CI") != nullptr && std::string(std::getenv("CI")) == "true") {
      FAIL() << "xvfb-run and xwininfo are needed under CI";
    }
    GTEST_SKIP() << "xvfb-run or xwininfo (Debian xvfb, x11-utils) is not installed";
  }
  // The program runs until its window is mapped and named, then is ended.
  const std::string script =
      "QT_QPA_PLATFORM=xcb \"$0\" & pid=$!; "
      "for i in $(seq 1 100); do "
      "  names=$(xwininfo -root -tree 2>/dev/null | grep Convert); "
      "  [ -n \"$names\" ] && break; sleep 0.1; "
      "done; kill $pid; wait $pid 2>/dev/null; echo \"$names\"";
  const std::string names =
      Output("xvfb-run -a -s '-nolisten tcp' sh -c '" + script + "' " QEL_PROGRAM " 2>/dev/null");
  EXPECT_NE(names.find("\"Convert Notes Blob to Text\""), std::string::npos) << names;
}

}  // namespace
}  // namespace qel
