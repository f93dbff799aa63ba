# Build-time generator of the embedded file store.
# Inputs (-D): STAGE_DIR, OUT_ASM, OUT_TABLE, TEMPLATE, MANIFEST (file of "name|source" lines).
# Copies every file into the staging tree under its store name, checks the store against the
# names the program may serve (and the published libraries against their known sizes), then
# writes an assembly file that pulls each staged file in with .incbin and a sorted C++ table.

file(STRINGS ${MANIFEST} entries)

# Known store names; library files carry their published size.
set(known_sizes
  "css/bootstrap-icons.min.css=87008" "css/bootstrap.min.css=232803" "css/dashboard.css="
  "css/fonts/bootstrap-icons.woff=180288" "css/fonts/bootstrap-icons.woff2=134044"
  "css/highlight-github-dark.min.css=1315" "css/unpoly.min.css=3344"
  "docs/architecture.md=" "docs/embedding.md=" "docs/overview.md=" "docs/sessions.md="
  "favicon.svg=" "js/bootstrap.bundle.min.js=80721" "js/chart.umd.min.js=205475" "js/dashboard.js="
  "js/highlight.min.js=124980" "js/hljs-bash.min.js=3171" "js/hljs-dockerfile.min.js=521"
  "js/hljs-ini.min.js=1045" "js/hljs-json.min.js=516" "js/hljs-rust.min.js=2946"
  "js/hljs-shell.min.js=330" "js/hljs-toml.min.js=" "js/hljs-yaml.min.js=1808"
  "js/kova-window-route.js=" "js/marked.min.js=36521" "js/session-table.js=" "js/unpoly.min.js=174718"
  "openrpc.docs.json=" "openrpc.json=")

set(names "")
foreach(entry ${entries})
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 src)
  set(expected "")
  foreach(k ${known_sizes})
    string(REPLACE "=" ";" kv "${k}")
    list(GET kv 0 kname)
    if(kname STREQUAL name)
      list(LENGTH kv kvlen)
      set(expected "known")
      if(kvlen GREATER 1)
        list(GET kv 1 expected)
      endif()
    endif()
  endforeach()
  if(expected STREQUAL "")
    message(FATAL_ERROR "embedded store: '${name}' is not one of the store's file names")
  endif()
  file(SIZE ${src} size)
  if(NOT expected STREQUAL "known" AND NOT expected STREQUAL "" AND NOT size EQUAL expected)
    message(FATAL_ERROR "embedded store: ${name} is ${size} bytes, the published file has ${expected}")
  endif()
  get_filename_component(dir ${STAGE_DIR}/${name} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  file(COPY_FILE ${src} ${STAGE_DIR}/${name} ONLY_IF_DIFFERENT)
  list(APPEND names ${name})
  set(size_${name} ${size})
endforeach()
list(SORT names)

set(asm ".section .rodata\n")
set(table "// Generated at build time from the staged store; do not edit.\n#include \"assets.hpp\"\n\n")
set(decls "")
set(rows "")
set(i 0)
foreach(name ${names})
  string(APPEND asm ".balign 16\n.globl kova_asset_${i}\nkova_asset_${i}:\n.incbin \"${STAGE_DIR}/${name}\"\n.byte 0\n")
  string(APPEND decls "extern \"C\" const char kova_asset_${i}[];\n")
  string(APPEND rows "    {\"${name}\", {kova_asset_${i}, ${size_${name}}}},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND asm ".section .note.GNU-stack,\"\",@progbits\n")
string(APPEND table "${decls}\nnamespace kova::assets {\n\nconst std::span<const Entry> entries() {\n  static const Entry table[] = {\n${rows}  };\n  return table;\n}\n\n}  // namespace kova::assets\n")

# The page template travels in the same read-only data, outside the store.
file(SIZE ${TEMPLATE} template_size)
string(REPLACE ".section .note.GNU-stack" ".balign 16\n.globl kova_index_template\nkova_index_template:\n.incbin \"${TEMPLATE}\"\n.byte 0\n.section .note.GNU-stack" asm "${asm}")
string(APPEND table "\nextern \"C\" const char kova_index_template[];\n\nstd::string_view kova::assets::index_template() { return {kova_index_template, ${template_size}}; }\n")

file(WRITE ${OUT_ASM} "${asm}")
file(WRITE ${OUT_TABLE} "${table}")
