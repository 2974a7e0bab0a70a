# Writes a C++ source that defines `std::string_view NAMESPACE::FUNCTION()`
# returning the bytes of INPUT unchanged.
#   cmake -DINPUT=page.html -DOUTPUT=page.cpp -DNAMESPACE=ns -DFUNCTION=name -P embed_file.cmake
file(READ "${INPUT}" bytes HEX)
string(LENGTH "${bytes}" hex_length)
math(EXPR length "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," chars "${bytes}")
# Sixteen characters to a line.
string(REGEX REPLACE "(('[^']+',){16})" "\\1\n    " chars "${chars}")
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT}; edit that file instead.
#include <string_view>

namespace ${NAMESPACE} {

namespace {
constexpr char k_bytes[${length} + 1] = {
    ${chars}'\\0'};
}  // namespace

std::string_view ${FUNCTION}() { return std::string_view(k_bytes, ${length}); }

}  // namespace ${NAMESPACE}
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
