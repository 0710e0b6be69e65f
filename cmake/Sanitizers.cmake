# WAVELARK_SANITIZE="address;undefined" or "thread" instruments every target of the build.
if(WAVELARK_SANITIZE)
  string(REPLACE ";" "," _wl_sanitizers "${WAVELARK_SANITIZE}")
  add_compile_options(-fsanitize=${_wl_sanitizers} -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${_wl_sanitizers})
  if("undefined" IN_LIST WAVELARK_SANITIZE)
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()
