# The names libzelaudio.so.1 exports are the functions that the public header
# declares with ZEL_AUDIO_API: the header is their one list, and its lines
# "/* Version node NAME: ..." say from where on the names belong to a later
# version node than the first release's. The linker's version script
# (src/CMakeLists.txt) and the export test (tests/install/check_exports.cmake)
# both read them from here.

# The node of the names declared before any version mark.
set(ZELAUDIO_FIRST_VERSION_NODE ZELAUDIO_1.0)

# zelaudio_exported_versions(OUT HEADER): "name@node" for each declared
# name, in header order.
function(zelaudio_exported_versions out header)
  file(STRINGS ${header} lines REGEX "^(ZEL_AUDIO_API |/\\* Version node )")
  set(node ${ZELAUDIO_FIRST_VERSION_NODE})
  set(entries "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^/\\* Version node ([A-Za-z0-9_.]+):")
      set(node ${CMAKE_MATCH_1})
      continue()
    endif()
    # The first word followed by "(" on the line is the function's name.
    if(NOT line MATCHES "([A-Za-z_][A-Za-z0-9_]*)\\(")
      message(FATAL_ERROR "${header}: no function name in \"${line}\"")
    endif()
    list(APPEND entries "${CMAKE_MATCH_1}@${node}")
  endforeach()
  if(NOT entries)
    message(FATAL_ERROR "${header} declares no ZEL_AUDIO_API function")
  endif()
  set(${out} ${entries} PARENT_SCOPE)
endfunction()

# zelaudio_exported_names(OUT HEADER): the declared names, in header order.
function(zelaudio_exported_names out header)
  zelaudio_exported_versions(entries ${header})
  list(TRANSFORM entries REPLACE "@.*" "")
  set(${out} ${entries} PARENT_SCOPE)
endfunction()

# zelaudio_write_version_script(HEADER FILE): a version script that exports
# the declared names, each in its node, and nothing else; each node builds
# on the one before. Rewritten only when they change.
function(zelaudio_write_version_script header file)
  zelaudio_exported_versions(entries ${header})
  set(nodes "")
  foreach(entry IN LISTS entries)
    string(REGEX REPLACE ".*@" "" node ${entry})
    list(APPEND nodes ${node})
  endforeach()
  list(REMOVE_DUPLICATES nodes)
  set(script "")
  set(previous "")
  foreach(node IN LISTS nodes)
    string(REPLACE "." "\\." node_pattern ${node})
    set(names ${entries})
    list(FILTER names INCLUDE REGEX "@${node_pattern}$")
    list(TRANSFORM names REPLACE "@.*" "")
    list(JOIN names ";\n    " lines)
    string(APPEND script "${node} {\n  global:\n    ${lines};\n")
    if(previous STREQUAL "")
      string(APPEND script "  local:\n    *;\n};\n")
    else()
      string(APPEND script "} ${previous};\n")
    endif()
    set(previous ${node})
  endforeach()
  file(CONFIGURE OUTPUT ${file} CONTENT "${script}" @ONLY)
endfunction()
