# The example program encodes an image to a codestream and decodes that codestream back to
# the same image.
execute_process(COMMAND ${EXE} ${IN} ${OUT}.j2k RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "encoding exited with ${rc}")
endif()
execute_process(COMMAND ${EXE} ${OUT}.j2k ${OUT}.ppm RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "decoding exited with ${rc}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT}.ppm ${IN} RESULT_VARIABLE diff)
if(NOT diff EQUAL 0)
  message(FATAL_ERROR "the round trip of ${IN} differs")
endif()
