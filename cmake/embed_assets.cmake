# Build-time generator of the embedded file store.
# Inputs (-D): STAGE_DIR, OUT_ASM, OUT_TABLE, TEMPLATE, MANIFEST (file of "name|source" lines),
# COMPRESSOR (the kova_compress tool).
# Copies every file into the staging tree under its store name, checks the store against the
# names the program may serve (and the published libraries against their known sizes), makes
# each file's gzip and Brotli forms, then writes an assembly file that pulls each staged file in
# with .incbin and a sorted C++ table.

file(STRINGS ${MANIFEST} entries)

# Known store names; library files carry their published size.
set(known_sizes
  "css/bootstrap-icons.min.css=87008" "css/bootstrap-icons-subset.css=" "css/bootstrap.min.css=232803"
  "css/dashboard.css=" "css/fonts/bootstrap-icons.woff=180288" "css/fonts/bootstrap-icons.woff2=134044"
  "css/fonts/bootstrap-icons-subset.woff2="
  "css/highlight-github-dark.min.css=1315" "css/unpoly.min.css=3344"
  "docs/architecture.md=" "docs/embedding.md=" "docs/overview.md=" "docs/sessions.md="
  "favicon.svg=" "js/bootstrap.bundle.min.js=80721" "js/chart.umd.min.js=205475" "js/compare-worker.js="
  "js/dashboard.js="
  "js/highlight.min.js=124980" "js/hljs-bash.min.js=3171" "js/hljs-dockerfile.min.js=521"
  "js/hljs-ini.min.js=1045" "js/hljs-json.min.js=516" "js/hljs-rust.min.js=2946"
  "js/hljs-shell.min.js=330" "js/hljs-toml.min.js=" "js/hljs-yaml.min.js=1808"
  "js/kova-window-route.js=" "js/log-viewer.js=" "js/marked.min.js=36521" "js/search-worker.js="
  "js/session-table.js="
  "js/transport.js=" "js/unpoly.min.js=174718"
  "openrpc.docs.json=" "openrpc.json=")

set(names "")
foreach(entry ${entries})
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 src)
  set(expected "")
  foreach(k ${known_sizes})
    # "name=size", or "name=" for our own files of any size.
    string(FIND "${k}" "=" eq)
    string(SUBSTRING "${k}" 0 ${eq} kname)
    if(kname STREQUAL name)
      math(EXPR after "${eq} + 1")
      string(SUBSTRING "${k}" ${after} -1 expected)
      if(expected STREQUAL "")
        set(expected "known")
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

# Each file's version is the start of its SHA-256: it names the encoded forms (so unchanged files
# are not compressed again), makes the ETag values and the ?v= part of the page's static URLs.
# 16 hex digits (64 bits) keep two versions of one file from colliding in any real history.
get_filename_component(encoded_dir ${STAGE_DIR}/../encoded ABSOLUTE)
file(MAKE_DIRECTORY ${encoded_dir})
foreach(name ${names})
  file(SHA256 ${STAGE_DIR}/${name} sha)
  string(SUBSTRING ${sha} 0 16 version)
  set(version_${name} ${version})
  set(gz ${encoded_dir}/${sha}.gz)
  set(br ${encoded_dir}/${sha}.br)
  if(NOT EXISTS ${gz} OR NOT EXISTS ${br})
    execute_process(COMMAND ${COMPRESSOR} ${STAGE_DIR}/${name} ${gz}.tmp ${br}.tmp RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "embedded store: compressing ${name} failed")
    endif()
    file(RENAME ${gz}.tmp ${gz})
    file(RENAME ${br}.tmp ${br})
  endif()
  # An encoded form is kept only where it saves at least a twentieth of the bytes: gzip against
  # the file, Brotli against what gzip would send. Below that the client's decoding costs more
  # than the transfer saves (the woff and woff2 fonts are compressed already: under 1%).
  file(SIZE ${gz} gz_size)
  file(SIZE ${br} br_size)
  set(best ${size_${name}})
  set(gz_${name} "")
  set(br_${name} "")
  math(EXPR gz_scaled "${gz_size} * 20")
  math(EXPR limit "${best} * 19")
  if(gz_scaled LESS_EQUAL limit)
    set(gz_${name} ${gz})
    set(gz_size_${name} ${gz_size})
    set(best ${gz_size})
  endif()
  math(EXPR br_scaled "${br_size} * 20")
  math(EXPR limit "${best} * 19")
  if(br_scaled LESS_EQUAL limit)
    set(br_${name} ${br})
    set(br_size_${name} ${br_size})
  endif()
