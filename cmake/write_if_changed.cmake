# write_if_changed(FILE TEXT): writes TEXT to FILE only when its bytes change, so what depends on the
# file is not rebuilt for a write of the same bytes.
function(write_if_changed file text)
  set(_old "")
  if(EXISTS ${file})
    file(READ ${file} _old)
  endif()
  if(NOT _old STREQUAL text)
    file(WRITE ${file} "${text}")
  endif()
endfunction()
