# Shared compile settings for every target of ours.
add_library(wavelark_settings INTERFACE)
target_compile_options(wavelark_settings INTERFACE
  $<$<CXX_COMPILER_ID:GNU,Clang>:-Wall -Wextra -Wpedantic>)
target_compile_definitions(wavelark_settings INTERFACE
  QT_DISABLE_DEPRECATED_BEFORE=0x050F00
  QT_NO_CAST_FROM_BYTEARRAY
  QT_USE_QSTRINGBUILDER)
target_include_directories(wavelark_settings INTERFACE ${PROJECT_SOURCE_DIR})
# Warnings as errors for every target that takes these settings (CI turns it on).
option(WAVELARK_WERROR "Treat compiler warnings as errors in the project's own targets" OFF)
if(WAVELARK_WERROR)
  target_compile_options(wavelark_settings INTERFACE $<$<CXX_COMPILER_ID:GNU,Clang>:-Werror>)
endif()
