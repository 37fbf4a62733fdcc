# Writes OUTPUT: a C++ source whose openrpc_text() returns the text of INPUT, byte for byte.
file(READ "${INPUT}" text)
set(delimiter "zelk_openrpc")
string(FIND "${text}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw string delimiter ${delimiter}")
endif()
file(WRITE "${OUTPUT}.tmp" "// Generated at build time from openrpc.json; edit that file instead.
#include \"rpc/openrpc.hpp\"

namespace zelk::rpc {

std::string_view openrpc_text() {
  return R\"${delimiter}(${text})${delimiter}\";
}

}  // namespace zelk::rpc
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
