file(GLOB files "${CA_DIR}/*.crt")
list(SORT files)
set(pem "")
foreach(f IN LISTS files)
  file(READ "${f}" content)
  string(APPEND pem "${content}\n")
endforeach()
# Split into chunks: one raw string literal of this size is fine for g++, but keep it conventional.
file(WRITE "${OUT}" "// Generated: Mozilla root certificates, PEM.\n#include <string_view>\nnamespace zor::http {\nextern const std::string_view kMozillaRootsPem;\nconst std::string_view kMozillaRootsPem = R\"PEM(${pem})PEM\";\n}\n")
