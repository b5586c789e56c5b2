# The export files of a plug-in library made from host/exports.inc, the one
# list of the exports with their ordinals: a module-definition file for the
# Windows link (names and ordinals) and a version script for the Linux one
# (the names, nothing else exported). Made when CMake configures, and again
# whenever the list changes.
#   spu_export_files(LIBRARY DEF_VAR MAP_VAR): the files' paths in the
#   variables named, in the current binary folder.
function(spu_export_files library def_var map_var)
  set(list ${PROJECT_SOURCE_DIR}/host/exports.inc)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list})
  file(STRINGS ${list} rows REGEX "^SPU_EXPORT_ENTRY\\(")
  set(def "LIBRARY ${library}\nEXPORTS\n")
  set(map "{\n  global:\n")
  set(count 0)
  foreach(row IN LISTS rows)
    if(NOT row MATCHES "^SPU_EXPORT_ENTRY\\(([0-9]+), ([A-Za-z0-9_]+),")
      message(FATAL_ERROR "${list}: cannot read the row '${row}'")
    endif()
    string(APPEND def "  ${CMAKE_MATCH_2} @${CMAKE_MATCH_1}\n")
    string(APPEND map "    ${CMAKE_MATCH_2};\n")
    math(EXPR count "${count} + 1")
  endforeach()
  if(NOT count EQUAL 23)
    message(FATAL_ERROR "${list}: ${count} exports, not 23")
  endif()
  string(APPEND map "  local: *;\n};\n")
  set(def_path ${CMAKE_CURRENT_BINARY_DIR}/${library}.def)
  set(map_path ${CMAKE_CURRENT_BINARY_DIR}/${library}.map)
  file(CONFIGURE OUTPUT ${def_path} CONTENT "${def}")
  file(CONFIGURE OUTPUT ${map_path} CONTENT "${map}")
  set(${def_var} ${def_path} PARENT_SCOPE)
  set(${map_var} ${map_path} PARENT_SCOPE)
endfunction()
