# The library's ABI against its committed baseline, and proof that the
# comparison would notice what it guards: copies of the baseline with the
# frame record one word longer, and with an enumerator's value changed, must
# each differ from the library.
#   cmake -DABIDIFF=... -DBASELINE=... -DLIBRARY=... -DWORK_DIR=... -P check_abi.cmake
# The comparison takes the whole corpus as abidw wrote it: the baseline
# carries no source locations, so filtering by header (--headers-dir2,
# --drop-private-types) would count every type of the baseline as private
# and hide any change to it.
set(flags --no-show-locs)

function(abidiff_status out baseline)
  execute_process(COMMAND ${ABIDIFF} ${flags} ${baseline} ${LIBRARY}
    RESULT_VARIABLE status OUTPUT_VARIABLE report ERROR_VARIABLE report)
  set(${out} ${status} PARENT_SCOPE)
  set(report ${report} PARENT_SCOPE)
endfunction()

abidiff_status(status ${BASELINE})
if(NOT status EQUAL 0)
  message(FATAL_ERROR "The library's ABI differs from ${BASELINE} (abidiff ${status}):\n${report}\n"
    "If the change is meant, write the baseline anew (README: The library's ABI).")
endif()

file(READ ${BASELINE} abi)
# The two changes, each made by one substitution of the baseline's text.
string(REGEX MATCH "class-decl name='ZELAudioFrame' size-in-bits='([0-9]+)'" found "${abi}")
if(NOT found)
  message(FATAL_ERROR "${BASELINE} has no ZELAudioFrame record")
endif()
math(EXPR longer "${CMAKE_MATCH_1} + 64")
string(REPLACE "${found}" "class-decl name='ZELAudioFrame' size-in-bits='${longer}'" frame_changed
  "${abi}")
string(REPLACE "name='ZEL_AUDIO_CODEC_OPUS' value='4'" "name='ZEL_AUDIO_CODEC_OPUS' value='5'"
  enum_changed "${abi}")

file(MAKE_DIRECTORY ${WORK_DIR})
foreach(change frame enum)
  if("${${change}_changed}" STREQUAL "${abi}")
    message(FATAL_ERROR "${BASELINE}: the ${change} change found nothing to change")
  endif()
  set(copy ${WORK_DIR}/${change}_changed.abi)
  file(WRITE ${copy} "${${change}_changed}")
  abidiff_status(status ${copy})
  if(status EQUAL 0)
    message(FATAL_ERROR "abidiff sees no difference in a baseline with the ${change} changed")
  endif()
endforeach()
