# project_warnings: the warnings of the project's own code; errors with
# VELARION_WERROR (the test script and CI turn it on; a user's build with
# another compiler does not fail on a warning that compiler adds). GCC and
# clang both take these; -Wuseless-cast is GCC's alone.
add_library(project_warnings INTERFACE)
target_compile_options(project_warnings INTERFACE -Wall -Wextra -Wshadow -Wnon-virtual-dtor
                                                  -Wold-style-cast -Wsign-conversion)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(project_warnings INTERFACE -Wuseless-cast)
endif()
if(VELARION_WERROR)
  target_compile_options(project_warnings INTERFACE -Werror)
endif()
