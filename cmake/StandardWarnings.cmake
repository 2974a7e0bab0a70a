# project_warnings: warnings are errors everywhere in the project's own code.
add_library(project_warnings INTERFACE)
target_compile_options(project_warnings INTERFACE -Wall -Wextra -Werror -Wshadow
                                                  -Wnon-virtual-dtor -Wold-style-cast)
