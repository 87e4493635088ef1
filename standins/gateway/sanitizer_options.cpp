// gRPC, abseil and protobuf come from the system uninstrumented: their own synchronisation is
// invisible to ThreadSanitizer, so it checks only the instrumented code. Flags given in
// TSAN_OPTIONS still apply on top of these.
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }
