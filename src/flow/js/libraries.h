#pragma once
// The two library texts every evaluation starts from, embedded at build time from the pinned npm
// tree: Moment.js 2.29.1 (readable build, English only) and Lodash 4.17.15 (minified full build).

#include <string_view>

namespace marlit::flow::js {

extern const std::string_view Moment;
extern const std::string_view Lodash;

}  // namespace marlit::flow::js
