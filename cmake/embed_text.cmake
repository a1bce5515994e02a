# Writes a C++ unit that holds a text file as a constant, so resources such
# as the injected page script are compiled into the client.
#   cmake -DIN=<file> -DOUT=<cpp> -DSYMBOL=<name> -P embed_text.cmake
file(READ ${IN} content HEX)
string(LENGTH "${content}" hex_len)
set(body "")
set(i 0)
while(i LESS hex_len)
  string(SUBSTRING "${content}" ${i} 2 byte)
  string(APPEND body "0x${byte},")
  math(EXPR i "${i} + 2")
  math(EXPR col "${i} % 48")
  if(col EQUAL 0)
    string(APPEND body "\n")
  endif()
endwhile()
file(WRITE ${OUT} "// Generated from ${IN}; do not edit.\n#include <string_view>\nnamespace quenmar {\nstatic const char ${SYMBOL}_data[] = {\n${body}0};\nextern const std::string_view ${SYMBOL}(${SYMBOL}_data, sizeof(${SYMBOL}_data) - 1);\n}\n")
