#pragma once
// Duktape configuration: Debian's generated defaults plus what the worker needs. Included before
// the amalgamation (whose own include of duk_config.h then hits the include guard) and before
// every use of duktape.h, so the library and its callers see one configuration.

#include <duk_config.h>

// Execution time bound: the executor calls the check every few hundred thousand instructions with
// the heap's user data (our per-heap state) and throws "RangeError: execution timeout".
#define DUK_USE_INTERRUPT_COUNTER
#define DUK_USE_EXEC_TIMEOUT_CHECK(udata) marlit_duk_exec_timeout(udata)
#define DUK_USE_FASTINT

// Errors unwind as C++ exceptions, so destructors in our native functions run when a script error
// or a limit passes through them; a fatal error is a C++ exception too and never aborts.
#define DUK_USE_CPP_EXCEPTIONS
#include <exception>
#include <stdexcept>

// Every heap lives for one evaluation within a memory bound: reference counting frees most garbage
// at once, and the allocator's refusal at the bound triggers a full collection before failing.
// Periodic collections would only cost time.
#undef DUK_USE_VOLUNTARY_GC

extern "C++" bool marlit_duk_exec_timeout(void* udata);
