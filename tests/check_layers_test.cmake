# The layer check on a small tree that includes the wrong way on purpose: it must name each
# wrong include by file and line, fail, and pass what the layers allow (a higher layer including
# a lower one, the program's entry loading the tray app, a server including protocol/, tests/
# including anything, a moc file).
set(check ${CMAKE_CURRENT_LIST_DIR}/../scripts/check-layers.cmake)
set(tree ${CMAKE_CURRENT_LIST_DIR}/data/layers)
execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${tree} -P ${check}
                RESULT_VARIABLE result ERROR_VARIABLE output)
if(result EQUAL 0)
    message(FATAL_ERROR "the check passed a tree with wrong-way includes:\n${output}")
endif()
set(expected
    "app/Panel.cpp:3: app/ may not include cli/Command.h"
    "cli/Command.cpp:3: cli/ may not include app/Panel.h"
    "core/Low.h:4: core/ may not include session/High.h"
    "host-tool/Tool.cpp:3: host-tool/ may not include core/Low.h"
    "hostclient/Client.cpp:4: hostclient/ may not include relayclient/Relay.h"
    "protocol/Words.h:3: protocol/ may not include core/Low.h"
    "relay-service/Server.cpp:3: relay-service/ may not include host-tool/Tool.h"
    "relayclient/Relay.h:3: \"Relay2.h\" is not written from the root")
string(REGEX MATCHALL "[^\n]*:[0-9]+: [^\n]*" reported "${output}")
list(SORT reported)
if(NOT reported STREQUAL expected)
    list(JOIN expected "\n" expected)
    list(JOIN reported "\n" reported)
    message(FATAL_ERROR "expected:\n${expected}\nreported:\n${reported}")
endif()
