// The engine client's gRPC, abseil and protobuf are system libraries built without ThreadSanitizer;
// their internal locking is invisible to it, so only instrumented code is checked. TSAN_OPTIONS
// still applies on top.
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }
