// Runtime options of the sanitizer builds, linked into every executable they build: the test
// binaries and whatever the tests spawn (marlit, marlit-resolve, the stand-ins), so a spawned
// process judges exactly as the test that started it. ASAN_OPTIONS, UBSAN_OPTIONS and TSAN_OPTIONS
// still apply on top of these.

extern "C" {

// A leak or a bad access ends the process, so the test that started it fails.
const char* __asan_default_options() { return "detect_leaks=1:abort_on_error=1"; }

const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

// gRPC, abseil, protobuf and libcurl come from the system without ThreadSanitizer: their own
// synchronisation is invisible to it, so only our instrumented code is checked.
const char* __tsan_default_options() {
  return "ignore_noninstrumented_modules=1:halt_on_error=1:second_deadlock_stack=1";
}

// glibc serialises its time zone state (localtime_r) with an internal lock ThreadSanitizer cannot
// see.
// gRPC comes without ThreadSanitizer, while the inline code of its headers is instrumented: what
// its callback threads run (reactors, completion tags, our callbacks under them) is ordered by a
// core that ThreadSanitizer does not see, so a race with gRPC's internals in either stack is one it
// cannot judge. Races between our own threads are still reported.
const char* __tsan_default_suppressions() {
  return "race:tzset_internal\n"
         "race:grpc::internal::\n"
         "race_top:^grpc::\n"
         "race_top:^std::__atomic_base<grpc::\n";
}

}  // extern "C"
