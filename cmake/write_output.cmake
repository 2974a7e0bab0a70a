# cmake -DPROGRAM=P -DARGUMENTS=A,B -DOUTPUT=FILE -P write_output.cmake: runs
# P with the arguments A B and writes what it prints into FILE; fails when P
# fails. (Build steps cannot redirect a command's output by themselves.)
cmake_minimum_required(VERSION 3.20)
string(REPLACE "," ";" arguments "${ARGUMENTS}")
execute_process(COMMAND ${PROGRAM} ${arguments} OUTPUT_FILE ${OUTPUT}.part
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT}.part)
  message(FATAL_ERROR "${PROGRAM} ${arguments} failed: ${status}")
endif()
file(RENAME ${OUTPUT}.part ${OUTPUT})
