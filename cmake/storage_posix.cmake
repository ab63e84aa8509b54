# vantrel_route_stdio_to_storage(TARGET): the fopen calls of a static library of dependency code go to
# the storage service's POSIX layer (storage_posix_fopen), for that library's objects only: glibc has no
# low-level file hooks to replace, so the library's references are renamed in its archive after each
# build. The streams it gets are C library streams over storage descriptors (fopencookie), so its
# fread, fseek, ftell and fclose need no routing.
function(vantrel_route_stdio_to_storage target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --redefine-sym fopen=__wrap_fopen --redefine-sym fopen64=__wrap_fopen64
            $<TARGET_FILE:${target}>
    VERBATIM)
  target_link_libraries(${target} PUBLIC service_storage)
endfunction()
