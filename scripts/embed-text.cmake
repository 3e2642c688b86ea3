# Writes OUTPUT: a C++ source defining ombrel::embedded::SYMBOL(), which
# returns the bytes of INPUT. Run by the build for each src/embedded/*.py.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
# Scripts travel whole as one argument after "-c"; Linux refuses a single
# argument of 131,072 bytes (MAX_ARG_STRLEN) or more.
if(byte_count GREATER_EQUAL 131072)
  message(FATAL_ERROR "${INPUT} is ${byte_count} bytes; an embedded script must stay under 131072 bytes")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from src/embedded by scripts/embed-text.cmake; do not edit.\n"
  "#include <string_view>\n\n"
  "namespace ombrel::embedded {\n\n"
  "namespace {\n"
  "constexpr unsigned char kBytes[${byte_count} + 1] = {${bytes}0};\n"
  "}  // namespace\n\n"
  "std::string_view ${SYMBOL}() { return {reinterpret_cast<const char*>(kBytes), ${byte_count}}; }\n\n"
  "}  // namespace ombrel::embedded\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
