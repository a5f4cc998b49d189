# Splits a shared library into the copy a jar carries, stripped of its
# symbols and debug information, and that debug information, kept apart
# under the library's build id, where gdb and other debuggers look for it:
# DEBUG_DIR/.build-id/NN/REST.debug (NN, the id's first byte in hex; REST,
# the others). The build id is the link between the two; a library without
# one is refused.
#   cmake -DOBJCOPY=... -DREADELF=... -DINPUT=lib.so -DSTRIPPED=out.so
#         -DDEBUG_DIR=dir -P split_debug.cmake
foreach(v OBJCOPY READELF INPUT STRIPPED DEBUG_DIR)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "split_debug.cmake: ${v} is not set")
  endif()
endforeach()

execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C ${READELF} --notes ${INPUT}
  OUTPUT_VARIABLE notes COMMAND_ERROR_IS_FATAL ANY)
if(NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
  message(FATAL_ERROR "${INPUT} has no build id (link it with -Wl,--build-id)")
endif()
set(debug_file ${DEBUG_DIR}/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug)

get_filename_component(debug_parent ${debug_file} DIRECTORY)
get_filename_component(stripped_parent ${STRIPPED} DIRECTORY)
file(MAKE_DIRECTORY ${debug_parent} ${stripped_parent})
execute_process(COMMAND ${OBJCOPY} --only-keep-debug ${INPUT} ${debug_file} COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${OBJCOPY} --strip-unneeded ${INPUT} ${STRIPPED} COMMAND_ERROR_IS_FATAL ANY)
