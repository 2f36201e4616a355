# cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DNAMESPACE=<ns> -DSYMBOL=<name> -P embed_bytes.cmake
# Writes a C++ source defining `const std::array<unsigned char, N> <ns>::<name>` with the file's bytes.
file(READ "${INPUT}" _hex HEX)
string(LENGTH "${_hex}" _length)
math(EXPR _size "${_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n    " _bytes "${_bytes}")
file(WRITE "${OUTPUT}.tmp"
     "// Generated from ${INPUT}. Do not edit.\n#include <array>\n\nnamespace ${NAMESPACE} {\n\n"
     "extern const std::array<unsigned char, ${_size}> ${SYMBOL};\n"
     "const std::array<unsigned char, ${_size}> ${SYMBOL} = {\n    ${_bytes}\n};\n\n}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
