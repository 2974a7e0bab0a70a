# Folders as layers. Each folder of a library's sources names the folders
# whose headers it may include; the build fails when a file includes a header
# of any other folder of the same tree, when the folders' uses form a cycle,
# or when an include climbs out of the tree with "..".

# vc_layer(ROOT FOLDER [USES FOLDER...]): ROOT/FOLDER may include the headers
# of the USES folders of ROOT (and its own, and other libraries' public ones).
function(vc_layer root folder)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "USES")
  string(REPLACE ";" "," uses "${arg_USES}")
  set_property(GLOBAL APPEND PROPERTY VC_LAYER_RULES "${root}|${folder}|${uses}")
endfunction()

# vc_check_layers(): after every vc_layer, the check as a part of the build.
function(vc_check_layers)
  get_property(rules GLOBAL PROPERTY VC_LAYER_RULES)
  set(sources "")
  foreach(rule IN LISTS rules)
    string(REPLACE "|" ";" parts "${rule}")
    list(GET parts 0 root)
    list(GET parts 1 folder)
    file(GLOB files CONFIGURE_DEPENDS ${root}/${folder}/*.cpp ${root}/${folder}/*.hpp)
    list(APPEND sources ${files})
  endforeach()
  string(REPLACE ";" "\n" text "${rules}")
  set(rules_file ${CMAKE_BINARY_DIR}/layers.txt)
  file(GENERATE OUTPUT ${rules_file} CONTENT "${text}\n")
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/layers.checked
    COMMAND ${CMAKE_COMMAND} -DRULES=${rules_file} -P ${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/layers.checked
    DEPENDS ${sources} ${rules_file} ${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake
    COMMENT "Checking that every include follows the folders' layers"
    VERBATIM)
  add_custom_target(check_layers ALL DEPENDS ${CMAKE_BINARY_DIR}/layers.checked)
endfunction()
