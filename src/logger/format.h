#pragma once
// The two line layouts of the shared logger, apart from its state so that they can be checked byte
// for byte.

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "logger/logger.h"

namespace marlit::logger {

// Local time in RFC 3339 with whole seconds: 2006-01-02T15:04:05+07:00, or ...Z for UTC.
std::string FormatTime(std::chrono::system_clock::time_point t);

// Double-quoted form: quote and backslash escaped, \a \b \f \n \r \t \v, other controls and
// invalid UTF-8 bytes as \xNN, unprintable code points as \uNNNN or \UNNNNNNNN; printable ones
// (Chinese included) unchanged.
std::string Quote(std::string_view s);

// A text-layout value: bare when made only of ASCII letters, digits and -._/@^+ (or empty), else
// quoted.
std::string TextValue(std::string_view s);

struct Line {
  std::string time;
  Level level = Level::kInfo;
  std::string_view msg;
  const std::map<std::string, std::string>* fields = nullptr;
};

// time=... level=... msg=... then the fields in ascending order; ends in '\n'.
std::string FormatText(const Line& line);
// One JSON object with sorted members and "<>&" escaped; ends in '\n'.
errors::Result<std::string> FormatJSON(const Line& line);

}  // namespace marlit::logger
