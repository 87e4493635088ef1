#include "flow/js/transpile.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "flow/js/convert.h"
#include "flow/js/libraries.h"
#include "flow/js/text_cache.h"

namespace marlit::flow::js {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTimedOut = "RangeError: execution timeout";
// Transformed texts kept, keys and values together.
constexpr std::size_t kCacheBytes = std::size_t{8} * 1024 * 1024;
// Garbage a transform leaves (buble's syntax trees refer to their parents, which reference
// counting cannot free) is collected once the heap holds this much more than buble itself.
constexpr std::size_t kGarbageBytes = std::size_t{8} * 1024 * 1024;

// buble needs Map, Set and WeakMap (lookup tables of its regular expression rewriter, a cache of
// its JSX plugin); the interpreter has none. Keys are strings, numbers or a few objects.
constexpr std::string_view kStandIns = R"JS((function (global) {
  var own = Object.prototype.hasOwnProperty;
  function slot(key) {
    var type = typeof key;
    return type === 'string' ? 's' + key : type === 'number' ? 'n' + key : null;
  }
  function Table(entries) {
    this.primitive = {};
    this.keys = [];
    this.values = [];
    this.size = 0;
    for (var i = 0; entries && i < entries.length; i++) this.set(entries[i][0], entries[i][1]);
  }
  Table.prototype.has = function (key) {
    var s = slot(key);
    return s !== null ? own.call(this.primitive, s) : this.keys.indexOf(key) >= 0;
  };
  Table.prototype.get = function (key) {
    var s = slot(key);
    if (s !== null) return own.call(this.primitive, s) ? this.primitive[s][1] : undefined;
    var i = this.keys.indexOf(key);
    return i < 0 ? undefined : this.values[i];
  };
  Table.prototype.set = function (key, value) {
    var s = slot(key);
    if (s !== null) {
      if (!own.call(this.primitive, s)) this.size++;
      this.primitive[s] = [key, value];
      return this;
    }
    var i = this.keys.indexOf(key);
    if (i < 0) {
      this.keys.push(key);
      this.values.push(value);
      this.size++;
    } else {
      this.values[i] = value;
    }
    return this;
  };
  Table.prototype['delete'] = function (key) {
    if (!this.has(key)) return false;
    var s = slot(key);
    if (s !== null) {
      delete this.primitive[s];
    } else {
      var i = this.keys.indexOf(key);
      this.keys.splice(i, 1);
      this.values.splice(i, 1);
    }
    this.size--;
    return true;
  };
  Table.prototype.forEach = function (f, that) {
    for (var s in this.primitive) {
      if (own.call(this.primitive, s)) f.call(that, this.primitive[s][1], this.primitive[s][0], this);
    }
    for (var i = 0; i < this.keys.length; i++) f.call(that, this.values[i], this.keys[i], this);
  };
  function Collection(values) {
    Table.call(this);
    for (var i = 0; values && i < values.length; i++) this.add(values[i]);
  }
  Collection.prototype = Object.create(Table.prototype);
  Collection.prototype.add = function (value) { return this.set(value, value); };
  global.Map = Table;
  global.WeakMap = Table;
  global.Set = Collection;
})(this);
)JS";

// Leaves the transform function on the stack. Tagged templates and for-of over arrays are taken
// in buble's simple forms; object spread becomes Object.assign, which the interpreter has.
constexpr std::string_view kTransform = R"JS((function (buble) {
  var options = {
    transforms: { dangerousForOf: true, dangerousTaggedTemplateString: true },
    objectAssign: 'Object.assign'
  };
  return function (source) { return buble.transform(source, options).code; };
})(buble))JS";

std::atomic<std::uint64_t> transforms{0};

class Transpiler {
 public:
  // `cacheable` is set when the outcome depends on the text alone (not on a bound).
  errors::Result<std::string> Run(std::string_view script, const HeapLimits& limits,
                                  bool* cacheable) {
    *cacheable = false;
    std::unique_lock lock(mu_, std::defer_lock);
    std::optional<Clock::time_point> deadline;
    if (limits.timeout.count() > 0) {
      deadline = Clock::now() + limits.timeout;
      if (!lock.try_lock_until(*deadline)) return errors::Error(std::string(kTimedOut));
    } else {
      lock.lock();
    }
    auto remaining = [&] {
      if (!deadline) return std::chrono::milliseconds(0);
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      return std::max(left, std::chrono::milliseconds(1));
    };
    try {
      if (heap_ != nullptr &&
          (memory_limit_ != limits.memory_limit || budget_ != limits.budget.get())) {
        heap_.reset();
      }
      if (heap_ == nullptr) {
        if (auto st = Load(limits, remaining()); !st.ok()) {
          heap_.reset();
          return std::move(st).error();
        }
      }
      heap_->Rearm(remaining());
      return Transform(script, cacheable);
    } catch (const std::exception& e) {
      // A fatal interpreter error: the heap is not touched again, only dropped.
      heap_.reset();
      return errors::Error(e.what());
    }
  }

