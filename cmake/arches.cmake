# Reads cmake/arches: tovlek_arches(OUT) sets OUT to every architecture's
# name; tovlek_arch(ARCH TRIPLET DEBIAN QEMU LIBC) sets the four variables
# named to that architecture's triplet, Debian name, qemu name and C library.
function(tovlek_arches out)
  file(STRINGS ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/arches rows REGEX "^[^# ]")
  set(names "")
  foreach(row IN LISTS rows)
    string(REGEX MATCH "^[^ ]+" name "${row}")
    list(APPEND names ${name})
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

function(tovlek_arch arch triplet debian qemu libc)
  file(STRINGS ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/arches rows REGEX "^${arch} ")
  if(NOT rows)
    tovlek_arches(names)
    message(FATAL_ERROR "tovlek: no architecture '${arch}' in cmake/arches (${names})")
  endif()
  string(REGEX REPLACE " +" ";" fields "${rows}")
  list(GET fields 1 t)
  list(GET fields 2 d)
  list(GET fields 3 q)
  list(GET fields 4 l)
  set(${triplet} ${t} PARENT_SCOPE)
  set(${debian} ${d} PARENT_SCOPE)
  set(${qemu} ${q} PARENT_SCOPE)
  set(${libc} ${l} PARENT_SCOPE)
endfunction()

# Where Debian keeps musl for the target of COMPILER: /usr/lib/TRIPLET, named
# as the compiler's multiarch triplet with musl for gnu (i386-linux-musl,
# arm-linux-musleabihf). Sets OUT to that directory, or to "" where the
# compiler names no triplet.
function(tovlek_musl_dir compiler out)
  execute_process(COMMAND ${compiler} -print-multiarch
                  OUTPUT_VARIABLE multiarch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT multiarch)
    set(multiarch "${CMAKE_LIBRARY_ARCHITECTURE}")
  endif()
  set(dir "")
  if(multiarch)
    string(REPLACE "-linux-gnu" "-linux-musl" triplet "${multiarch}")
    set(dir /usr/lib/${triplet})
  endif()
  set(${out} "${dir}" PARENT_SCOPE)
endfunction()
