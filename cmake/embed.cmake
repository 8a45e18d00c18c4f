# Writes the bytes of IN as a C++ array named VAR into OUT.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" body "${body}")
file(WRITE ${OUT} "#include <cstddef>\nextern const unsigned char ${VAR}[];\nextern const std::size_t ${VAR}_size;\nconst unsigned char ${VAR}[] = {\n${body}0};\nconst std::size_t ${VAR}_size = ${size};\n")
