#pragma once
// The library texts, embedded at build time from the pinned npm tree. Every evaluation starts from
// Moment.js 2.29.1 (readable build, English only) and Lodash 4.17.15 (minified full build). buble
// 0.20.0 (its browser build with its dependencies) turns newer syntax into ES5; core-js 3.51.0
// (its readable bundle) supplies the built-ins the interpreter lacks.

#include <string_view>

namespace marlit::flow::js {

extern const std::string_view Moment;
extern const std::string_view Lodash;
extern const std::string_view Buble;
extern const std::string_view CoreJs;

}  // namespace marlit::flow::js
