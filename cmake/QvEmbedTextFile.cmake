# cmake -DINPUT=<file> -DOUTPUT=<header> -DVARIABLE=<name> -P QvEmbedTextFile.cmake (see QvEmbedText.cmake).
file(READ ${INPUT} text)
set(delimiter "qvtext")
string(FIND "${text}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw-string delimiter )${delimiter}\"")
endif()
file(WRITE ${OUTPUT} "// Generated from ${INPUT}: do not edit.\n#pragma once\n\ninline constexpr char ${VARIABLE}[] = R\"${delimiter}(${text})${delimiter}\";\n")
