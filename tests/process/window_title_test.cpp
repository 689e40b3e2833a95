// The title that the window system shows for the program's dialog: the real
// program on a virtual X display, the name of its mapped top-level window as
// the X server holds it.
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
  if (std::system("command -v Xvfb xwininfo xprop >/dev/null") != 0) {
    if (std::getenv("CI") != nullptr && std::string(std::getenv("CI")) == "true") {
      FAIL() << "Xvfb, xwininfo and xprop are needed under CI";
    }
    GTEST_SKIP() << "Xvfb, xwininfo or xprop (Debian xvfb, x11-utils) is not installed";
  }
  // The dialog's own top-level window, waited for within a bound; the
  // script prints its name alone on a line, or why there is none.
  const std::string out = Output(QEL_WINDOW_NAME_SCRIPT " " QEL_PROGRAM " 120 2>&1");
  EXPECT_EQ(out, "Convert Notes Blob to Text\n");
}

}  // namespace
}  // namespace qel
