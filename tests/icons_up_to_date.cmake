# Draws the icons afresh into OUT and compares them with the files in RESOURCES.
file(MAKE_DIRECTORY ${OUT})
execute_process(COMMAND ${PYTHON} ${SCRIPT} ${OUT} --png ${OUT}/icons RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "draw_icons.py failed")
endif()
foreach(file vireluce.ico about.ico icons/vireluce.svg
        icons/vireluce-16.png icons/vireluce-32.png icons/vireluce-48.png
        icons/vireluce-64.png icons/vireluce-128.png icons/vireluce-256.png)
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT}/${file} ${RESOURCES}/${file}
                    RESULT_VARIABLE differs)
    if(differs)
        message(FATAL_ERROR "resources/${file} is not what draw_icons.py draws: run it and commit the result")
    endif()
endforeach()
