# cmake -DSOURCE=<tree> -DWORK=<scratch folder> -DGENERATOR=<generator> -P without_setup.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/no-dx)
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/build -G ${GENERATOR} -DCMAKE_BUILD_TYPE=Debug
          -DORVANE_DX_DIR=${WORK}/no-dx
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(REMOVE_RECURSE ${WORK})
string(REGEX REPLACE "[ \t\r\n]+" " " said "${err}")
if(result EQUAL 0)
  message(FATAL_ERROR "configuring without the dex tool succeeded:\n${out}\n${err}")
endif()
foreach(words
    "the agent's archive is not part of this build"
    "the dex tool (${WORK}/no-dx/usr/share/java/com.android.tools.build.builder.jar) missing"
    "Run scripts/setup")
  string(FIND "${said}" "${words}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the configure error does not say \"${words}\":\n${err}")
  endif()
endforeach()
