// Memory after runaway scripts: resident set size at the start (after one ordinary evaluation on
// each of four threads, as the worker's four handlers would have done), right after 40 allocation
// bombs (ten per thread, each stopped by the 64 MiB heap bound), and after a pause.
// Usage: bomb_rss [seconds to wait after the bombs, default 10]

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "flow/js/script.h"

namespace {

using marlit::util::json::Number;
using marlit::util::json::Object;
using marlit::util::json::Value;

double RssMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) /
         (1024.0 * 1024.0);
}

// Many small blocks, then ever larger ones: the two shapes a runaway script takes.
const char* const kBombs[] = {
    "function handler(c) { var a = []; for (;;) a.push(new Array(200).join('x') + a.length) }",
    "function handler(c) { var s = 'x' + c[\"n\"]; for (;;) s += s }",
};

}  // namespace

int main(int argc, char** argv) {
  int wait = argc > 1 ? std::atoi(argv[1]) : 10;
  marlit::flow::js::Options options;
  options.diagnostics = [](std::string_view) {};
  Value args(Object{{"n", Number{1, "1"}}});

  auto run_threads = [&](auto body) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back(body, t);
    for (auto& t : threads) t.join();
  };
  run_threads([&](int) {
    (void)marlit::flow::js::DoScript("function handler(c) { return _.max([c[\"n\"], 2]) }", {args},
                                     options);
  });
  double start = RssMiB();

  int failed = 0;
  run_threads([&](int t) {
    for (int i = 0; i < 10; ++i) {
      auto r = marlit::flow::js::DoScript(kBombs[(t + i) % 2], {args}, options);
      if (r.ok()) __atomic_add_fetch(&failed, 1, __ATOMIC_RELAXED);
    }
  });
  if (failed != 0) {
    std::fprintf(stderr, "%d bombs were not stopped\n", failed);
    return 1;
  }
  double after = RssMiB();
  std::this_thread::sleep_for(std::chrono::seconds(wait));
  double later = RssMiB();
  std::printf("rss start %.1f MiB, after 40 bombs %.1f MiB, %d s later %.1f MiB (+%.1f MiB)\n",
              start, after, wait, later, later - start);
  return 0;
}
