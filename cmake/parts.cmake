# Included by each platform folder: every *.cmake file there declares one library of that role,
# so separate pieces of a role build and link on their own.
file(GLOB kestrel_parts CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
foreach(part ${kestrel_parts})
  include(${part})
endforeach()
