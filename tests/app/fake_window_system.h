// A window system for dialog tests: message boxes are recorded instead of
// shown and DoEvents runs whatever the test puts there. EndProgram aborts the
// test program, since no ordinary test expects it; in death tests
// (in_death_test) every call is traced on stderr and EndProgram ends the
// process the way the program does.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/qt_window_system.h"
#include "conversion/window_system.h"

namespace qel::test {

// Written to stderr by EndProgram. A death test expects it at the very end of
// the child's output: nothing may run after the program has been ended.
inline constexpr char kEndProgramMarker[] = "<<EndProgram>>";

class FakeWindowSystem : public WindowSystem {
 public:
  using Box = std::pair<std::string, int>;

  void MsgBox(const std::string& text, int style) override {
    Trace("<<MsgBox>>");
    boxes.emplace_back(text, style);
  }
  void DoEvents() override {
    Trace("<<DoEvents>>");
    if (on_do_events) on_do_events();
  }
  [[noreturn]] void EndProgram() override {
    std::fputs(kEndProgramMarker, stderr);
    if (in_death_test) QtWindowSystem().EndProgram();
    std::fputs(" called unexpectedly\n", stderr);
    std::abort();
  }

  std::vector<Box> boxes;
  std::function<void()> on_do_events;
  bool in_death_test = false;

 private:
  void Trace(const char* what) const {
    if (in_death_test) std::fputs(what, stderr);
  }
};

}  // namespace qel::test
