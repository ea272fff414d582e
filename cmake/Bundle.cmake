# Bundles in the build tree: folders that hold an executable and its property lists.

# kestrel_bundle_executable(TARGET DIRECTORY dir): builds the executable into the bundle folder.
function(kestrel_bundle_executable target)
  cmake_parse_arguments(ARG "" "DIRECTORY" "" ${ARGN})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ARG_DIRECTORY})
endfunction()

# kestrel_bundle_files(NAME DESTINATION dir FILES src ... [FOR target]): a target NAME, built by
# default, that copies the files into the bundle folder whenever a source changes. With FOR, the
# given target depends on it, so building that target lays out its bundle too.
function(kestrel_bundle_files name)
  cmake_parse_arguments(ARG "" "DESTINATION;FOR" "FILES" ${ARGN})
  set(outputs)
  foreach(file ${ARG_FILES})
    get_filename_component(base ${file} NAME)
    add_custom_command(
      OUTPUT ${ARG_DESTINATION}/${base}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${ARG_DESTINATION}
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${file} ${ARG_DESTINATION}/${base}
      DEPENDS ${file}
      VERBATIM)
    list(APPEND outputs ${ARG_DESTINATION}/${base})
  endforeach()
  add_custom_target(${name} ALL DEPENDS ${outputs})
  if(ARG_FOR)
    add_dependencies(${ARG_FOR} ${name})
  endif()
endfunction()
