# The names libzelaudio.so.1 exports are the functions that the public header
# declares with ZEL_AUDIO_API: the header is their one list. The linker's
# version script (src/CMakeLists.txt) and the export test
# (tests/install/check_exports.cmake) both read them from here.

# zelaudio_exported_names(OUT HEADER): the declared names, in header order.
function(zelaudio_exported_names out header)
  file(STRINGS ${header} lines REGEX "^ZEL_AUDIO_API ")
  set(names "")
  foreach(line IN LISTS lines)
    # The first word followed by "(" on the line is the function's name.
    if(NOT line MATCHES "([A-Za-z_][A-Za-z0-9_]*)\\(")
      message(FATAL_ERROR "${header}: no function name in \"${line}\"")
    endif()
    list(APPEND names ${CMAKE_MATCH_1})
  endforeach()
  if(NOT names)
    message(FATAL_ERROR "${header} declares no ZEL_AUDIO_API function")
  endif()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# zelaudio_write_version_script(HEADER FILE): a version script that exports
# the declared names and nothing else, rewritten only when they change.
function(zelaudio_write_version_script header file)
  zelaudio_exported_names(names ${header})
  list(JOIN names ";\n    " lines)
  file(CONFIGURE OUTPUT ${file} CONTENT "{\n  global:\n    ${lines};\n  local:\n    *;\n};\n" @ONLY)
endfunction()
