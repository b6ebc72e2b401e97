# Three Debian packages, one per part: tessik-vek (app and command line), tessik-vek-host
# and tessik-vek-relay. scripts/package builds them; dpkg-shlibdeps finds the libraries.
set(vek_packages)
set(CPACK_COMPONENTS_ALL)
if(VEK_APP)
    list(APPEND vek_packages app:tessik-vek)
endif()
if(VEK_HOST_TOOL)
    list(APPEND vek_packages host:tessik-vek-host)
endif()
if(VEK_RELAY)
    list(APPEND vek_packages relay:tessik-vek-relay)
endif()

foreach(entry IN LISTS vek_packages)
    string(REPLACE ":" ";" parts ${entry})
    list(GET parts 0 component)
    list(GET parts 1 package)
    list(APPEND CPACK_COMPONENTS_ALL ${component})
    set(PACKAGE ${package})
    configure_file(debian/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/debian/${package}/changelog @ONLY)
    add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/debian/${package}/changelog.gz
        COMMAND gzip -9nkf ${CMAKE_CURRENT_BINARY_DIR}/debian/${package}/changelog
        DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/debian/${package}/changelog VERBATIM)
    add_custom_target(vek_${component}_changelog ALL
        DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/debian/${package}/changelog.gz)
    install(FILES debian/copyright ${CMAKE_CURRENT_BINARY_DIR}/debian/${package}/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessik-vek)
set(CPACK_PACKAGE_VENDOR "TessikVek")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "TessikVek developers <dev@tessikvek.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_APP_PACKAGE_NAME tessik-vek)
set(CPACK_DEBIAN_APP_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_APP_PACKAGE_DEPENDS "openssh-client, libqt6svg6, qt6-qpa-plugins")
set(CPACK_DEBIAN_APP_PACKAGE_RECOMMENDS "gnome-keyring | kwalletmanager, xdg-utils, bash-completion")
set(CPACK_COMPONENT_APP_DESCRIPTION
    "previews of a branch from the team's build host\nA tray app and a command line that show the team's build host,\nbuild a preview of a branch on it and open the preview in the\nbrowser, over SSH or through the team's relay."
    )

set(CPACK_DEBIAN_HOST_PACKAGE_NAME tessik-vek-host)
set(CPACK_DEBIAN_HOST_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_HOST_PACKAGE_DEPENDS "git, libqt6sql6-sqlite")
set(CPACK_DEBIAN_HOST_PACKAGE_RECOMMENDS "bash-completion")
set(CPACK_COMPONENT_HOST_DESCRIPTION
    "build host tool for TessikVek\nKeeps the queue of preview builds, builds each from a recipe and\nkeeps the previews running in their slots. The app and the relay\nrun it."
    )

set(CPACK_DEBIAN_RELAY_PACKAGE_NAME tessik-vek-relay)
set(CPACK_DEBIAN_RELAY_PACKAGE_SECTION net)
set(CPACK_DEBIAN_RELAY_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_RELAY_PACKAGE_RECOMMENDS "openssh-client, bash-completion")
set(CPACK_DEBIAN_RELAY_PACKAGE_CONTROL_EXTRA
    "${CMAKE_CURRENT_SOURCE_DIR}/debian/postinst;${CMAKE_CURRENT_SOURCE_DIR}/debian/prerm;${CMAKE_CURRENT_SOURCE_DIR}/debian/postrm")
set(CPACK_COMPONENT_RELAY_DESCRIPTION
    "relay service for TessikVek\nTrades invitation codes for device credentials, runs the build\nhost's tool for the team's devices and carries their preview\ntunnels, all on one port."
    )

include(CPack)
