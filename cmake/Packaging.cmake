# SPDX-License-Identifier: MIT
# Packages of what the install rules install, made with CPack (the package
# presets: `cpack --preset deb`, `cpack --preset zip`):
#   Linux:   radiodriver_<version>_<arch>.deb, its dependencies found by
#            dpkg-shlibdeps from the programs themselves; checked with
#            lintian (tests/package/check_lintian.sh).
#   Windows: radiodriver-<version>-win32.zip (32-bit x86) or
#            radiodriver-<version>-win64.zip (x64, `cpack --preset zip64`),
#            with SHA256SUMS listing every other file in it.
set(CPACK_PACKAGE_NAME radiodriver)
set(CPACK_PACKAGE_VENDOR "radiodriver developers")
set(CPACK_PACKAGE_CONTACT "radiodriver developers <radiodriver@example.org>"
    CACHE STRING "Maintainer named in the packages")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# Wrapped as Debian wants its long descriptions: no line past 80 columns.
set(CPACK_PACKAGE_DESCRIPTION [[
A dependency-free library that a host program loads to control a radio
transceiver over a serial line, and radiohost, a host that drives it on a
serial line or on a simulated transceiver.]])
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_PACKAGE_CHECKSUM SHA256)

if(WIN32)
    set(CPACK_GENERATOR ZIP)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        set(CPACK_SYSTEM_NAME win64)
    else()
        set(CPACK_SYSTEM_NAME win32)
    endif()
    # The licence travels with the files it covers.
    install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . COMPONENT driver)
    install(CODE [[
        # Every file this install put down so far, relative to the package's top.
        set(top "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
        set(sums "")
        set(installed ${CMAKE_INSTALL_MANIFEST_FILES})
        list(SORT installed)
        foreach(file IN LISTS installed)
            file(RELATIVE_PATH name "${top}" "${file}")
            file(SHA256 "${file}" hash)
            string(APPEND sums "${hash}  ${name}\n")
        endforeach()
        file(WRITE "${top}/SHA256SUMS" "${sums}")
        list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${top}/SHA256SUMS")
    ]] COMPONENT driver)
else()
    set(CPACK_GENERATOR DEB)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_PACKAGE_SECTION hamradio)
    # Stripped in the package only: the build tree keeps its symbols.
    set(CPACK_STRIP_FILES ON)

    # What Debian ships with every package, installed by `cmake --install`
    # too: the copyright in DEP-5 form, the changelog and the override of
    # the one lintian tag the driver earns on purpose. The changelog is
    # CHANGELOG.md in the Debian form, compressed (packaging/debian/
    # changelog.sh says why and how).
    set(changelog_script ${PROJECT_SOURCE_DIR}/packaging/debian/changelog.sh)
    set(changelog_gz ${PROJECT_BINARY_DIR}/changelog.gz)
    add_custom_command(OUTPUT ${changelog_gz}
        COMMAND ${changelog_script} ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${CPACK_PACKAGE_NAME}
                ${CPACK_PACKAGE_CONTACT} ${changelog_gz}
        DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${changelog_script}
        COMMENT "Writing the package's changelog"
        VERBATIM)
    add_custom_target(radiodriver_changelog ALL DEPENDS ${changelog_gz})
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${changelog_gz}
            DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT driver)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/radiodriver.lintian-overrides.in
                   radiodriver.lintian-overrides @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/radiodriver.lintian-overrides
            DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME radiodriver
            COMPONENT driver)
endif()

include(CPack)
