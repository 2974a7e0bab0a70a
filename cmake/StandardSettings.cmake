# project_settings: what every target of the project compiles with.
add_library(project_settings INTERFACE)
target_compile_features(project_settings INTERFACE cxx_std_20)
if(WIN32)
  target_compile_definitions(project_settings INTERFACE WIN32_LEAN_AND_MEAN NOMINMAX
                                                        _WIN32_WINNT=0x0A00)
endif()
if(MINGW)
  # Every program one file that needs no DLL beside the system's own (the C++
  # runtime and winpthreads linked in); release programs without symbols;
  # no link time in the header, so that two builds of one commit are the same
  # bytes.
  target_link_options(project_settings INTERFACE -static $<$<CONFIG:Release>:-s>
                      -Wl,--no-insert-timestamp)
endif()
if(VELARION_SANITIZE)
  target_compile_options(project_settings INTERFACE -fsanitize=address,undefined
                                                    -fno-sanitize-recover=all
                                                    -fno-omit-frame-pointer)
  target_link_options(project_settings INTERFACE -fsanitize=address,undefined)
endif()
if(VELARION_TSAN)
  target_compile_options(project_settings INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(project_settings INTERFACE -fsanitize=thread)
endif()
