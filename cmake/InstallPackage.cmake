# SPDX-License-Identifier: MIT
# What a host's build finds once the driver is installed: the README with
# docs/, the pages its links lead to, and on
# Linux a pkg-config file and a CMake package. Both give the header and the
# installed library's path (hosts load the library, they do not link it);
# both find their files relative to themselves, so a moved install works.
include(CMakePackageConfigHelpers)

if(WIN32)
    install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION . COMPONENT driver)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION docs COMPONENT driver)
    return()
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT driver)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs
        COMPONENT driver)

set(pkgconfig_install_dir ${RADIODRIVER_ARCH_LIBDIR}/pkgconfig)
file(RELATIVE_PATH pkgconfig_to_prefix ${CMAKE_INSTALL_PREFIX}/${pkgconfig_install_dir}
     ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" pkgconfig_to_prefix "${pkgconfig_to_prefix}")
# The driver's directory is a sibling of pkgconfig/: named from it directly,
# plugindir reads as the short path it is.
file(RELATIVE_PATH pkgconfig_to_plugindir ${CMAKE_INSTALL_PREFIX}/${pkgconfig_install_dir}
     ${CMAKE_INSTALL_PREFIX}/${RADIODRIVER_PLUGIN_INSTALL_DIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/radiodriver.pc.in radiodriver.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/radiodriver.pc DESTINATION ${pkgconfig_install_dir}
        COMPONENT driver)

set(config_install_dir ${RADIODRIVER_ARCH_LIBDIR}/cmake/radiodriver)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/radiodriverConfig.cmake.in
    radiodriverConfig.cmake
    INSTALL_DESTINATION ${config_install_dir}
    PATH_VARS RADIODRIVER_PLUGIN_INSTALL_DIR)
write_basic_package_version_file(radiodriverConfigVersion.cmake
    COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/radiodriverConfig.cmake
              ${PROJECT_BINARY_DIR}/radiodriverConfigVersion.cmake
        DESTINATION ${config_install_dir} COMPONENT driver)
install(EXPORT radiodriverTargets NAMESPACE radiodriver:: DESTINATION ${config_install_dir}
        COMPONENT driver)
