/*
 * Translates the log settings into calls on the shared logger, building a rotating writer first
 * when output goes to a file.
 */
#include "init/logger/logger.h"

#include "logger/logger.h"

namespace marlit::init::logger {

namespace front = marlit::logger;

RotationOptions RotationOptionsFor(const config::Log& log) {
  RotationOptions options;
  options.pattern = log.OutputFile + ".%Y%m%d%H%M";
  options.link_name = log.OutputFile;
  // With 60 here, a file opened at 10:05 gets a name ending in 1000, the start of its period.
  options.rotation_time = std::chrono::minutes(log.RotationTime);
  options.rotation_size = log.RotationSize;
  options.rotation_count = log.RotationCount;
  options.max_age = std::chrono::minutes(log.MaxAge);
  return options;
}

errors::Result<CleanFunc> NewLogger(const config::Log& log) {
  front::SetLevel(log.Level);
  front::SetFormatter(log.Format);
  if (log.Output == "file") {
    if (!log.OutputFile.empty()) {
      // A positive MaxAge together with a RotationCount is refused here, before SetOutput, so the
      // previous destination stays.
      auto writer = RotatingWriter::New(RotationOptionsFor(log));
      if (!writer.ok()) return std::move(writer).error();
      front::SetOutput(std::move(writer).value());
    }
  } else if (log.Output == "stderr") {
    front::SetOutput(front::StderrWriter());
  } else if (log.Output == "stdout") {
    front::SetOutput(front::StdoutWriter());
  }
  return CleanFunc([] {});
}

}  // namespace marlit::init::logger
