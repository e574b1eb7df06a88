# Packages of what the install rules install, made with CPack (the package
# presets: `cpack --preset deb`, `cpack --preset zip`):
#   Linux:   radiodriver_<version>_<arch>.deb, its dependencies found by
#            dpkg-shlibdeps from the programs themselves.
#   Windows: radiodriver-<version>-win32.zip (32-bit x86) or
#            radiodriver-<version>-win64.zip (x64, `cpack --preset zip64`),
#            with SHA256SUMS listing every other file in it.
set(CPACK_PACKAGE_NAME radiodriver)
set(CPACK_PACKAGE_VENDOR "radiodriver developers")
set(CPACK_PACKAGE_CONTACT "radiodriver developers <radiodriver@example.org>"
    CACHE STRING "Maintainer named in the packages")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "A dependency-free library that a host program loads to control a radio transceiver over a serial line, and radiohost, a host that drives it on a serial line or on a simulated transceiver.")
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
endif()

include(CPack)
