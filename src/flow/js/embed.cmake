# Writes a C++ source holding the two library texts as constant byte arrays.
# Inputs: MOMENT, LODASH (source files), OUTPUT (the .cpp to write).
function(marlit_embed_array var path out)
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "${path} is missing: run scripts/install-deps.sh")
  endif()
  file(READ "${path}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
  # Lines of 24 bytes keep the file easy on editors and compilers (CMake regexes have no {n}).
  string(REPEAT "'[^']+'," 24 line)
  string(REGEX REPLACE "(${line})" "\\1\n" body "${body}")
  set(${out} "constexpr char ${var}[] = {\n${body}};\n" PARENT_SCOPE)
endfunction()

marlit_embed_array(kMoment "${MOMENT}" moment)
marlit_embed_array(kLodash "${LODASH}" lodash)
file(WRITE "${OUTPUT}.tmp" "// Generated from js/node_modules by embed.cmake; do not edit.
#include \"flow/js/libraries.h\"

namespace marlit::flow::js {
namespace {
${moment}${lodash}}  // namespace

constexpr std::string_view Moment{kMoment, sizeof kMoment};
constexpr std::string_view Lodash{kLodash, sizeof kLodash};

}  // namespace marlit::flow::js
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
