# Runs PROGRAM --help and turns its text into OUTPUT with GENERATOR (MODE man, bash or zsh).
# A man page also gets the sections of the file SECTIONS (FILES, ENVIRONMENT) and DATE.
# The help is taken with HOME=~ and no XDG_CONFIG_HOME, so that paths in it read as the
# user's own rather than the building account's.
execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=XDG_CONFIG_HOME --unset=TESSIK_VEK_HOST_CONFIG
            HOME=~ QT_QPA_PLATFORM=offscreen ${PROGRAM} --help
    OUTPUT_FILE ${OUTPUT}.help
    RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} --help failed: ${status}")
endif()
set(date)
if(MODE STREQUAL "man")
    if(SECTIONS)
        file(READ ${SECTIONS} sections)
        file(APPEND ${OUTPUT}.help "\n${sections}")
    endif()
    set(date ${DATE})
endif()
execute_process(
    COMMAND ${GENERATOR} ${MODE} ${NAME} ${SUMMARY} ${date}
    INPUT_FILE ${OUTPUT}.help
    OUTPUT_FILE ${OUTPUT}
    RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "helppages ${MODE} ${NAME} failed: ${status}")
endif()
file(REMOVE ${OUTPUT}.help)
if(MODE STREQUAL "man")
    execute_process(COMMAND gzip -9nf ${OUTPUT} RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "gzip ${OUTPUT} failed: ${status}")
    endif()
endif()
