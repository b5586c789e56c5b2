# spu-host's manual page, made from the program's own help so that the two
# say the same: packaging/spu-host.1.in filled with the synopsis and text of
# `spu-host --help` and a subsection per command from `spu-host COMMAND
# --help`. Run at build time:
#   cmake -DHOST=spu-host -DTEMPLATE=spu-host.1.in -DVERSION=x.y.z -DOUT=spu-host.1 -P manpage.cmake
#
# A help text is a usage block, then paragraphs at column 0, headings such
# as "options:", and two-space indented items whose description starts
# after a gap of two spaces or more and goes on in deeper indented lines.

# Text set verbatim in roff: backslashes and hyphens as themselves, and a
# dot or quote that starts a line kept from being read as a request.
function(man_escape out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "^([.'])" "\\\\&\\1" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(man_help out)
  execute_process(COMMAND ${HOST} ${ARGN} --help OUTPUT_VARIABLE text RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${HOST} ${ARGN} --help failed: ${status}")
  endif()
  # One list element a line; CMake lists would split at the text's own
  # semicolons, so they travel as a character that help never holds.
  string(ASCII 31 semicolon)
  string(REPLACE ";" "${semicolon}" text "${text}")
  string(REGEX REPLACE "\n$" "" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

function(man_unsplit out text)
  string(ASCII 31 semicolon)
  string(REPLACE "${semicolon}" ";" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The usage block of LINES: one synopsis line per form (a line that starts
# with "spu-host" again), a wrapped form joined; the rest of the text in
# BODY.
function(man_usage lines synopsis_out body_out)
  set(forms "")
  set(form "")
  set(body "")
  set(in_usage TRUE)
  foreach(line IN LISTS lines)
    if(in_usage AND line STREQUAL "")
      set(in_usage FALSE)
    elseif(in_usage)
      string(REGEX REPLACE "^(usage:)? +" "" part "${line}")
      if(part MATCHES "^spu-host" AND NOT form STREQUAL "")
        list(APPEND forms "${form}")
        set(form "")
      endif()
      string(STRIP "${form} ${part}" form)
    else()
      list(APPEND body "${line}")
    endif()
  endforeach()
  list(APPEND forms "${form}")
  set(roff "")
  foreach(form IN LISTS forms)
    man_escape(form "${form}")
    string(APPEND roff ".B ${form}\n.br\n")
  endforeach()
  set(${synopsis_out} "${roff}" PARENT_SCOPE)
  set(${body_out} "${body}" PARENT_SCOPE)
endfunction()

# The body of a help text as roff: paragraphs, bold headings and tagged
# items.
function(man_body lines out)
  set(roff "")
  set(after_item FALSE)
  foreach(line IN LISTS lines)
    if(line STREQUAL "")
      string(APPEND roff ".PP\n")
      set(after_item FALSE)
    elseif(line MATCHES "^[a-z][a-z ]*:$")
      man_escape(line "${line}")
      string(APPEND roff ".PP\n.B ${line}\n")
    elseif(line MATCHES "^  ([^ ]+( [^ ]+)*)(  +(.*))?$")
      man_escape(term "${CMAKE_MATCH_1}")
      man_escape(text "${CMAKE_MATCH_4}")
      string(APPEND roff ".TP\n.B ${term}\n${text}\n")
      set(after_item TRUE)
    elseif(line MATCHES "^   +(.*)$")
      man_escape(text "${CMAKE_MATCH_1}")
      string(APPEND roff "${text}\n")
    else()
      # Text at column 0 right after an item starts a paragraph of its own.
      if(after_item)
        string(APPEND roff ".PP\n")
        set(after_item FALSE)
      endif()
      man_escape(line "${line}")
      string(APPEND roff "${line}\n")
    endif()
  endforeach()
  set(${out} "${roff}" PARENT_SCOPE)
endfunction()

man_help(main)
man_usage("${main}" SYNOPSIS body)
man_body("${body}" DESCRIPTION)

# The commands are the items of the overview's command list.
set(COMMANDS "")
foreach(line IN LISTS main)
  if(line MATCHES "^  ([a-z]+)( |$)")
    set(command ${CMAKE_MATCH_1})
    man_help(help ${command})
    man_usage("${help}" usage body)
    man_body("${body}" text)
    string(APPEND COMMANDS ".SS ${command}\n${usage}.PP\n${text}")
  endif()
endforeach()
if(COMMANDS STREQUAL "")
  message(FATAL_ERROR "no commands in the help of ${HOST}")
endif()

man_unsplit(SYNOPSIS "${SYNOPSIS}")
man_unsplit(DESCRIPTION "${DESCRIPTION}")
man_unsplit(COMMANDS "${COMMANDS}")
configure_file(${TEMPLATE} ${OUT} @ONLY)
