# Writes OUTPUT, a C++ source whose function vire::embedded::NAME() returns the bytes of INPUT;
# HEADER (as included from src/) declares it.
# Run with: cmake -DINPUT=... -DOUTPUT=... -DNAME=... -DHEADER=... -P embed_file.cmake
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# 32 bytes a line keeps the generated lines short (CMake's expressions have no counted repeat).
string(REPEAT "0x..," 32 line)
string(REGEX REPLACE "(${line})" "\\1\n        " bytes "${bytes}")
# Like configure_file, this leaves an unchanged output untouched.
file(CONFIGURE OUTPUT "${OUTPUT}" @ONLY CONTENT [[
// Made from @INPUT@ at build time.
#include "@HEADER@"

namespace vire::embedded {

std::string_view @NAME@() {
    // The trailing 0 keeps an empty file a valid array.
    static constexpr unsigned char bytes[] = {
        @bytes@0};
    return {reinterpret_cast<const char*>(bytes), sizeof bytes - 1};
}

} // namespace vire::embedded
]])
