#include <boost/stacktrace.hpp>
#include <sstream>

#include "errors/error.h"

namespace marlit::errors {

Error New(std::string text) {
  // Frames are captured now (cheap) and symbolised only if the stack is ever printed.
  auto frames = std::make_shared<boost::stacktrace::stacktrace>(1, 64);
  return Error(std::move(text)).WithStack([frames] {
    std::ostringstream out;
    out << *frames;
    return out.str();
  });
}

}  // namespace marlit::errors
