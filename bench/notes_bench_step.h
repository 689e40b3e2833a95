// Every step of the benchmark runs in a process of its own, this program
// started again with the step's arguments. Inside the step: the process's
// resident memory and its peak, the time, and the "key=value" lines that
// report them to the parent. In the parent: RunStep, which starts the step
// and reads those lines back, and the numbers made of them.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace notes_bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

long StatusKb(const char* key);
void ResetPeak();
double Seconds(Clock::time_point since);
void Report(const char* key, const std::string& value);
void Report(const char* key, double value);
void Report(const char* key, long value);

struct StepResult {
  std::map<std::string, std::string> values;
  long maxrss_kb = 0;  // as the kernel saw it, for the whole process

  double Number(const std::string& key) const {
    const auto it = values.find(key);
    if (it == values.end()) throw std::runtime_error("step did not report " + key);
    return std::stod(it->second);
  }
};

StepResult RunStep(const std::vector<std::string>& args, const std::vector<std::string>& env = {});

double Median(std::vector<double> v);
double Mib(double kb);

}  // namespace notes_bench
