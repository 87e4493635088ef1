#pragma once
// File name patterns with strftime conversions, for the rotating log writer: expansion for a
// wall-clock time and the glob that matches every name the pattern can produce.

#include <ctime>
#include <string>
#include <vector>

#include "errors/error.h"

namespace marlit::init::logger {

class TimePattern {
 public:
  // Refuses a '%' that does not start a known conversion ("invalid strftime pattern: ...").
  static errors::Result<TimePattern> Compile(const std::string& pattern);

  // The name for the broken-down wall-clock time `tm`.
  std::string Expand(const std::tm& tm) const;
  // Every conversion replaced by "*", literal glob characters escaped.
  std::string Glob() const;

 private:
  struct Piece {
    bool conversion;
    std::string text;  // literal text, or the conversion letter
  };
  std::vector<Piece> pieces_;
};

}  // namespace marlit::init::logger
