# The shipped Linux binaries of the optimised builds hardened as Debian builds
# its packages: a stack protector, fortified C library calls, the relocations
# bound at load time and made read-only, control-flow protection where the
# processor has it; the programs position-independent (PIE). Flags that a
# packager passes in CXXFLAGS and LDFLAGS (dpkg-buildflags) come first and
# agree with these.
#
# Not in the sanitizer and fuzz builds, whose instrumentation does that work
# and whose debug builds cannot fortify (_FORTIFY_SOURCE needs optimisation),
# nor in the Windows cross builds, where the stack protector and the
# fortified calls would need mingw-w64's libssp.
include(CheckPIESupported)
check_pie_supported()

# spu_harden(TARGET...): the shipped binaries and the libraries they are
# made of; the tests and benchmarks, which ship in none, are built as they
# are written.
function(spu_harden)
  if(WIN32 OR SPU_SANITIZE)
    return()
  endif()
  set(optimised $<CONFIG:Release,RelWithDebInfo,MinSizeRel>)
  set(options -fstack-protector-strong)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    list(APPEND options -fcf-protection)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    list(APPEND options -mbranch-protection=standard)
  endif()
  foreach(target IN LISTS ARGN)
    target_compile_options(${target} PRIVATE $<${optimised}:${options}>)
    # A level the packager chose stays: redefining the macro would warn.
    if(NOT CMAKE_CXX_FLAGS MATCHES "_FORTIFY_SOURCE")
      target_compile_definitions(${target} PRIVATE $<${optimised}:_FORTIFY_SOURCE=2>)
    endif()
    target_link_options(${target} PRIVATE $<${optimised}:LINKER:-z,relro,-z,now>)
  endforeach()
endfunction()
