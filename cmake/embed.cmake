# Turns the file INPUT into a C++ source OUTPUT that defines the text as the string_view NAME
# (kLandingPage unless given) in tunnelsmith::web.
if(NOT DEFINED NAME)
  set(NAME kLandingPage)
endif()
file(READ ${INPUT} content HEX)
string(LENGTH "${content}" hex_length)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
file(WRITE ${OUTPUT}
  "// Generated from ${INPUT}; do not edit.\n"
  "#include <string_view>\n"
  "namespace tunnelsmith::web {\n"
  "namespace {\nconst char kBytes[] = {${bytes} 0};\n}\n"
  "extern const std::string_view ${NAME}(kBytes, sizeof(kBytes) - 1);\n"
  "}  // namespace tunnelsmith::web\n")
