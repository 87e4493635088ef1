# Writes a C++ source that embeds library files as read-only data with the assembler's .incbin.
# Inputs: LIBRARIES (NAME=PATH pairs separated by "|"), OUTPUT (the .cpp to write). Each file's
# digest goes into the source too, so a compiler cache never serves an object of an older file.
string(REPLACE "|" ";" entries "${LIBRARIES}")
set(data "")
set(views "")
foreach(entry IN LISTS entries)
  string(REGEX MATCH "^([A-Za-z]+)=(.*)$" _ "${entry}")
  set(name ${CMAKE_MATCH_1})
  set(path ${CMAKE_MATCH_2})
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "${path} is missing: run scripts/install-deps.sh")
  endif()
  file(SHA256 "${path}" digest)
  string(APPEND data "// ${name}: ${path} sha256 ${digest}
asm(\".pushsection .rodata.marlit_js,\\\"a\\\"\\n\"
    \"marlit_js_${name}_begin:\\n\"
    \".incbin \\\"${path}\\\"\\n\"
    \"marlit_js_${name}_end:\\n\"
    \".popsection\\n\");
extern \"C\" const char marlit_js_${name}_begin[];
extern \"C\" const char marlit_js_${name}_end[];
")
  string(APPEND views "const std::string_view ${name}(marlit_js_${name}_begin,
                            marlit_js_${name}_end - marlit_js_${name}_begin);\n")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Generated from js/node_modules by embed.cmake; do not edit.
#include \"flow/js/libraries.h\"

${data}
namespace marlit::flow::js {

${views}
}  // namespace marlit::flow::js
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
