// Errors of the data-access layer and the two ways the program reacts to them.
//
// An Error carries the number and the description given by the place that
// detected the failure: the engine, the driver, the server, or this library.
// Propagating mode is plain C++: the failing operation throws an Error and the
// caller's frame ends. Resume-next mode is ErrInfo::Run, which performs one
// action and records its failure instead of letting it travel.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

namespace qel::db {

class Error : public std::exception {
 public:
  Error(std::int64_t number, std::string description)
      : number_(number), description_(std::move(description)) {}

  std::int64_t Number() const { return number_; }
  const std::string& Description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  std::int64_t number_;
  std::string description_;
};

// Error numbers raised by this library itself (the engines and drivers bring
// their own). The values are the ones the classic data-access library uses.
namespace errc {
inline constexpr std::int64_t kItemNotFound = 3265;          // no such field
inline constexpr std::int64_t kObjectClosed = 3704;          // recordset/connection not open
inline constexpr std::int64_t kProviderNotFound = 3706;      // unknown Provider keyword
inline constexpr std::int64_t kNoCurrentRecord = 3021;       // EOF or no row begun
inline constexpr std::int64_t kNotSupported = 3251;          // operation not offered
inline constexpr std::int64_t kBadInitString = -2147217805;  // malformed connection string
inline constexpr std::int64_t kOverflow = 6;                 // arithmetic overflow
inline constexpr std::int64_t kInternal = 5;                 // anything without a number
}  // namespace errc

// The error information of resume-next mode: the number and description of the
// last recorded failure, 0 and "" when there is none.
class ErrInfo {
 public:
  std::int64_t Number() const { return number_; }
  const std::string& Description() const { return description_; }
  void Clear() {
    number_ = 0;
    description_.clear();
  }
  void Raise(const Error& e) {
    number_ = e.Number();
    description_ = e.Description();
  }

  // Resume-next: runs `action`; a failure is recorded here and execution goes
  // on after the call. Only failures are recorded: a success leaves the
  // information as it was, so the caller clears it where an outcome is tested.
  template <typename Action>
  void Run(Action&& action) noexcept {
    try {
      std::forward<Action>(action)();
    } catch (const Error& e) {
      Raise(e);
    } catch (const std::bad_alloc&) {
      Raise(Error(7, "Out of memory"));
    } catch (const std::exception& e) {
      Raise(Error(errc::kInternal, e.what()));
    }
  }

 private:
  std::int64_t number_ = 0;
  std::string description_;
};

}  // namespace qel::db
