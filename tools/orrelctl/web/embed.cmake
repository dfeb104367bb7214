# Writes OUTPUT, a C++ source holding the files FILES (relative to SOURCE_DIR, separated by
# commas) as byte arrays in the table that WebAssets searches. Run with cmake -P at build time.
string(REPLACE "," ";" files "${FILES}")
set(arrays "")
set(entries "")
set(index 0)
foreach(name IN LISTS files)
  file(READ "${SOURCE_DIR}/${name}" bytes HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")
  # Sixteen bytes a line.
  string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")
  string(APPEND arrays "const unsigned char file${index}[] = {\n    ${bytes}};\n")
  string(APPEND entries "    {\"/${name}\", file${index}, sizeof(file${index})},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from tools/orrelctl/web by embed.cmake; edit the files there.\n"
  "#include \"webassets.h\"\n\n"
  "namespace {\n${arrays}}  // namespace\n\n"
  "const WebAssets::Asset WebAssets::table[] = {\n${entries}};\n"
  "const size_t WebAssets::count = ${index};\n")
# Only a changed table is written again, so that an unchanged page does not relink the tool.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
