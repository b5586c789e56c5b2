# The Linux binaries of the optimised builds hardened as Debian builds its
# packages: a stack protector, fortified C library calls, the relocations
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

if(NOT WIN32 AND NOT SPU_SANITIZE)
  set(spu_optimised $<CONFIG:Release,RelWithDebInfo,MinSizeRel>)
  add_compile_options($<${spu_optimised}:-fstack-protector-strong>)
  # A level the packager chose stays: redefining the macro would warn.
  if(NOT CMAKE_CXX_FLAGS MATCHES "_FORTIFY_SOURCE")
    add_compile_definitions($<${spu_optimised}:_FORTIFY_SOURCE=2>)
  endif()
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    add_compile_options($<${spu_optimised}:-fcf-protection>)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    add_compile_options($<${spu_optimised}:-mbranch-protection=standard>)
  endif()
  add_link_options($<${spu_optimised}:LINKER:-z,relro,-z,now>)
endif()