 private:
  errors::Status Load(const HeapLimits& limits, std::chrono::milliseconds timeout) {
    heap_ = Heap::Create({timeout, limits.memory_limit, limits.budget}, nullptr);
    if (heap_ == nullptr) return errors::Error("RangeError: alloc failed");
    memory_limit_ = limits.memory_limit;
    budget_ = limits.budget.get();
    duk_context* ctx = heap_->ctx();
    auto load = [](duk_context* c) {
      for (std::string_view text : {kStandIns, Buble}) {
        duk_push_string(c, "buble");
        duk_compile_lstring_filename(c, 0, text.data(), text.size());
        duk_call(c, 0);
        duk_pop(c);
      }
      duk_push_heap_stash(c);
      duk_push_string(c, "transform");
      duk_eval_lstring(c, kTransform.data(), kTransform.size());
      duk_put_prop(c, -3);
      duk_pop(c);
    };
    if (!Protected(ctx, load)) {
      std::string message = heap_->Expired() ? std::string(kTimedOut) : ErrorText(ctx, -1);
      return errors::Error(std::move(message));
    }
    duk_pop(ctx);
    settled_ = heap_->used();
    return errors::Status();
  }

  errors::Result<std::string> Transform(std::string_view script, bool* cacheable) {
    transforms.fetch_add(1, std::memory_order_relaxed);
    duk_context* ctx = heap_->ctx();
    std::string code;
    auto call = [&](duk_context* c) {
      duk_push_heap_stash(c);
      duk_get_prop_string(c, -1, "transform");
      PushText(c, script);
      duk_call(c, 1);
      code = DukString(c, -1);
    };
    if (Protected(ctx, call)) {
      duk_pop(ctx);
      *cacheable = true;
      Collect();
      return code;
    }
    // buble's own refusals are SyntaxError (from its parser) and CompileError; anything else is a
    // bound or a fault, after which the heap is not trusted again.
    bool refused = false;
    if (!heap_->Expired()) {
      auto name = [](duk_context* c) {
        duk_get_prop_string(c, -1, "name");
        std::string n = duk_is_string(c, -1) ? DukString(c, -1) : std::string();
        duk_pop(c);
        duk_push_boolean(c, n == "SyntaxError" || n == "CompileError");
      };
      duk_dup_top(ctx);
      refused = Protected(ctx, name) && duk_get_boolean(ctx, -1);
      duk_pop_2(ctx);
    }
    std::string message = heap_->Expired() ? std::string(kTimedOut) : ErrorText(ctx, -1);
    duk_pop(ctx);
    if (refused) {
      *cacheable = true;
      Collect();
    } else {
      heap_.reset();
    }
    return errors::Error(std::move(message));
  }

  void Collect() {
    if (heap_->used() > settled_ + kGarbageBytes) duk_gc(heap_->ctx(), 0);
  }

  std::timed_mutex mu_;
  std::unique_ptr<Heap> heap_;
  std::size_t memory_limit_ = 0;
  const MemoryBudget* budget_ = nullptr;  // the one heap_ draws from, which keeps it alive
  std::size_t settled_ = 0;               // bytes held right after loading
};

// Both live until the process ends: never destroyed, so no thread can meet them half torn down.
Transpiler& Shared() {
  static auto* transpiler = new Transpiler();
  return *transpiler;
}

TextCache& Cache() {
  static auto* cache = new TextCache(kCacheBytes);
  return *cache;
}

// Cache values: "+" and the ES5 text, or "-" and buble's refusal.
constexpr char kDone = '+';
constexpr char kRefused = '-';

}  // namespace

errors::Result<std::string> Transpile(std::string_view script, const HeapLimits& limits) {
  if (auto cached = Cache().Find(script)) {
    if (!cached->empty() && cached->front() == kDone) return cached->substr(1);
    return errors::Error(cached->substr(1));
  }
  bool cacheable = false;
  auto result = Shared().Run(script, limits, &cacheable);
  if (cacheable) {
    Cache().Put(script, result.ok() ? kDone + *result : kRefused + result.error().message());
  }
  return result;
}

std::uint64_t TranspileCount() { return transforms.load(std::memory_order_relaxed); }

}  // namespace marlit::flow::js
