# Makes OUTPUT, a C++ source that defines posting::server::NAME as the text of
# INPUT (a raw string literal): cmake -DINPUT=... -DOUTPUT=... -DNAME=... -P
file(READ "${INPUT}" text)
string(FIND "${text}" ")embedded_text\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the raw string's closing delimiter")
endif()
file(WRITE "${OUTPUT}.new"
  "// Generated from ${INPUT}; do not edit.\nnamespace posting::server {\nextern const char ${NAME}[];\n"
  "const char ${NAME}[] = R\"embedded_text(${text})embedded_text\";\n}\n")
configure_file("${OUTPUT}.new" "${OUTPUT}" COPYONLY)
file(REMOVE "${OUTPUT}.new")
