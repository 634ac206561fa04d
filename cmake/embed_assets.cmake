# Writes a C++ source that embeds every file below INPUT_DIR with the assembler's .incbin and
# lists them in a table (path relative to INPUT_DIR, content type, bytes).
# Usage: cmake -DINPUT_DIR=... -DOUTPUT=... [-DHEADER=... -DNAMESPACE=... -DFUNCTION=... -DSYMBOL=...]
#   -P embed_assets.cmake
# HEADER declares FUNCTION in NAMESPACE, returning the table as a span of orvo::PackedFile; by
# default the launcher's pages. SYMBOL prefixes the assembler's names, one set per program.
if(NOT HEADER)
  set(HEADER "client/shell/assets.h")
  set(NAMESPACE "orvo::shell")
  set(FUNCTION "pageAssets")
  set(SYMBOL "orvo_page_asset")
endif()
file(GLOB_RECURSE files RELATIVE "${INPUT_DIR}" "${INPUT_DIR}/*")
list(SORT files)

set(types
  html "text/html; charset=utf-8" js "text/javascript; charset=utf-8"
  mjs "text/javascript; charset=utf-8" css "text/css; charset=utf-8" json "application/json"
  png "image/png" jpg "image/jpeg" jpeg "image/jpeg" svg "image/svg+xml" ico "image/x-icon"
  woff "font/woff" woff2 "font/woff2" ttf "font/ttf" txt "text/plain; charset=utf-8")

set(asm "")
set(decls "")
set(table "")
set(index 0)
foreach(f IN LISTS files)
  get_filename_component(ext "${f}" LAST_EXT)
  string(SUBSTRING "${ext}" 1 -1 ext)
  string(TOLOWER "${ext}" ext)
  set(type "application/octet-stream")
  list(FIND types "${ext}" at)
  if(at GREATER_EQUAL 0)
    math(EXPR at "${at} + 1")
    list(GET types ${at} type)
  endif()
  set(sym "${SYMBOL}_${index}")
  string(APPEND asm "    \".balign 16\\n.globl ${sym}\\n${sym}:\\n.incbin \\\"${INPUT_DIR}/${f}\\\"\\n.globl ${sym}_end\\n${sym}_end:\\n.byte 0\\n\"\n")
  string(APPEND decls "extern \"C\" const char ${sym}[];\nextern \"C\" const char ${sym}_end[];\n")
  string(APPEND table "    {\"${f}\", \"${type}\", {${sym}, static_cast<std::size_t>(${sym}_end - ${sym})}},\n")
  math(EXPR index "${index} + 1")
endforeach()

if(index EQUAL 0)
  message(FATAL_ERROR "no page files found in ${INPUT_DIR}: build the front end first")
endif()

file(WRITE "${OUTPUT}.new" "// Generated from the built pages; do not edit.
#include <cstddef>
#include <span>
#include \"${HEADER}\"

// PE/COFF has no section stack: its read-only data goes to .rdata, and .text follows again.
#ifdef _WIN32
#define ORVO_ASSETS_BEGIN \".section .rdata,\\\"dr\\\"\\n\"
#define ORVO_ASSETS_END \".text\\n\"
#else
#define ORVO_ASSETS_BEGIN \".pushsection .rodata\\n\"
#define ORVO_ASSETS_END \".popsection\\n\"
#endif

__asm__(ORVO_ASSETS_BEGIN
${asm}    ORVO_ASSETS_END);

${decls}
namespace ${NAMESPACE} {
namespace {
const orvo::PackedFile kAssets[] = {
${table}};
}  // namespace

std::span<const orvo::PackedFile> ${FUNCTION}() { return kAssets; }
}  // namespace ${NAMESPACE}
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
