# tarvok_add_extension(<dotted.import.path> <source>...)
#
# Builds one extension module from the given sources against the native
# toolkit and installs it at its package path, so the interpreter finds it
# where the dotted name says.
function(tarvok_add_extension dotted)
  string(REPLACE "." "/" relpath "${dotted}")
  get_filename_component(pkgdir "${relpath}" DIRECTORY)
  get_filename_component(leaf "${relpath}" NAME)
  string(REPLACE "." "_" target "${dotted}")
  # -DTARVOK_NOSTRIP=ON keeps the symbols, for profiling.
  set(strip_opt)
  if(TARVOK_NOSTRIP)
    set(strip_opt NOSTRIP)
  endif()
  nanobind_add_module(${target} NB_STATIC ${strip_opt} ${ARGN})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME "${leaf}")
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/include")
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  install(TARGETS ${target} LIBRARY DESTINATION "${pkgdir}")
endfunction()

# tarvok_add_module(<dotted.import.path>)
#
# One module of the tool, built from src/<path>/<leaf>*.cpp.
function(tarvok_add_module dotted)
  string(REPLACE "." "/" relpath "${dotted}")
  get_filename_component(pkgdir "${relpath}" DIRECTORY)
  get_filename_component(leaf "${relpath}" NAME)
  file(GLOB sources CONFIGURE_DEPENDS
       "${PROJECT_SOURCE_DIR}/src/${pkgdir}/${leaf}.cpp"
       "${PROJECT_SOURCE_DIR}/src/${pkgdir}/${leaf}_*.cpp")
  if(NOT sources)
    message(FATAL_ERROR "no sources for ${dotted} under src/${pkgdir}")
  endif()
  tarvok_add_extension(${dotted} ${sources})
endfunction()