endforeach()

set(asm ".section .rodata\n")
set(table "// Generated at build time from the staged store; do not edit.\n#include \"assets.hpp\"\n\n")
set(decls "")
set(rows "")
set(i 0)
foreach(name ${names})
  string(APPEND asm ".balign 16\n.globl kova_asset_${i}\nkova_asset_${i}:\n.incbin \"${STAGE_DIR}/${name}\"\n.byte 0\n")
  string(APPEND decls "extern \"C\" const char kova_asset_${i}[];\n")
  set(gz_ref "{}")
  set(br_ref "{}")
  if(gz_${name})
    string(APPEND asm ".balign 16\n.globl kova_asset_${i}_gz\nkova_asset_${i}_gz:\n.incbin \"${gz_${name}}\"\n")
    string(APPEND decls "extern \"C\" const char kova_asset_${i}_gz[];\n")
    set(gz_ref "{kova_asset_${i}_gz, ${gz_size_${name}}}")
  endif()
  if(br_${name})
    string(APPEND asm ".balign 16\n.globl kova_asset_${i}_br\nkova_asset_${i}_br:\n.incbin \"${br_${name}}\"\n")
    string(APPEND decls "extern \"C\" const char kova_asset_${i}_br[];\n")
    set(br_ref "{kova_asset_${i}_br, ${br_size_${name}}}")
  endif()
  string(APPEND rows "    {\"${name}\", {kova_asset_${i}, ${size_${name}}}, ${gz_ref}, ${br_ref}, \"${version_${name}}\"},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND asm ".section .note.GNU-stack,\"\",@progbits\n")
string(APPEND table "${decls}\nnamespace kova::assets {\n\nconst std::span<const Entry> entries() {\n  static const Entry table[] = {\n${rows}  };\n  return table;\n}\n\n}  // namespace kova::assets\n")

# The page template travels in the same read-only data, outside the store. Every URL of a store
# file in it gets the file's version as its query ("/static/css/dashboard.css?v=..."), so that a
# browser may keep those answers for good: a new build changes the URL of every changed file.
file(READ ${TEMPLATE} template_text)
foreach(name ${names})
  string(REPLACE "{{base_path}}/static/${name}\"" "{{base_path}}/static/${name}?v=${version_${name}}\""
         template_text "${template_text}")
endforeach()
get_filename_component(staged_template ${STAGE_DIR}/../index.html ABSOLUTE)
file(WRITE ${staged_template}.tmp "${template_text}")
file(COPY_FILE ${staged_template}.tmp ${staged_template} ONLY_IF_DIFFERENT)
file(REMOVE ${staged_template}.tmp)
file(SIZE ${staged_template} template_size)
string(REPLACE ".section .note.GNU-stack" ".balign 16\n.globl kova_index_template\nkova_index_template:\n.incbin \"${staged_template}\"\n.byte 0\n.section .note.GNU-stack" asm "${asm}")
string(APPEND table "\nextern \"C\" const char kova_index_template[];\n\nstd::string_view kova::assets::index_template() { return {kova_index_template, ${template_size}}; }\n")

file(WRITE ${OUT_ASM} "${asm}")
file(WRITE ${OUT_TABLE} "${table}")
